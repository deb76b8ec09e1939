#pragma once
// Serial numbers in the record store, the one authority on who has which number. Two tables
// beside `flashes`:
//   serial_pools (pool, definition, size, next_position, …): one row a pool; next_position
//       counts the numbers handed out of it so far, in order.
//   serials (pool, value, position, state, holder, uid, station, offline, times …), with
//       (pool, value) unique: a number exists once, and once handed out it is never handed out
//       again, whichever station, connection, retry or replay asks. States: "leased" (held by
//       one station, `holder`, for its devices, no device yet), "reserved" (given to `uid`,
//       before its first block), "used" (an ok record says the device has it), "void" (never
//       to be given: a scrapped board, or a number retired before its turn).
// A device (UID) holds at most one number of a pool while the store can say so (a unique
// index on (pool, uid) over reserved and used numbers given with the store at hand); a number
// given from a station's lease while the store was away ("offline") is kept as it was given.
//
// Every change is one transaction; the store's own clock stamps the times.

#include "recordstore.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kelvra
{

// A pool's numbers by state.
struct SerialUse {
    qint64 size = 0;
    qint64 used = 0;
    qint64 reserved = 0;
    qint64 leased = 0; // held by stations, not given yet
    qint64 voided = 0;
    qint64 left = 0; // never handed out nor voided
    // Handed out or voided, in percent of size (100 for an empty pool).
    int takenPercent() const;
};

// One number as the store has it.
struct SerialEntry {
    QString pool;
    QString value;
    QString state; // leased, reserved, used, void
    QString uid;   // empty while leased, or voided before its turn
    QString station;
    QString holder;
    bool offline = false;
};

class SerialStore
{
public:
    // Works on `store`'s connection, which must be open (for writing, but for the reads).
    explicit SerialStore(RecordStore &store);

    // Creates the tables when missing, and the pool when the store has none by this name.
    // False, with `error`, when the store fails or already defines the pool otherwise:
    // `stored` then holds its definition (and `error` is empty).
    bool definePool(const QString &pool, const QString &definition, qint64 size, QString *stored,
                    QString *error);
    // Replaces the pool's definition `was` by `now`, of `size` numbers (a range that goes on
    // past its end: the numbers it holds stay where they are). False, with `error` empty, when
    // the pool's definition is no longer `was`.
    bool widenPool(const QString &pool, const QString &was, const QString &now, qint64 size,
                   QString *error);
    // The pool's definition; empty when the store has no such pool (or no pools at all).
    std::optional<QString> definitionOf(const QString &pool, QString *error);
    // The pools, in name order (none when the tables are not there).
    std::optional<QStringList> pools(QString *error);

    // The number `uid` holds in `pool` (reserved or used; a voided one is no longer its): empty
    // when none. Of several (given while the store was away), the one handed out first.
    std::optional<QString> numberOf(const QString &pool, const QString &uid, QString *error);
    // Leases up to `count` numbers to `holder`: the next positions of the pool, their values
    // from `valueAt(position)` (position < the pool's size). A value voided before its turn is
    // passed over. Fewer than asked, or none, when the pool runs out.
    std::optional<QStringList> lease(const QString &pool, const QString &holder, int count,
                                     const std::function<QString(qint64)> &valueAt, QString *error);
    // The numbers leased to `holder` and not given yet, in the order they were leased.
    std::optional<QStringList> leased(const QString &pool, const QString &holder, QString *error);

    enum class Give {
        Given,   // `value` is the device's now (reserved)
        HadOne,  // the device held a number already: `value` is set to it, the lease keeps its own
        NotHeld, // `value` is not holder's to give (not leased, or leased to another holder)
    };
    // Gives `value`, leased to `holder`, to `uid` at `station`, unless `uid` holds a number of
    // the pool already.
    std::optional<Give> give(const QString &pool, QString *value, const QString &holder,
                             const QString &uid, const QString &station, QString *error);
    // Tells the store that `value`, leased to `holder`, went to `uid` while the store was away
    // (reserved, offline): the device has it now, whatever else the UID holds. True as well
    // when the store knows so already; false, with `error` empty, when the value is not the
    // holder's to give.
    // `heldBefore`, when given, gets the number the UID held already (given at another station
    // while this one could not ask), empty when none.
    bool settle(const QString &pool, const QString &value, const QString &holder,
                const QString &uid, const QString &station, QString *error,
                QString *heldBefore = nullptr);
    // Retires `value` (at `position` of the pool, or -1 when unknown) so it is never given: a
    // number given to a device stays with it as void; one not handed out yet is voided ahead
    // of its turn. `before` gets the entry as it was (state empty when it had none).
    std::optional<SerialEntry> voidNumber(const QString &pool, const QString &value,
                                          qint64 position, const QString &station, QString *error);
    // The number's entry; state empty when the store has none for it.
    std::optional<SerialEntry> entry(const QString &pool, const QString &value, QString *error);
    std::optional<SerialUse> use(const QString &pool, QString *error);

private:
    // The store open for reading (opened read-only when it is not open): whether it has the
    // serial tables at all.
    std::optional<bool> readable(QSqlDatabase *db, QString *error);
    // The store open for writing.
    bool writable(QSqlDatabase *db, QString *error);

    RecordStore &store;
};

} // namespace kelvra
