#pragma once
// A station's lease of serial numbers on its own disk, so the line keeps running while the
// record store is away: the numbers the store leased to this station (and to no other), and
// each one given to a device while the store could not be told, until the store is told. One
// JSON line a change, appended and synced before the call returns:
//   {"kelvra_serials": 1, "store": ID, "holder": H}      first line
//   {"leased": POOL, "values": [V, …]}                   the store leased these to H
//   {"given": POOL, "value": V, "uid": U}                V went to device U, the store not told
//   {"told": POOL, "value": V}                           the store knows V went to U
// The file sits beside the station's journal and belongs to the process that holds the
// journal. Once it has grown and nothing is waiting to be told, it is written anew (a
// temporary file renamed over it) with just what is still held. A torn last line (a power
// cut) is skipped, and cut off at the next open so the next line starts clean: at worst a
// number leased is never used, which leaves a gap, never a duplicate. A line that cannot be
// read before the last is no power cut's doing, and could be a number given: the file is
// refused and left as it is.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelvra
{

class SerialLeaseFile
{
public:
    struct Given {
        QString pool;
        QString value;
        QString uid;
    };

    SerialLeaseFile() = default;
    ~SerialLeaseFile();
    SerialLeaseFile(const SerialLeaseFile &) = delete;
    SerialLeaseFile &operator=(const SerialLeaseFile &) = delete;

    // The lease file of the journal at `journalPath`.
    static QString pathFor(const QString &journalPath);

    // Opens `path` for the store `store` (RecordDestination::identity), creating it (and a
    // holder name of its own, random) when absent or empty. False, with `error`, when it
    // cannot be read or written, or belongs to another store (left untouched).
    bool open(const QString &path, const QString &store, QString *error);
    QString path() const { return filePath; }
    // Who the store leases this station's numbers to.
    QString holder() const { return holderName; }

    // Whether numbers of `pool` were ever leased here (a store that no longer has the pool
    // has lost them).
    bool knows(const QString &pool) const;
    // The numbers of `pool` leased here and not given, in lease order.
    QStringList available(const QString &pool) const;
    // The numbers given here that the store has not been told of, oldest first.
    QList<Given> untold() const;
    // The number given here to `uid` in `pool` that the store has not been told of yet.
    std::optional<QString> givenTo(const QString &pool, const QString &uid) const;

    // The store leased `values` of `pool` to this holder.
    bool addLease(const QString &pool, const QStringList &values, QString *error);
    // Forgets leased numbers no longer this holder's (the store gave them elsewhere or voided
    // them): nothing is written for them, the next rewrite drops them.
    void drop(const QString &pool, const QStringList &values);
    // `value` (available) went to `uid`: on disk before it returns.
    bool give(const QString &pool, const QString &value, const QString &uid, QString *error);
    // The store was told of `value`; it is no longer untold, nor available.
    bool told(const QString &pool, const QString &value, QString *error);

private:
    bool appendLine(const QJsonObject &o, QString *error);
    void compact();

    mutable QMutex mutex;
    int fd = -1;
    QString filePath;
    QString storeId;
    QString holderName;
    QHash<QString, QStringList> leased; // pool -> available values, in order
    QList<Given> pending;
    QHash<QString, QString> givenHere; // pool + '\n' + uid -> value
    QSet<QString> seen;                // every pool the file held numbers of
    qint64 lines = 0;
};

} // namespace kelvra
