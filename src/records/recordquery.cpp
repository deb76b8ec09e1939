// Filtered reads of the `flashes` table, for the records view and the CSV export. Every
// condition is a fixed piece of SQL with a placeholder; what the user typed is only ever bound.
#include "recordstore.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace kelvra
{

namespace
{

// The record's columns in table order (record_key, a copy of four of them, left out). A
// table from before serial numbers, read without changing it, has none.
QString columns(bool serials)
{
    return QStringLiteral(
               "id, started_at, finished_at, station, port, uid, device_version, image_path, "
               "image_sha256, image_bytes, result, detail, blocks, naks, seconds, %1")
        .arg(serials ? QStringLiteral("serial_pool, serial, sent_sha256")
                     : QStringLiteral("NULL, NULL, NULL"));
}

// By where each row is placed on the store's clock (recordstore.cpp, placement()), not by a
// station's clock; rows from before arrival times by their finished_at.
const QString NewestFirst =
    QStringLiteral(" ORDER BY COALESCE(placed_at, finished_at) DESC, id DESC");

// ORDER BY for a read in `order`: a fixed column name per key, the newest first among equals.
// `serials`: the table has the serial columns; one without them has no number to sort by, and
// is read newest first.
QString orderBy(const RecordOrder &order, bool serials)
{
    const auto column = [serials](RecordOrder::Key key) -> QString {
        switch (key) {
        case RecordOrder::Key::Finished:
            return {};
        case RecordOrder::Key::Station:
            return QStringLiteral("station");
        case RecordOrder::Key::Port:
            return QStringLiteral("port");
        case RecordOrder::Key::Uid:
            return QStringLiteral("uid");
        case RecordOrder::Key::Serial:
            // The two databases put a missing value at opposite ends: both put an empty text
            // first.
            return serials ? QStringLiteral("COALESCE(serial, '')") : QString();
        case RecordOrder::Key::Version:
            return QStringLiteral("device_version");
        case RecordOrder::Key::Result:
            return QStringLiteral("result");
        case RecordOrder::Key::Seconds:
            return QStringLiteral("seconds");
        case RecordOrder::Key::Detail:
            return QStringLiteral("detail");
        case RecordOrder::Key::Image:
            return QStringLiteral("image_sha256");
        case RecordOrder::Key::Blocks:
            return QStringLiteral("blocks");
        case RecordOrder::Key::Naks:
            return QStringLiteral("naks");
        }
        return {};
    }(order.key);
    const QString direction = order.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
    if (column.isEmpty() && order.key != RecordOrder::Key::Finished)
        return NewestFirst;
    if (column.isEmpty())
        return QStringLiteral(" ORDER BY COALESCE(placed_at, finished_at)%1, id%1").arg(direction);
    return QStringLiteral(" ORDER BY %1%2, COALESCE(placed_at, finished_at) DESC, id DESC")
        .arg(column, direction);
}

// Placeholders per statement when rows are read by id: well under SQLite's limit.
constexpr int IdsPerRead = 500;

QString errorText(const QSqlError &e)
{
    QString text = e.text().simplified();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// The stored form of the first instant of a local day, for comparing with the stored texts
// (ISO-8601 in UTC, all of one length, so text order is time order).
QString dayStart(const QDate &day)
{
    return FlashRecord::timeText(
        day.startOfDay()); // later than midnight where a clock change skips it
}

// A LIKE pattern that finds `text` as it is: its own % and _ are escaped.
QString containing(const QString &text)
{
    QString escaped = text.toUpper();
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('%'), QLatin1String("\\%"));
    escaped.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

struct Where {
    QString sql;
    QVariantList values;

    void add(const QString &condition, const QVariant &value)
    {
        sql += sql.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ");
        sql += condition;
        values << value;
    }
};

enum class Scope {
    Everything,
    NotDays,    // a day's chart
    NotResults, // per device, whose results are judged as a whole
};

// `serials`: the table has the serial columns.
Where whereOf(const RecordFilter &f, bool serials, Scope scope = Scope::Everything)
{
    Where w;
    if (!f.serial.isEmpty()) {
        // A table without numbers has none of them: a condition that holds for no row.
        w.add(serials ? QStringLiteral("serial = ?") : QStringLiteral("CAST(? AS TEXT) IS NULL"),
              f.serial);
    }
    if (!f.uid.isEmpty())
        w.add(QStringLiteral("UPPER(uid) LIKE ? ESCAPE '\\'"), containing(f.uid));
    if (!f.station.isEmpty())
        w.add(QStringLiteral("station = ?"), f.station);
    if (scope != Scope::NotResults) {
        if (f.notOk)
            w.add(QStringLiteral("result <> ?"), QStringLiteral("ok"));
        else if (!f.result.isEmpty())
            w.add(QStringLiteral("result = ?"), f.result);
    }
    if (scope == Scope::NotDays)
        return w;
    if (f.since.isValid())
        w.add(QStringLiteral("finished_at >= ?"), dayStart(f.since));
    if (f.until.isValid())
        w.add(QStringLiteral("finished_at < ?"), dayStart(f.until.addDays(1)));
    return w;
}

StoredRecord storedRecord(const QSqlQuery &q)
{
    StoredRecord s;
    FlashRecord &r = s.record;
    s.id = q.value(0).toLongLong();
    r.startedAt = QDateTime::fromString(q.value(1).toString(), Qt::ISODateWithMs);
    r.finishedAt = QDateTime::fromString(q.value(2).toString(), Qt::ISODateWithMs);
    r.station = q.value(3).toString();
    r.port = q.value(4).toString();
    r.uid = q.value(5).toString();
    r.deviceVersion = q.value(6).toString();
    r.imagePath = q.value(7).toString();
    r.imageSha256 = q.value(8).toString();
    r.imageBytes = q.value(9).toLongLong();
    r.result = q.value(10).toString();
    r.detail = q.value(11).toString();
    r.blocks = q.value(12).toInt();
    r.naks = q.value(13).toInt();
    r.seconds = q.value(14).toDouble();
    r.serialPool = q.value(15).toString();
    r.serial = q.value(16).toString();
    r.sentSha256 = q.value(17).toString();
    return s;
}

} // namespace

std::optional<bool> RecordStore::serialColumns(QString *error)
{
    if (!opened && !open(error, Access::ReadOnly))
        return std::nullopt;
    return QSqlDatabase::database(connection, false)
        .record(QStringLiteral("flashes"))
        .contains(QStringLiteral("serial"));
}

std::optional<QSqlQuery> RecordStore::select(const QString &sql, const QVariantList &values,
                                             QString *error)
{
    if (!opened && !open(error, Access::ReadOnly))
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        *error = failure(errorText(q.lastError()));
        return std::nullopt;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = failure(errorText(q.lastError()));
        return std::nullopt;
    }
    return q;
}

std::optional<QList<qint64>> RecordStore::recordIds(const RecordFilter &filter, QString *error,
                                                    const RecordOrder &order)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    const Where w = whereOf(filter, *serials);
    std::optional<QSqlQuery> q =
        select(QStringLiteral("SELECT id FROM flashes") + w.sql + orderBy(order, *serials),
               w.values, error);
    if (!q)
        return std::nullopt;
    QList<qint64> ids;
    while (q->next())
        ids.append(q->value(0).toLongLong());
    return ids;
}

