#include "recordwriter.h"

#include "recordjournal.h"

#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>

namespace kelvra
{

namespace
{
constexpr int FirstRetryMs = 250;
constexpr int LastRetryMs = 10000;
// A clock nobody sets: how long a record waited for the store, whatever the wall clock does.
using Steady = std::chrono::steady_clock;
} // namespace

// Lives on the writer's thread; owns the connection, which belongs to that thread, and the
// queue of records still to write.
class RecordWorker : public QObject
{
public:
    RecordWorker(const RecordDestination &d, std::shared_ptr<RecordWriter::Shared> s)
        : store(d), shared(std::move(s)),
          retry(this) // a child moves to the writer's thread with us
    {
        retry.setSingleShot(true);
        connect(&retry, &QTimer::timeout, this, &RecordWorker::drain);
    }

    QString open()
    {
        QString error;
        if (!store.open(&error))
            return error;
        QMutexLocker lock(&shared->mutex);
        shared->clockOffsetMs = store.clockOffsetMs();
        return {};
    }

    // `ended`: when the record's ending was, on the steady clock; nothing for a record of an
    // earlier run.
    void enqueue(const FlashRecord &record, std::optional<Steady::time_point> ended)
    {
        queue.push_back({record, ended});
        if (!retry.isActive())
            drain(); // while a retry is due, the store is known to be away: wait for it
    }

    // Writes queued records in order until none is left or one fails.
    void drain()
    {
        while (!queue.empty()) {
            const FlashRecord &next = queue.front().record;
            std::optional<qint64> waitedMs;
            if (queue.front().ended)
                waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               Steady::now() - *queue.front().ended)
                               .count();
            QString error;
            const RecordStore::Insert done = store.insert(next, &error, waitedMs);
            if (done == RecordStore::Insert::Conflict)
                tell(
                    QStringLiteral(
                        "record %1: the database held another record under its key; both are kept, "
                        "this one under a key of its own")
                        .arg(next.key()));
            if (done == RecordStore::Insert::Failed) {
                store.close(); // reconnect on the next try: the server may have restarted
                {
                    QMutexLocker lock(&shared->mutex);
                    shared->lastError = error;
                }
                if (!waiting) {
                    waiting = true;
                    writtenBefore = written();
                    if (store.fileLost() && shared->journal && shared->journal->inPlace())
                        tell(
                            QStringLiteral(
                                "the database does not take records (%1); they wait on disk in the "
                                "journal %2, and the next start writes them")
                                .arg(error, shared->journal->path()));
                    else if (store.fileLost() && shared->journal)
                        tell(
                            QStringLiteral(
                                "the database does not take records (%1), and the journal %2 is "
                                "gone "
                                "too; they are held in memory and go to the spool when the station "
                                "ends")
                                .arg(error, shared->journal->path()));
                    else
                        tell(QStringLiteral("the database does not take records (%1); they wait on "
                                            "disk and are "
                                            "written when it does")
                                 .arg(error));
                }
                if (!shared->stopping) {
                    retry.start(retryMs);
                    retryMs = std::min(retryMs * 2, LastRetryMs);
                }
                return;
            }
            const QString key = next.key();
            queue.pop_front();
            retryMs = FirstRetryMs;
            {
                QMutexLocker lock(&shared->mutex);
                const auto seq = shared->sequenceOf.constFind(key);
                if (seq != shared->sequenceOf.cend()) {
                    shared->outstanding.erase(*seq);
                    shared->sequenceOf.erase(seq);
                }
                ++shared->written;
                shared->lastError.clear();
            }
            if (shared->journal)
                shared->journal->committed(key);
        }
        if (waiting) {
            waiting = false;
            tell(QStringLiteral("the database takes records again: %1 written that waited")
                     .arg(written() - writtenBefore));
        }
    }

    int written() const
    {
        QMutexLocker lock(&shared->mutex);
        return shared->written;
    }

    void tell(const QString &message)
    {
        QMutexLocker lock(&shared->mutex); // held while posting: the context cannot go meanwhile
        if (shared->noteContext && shared->note)
            QMetaObject::invokeMethod(
                shared->noteContext, [f = shared->note, message] { f(message); },
                Qt::QueuedConnection);
    }

    void finish()
    {
        retry.stop();
        drain(); // one last try, however the last one went: stop() waits only so long
        store.close();
        QThread::currentThread()->quit();
    }

private:
    RecordStore store;
    std::shared_ptr<RecordWriter::Shared> shared;
    QTimer retry;
    int retryMs = FirstRetryMs;
    struct Pending {
        FlashRecord record;
        std::optional<Steady::time_point> ended;
    };
    std::deque<Pending> queue;
    bool waiting = false; // a write failed and the queue has not been written since
    int writtenBefore = 0;
};

