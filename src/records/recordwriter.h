#pragma once

#include "recordstore.h"

#include <QList>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class QThread;

namespace kelvra
{

class RecordJournal;
class RecordWorker;

// Writes records on a thread of its own, so flashing never waits for the database. A record
// is on disk (the journal, when there is one) before add() returns, and leaves it once the
// store has committed it. A write that fails is tried again on the writer's thread with a
// growing pause (a quarter second up to ten); stop() hands back whatever is still unwritten.
class RecordWriter
{
public:
    struct Unwritten {
        FlashRecord record;
        bool journalled = false; // on disk in the journal, written at the next start
        bool earlierRun = false; // left in the journal by an earlier run
    };

    explicit RecordWriter(RecordDestination destination,
                          std::shared_ptr<RecordJournal> journal = {});
    ~RecordWriter();

    // Starts the thread and opens the store there; false with `error` when it cannot be
    // reached or written, or when `cancelled` turns true first (checked every 50 ms: a stop
    // asked for does not wait for a store that does not answer). Then queues what the
    // journal kept from earlier runs.
    bool start(QString *error, const std::function<bool()> &cancelled = {});
    // Journals the record and queues it. False, with `error`, when the journal could not
    // take it: the record is then held in memory only, until keep() gets it onto the disk.
    bool add(const FlashRecord &record, QString *error);
    // Journals the records held in memory only, oldest first. True when none is left; false,
    // with `error`, while the journal still cannot take them. `kept` counts those it took.
    bool keep(QString *error, int *kept = nullptr);
    // Sets disk space aside in the journal for the records of boards about to be flashed
    // (RecordJournal::reserve).
    bool reserve(QString *error);
    // Writes what it can within `ms` and returns the records still unwritten, oldest first.
    // A write that hangs is left to finish on its own; the key of its record keeps it from
    // being stored twice.
    QList<Unwritten> stop(int ms);

    // `tell` is called on `context`'s thread when the store stops taking records and when it
    // takes them again (a line operator should know records are waiting). Clear it (nullptr)
    // before `context` goes.
    void setNotifier(QObject *context, std::function<void(const QString &)> tell);

    int written() const;
    // Records handed over and not yet in the store.
    int waiting() const;
    // What the journal took is still there to be found (its file was not removed meanwhile).
    bool journalInPlace() const;
    // The last write error, empty while writes succeed.
    QString lastError() const;
    // The store's clock less the station's, as measured when start() opened it.
    qint64 clockOffsetMs() const;

private:
    friend class RecordWorker;
    struct Shared {
        mutable QMutex mutex;
        // Records handed to the writer and not committed, by the order they came in. The
        // worker keeps its own queue; it only removes what it committed from here.
        std::map<quint64, Unwritten> outstanding;
        QHash<QString, quint64> sequenceOf; // record key -> its place in `outstanding`
        quint64 next = 0;
        int written = 0;
        QString lastError;
        qint64 clockOffsetMs = 0;
        std::atomic<bool> stopping = false;
        QObject *noteContext = nullptr; // with `note`, under `mutex`
        std::function<void(const QString &)> note;
        std::shared_ptr<RecordJournal> journal;
    };
    void queue(const FlashRecord &record, bool journalled, bool earlierRun);

    RecordDestination dest;
    std::shared_ptr<Shared> shared;
    QThread *thread = nullptr;
    RecordWorker *worker = nullptr;
};

} // namespace kelvra
