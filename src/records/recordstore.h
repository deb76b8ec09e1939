#pragma once

#include "flashrecord.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace kelvra {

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

    static std::optional<RecordDestination> parse(const QString &text, QString *error);
    // Which table the records land in, whatever the login or connection options: the
    // SQLite file's absolute path, or the server and database.
    QString identity() const;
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
    enum class Insert { New, AlreadyThere, Failed };

    explicit RecordStore(RecordDestination destination);
    ~RecordStore();
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;

    // On failure, error says why, naming the destination.
    bool open(QString *error, Access access = Access::Write);
    void close();
    bool isOpen() const { return opened; }
    // Writes the record unless a row with its key is there already.
    Insert insert(const FlashRecord &record, QString *error);
    // Devices per image by their latest record (and the attempts), the devices whose latest
    // record is not ok, and the last `rows` records: as text for a terminal, or as JSON.
    std::optional<QString> report(int rows, QString *error);
    std::optional<QJsonObject> reportJson(int rows, QString *error);

    const RecordDestination &destination() const { return dest; }

private:
    QString failure(const QString &what) const;
    QString sqliteFileProblem(Access access) const;
    bool tableReady();
    bool prepareTable(QString *error);

    RecordDestination dest;
    QString connection; // Qt SQL's name of our connection
    bool opened = false;
    Access openedFor = Access::Write;
};

} // namespace kelvra
