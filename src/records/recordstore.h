#pragma once

#include "flashrecord.h"

#include <QString>

#include <optional>

namespace kelvra {

// Where records go: a SQLite file (a path, or sqlite:PATH) or a PostgreSQL database
// (postgresql://user[:password]@host[:port]/db). One code path through Qt SQL; the driver is
// chosen by the destination.
struct RecordDestination {
    QString driver; // QSQLITE or QPSQL
    QString path;   // SQLite: the database file
    QString host;
    int port = 5432;
    QString user;
    QString password; // empty: libpq looks in PGPASSWORD and ~/.pgpass
    QString database;
    QString shown; // for messages: never the password

    static std::optional<RecordDestination> parse(const QString &text, QString *error);
};

// The `flashes` table on one connection. Not thread-safe: a connection belongs to the thread
// that opened it.
class RecordStore
{
public:
    explicit RecordStore(RecordDestination destination);
    ~RecordStore();
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;

    // Connects, creates the table when missing, and proves a row can be written (inserted
    // and rolled back). On failure, error says why, naming the destination.
    bool open(QString *error);
    void close();
    bool isOpen() const { return opened; }
    bool insert(const FlashRecord &record, QString *error);
    // Counts per image and result, and the last `rows` rows, as text for a terminal.
    std::optional<QString> report(int rows, QString *error);

    const RecordDestination &destination() const { return dest; }

private:
    QString failure(const QString &what) const;

    RecordDestination dest;
    QString connection; // Qt SQL's name of our connection
    bool opened = false;
};

} // namespace kelvra
