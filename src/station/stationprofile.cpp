/*
 * Reads and writes a station's setup as a JSON object, with the path, record address and timeout
 * helpers around it. Loading stops at the first problem it finds, and at the end makes file names
 * absolute against the profile's folder. Saving goes the other way: names inside that folder
 * become relative, and the login password of a database address is dropped. Both pass record
 * destinations through one mapping, which changes SQLite file names and leaves PostgreSQL
 * addresses alone.
 */
#include "stationprofile.h"

#include "transfer/transferengine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace kelvra
{

QString sha256Hex(QIODevice &file)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QString pinnedImageProblem(const QString &sha256, const QString &pinned)
{
    // Without a pin every image passes. Hex digits match in either case, and the message shortens
    // both hashes to their first eight digits.
    if (pinned.isEmpty() || sha256.compare(pinned, Qt::CaseInsensitive) == 0)
        return {};
    return QStringLiteral(
               "the image is not the one this station was set up for (sha256 %1…, set up for %2…)")
        .arg(sha256.left(8), pinned.left(8).toLower());
}

// With user:pw@host/db?sslmode=require&password=x after the scheme, the text from the colon up to
// the '@' goes first, then the password option, and last the '&' left dangling, which leaves
// user@host/db?sslmode=require. A record that is no PostgreSQL address, such as a SQLite path,
// comes back unchanged.
QString recordWithoutPassword(const QString &record)
{
    const qsizetype scheme = record.indexOf(QLatin1String("://"));
    if (!record.startsWith(QLatin1String("postgres"), Qt::CaseInsensitive) || scheme < 0)
        return record;
    // By the text, so that an address a URL parser cannot read (a '#', '/' or '@' left
    // unescaped in the password) loses its password too: the login ends at the last '@'
    // before the options, or the last '@' of all when a '?' is inside the password.
    QString rest = record.mid(scheme + 3);
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    qsizetype at = rest.left(query < 0 ? rest.size() : query).lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        // The first colon ends the user name, so a password with colons of its own is cut out
        // whole. The colon before a port number comes after the '@' and is not looked at.
        const qsizetype colon = rest.left(at).indexOf(QLatin1Char(':'));
        if (colon >= 0)
            rest = rest.left(colon) + rest.mid(at);
    }
    static const QRegularExpression sslPassword(QStringLiteral("([?&])(ssl)?password=[^&]*&?"));
    rest.replace(sslPassword, QStringLiteral("\\1"));
    if (rest.endsWith(QLatin1Char('?')) || rest.endsWith(QLatin1Char('&')))
        rest.chop(1);
    return record.left(scheme + 3) + rest;
}

namespace
{

bool isPostgres(const QString &record)
{
    return record.startsWith(QLatin1String("postgres"), Qt::CaseInsensitive) &&
           record.contains(QLatin1String("://"));
}

// As a profile saved in `folder` names a file: relative when it lies inside, so a profile
// and its files can be copied together; else absolute. A relative `name` is already one of
// the profile's folder.
QString fileFrom(const QDir &folder, const QString &name)
{
    if (name.isEmpty())
        return name;
    // With the folder /srv/line, img/a.bin becomes /srv/line/img/a.bin and is stored as img/a.bin
    // again, while /srv/other/a.bin would be ../other/a.bin and is therefore stored absolute.
    const QString absolute = QDir::cleanPath(folder.absoluteFilePath(name));
    const QString relative = folder.relativeFilePath(absolute);
    return relative.startsWith(QLatin1String("..")) ? absolute : relative;
}

// A SQLite store's file mapped by `file`; a PostgreSQL address as it is.
QString mapRecordFile(const QString &record, const std::function<QString(const QString &)> &file)
{
    if (record.isEmpty() || isPostgres(record))
        return record;
    if (record.startsWith(QLatin1String("sqlite:"))) {
        QString name = record.mid(7);
        if (name.startsWith(QLatin1String("//")))
            name = name.mid(2);
        return QStringLiteral("sqlite:") + file(name);
    }
    return file(record);
}

} // namespace

// Uses the mapping only for its callback: `file` gets the bare name without the sqlite: prefix,
// and stays empty for an empty record or a PostgreSQL address, for which the callback is not
// called.
QString recordFile(const QString &record)
{
    QString file;
    mapRecordFile(record, [&](const QString &name) {
        file = name;
        return name;
    });
    return file;
}

// An empty name means not set and has to stay empty; made absolute it would become the folder
// itself. An absolute name keeps its place, so applying this twice changes nothing.
QString fileIn(const QDir &folder, const QString &name)
{
    return name.isEmpty() ? name : QDir::cleanPath(folder.absoluteFilePath(name));
}

