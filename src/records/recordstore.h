#pragma once

#include "flashrecord.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <functional>
#include <optional>
#include <utility>

namespace kelvra
{

// Why the text of a record destination names none.
struct DestinationProblem {
    enum class Kind {
        None,
        PostgresForm,    // not postgresql://user[:password]@host[:port]/database[?option=value&…]
        OptionInAddress, // `option` (host, port, dbname, user, password) given as ?option=
        UnknownOption,   // `option` is not a PostgreSQL connection option
        SemicolonInValue, // the value of `option` holds a ';'
        NoFile,           // neither a database file nor a postgresql:// address
    };
    Kind kind = Kind::None;
    QString option;
};
// The problem in words that name no option of a program ("give the host in the address
// itself, not as ?host="); a front end says which of its options the text came from.
QString destinationProblemText(const DestinationProblem &problem);

// The names of a SQLite database's files: its own (""), then those SQLite keeps beside it
// while it writes ("-wal", "-shm", "-journal"), each to be put after the database's path.
QStringList sqliteFileSuffixes();

// Where records go: a SQLite file (a path, or sqlite:PATH) or a PostgreSQL database
// (postgresql://user[:password]@host[:port]/db[?option=value&…], the options being libpq's
// own). One code path through Qt SQL; the driver is chosen by the destination.
struct RecordDestination {
    QString driver; // QSQLITE or QPSQL
    QString path;   // SQLite: the database file
    QString host;
    int port = 5432;
    QString user;
    QString password; // empty: libpq looks in PGPASSWORD and ~/.pgpass
    QString database;
    QString options; // PostgreSQL: libpq connection options, as Qt SQL takes them
    QString shown;   // for messages: never the password

    // Null with `problem` when `text` names no destination. The text itself may hold a
    // password: the problem never repeats it.
    static std::optional<RecordDestination> parse(const QString &text, DestinationProblem *problem);
    // The same, with the problem in words (destinationProblemText).
    static std::optional<RecordDestination> parse(const QString &text, QString *error);
    // Which table the records land in, whatever the login or connection options: the
    // SQLite file's absolute path, or the server and database.
    QString identity() const;
};

// Which records a read selects: every condition that is set, all records when none is. Days
// are calendar days where the reader is (local time); a record's day is when its flash ended.
struct RecordFilter {
    QString uid;         // a part of the UID, in any case
    QString result;      // this result exactly
    QString station;     // this station exactly
    QDate since;         // from this day on
    QDate until;         // up to this day, inclusive
    bool notOk = false;  // every result but "ok" (with `result` empty)
    QString serial = {}; // this serial number exactly, as stored
};

// The order of a filtered read: by one column, the newest first among equal values.
struct RecordOrder {
    enum class Key {
        Finished,
        Station,
        Port,
        Uid,
        Serial, // by the number's text; records without one first when ascending
        Version,
        Result,
        Seconds,
        Detail,
        Image,
        Blocks,
        Naks,
    };
    Key key = Key::Finished;
    bool descending = true;
};

// One device (UID) over the records a filter selects: how often it was flashed, how its latest
// attempt ended, where, and whether any attempt was ok.
struct DeviceSummary {
    QString uid;
    qint64 attempts = 0;
    qint64 passes = 0; // attempts that ended ok
    QString lastResult;
    QString lastDetail;
    QDateTime lastFinished;
    QString lastStation;
    QStringList stations; // every station that flashed it, in name order
    bool passed() const { return passes > 0; }
};

// One row of the `flashes` table as read back.
struct StoredRecord {
    qint64 id = 0;
    FlashRecord record;
};

// One day's records per hour (local time): ok, and every other result.
struct HourCounts {
    QDate day;
    std::array<int, 24> ok{};
    std::array<int, 24> failed{};
};

// The `flashes` table on one connection. Not thread-safe: a connection belongs to the thread
// that opened it.
class RecordStore
{
public:
    enum class Access {
        Write,    // creates the table when missing and proves a row can be written
        ReadOnly, // changes nothing, creates nothing: a missing SQLite file is an error
    };
    enum class Insert {
        New,
        AlreadyThere, // this record, written before
        Conflict,     // another record had its key: both are kept, this one under a key of its own
        Failed,
    };
    // How far a station's clock may be from the store's before it is said (at start, and in
    // the report).
    static constexpr qint64 ClockToleranceMs = 2000;

    explicit RecordStore(RecordDestination destination);
    ~RecordStore();
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;

