#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <sys/stat.h>

namespace kelvra
{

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

// A file that changed a moment ago may still be being written (a copy from a slow share, a
// build writing as it goes): an image is taken only once it has been left unchanged this long.
// A writer that pauses longer is caught at the end of the download instead: the file must be
// the same then as when its first block went.
constexpr qint64 ImageSettleMs = 2000;

// Tells when the file at a path has settled: unchanged (identity, size, modification and change
// times) for ImageSettleMs. A modification time older than that counts as settled at once; one
// in the future (a share with another clock) is not trusted, and the wait starts at first sight.
class ImageSettle
{
public:
    // Milliseconds still to wait; 0 once settled, or when the file cannot be looked at (the
    // open that follows says why).
    qint64 remainingMs(const QString &path);

private:
    QByteArray key;
    qint64 since = 0; // monotonic ms since which the file is unchanged
};

// Identity, size, modification and change times of a file: equal keys, the same file as it was.
// Empty when it cannot be looked at.
QByteArray fileKey(const QString &path);

// The command line tools' and the station's note while an image settles: the same words for as
// long as it does, so that it is said once.
QString imageSettlingText(const QString &path);

// The image as the flasher streams it from disk: read in order and hashed as it is read, so
// the hash reported is that of the bytes sent, with memory flat in the image size. A file
// replaced while it is sent (copied over in place, renamed over) would splice two images on
// the device: once its size, modification time or identity (device, inode) differs from what
// it was at open, the read that reaches the end of the image fails and changed() says why.
// Checking there, and not at every block, costs a download two looks at the file whatever its
// size, and still covers every change from the first block to the end: no change to a file
// leaves its change time as it was.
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
    struct stat opened {
    };
    qint64 length = 0;
    bool hashing = false;
    bool changedUnderUs = false;
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

} // namespace kelvra