QString recordIn(const QString &folder, const QString &record)
{
    return mapRecordFile(record, [&](const QString &name) { return fileIn(QDir(folder), name); });
}

StationProfile StationProfile::inFolder(const QString &folder) const
{
    const QDir dir(folder);
    StationProfile p = *this;
    p.imagePath = fileIn(dir, imagePath);
    p.record = recordIn(folder, record);
    p.spool = fileIn(dir, spool);
    // Only a pool that is a list has a file name to resolve; the change is made in the copy, and
    // this profile keeps its own.
    if (p.serial && p.serial->isList())
        p.serial->listFile = fileIn(dir, serial->listFile);
    return p;
}

// Names the first folder that does not exist, or returns an empty string. Only folders are tested,
// since the files themselves may not be there yet. Relative names are resolved against the folder
// of `file`, and a spool that is not set or a PostgreSQL record has an empty path and is passed
// over.
QString missingFolder(const StationProfile &profile, const QString &file)
{
    const QString profileFile = QFileInfo(file).absoluteFilePath();
    const StationProfile p = profile.inFolder(QFileInfo(profileFile).absolutePath());
    const QList<std::pair<QString, QString>> files{
        {QStringLiteral("the profile"), profileFile},
        {QStringLiteral("the records"), recordFile(p.record)},
        {QStringLiteral("the spool"), p.spool}};
    for (const auto &[what, path] : files) {
        if (path.isEmpty())
            continue;
        const QFileInfo folder(QFileInfo(path).absolutePath());
        if (!folder.isDir())
            return QStringLiteral("no folder %1 for %2 (%3): nothing saved")
                .arg(folder.filePath(), what, path);
    }
    return {};
}

double defaultTimeoutSeconds(qint64 imageBytes)
{
    // 115200 baud 8N1 carries 11520 bytes a second; each block goes with its STX and CRC.
    constexpr double BytesPerSecond = 115200 / 10.0;
    constexpr int Framing = 3;
    constexpr double Margin = 3;
    constexpr double Floor = 30;
    // A negative size gives no line time to reckon with, so it gets a flat 60 seconds.
    if (imageBytes < 0)
        return 2 * Floor;
    const qint64 blocks = (imageBytes + TransferEngine::BlockSize - 1) / TransferEngine::BlockSize;
    const double line = double(blocks * (TransferEngine::BlockSize + Framing)) / BytesPerSecond;
    // A line time of 20 seconds gives 60; anything up to 10 seconds gives the floor of 30.
    return std::max(Floor, std::ceil(Margin * line));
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
                     : QStringLiteral("%1: not a station profile (a JSON object was expected)")
                           .arg(path);
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    auto wrong = [&](const QString &key, const QString &want) {
        *error = QStringLiteral("%1: \"%2\" must be %3").arg(path, key, want);
        return std::nullopt;
    };
    static const QStringList keys{"image",        "image_sha256", "slots",   "record",
                                  "station_name", "spool",        "timeout", "retries",
                                  "attempts",     "again",        "locked",  "serial"};
    // A misspelt key would otherwise be ignored and its setting silently left at the default.
    for (const QString &key : o.keys()) {
        if (!keys.contains(key)) {
            *error = QStringLiteral("%1: unknown key \"%2\" (a profile holds %3)")
                         .arg(path, key, keys.join(QStringLiteral(", ")));
            return std::nullopt;
        }
    }
    StationProfile p;
    const QJsonValue image = o.value(QLatin1String("image"));
    if (!image.isString() || image.toString().isEmpty())
        return wrong(QStringLiteral("image"), QStringLiteral("the image file's path"));
    p.imagePath = image.toString();
    p.imageSha256 = o.value(QLatin1String("image_sha256")).toString().toLower();
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    if (!p.imageSha256.isEmpty() && !hex64.match(p.imageSha256).hasMatch())
        return wrong(QStringLiteral("image_sha256"), QStringLiteral("64 hex digits"));
    const QJsonValue slots = o.value(QLatin1String("slots"));
    if (!slots.isArray() || slots.toArray().isEmpty())
        return wrong(QStringLiteral("slots"), QStringLiteral("a list of {\"label\", \"port\"}"));
    for (const QJsonValue &v : slots.toArray()) {
        Slot s;
        // A slot may be a bare string, which is its port. Another value that is no object turns
        // into an empty object below and is refused for its missing port.
        if (v.isString()) {
            s.port = v.toString();
        } else {
            const QJsonObject slot = v.toObject();
            for (const QString &key : slot.keys()) {
                if (key != QLatin1String("port") && key != QLatin1String("label")) {
                    *error = QStringLiteral(
                                 "%1: unknown key \"%2\" in a slot (a slot holds port, label)")
                                 .arg(path, key);
                    return std::nullopt;
                }
            }
            s.port = slot.value(QLatin1String("port")).toString();
            s.label = slot.value(QLatin1String("label")).toString();
        }
        if (s.port.isEmpty())
            return wrong(QStringLiteral("slots"),
                         QStringLiteral("a list of {\"label\", \"port\"}, each with its port"));
        // Counted before the slot is appended, so a third slot without a label is called 3,
        // whatever the labels before it.
        if (s.label.isEmpty())
            s.label = QString::number(p.slots.size() + 1);
        p.slots.append(s);
    }
    p.record = o.value(QLatin1String("record")).toString();
    p.stationName = o.value(QLatin1String("station_name")).toString();
    p.spool = o.value(QLatin1String("spool")).toString();
    const QJsonValue timeout = o.value(QLatin1String("timeout"));
    // Undefined means the key is absent, which is allowed; a null is present but no number, so it
    // is refused.
    if (!timeout.isUndefined() &&
        (!timeout.isDouble() || timeout.toDouble() < 0 || timeout.toDouble() > 86400))
        return wrong(QStringLiteral("timeout"), QStringLiteral("seconds from 0 to 86400"));
    p.timeoutSeconds = timeout.toDouble(0);
    const QJsonValue retries = o.value(QLatin1String("retries"));
    // toInt() returns its default for a number with a fraction, so 2.5 reads as -1 here and is
    // refused. The check of attempts below does the same with 0, which is under its minimum of 1.
    if (!retries.isUndefined() &&
        (!retries.isDouble() || retries.toInt(-1) < 0 || retries.toInt() > 1000))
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
    if (const QJsonValue serial = o.value(QLatin1String("serial")); !serial.isUndefined()) {
        if (!serial.isObject())
            return wrong(QStringLiteral("serial"),
                         QStringLiteral("an object {\"pool\", \"offset\", \"format\", …}"));
        QString why;
        p.serial = SerialPool::fromJson(serial.toObject(), QFileInfo(path).absoluteDir(), &why);
        // An empty result here means a pool that was refused, not one left out, so loading fails
        // rather than return a profile without its serial numbers.
        if (!p.serial) {
            *error = QStringLiteral("%1: \"serial\": %2").arg(path, why);
            return std::nullopt;
        }
    }
    // Files are named relative to the profile's folder, wherever the station is started from.
    return p.inFolder(QFileInfo(path).absolutePath());
}

