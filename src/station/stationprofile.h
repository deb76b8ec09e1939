#pragma once
// A station set up once by the line engineer and run all day: the image, the slots, where
// records go. A `*.kstation` file is JSON, written with one key a line so it reads and diffs
// well:
//   {
//     "image": "fw.kvx",                 (relative to the profile's folder, or absolute)
//     "image_sha256": "1a2b…",           (optional: no other image is flashed)
//     "slots": [ {"label": "1", "port": "/dev/serial/by-path/…"}, … ],
//     "record": "line.db",               (as --record; a password is never stored)
//     "station_name": "line-3", "spool": "…", "timeout": 30, "retries": 1,
//     "attempts": 3, "again": false, "locked": true
//   }

class QIODevice;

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

    bool operator==(const StationProfile &) const = default;

    static std::optional<StationProfile> load(const QString &path, QString *error);
    // Written whole or not at all; the image path relative to the profile's folder when it
    // lies inside it, so a profile and its image can be copied to another station together.
    bool save(const QString &path, QString *error) const;
};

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
