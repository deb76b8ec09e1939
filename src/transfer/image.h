#pragma once

#include <QString>

class QFile;

namespace kelvra {

enum class ImageStatus {
    Ready,       // open for reading, not empty
    Missing,     // no such file (or no name at all)
    Empty,       // a file of 0 bytes
    NotReadable, // exists but cannot be opened for reading
};

// Opens the firmware image afresh by name, so a file rebuilt on disk or newly picked is
// what gets flashed. On anything but Ready the file is left closed.
ImageStatus openImage(QFile &file, const QString &path);

// The dialog's status line text for a refused image: "File is Vacant" for a missing or an
// empty one, "File is not readable".
QString imageStatusText(ImageStatus status);

// The command line tools' message, which names the file and tells the causes apart.
QString imageProblemText(ImageStatus status, const QString &path);

} // namespace kelvra