std::optional<QList<StoredRecord>> RecordStore::recordsById(const QList<qint64> &ids,
                                                            QString *error)
{
    QHash<qint64, StoredRecord> found;
    if (ids.isEmpty())
        return QList<StoredRecord>();
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return std::nullopt;
    for (qsizetype from = 0; from < ids.size(); from += IdsPerRead) {
        const QList<qint64> part = ids.mid(from, IdsPerRead);
        QVariantList values;
        for (qint64 id : part)
            values << id;
        const QStringList marks(part.size(), QStringLiteral("?"));
        std::optional<QSqlQuery> q =
            select(QStringLiteral("SELECT %1 FROM flashes WHERE id IN (%2)")
                       .arg(columns(*serials), marks.join(QLatin1Char(','))),
                   values, error);
        if (!q)
            return std::nullopt;
        while (q->next()) {
            StoredRecord s = storedRecord(*q);
            found.insert(s.id, std::move(s));
        }
    }
    QList<StoredRecord> rows;
    rows.reserve(found.size());
    for (qint64 id : ids) {
        const auto it = found.constFind(id);
        if (it != found.cend())
            rows.append(*it);
    }
    return rows;
}

bool RecordStore::forEachRecord(const RecordFilter &filter,
                                const std::function<bool(const StoredRecord &)> &visit,
                                QString *error)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    const Where w = whereOf(filter, *serials);
    std::optional<QSqlQuery> q = select(
        QStringLiteral("SELECT %1 FROM flashes").arg(columns(*serials)) + w.sql + NewestFirst,
        w.values, error);
    if (!q)
        return false;
    while (q->next()) {
        if (!visit(storedRecord(*q)))
            return true;
    }
    // A read that broke off (the server gone) ends the rows early: not the same as the last.
    if (q->lastError().isValid()) {
        *error = failure(errorText(q->lastError()));
        return false;
    }
    return true;
}

