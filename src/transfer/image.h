#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <sys/stat.h>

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

// The image as the flasher streams it from disk: read in order and hashed as it is read, so
// the hash reported is that of the bytes sent, with memory flat in the image size. A file
// replaced while it is sent (copied over in place, renamed over) would splice two images on
// the device: once its size, modification time or identity (device, inode) differs from what
// it was at open, reads fail and changed() says why.
class StreamedImage : public QIODevice
{
public:
    StreamedImage() = default;
    ~StreamedImage() override;

    // Opens the file afresh by name, as openImage().
    ImageStatus openFile(const QString &path, bool hashing);
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return length; }
    // Only back to the start (a download begun again); the hash starts over.
    bool seek(qint64 pos) override;

    bool changed() const { return changedUnderUs; }
    // SHA-256 (hex) of the bytes read since open or the last seek; empty without hashing.
    QString sha256() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool stillTheSame();

    QFile file;
    QString filePath;
    struct stat opened {};
    qint64 length = 0;
    bool hashing = false;
    bool changedUnderUs = false;
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

} // namespace kelvra
