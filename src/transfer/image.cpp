/*
 * Opens a firmware image, judges whether its file has come to rest, and streams it with a running
 * hash. Both the waiting and the streaming compare files by statKey(): ImageSettle restarts its
 * wait when the key differs, and StreamedImage holds the stat taken at open against the file when
 * a read comes to the end. A change found there sticks until the next openFile().
 */
#include "image.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace kelvra
{

ImageStatus openImage(QFile &file, const QString &path)
{
    // QFile must not be renamed while open, so an earlier image is closed first.
    file.close();
    file.setFileName(path);
    if (path.isEmpty() || !QFile::exists(path))
        return ImageStatus::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ImageStatus::NotReadable;
    if (file.size() == 0) {
        file.close();
        return ImageStatus::Empty;
    }
    return ImageStatus::Ready;
}

QString imageStatusText(ImageStatus status)
{
    switch (status) {
    case ImageStatus::Ready:
        return {};
    case ImageStatus::Missing:
    case ImageStatus::Empty:
        return QStringLiteral("File is Vacant");
    case ImageStatus::NotReadable:
        return QStringLiteral("File is not readable");
    }
    return {};
}

QString imageProblemText(ImageStatus status, const QString &path)
{
    switch (status) {
    case ImageStatus::Ready:
        return {};
    case ImageStatus::Missing:
        return path.isEmpty() ? QStringLiteral("no image given")
                              : QStringLiteral("%1: no such file").arg(path);
    case ImageStatus::Empty:
        return QStringLiteral("%1: the file is empty (0 bytes); nothing to flash").arg(path);
    case ImageStatus::NotReadable: {
        QFile probe(path);
        // The status carries no cause, so the file is opened once more just to get the system's
        // error text.
        probe.open(QIODevice::ReadOnly);
        return QStringLiteral("%1: cannot be read (%2)").arg(path, probe.errorString());
    }
    }
    return {};
}

namespace
{

// The change time is part of it: a writer may put the modification time back, and no program
// can set the change time.
QByteArray statKey(const struct stat &st)
{
    // The separators keep neighbouring numbers apart: device 1 with inode 23 and device 12 with
    // inode 3 would otherwise both begin with 123.
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) +
           ':' + QByteArray::number(qint64(st.st_size)) + ':' +
           QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ':' +
           QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_ctim.tv_nsec));
}

} // namespace

QByteArray fileKey(const QString &path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return statKey(st);
}

qint64 ImageSettle::remainingMs(const QString &path)
{
    struct stat st {
    };
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The wait is counted on the monotonic clock, so setting the wall clock midway neither
    // shortens nor stretches it. The wall clock serves only once per key, to turn the modification
    // time into an age.
    const qint64 now = QDeadlineTimer::current().deadline();
    const QByteArray k = statKey(st);
    if (k != key) {
        key = k;
        const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        const qint64 age = QDateTime::currentMSecsSinceEpoch() - modified;
        // A file modified 500 ms before first sight gets since = now - 500, leaving 1500 ms to
        // wait; one dated in the future waits the full 2000.
        since = age >= 0 ? now - age : now;
    }
    return std::max<qint64>(0, ImageSettleMs - (now - since));
}

QString imageSettlingText(const QString &path)
{
    return QStringLiteral("%1: still being written; flashing once it has been unchanged for %2 s")
        .arg(path)
        .arg(ImageSettleMs / 1000.0);
}

StreamedImage::~StreamedImage()
{
    // Named with its class because virtual dispatch no longer reaches a derived class from a
    // destructor.
    StreamedImage::close();
}

ImageStatus StreamedImage::openFile(const QString &path, bool withHash)
{
    close();
    changedUnderUs = false;
    hashing = withHash;
    hash.reset();
    filePath = path;
    const ImageStatus status = openImage(file, path);
    if (status != ImageStatus::Ready)
        return status;
    // Asks the open descriptor, not the path, so the record describes the very file being read
    // even if the name has just been moved to another.
    if (::fstat(file.handle(), &opened) != 0) {
        file.close();
        return ImageStatus::NotReadable;
    }
    length = qint64(opened.st_size);
    // Unbuffered, as QIODevice would otherwise read ahead through readData() and the hash would
    // run in front of the bytes handed out.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return ImageStatus::Ready;
}

void StreamedImage::close()
{
    if (isOpen())
        QIODevice::close();
    file.close();
}

bool StreamedImage::seek(qint64 pos)
{
    // A hash cannot be resumed from the middle, so any position but 0 is refused.
    if (pos != 0 || !file.seek(0))
        return false;
    hash.reset();
    return QIODevice::seek(0);
}

QString StreamedImage::sha256() const
{
    return hashing ? QString::fromLatin1(hash.result().toHex()) : QString();
}

// Both the open file (written in place) and the name (another file moved over it) count: what
// the user means by "the image" is the file at that path as it was when the download began.
bool StreamedImage::stillTheSame()
{
    struct stat now {
    };
    if (::fstat(file.handle(), &now) != 0 || statKey(now) != statKey(opened))
        return false;
    // A name that is gone gives an empty key, which equals no stat key and so counts as a change.
    return fileKey(filePath) == statKey(opened);
}

// With 3000 bytes read in blocks of 1024, the first two reads are full and end short of the
// length, so nothing is checked; the third gets 952 and triggers the check. At exactly 2048 bytes
// the second read is full, and the position reaching the length triggers it instead. A failed read
// is checked as well: -1 with changed() false means the file could not be read.
qint64 StreamedImage::readData(char *data, qint64 maxSize)
{
    if (changedUnderUs)
        return -1;
    const qint64 got = file.read(data, maxSize);
    // Checked after the read, so a change during it counts too.
    if ((got < maxSize || file.pos() >= length) && !stillTheSame()) {
        changedUnderUs = true;
        return -1;
    }
    if (got > 0 && hashing)
        hash.addData(QByteArrayView(data, got));
    return got;
}

} // namespace kelvra