RecordWriter::RecordWriter(RecordDestination destination, std::shared_ptr<RecordJournal> journal)
    : dest(std::move(destination)), shared(std::make_shared<Shared>())
{
    shared->journal = std::move(journal);
}

RecordWriter::~RecordWriter()
{
    if (thread)
        stop(2000);
}

bool RecordWriter::start(QString *error, const std::function<bool()> &cancelled)
{
    thread = new QThread;
    worker = new RecordWorker(dest, shared);
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    // Shared with the worker: a start given up on must not leave it a promise on our stack.
    auto opened = std::make_shared<std::promise<QString>>();
    std::future<QString> result = opened->get_future();
    RecordWorker *w = worker;
    QMetaObject::invokeMethod(w, [w, opened] { opened->set_value(w->open()); });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (cancelled && cancelled()) {
            *error = QStringLiteral("stopped before the record store answered");
            stop(0);
            return false;
        }
    }
    *error = result.get();
    if (!error->isEmpty()) {
        stop(2000);
        return false;
    }
    if (shared->journal) {
        for (const FlashRecord &r : shared->journal->leftOver())
            queue(r, true, true);
    }
    return true;
}

void RecordWriter::queue(const FlashRecord &record, bool journalled, bool earlierRun)
{
    // This run's records are handed over as they end.
    const std::optional<Steady::time_point> ended =
        earlierRun ? std::nullopt : std::optional<Steady::time_point>(Steady::now());
    {
        QMutexLocker lock(&shared->mutex);
        const QString key = record.key();
        if (shared->sequenceOf.contains(key))
            return; // handed over already: one row per key whatever happens
        shared->sequenceOf.insert(key, shared->next);
        shared->outstanding.emplace(shared->next++, Unwritten{record, journalled, earlierRun});
    }
    if (worker) {
        RecordWorker *w = worker;
        QMetaObject::invokeMethod(w, [w, record, ended] { w->enqueue(record, ended); });
    }
}

bool RecordWriter::add(const FlashRecord &record, QString *error)
{
    // Older records held in memory go to the journal first, so its order is the endings'.
    const bool journalled = keep(error) && shared->journal->append(record, error);
    queue(record, journalled, false);
    return journalled;
}

bool RecordWriter::reserve(QString *error)
{
    if (!shared->journal) {
        *error = QStringLiteral("no journal");
        return false;
    }
    return shared->journal->reserve(error);
}

bool RecordWriter::keep(QString *error, int *kept)
{
    if (!shared->journal) {
        *error = QStringLiteral("no journal");
        return false;
    }
    if (kept)
        *kept = 0;
    QList<std::pair<quint64, FlashRecord>> held;
    {
        QMutexLocker lock(&shared->mutex);
        for (const auto &[seq, u] : shared->outstanding)
            if (!u.journalled)
                held.append({seq, u.record});
    }
    for (const auto &[seq, record] : std::as_const(held)) {
        if (!shared->journal->append(record, error))
            return false;
        if (kept)
            ++*kept;
        QMutexLocker lock(&shared->mutex);
        const auto it = shared->outstanding.find(seq);
        if (it != shared->outstanding.end())
            it->second.journalled = true;
        else
            shared->journal->committed(record.key()); // the store took it meanwhile
    }
    return true;
}

QList<RecordWriter::Unwritten> RecordWriter::stop(int ms)
{
    if (thread) {
        shared->stopping = true;
        QMetaObject::invokeMethod(worker, &RecordWorker::finish);
        if (thread->wait(ms)) {
            delete thread;
        } else {
            // A write hangs on a dead or slow server. Leave the thread to finish on its own
            // (it shares nothing with us but `shared`, which it keeps alive) and go once it
            // has; a window outlives many of these. Until then it is held where the leak
            // checker sees it, even after the static destructors at exit.
            static auto *abandoned = new QList<QPointer<QThread>>;
            QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            abandoned->removeAll(nullptr);
            abandoned->append(thread);
        }
        thread = nullptr;
        worker = nullptr;
    }
    QMutexLocker lock(&shared->mutex);
    QList<Unwritten> left;
    for (const auto &entry : shared->outstanding)
        left.append(entry.second);
    return left;
}

void RecordWriter::setNotifier(QObject *context, std::function<void(const QString &)> tell)
{
    QMutexLocker lock(&shared->mutex);
    shared->noteContext = context;
    shared->note = context ? std::move(tell) : nullptr;
}

int RecordWriter::written() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->written;
}

int RecordWriter::waiting() const
{
    QMutexLocker lock(&shared->mutex);
    return int(shared->outstanding.size());
}

bool RecordWriter::journalInPlace() const
{
    return shared->journal && shared->journal->inPlace();
}

qint64 RecordWriter::clockOffsetMs() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->clockOffsetMs;
}

QString RecordWriter::lastError() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->lastError;
}

} // namespace kelvra