std::optional<QMap<QString, qint64>> RecordStore::countByResult(const RecordFilter &filter,
                                                                QString *error)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    const Where w = whereOf(filter, *serials);
    std::optional<QSqlQuery> q = select(QStringLiteral("SELECT result, COUNT(*) FROM flashes") +
                                            w.sql + QStringLiteral(" GROUP BY result"),
                                        w.values, error);
    if (!q)
        return std::nullopt;
    QMap<QString, qint64> counts;
    while (q->next())
        counts.insert(q->value(0).toString(), q->value(1).toLongLong());
    return counts;
}

std::optional<HourCounts> RecordStore::countByHour(const QDate &day, const RecordFilter &filter,
                                                   QString *error)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    Where w = whereOf(filter, *serials, Scope::NotDays);
    w.add(QStringLiteral("finished_at >= ?"), dayStart(day));
    w.add(QStringLiteral("finished_at < ?"), dayStart(day.addDays(1)));
    // The hour is the reader's local one, which the two databases would each work out their
    // own way; one day's times are few enough to sort into hours here.
    std::optional<QSqlQuery> q =
        select(QStringLiteral("SELECT finished_at, result FROM flashes") + w.sql, w.values, error);
    if (!q)
        return std::nullopt;
    HourCounts counts;
    counts.day = day;
    while (q->next()) {
        const QDateTime at =
            QDateTime::fromString(q->value(0).toString(), Qt::ISODateWithMs).toLocalTime();
        if (at.date() != day)
            continue;
        const auto hour = size_t(at.time().hour());
        if (q->value(1).toString() == QLatin1String("ok"))
            ++counts.ok[hour];
        else
            ++counts.failed[hour];
    }
    return counts;
}

