#pragma once

#include <QString>

class QFile;

namespace kelvra {

enum class ImageStatus {
    Ready,       // open for reading, not empty
    Vacant,      // missing or empty
    NotReadable, // exists but cannot be opened for reading
};

// Opens the firmware image afresh by name, so a file rebuilt on disk or newly picked is
// what gets flashed. On anything but Ready the file is left closed.
ImageStatus openImage(QFile &file, const QString &path);

// The status line text for a refused image ("File is Vacant", "File is not readable").
QString imageStatusText(ImageStatus status);

} // namespace kelvra
