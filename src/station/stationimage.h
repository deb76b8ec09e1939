#pragma once
// The station's image: read whole and hashed once per version of the file, and only once the
// file has settled, so a file still being copied is never flashed.

#include "transfer/image.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelvra
{

// The image as it is on disk now, read whole, so one device never gets two images: the file
// may be replaced between devices on purpose, and what was flashed is what was hashed.
struct StationImage {
    QByteArray bytes;
    QString sha256;
    QByteArray fileKey; // the file as it was when read: a download ends OK only if it still is
};

class StationImageSource
{
public:
    // `expectedSha256`, when set, is the only image given out.
    StationImageSource(const QString &path, const QString &expectedSha256);

    // The file as it is now: the image read before while the file is unchanged, nothing with
    // `problem` while it is missing, unreadable, settling, changing or not the expected one.
    std::optional<StationImage> load(QString *problem);

private:
    QString path;
    QString expectedSha256;
    StationImage cached; // the image last read, and what identified the file then
    ImageSettle settle;
};

} // namespace kelvra
