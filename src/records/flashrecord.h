#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace kelvra {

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

    // ISO-8601 in UTC with milliseconds, as stored.
    static QString timeText(const QDateTime &t);
    QJsonObject toJson() const;
};

} // namespace kelvra