bool StationProfile::save(const QString &path, QString *error) const
{
    const QDir folder(QFileInfo(path).absolutePath());
    QJsonObject o;
    o[QStringLiteral("image")] = fileFrom(folder, imagePath);
    // Unset texts are left out rather than written empty, and load() reads an absent key as empty
    // again.
    if (!imageSha256.isEmpty())
        o[QStringLiteral("image_sha256")] = imageSha256.toLower();
    QJsonArray list;
    for (const Slot &s : slots)
        list.append(QJsonObject{{"label", s.label}, {"port", s.port}});
    o[QStringLiteral("slots")] = list;
    // The login password is taken out before the mapping, which passes a PostgreSQL address
    // through as it is; a profile loaded back therefore has the address without it.
    if (!record.isEmpty())
        o[QStringLiteral("record")] =
            mapRecordFile(recordWithoutPassword(record),
                          [&](const QString &name) { return fileFrom(folder, name); });
    if (!stationName.isEmpty())
        o[QStringLiteral("station_name")] = stationName;
    if (!spool.isEmpty())
        o[QStringLiteral("spool")] = fileFrom(folder, spool);
    o[QStringLiteral("timeout")] = timeoutSeconds;
    o[QStringLiteral("retries")] = retries;
    o[QStringLiteral("attempts")] = attempts;
    o[QStringLiteral("again")] = again;
    o[QStringLiteral("locked")] = locked;
    if (serial) {
        QJsonObject pool = serial->toJson();
        if (serial->isList())
            pool[QStringLiteral("list")] = fileFrom(folder, serial->listFile);
        o[QStringLiteral("serial")] = pool;
    }
    // QSaveFile writes to a temporary file and puts it in place only at commit(), so a failure in
    // any of these steps leaves an earlier profile as it was. The chain stops at the first step
    // that fails, and the message gives that step's error.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace kelvra