    // On failure, error says why, naming the destination.
    bool open(QString *error, Access access = Access::Write);
    void close();
    bool isOpen() const { return opened; }
    // Writes the record unless a row with its key is there already. `waitedMs`: how long ago
    // the record's ending was, on a clock nobody sets, when the caller knows (a record of its
    // own run); it places the row among the others (see placement() in recordstore.cpp).
    Insert insert(const FlashRecord &record, QString *error,
                  std::optional<qint64> waitedMs = std::nullopt);
    // The store's clock less the station's (FlashRecord::now()), as measured when the store
    // was opened for writing.
    qint64 clockOffsetMs() const { return offsetMs; }
    // Devices per image by their latest record (and the attempts), the devices whose latest
    // record is not ok, the last `rows` records and the stations whose clock is off the
    // store's: as text for a terminal (control characters escaped), or as JSON.
    std::optional<QString> report(int rows, QString *error);
    std::optional<QJsonObject> reportJson(int rows, QString *error);

    // Filtered reads (recordquery.cpp). They only read, opening the store read-only when it
    // is not open; the user's text reaches the database as bound values only.
    // The row ids the filter selects, newest first (by when the flash ended, on the store's clock).
    std::optional<QList<qint64>> recordIds(const RecordFilter &filter, QString *error,
                                           const RecordOrder &order = {});
    // The rows with these ids, in the order given; ids no longer there are left out.
    std::optional<QList<StoredRecord>> recordsById(const QList<qint64> &ids, QString *error);
    // Every record the filter selects, newest first, one at a time (a large table is never
    // held in memory); `visit` returns false to stop.
    bool forEachRecord(const RecordFilter &filter,
                       const std::function<bool(const StoredRecord &)> &visit, QString *error);
    // How many records the filter selects, per result.
    std::optional<QMap<QString, qint64>> countByResult(const RecordFilter &filter, QString *error);
    // The records of `day` per hour, under the filter (its days do not apply: the day is this
    // one).
    std::optional<HourCounts> countByHour(const QDate &day, const RecordFilter &filter,
                                          QString *error);
    // Per device (UID), the records the filter selects by their UID, station and days; its
    // result applies to the device: `result` is that of its latest attempt, `notOk` keeps the
    // devices with no ok attempt. Latest attempt first.
    std::optional<QList<DeviceSummary>> devices(const RecordFilter &filter, QString *error);
    // The stations that have records (with a row id above `after`), in name order.
    std::optional<QStringList> stations(QString *error, qint64 after = 0);
    // The largest row id, 0 for an empty table. Rows are only ever added, each with a larger
    // id: a reader that knows the last id it saw reads just what came since.
    std::optional<qint64> lastId(QString *error);
    // The records the filter selects among the rows with ids in (after, upTo], newest first.
    std::optional<QList<StoredRecord>> recordsAdded(qint64 after, qint64 upTo,
                                                    const RecordFilter &filter, QString *error);
    // Makes the next reads see the records written since the store was opened: a SQLite file
    // that no station had open was read as it was then, and is opened again; a PostgreSQL
    // connection that a server restart broke is made again.
    bool reread(QString *error);

    const RecordDestination &destination() const { return dest; }
    // SQLite: the file that was opened for writing is no longer where it was (removed, or
    // another file put in its place), as the last write or open found. Rows written there are
    // out of everyone's reach: writes fail, and no new file is made in its place.
    bool fileLost() const { return lost; }

private:
    friend class SerialStore; // the numbers live on the records' connection

    QString failure(const QString &what) const;
    QString sqliteFileProblem(Access access) const;
    QString sqliteFileChanged();
    bool tableReady();
    bool prepareTable(QString *error);
    // Whether the table has the serial columns (one made before them, read without changing
    // it, has not); opens the store read-only when it is not open.
    std::optional<bool> serialColumns(QString *error);
    // A read: opens the store read-only when it is not open, prepares, binds and runs `sql`.
    std::optional<QSqlQuery> select(const QString &sql, const QVariantList &values, QString *error);

    RecordDestination dest;
    QString connection; // Qt SQL's name of our connection
    bool opened = false;
    Access openedFor = Access::Write;
    bool snapshot = false; // a SQLite file read as immutable: blind to later writes
    // SQLite: the device and inode of the file first opened for writing, kept across reopens.
    std::optional<std::pair<quint64, quint64>> writtenFile;
    bool lost = false;
    qint64 offsetMs = 0;
};

} // namespace kelvra
