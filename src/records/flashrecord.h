#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kelvra
{

// What a production line keeps of one device's flash: which device (UID) got which image
// (SHA-256), when, where, and how it ended. One row of the `flashes` table.
struct FlashRecord {
    QDateTime startedAt;  // UTC: the device announced itself and the flash began
    QDateTime finishedAt; // UTC
    QString station;      // host name, or --station-name
    QString port;
    QString uid; // 16 upper-case hex digits
    QString deviceVersion;
    QString imagePath;
    QString imageSha256;
    qint64 imageBytes = 0;
    QString result; // ok, canceled, failed, restarted, lost, timeout, interrupted
    QString detail; // the message shown
    int blocks = 0;
    int naks = 0;
    double seconds = 0;
    // Who made the record: the station's run (a random identifier each time a station starts)
    // and the ending's number in that run. Empty in records of versions before them.
    QString run;
    qint64 sequence = 0;
    // The device's own serial number, written into its image at the pool's offset: the pool's
    // name and the number in the store's form. Empty without a pool. imageSha256 stays the hash
    // of the image the station was set up with; sentSha256 is that of the bytes the device was
    // sent (the image with its number), empty when they are the image itself.
    QString serialPool;
    QString serial;
    QString sentSha256;

    // ISO-8601 in UTC with milliseconds, as stored.
    static QString timeText(const QDateTime &t);
    // The station's wall clock, which stamps startedAt and finishedAt: the system's, in UTC.
    // Test hook, read here only: KELVRA_TEST_HOOK_WALL_CLOCK set to "+S" or "-S" puts it S
    // seconds off the system's, "@ISO-8601" holds it still at that instant.
    static QDateTime now();
    // What makes one ending one row however often it is written (retries, the journal, the
    // spool and imports all write by this key): its run and number, unique by construction
    // whatever the clock does. Records from before runs had numbers are named by station,
    // port, UID and start, to the millisecond.
    QString key() const;
    QJsonObject toJson() const;
    // toJson() as one line of a journal or spool, newline included.
    QByteArray jsonLine() const;
    // A record as toJson() wrote it; nothing, with `error` saying why, for anything else.
    static std::optional<FlashRecord> fromJson(const QJsonObject &o, QString *error);
};

} // namespace kelvra
