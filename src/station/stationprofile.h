#pragma once
// A station set up once by the line engineer and run all day: the image, the slots, where
// records go. A `*.kstation` file is JSON, written with one key a line so it reads and diffs
// well:
//   {
//     "image": "fw.kvx",                 (every path relative to the profile's folder, or absolute)
//     "image_sha256": "1a2b…",           (optional: no other image is flashed)
//     "slots": [ {"label": "1", "port": "/dev/serial/by-path/…"}, … ],
//     "record": "line.db",               (as --record; a password is never stored)
//     "station_name": "line-3", "spool": "…", "timeout": 30, "retries": 1,
//     "attempts": 3, "again": false, "locked": true,
//     "serial": {"pool": "sn", "offset": 256, "format": "le32", "range": "1000-99999/1",
//                "warn": 90, "lease": 16}
//                                        (optional: each device's own number, see serialpool.h;
//                                         a list pool names its file, "list": "macs.txt")
//   }

class QDir;
class QIODevice;

#include "serialpool.h"

#include <QList>
#include <QString>

#include <optional>

namespace kelvra
{

struct StationProfile {
    struct Slot {
        QString label;
        QString port;
        bool operator==(const Slot &) const = default;
    };
    QString imagePath; // absolute once loaded
    QString imageSha256;
    QList<Slot> slots;
    QString record;
    QString stationName;
    QString spool;
    double timeoutSeconds = 0; // 0: no time-out
    int retries = 0;
    int attempts = 3;
    bool again = false;
    bool locked = false;
    std::optional<SerialPool> serial; // its list file absolute once loaded

    bool operator==(const StationProfile &) const = default;

    static std::optional<StationProfile> load(const QString &path, QString *error);
    // Written whole or not at all. One rule for every path (image, SQLite file, spool), read
    // or written: a relative one is the profile's folder's. A path inside that folder is
    // written relative, so a profile and its files can be copied to another station together.
    bool save(const QString &path, QString *error) const;
    // This profile with its relative paths made absolute against `folder`, as a profile file
    // there means them.
    StationProfile inFolder(const QString &folder) const;
};

// Why `profile` saved at `file` would name a folder that is not there (the profile's own, the
// SQLite store's, the spool's), so that a station run from it could never start; empty when
// each is. Relative paths are taken as the profile file's folder means them.
QString missingFolder(const StationProfile &profile, const QString &file);

// The SQLite file a record destination names ("line.db", "sqlite:line.db"); empty for a
// PostgreSQL address or none.
QString recordFile(const QString &record);
// `record` as a profile in `folder` means it: a relative SQLite file made absolute there.
QString recordIn(const QString &folder, const QString &record);
// A file a profile in `folder` names: made absolute there when it is relative.
QString fileIn(const QDir &folder, const QString &name);

// The time-out a new profile gets: long enough for a device to take the whole image at the
// line's rate and write it, with a generous margin, never under 30 s. `imageBytes` < 0: no
// image known yet.
double defaultTimeoutSeconds(qint64 imageBytes);

// SHA-256 (hex) of what is left to read of `file`.
QString sha256Hex(QIODevice &file);
// Why an image whose SHA-256 is `sha256` may not be flashed by a station set up for `pinned`
// ("the image is not the one this station was set up for (sha256 …, set up for …)"); empty
// when it is that image, or none is pinned.
QString pinnedImageProblem(const QString &sha256, const QString &pinned);

// A record destination as a profile holds it: a PostgreSQL address without its password
// (the server's login comes from ~/.pgpass or PGPASSWORD at the station).
QString recordWithoutPassword(const QString &record);

} // namespace kelvra
