/*
 * Turns a flash record into JSON and back, derives the key that identifies it, and supplies the
 * clock that stamps it. The journal appends what jsonLine() gives and later reads it with
 * fromJson(), then compares key() with the keys it noted as committed. A record must therefore
 * keep its key through the round trip. toJson() and fromJson() have to change together: a field
 * known to the writer alone is lost on reading, and one required by the reader alone gets every
 * line refused.
 */
#include "flashrecord.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace kelvra
{

QString FlashRecord::timeText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime FlashRecord::now()
{
    // Read once, at the first call: changing the variable later in the process has no effect.
    static const QByteArray hook = qgetenv("KELVRA_TEST_HOOK_WALL_CLOCK");
    const QDateTime system = QDateTime::currentDateTimeUtc();
    if (hook.isEmpty())
        return system;
    if (hook.startsWith('@')) {
        const QDateTime held =
            QDateTime::fromString(QString::fromLatin1(hook.mid(1)), Qt::ISODateWithMs);
        // A held time that does not parse falls back to the system clock.
        return held.isValid() ? held.toUTC() : system;
    }
    // "+1.5" adds 1500 ms; text that is no number converts to 0 and leaves the system time.
    return system.addMSecs(qint64(hook.toDouble() * 1000));
}

QString FlashRecord::key() const
{
    // Run "ab" with sequence 7 gives "ab#7"; without a run the sequence is ignored.
    if (!run.isEmpty())
        return run + QLatin1Char('#') + QString::number(sequence);
    return QStringList{station, port, uid, timeText(startedAt)}.join(QLatin1Char('|'));
}

QJsonObject FlashRecord::toJson() const
{
    QJsonObject o{{"started_at", timeText(startedAt)},
                  {"finished_at", timeText(finishedAt)},
                  {"station", station},
                  {"port", port},
                  {"uid", uid},
                  {"device_version", deviceVersion},
                  {"image_path", imagePath},
                  {"image_sha256", imageSha256},
                  {"image_bytes", imageBytes},
                  {"result", result},
                  {"detail", detail},
                  {"blocks", blocks},
                  {"naks", naks},
                  {"seconds", seconds}};
    // Written as a pair, since fromJson() refuses either one without the other.
    if (!run.isEmpty()) {
        o.insert(QLatin1String("run"), run);
        o.insert(QLatin1String("sequence"), sequence);
    }
    // Only when there: a journal or spool of a line without numbers reads as it always did.
    if (!serialPool.isEmpty())
        o.insert(QLatin1String("serial_pool"), serialPool);
    if (!serial.isEmpty())
        o.insert(QLatin1String("serial"), serial);
    if (!sentSha256.isEmpty())
        o.insert(QLatin1String("sent_sha256"), sentSha256);
    return o;
}

QByteArray FlashRecord::jsonLine() const
{
    // Compact output escapes line breaks inside texts, so the newline added here is the line's
    // only one and readers can split on it.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact) + '\n';
}

// Stops at the first problem. `error` is written only on failure, without a null check, so it must
// point to a string.
std::optional<FlashRecord> FlashRecord::fromJson(const QJsonObject &o, QString *error)
{
    const char *const texts[] = {"started_at", "finished_at",    "station",    "port",
                                 "uid",        "device_version", "image_path", "image_sha256",
                                 "result",     "detail"};
    // An empty text passes; a missing or null one does not.
    for (const char *name : texts) {
        if (!o.value(QLatin1String(name)).isString()) {
            *error = QStringLiteral("no text \"%1\"").arg(QLatin1String(name));
            return std::nullopt;
        }
    }
    for (const char *name : {"image_bytes", "blocks", "naks", "seconds"}) {
        if (!o.value(QLatin1String(name)).isDouble()) {
            *error = QStringLiteral("no number \"%1\"").arg(QLatin1String(name));
            return std::nullopt;
        }
    }
    FlashRecord r;
    r.startedAt =
        QDateTime::fromString(o.value(QLatin1String("started_at")).toString(), Qt::ISODateWithMs);
    r.finishedAt =
        QDateTime::fromString(o.value(QLatin1String("finished_at")).toString(), Qt::ISODateWithMs);
    // timeText() gives an empty text for an unset time, so a record written without one of its
    // times is refused here.
    if (!r.startedAt.isValid() || !r.finishedAt.isValid()) {
        *error = QStringLiteral("a time that is not ISO-8601");
        return std::nullopt;
    }
    r.station = o.value(QLatin1String("station")).toString();
    r.port = o.value(QLatin1String("port")).toString();
    r.uid = o.value(QLatin1String("uid")).toString();
    r.deviceVersion = o.value(QLatin1String("device_version")).toString();
    r.imagePath = o.value(QLatin1String("image_path")).toString();
    r.imageSha256 = o.value(QLatin1String("image_sha256")).toString();
    r.imageBytes = qint64(o.value(QLatin1String("image_bytes")).toDouble());
    r.result = o.value(QLatin1String("result")).toString();
    r.detail = o.value(QLatin1String("detail")).toString();
    r.blocks = o.value(QLatin1String("blocks")).toInt();
    r.naks = o.value(QLatin1String("naks")).toInt();
    r.seconds = o.value(QLatin1String("seconds")).toDouble();
    // Both or neither: a run without its number would name every ending of it alike.
    const QJsonValue run = o.value(QLatin1String("run"));
    const QJsonValue sequence = o.value(QLatin1String("sequence"));
    // Undefined means the name is absent; an explicit null counts as present and is refused.
    if (!run.isUndefined() || !sequence.isUndefined()) {
        if (!run.isString() || run.toString().isEmpty() || !sequence.isDouble()) {
            *error = QStringLiteral("\"run\" and \"sequence\" not as a text and a number");
            return std::nullopt;
        }
        r.run = run.toString();
        r.sequence = qint64(sequence.toDouble());
    }
    const std::pair<const char *, QString *> optional[] = {
        {"serial_pool", &r.serialPool}, {"serial", &r.serial}, {"sent_sha256", &r.sentSha256}};
    for (const auto &[name, field] : optional) {
        const QJsonValue v = o.value(QLatin1String(name));
        // Absent leaves the field empty, matching toJson(), which omits empty ones.
        if (v.isUndefined())
            continue;
        if (!v.isString()) {
            *error = QStringLiteral("\"%1\" is not a text").arg(QLatin1String(name));
            return std::nullopt;
        }
        *field = v.toString();
    }
    return r;
}

} // namespace kelvra