std::optional<QList<DeviceSummary>> RecordStore::devices(const RecordFilter &filter, QString *error)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    const Where w = whereOf(filter, *serials, Scope::NotResults);
    // Each device's rows counted, and its latest (by where it is placed, as the report's) kept.
    // A station giving a device up records that as a row of its own, after the downloads it
    // gave up on: neither another attempt nor the reason the device failed, so it is counted
    // apart and ranked after every download.
    QString sql =
        QStringLiteral(
            "SELECT uid, attempts, passes, result, detail, finished_at, station FROM "
            "(SELECT uid, result, detail, finished_at, station, placed, id, "
            "SUM(CASE WHEN result = 'given-up' THEN 0 ELSE 1 END) OVER (PARTITION BY uid) "
            "AS attempts, "
            "SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END) OVER (PARTITION BY uid) AS passes, "
            "SUM(CASE WHEN result = 'given-up' THEN 1 ELSE 0 END) OVER (PARTITION BY uid) "
            "AS givenup, "
            "ROW_NUMBER() OVER (PARTITION BY uid ORDER BY CASE WHEN result = 'given-up' THEN 1 "
            "ELSE 0 END, placed DESC, id DESC) AS n "
            "FROM (SELECT *, COALESCE(placed_at, finished_at) AS placed FROM flashes%1) "
            "f) r WHERE n = 1")
            .arg(w.sql);
    QVariantList values = w.values;
    if (filter.notOk) {
        sql += QStringLiteral(" AND passes = 0");
    } else if (filter.result == QLatin1String("given-up")) {
        sql += QStringLiteral(" AND givenup > 0");
    } else if (!filter.result.isEmpty()) {
        sql += QStringLiteral(" AND result = ?");
        values << filter.result;
    }
    sql += QStringLiteral(" ORDER BY placed DESC, id DESC");
    std::optional<QSqlQuery> q = select(sql, values, error);
    if (!q)
        return std::nullopt;
    QList<DeviceSummary> found;
    QHash<QString, qsizetype> at;
    while (q->next()) {
        DeviceSummary d;
        d.uid = q->value(0).toString();
        d.attempts = q->value(1).toLongLong();
        d.passes = q->value(2).toLongLong();
        d.lastResult = q->value(3).toString();
        d.lastDetail = q->value(4).toString();
        d.lastFinished = QDateTime::fromString(q->value(5).toString(), Qt::ISODateWithMs);
        d.lastStation = q->value(6).toString();
        at.insert(d.uid, found.size());
        found.append(std::move(d));
    }
    if (q->lastError().isValid()) {
        *error = failure(errorText(q->lastError()));
        return std::nullopt;
    }
    // The stations, in a query of their own: the two databases join texts each their own way.
    // The first is done with first: a PostgreSQL connection serves one read at a time.
    q.reset();
    q = select(QStringLiteral("SELECT DISTINCT uid, station FROM flashes%1 ORDER BY uid, station")
                   .arg(w.sql),
               w.values, error);
    if (!q)
        return std::nullopt;
    while (q->next()) {
        const auto it = at.constFind(q->value(0).toString());
        if (it != at.cend())
            found[*it].stations.append(q->value(1).toString());
    }
    if (q->lastError().isValid()) {
        *error = failure(errorText(q->lastError()));
        return std::nullopt;
    }
    return found;
}

std::optional<QStringList> RecordStore::stations(QString *error, qint64 after)
{
    std::optional<QSqlQuery> q =
        select(QStringLiteral("SELECT DISTINCT station FROM flashes WHERE id > ? ORDER BY station"),
               {after}, error);
    if (!q)
        return std::nullopt;
    QStringList names;
    while (q->next())
        names << q->value(0).toString();
    return names;
}

std::optional<qint64> RecordStore::lastId(QString *error)
{
    std::optional<QSqlQuery> q =
        select(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM flashes"), {}, error);
    if (!q)
        return std::nullopt;
    return q->next() ? q->value(0).toLongLong() : 0;
}

std::optional<QList<StoredRecord>>
RecordStore::recordsAdded(qint64 after, qint64 upTo, const RecordFilter &filter, QString *error)
{
    const std::optional<bool> serials = serialColumns(error);
    if (!serials)
        return {};
    Where w = whereOf(filter, *serials);
    w.add(QStringLiteral("id > ?"), after);
    w.add(QStringLiteral("id <= ?"), upTo);
    std::optional<QSqlQuery> q = select(
        QStringLiteral("SELECT %1 FROM flashes").arg(columns(*serials)) + w.sql + NewestFirst,
        w.values, error);
    if (!q)
        return std::nullopt;
    QList<StoredRecord> rows;
    while (q->next())
        rows.append(storedRecord(*q));
    return rows;
}

bool RecordStore::reread(QString *error)
{
    if (!opened)
        return open(error, Access::ReadOnly);
    if (snapshot)
        return open(error, Access::ReadOnly);
    // A server restarted since drops the connection for good: connect again.
    QSqlQuery alive(QSqlDatabase::database(connection, false));
    if (dest.driver == QLatin1String("QPSQL") && !alive.exec(QStringLiteral("SELECT 1")))
        return open(error, openedFor);
    return true;
}

} // namespace kelvra
