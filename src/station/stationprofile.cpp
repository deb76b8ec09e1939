#include "stationprofile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <QUrlQuery>

namespace kelvra {

QString recordWithoutPassword(const QString &record)
{
    if (!record.startsWith(QLatin1String("postgres")) || !record.contains(QLatin1String("://")))
        return record;
    QUrl url(record);
    if (!url.isValid())
        return record;
    url.setPassword(QString());
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("sslpassword"));
    query.removeAllQueryItems(QStringLiteral("password"));
    url.setQuery(query);
    return url.toString();
}

std::optional<StationProfile> StationProfile::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = parseError.error != QJsonParseError::NoError
                     ? QStringLiteral("%1: not a station profile (%2 at byte %3)")
                           .arg(path, parseError.errorString())
                           .arg(parseError.offset)
                     : QStringLiteral("%1: not a station profile (a JSON object was expected)").arg(path);
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    auto wrong = [&](const QString &key, const QString &want) {
        *error = QStringLiteral("%1: \"%2\" must be %3").arg(path, key, want);
        return std::nullopt;
    };
    StationProfile p;
    const QJsonValue image = o.value(QLatin1String("image"));
    if (!image.isString() || image.toString().isEmpty())
        return wrong(QStringLiteral("image"), QStringLiteral("the image file's path"));
    p.imagePath = QDir(QFileInfo(path).absolutePath()).absoluteFilePath(image.toString());
    p.imageSha256 = o.value(QLatin1String("image_sha256")).toString().toLower();
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    if (!p.imageSha256.isEmpty() && !hex64.match(p.imageSha256).hasMatch())
        return wrong(QStringLiteral("image_sha256"), QStringLiteral("64 hex digits"));
    const QJsonValue slots = o.value(QLatin1String("slots"));
    if (!slots.isArray() || slots.toArray().isEmpty())
        return wrong(QStringLiteral("slots"), QStringLiteral("a list of {\"label\", \"port\"}"));
    for (const QJsonValue &v : slots.toArray()) {
        Slot s;
        if (v.isString()) {
            s.port = v.toString();
        } else {
            s.port = v.toObject().value(QLatin1String("port")).toString();
            s.label = v.toObject().value(QLatin1String("label")).toString();
        }
        if (s.port.isEmpty())
            return wrong(QStringLiteral("slots"), QStringLiteral("a list of {\"label\", \"port\"}, each with its port"));
        if (s.label.isEmpty())
            s.label = QString::number(p.slots.size() + 1);
        p.slots.append(s);
    }
    p.record = o.value(QLatin1String("record")).toString();
    p.stationName = o.value(QLatin1String("station_name")).toString();
    p.spool = o.value(QLatin1String("spool")).toString();
    const QJsonValue timeout = o.value(QLatin1String("timeout"));
    if (!timeout.isUndefined() && (!timeout.isDouble() || timeout.toDouble() < 0 || timeout.toDouble() > 86400))
        return wrong(QStringLiteral("timeout"), QStringLiteral("seconds from 0 to 86400"));
    p.timeoutSeconds = timeout.toDouble(0);
    const QJsonValue retries = o.value(QLatin1String("retries"));
    if (!retries.isUndefined() && (!retries.isDouble() || retries.toInt(-1) < 0 || retries.toInt() > 1000))
        return wrong(QStringLiteral("retries"), QStringLiteral("a whole number from 0 to 1000"));
    p.retries = retries.toInt(0);
    const QJsonValue attempts = o.value(QLatin1String("attempts"));
    if (!attempts.isUndefined() && (!attempts.isDouble() || attempts.toInt(0) < 1))
        return wrong(QStringLiteral("attempts"), QStringLiteral("a whole number from 1"));
    p.attempts = attempts.toInt(3);
    for (const char *key : {"again", "locked"}) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isBool())
            return wrong(QLatin1String(key), QStringLiteral("true or false"));
    }
    p.again = o.value(QLatin1String("again")).toBool();
    p.locked = o.value(QLatin1String("locked")).toBool();
    return p;
}

bool StationProfile::save(const QString &path, QString *error) const
{
    const QDir folder(QFileInfo(path).absolutePath());
    const QString relative = folder.relativeFilePath(imagePath);
    QJsonObject o;
    o[QStringLiteral("image")] = relative.startsWith(QLatin1String("..")) ? imagePath : relative;
    if (!imageSha256.isEmpty())
        o[QStringLiteral("image_sha256")] = imageSha256.toLower();
    QJsonArray list;
    for (const Slot &s : slots)
        list.append(QJsonObject{{"label", s.label}, {"port", s.port}});
    o[QStringLiteral("slots")] = list;
    if (!record.isEmpty())
        o[QStringLiteral("record")] = recordWithoutPassword(record);
    if (!stationName.isEmpty())
        o[QStringLiteral("station_name")] = stationName;
    if (!spool.isEmpty())
        o[QStringLiteral("spool")] = spool;
    o[QStringLiteral("timeout")] = timeoutSeconds;
    o[QStringLiteral("retries")] = retries;
    o[QStringLiteral("attempts")] = attempts;
    o[QStringLiteral("again")] = again;
    o[QStringLiteral("locked")] = locked;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) < 0 ||
        !file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace kelvra
