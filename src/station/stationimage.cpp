/*
 * Turns an image path into one consistent, hashed copy of the file, or a message saying why there
 * is none. Each load takes the file's key first and answers from the cache when that is unchanged.
 * Otherwise the file must have settled, open, keep its key while it is read and match the expected
 * hash.
 */
#include "stationimage.h"

#include "station/stationprofile.h"

#include <QCryptographicHash>
#include <QFile>

namespace kelvra
{

StationImageSource::StationImageSource(const QString &path, const QString &expectedSha256)
    : path(path), expectedSha256(expectedSha256)
{
}

std::optional<StationImage> StationImageSource::load(QString *problem)
{
    // The change time is part of the key too: a writer may put the modification time back,
    // and no program can set the change time.
    const QByteArray key = fileKey(path);
    if (key.isEmpty()) {
        *problem = imageProblemText(ImageStatus::Missing, path);
        return std::nullopt;
    }
    if (key == cached.fileKey)
        return cached;
    if (settle.remainingMs(path) > 0) {
        *problem = imageSettlingText(path);
        return std::nullopt;
    }
    QFile file;
    const ImageStatus status = openImage(file, path);
    if (status != ImageStatus::Ready) {
        *problem = imageProblemText(status, path);
        return std::nullopt;
    }
    StationImage img;
    img.bytes = file.readAll();
    img.fileKey = key;
    if (fileKey(path) != key) {
        *problem = QStringLiteral("%1: changed while being read; try again").arg(path);
        return std::nullopt;
    }
    img.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(img.bytes, QCryptographicHash::Sha256).toHex());
    if (const QString pinned = pinnedImageProblem(img.sha256, expectedSha256); !pinned.isEmpty()) {
        *problem = pinned;
        return std::nullopt;
    }
    // Set only after every check has passed, so a hit above needs no second look at settling or
    // hash, and a refused file leaves the earlier image cached.
    cached = img;
    return img;
}

} // namespace kelvra
