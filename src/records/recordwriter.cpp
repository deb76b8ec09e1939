#include "recordwriter.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <future>

namespace kelvra {

namespace {
constexpr int FirstRetryMs = 250;
constexpr int LastRetryMs = 10000;
} // namespace

// Lives on the writer's thread; owns the connection, which belongs to that thread.
class RecordWorker : public QObject
{
public:
    RecordWorker(const RecordDestination &d, std::shared_ptr<RecordWriter::Shared> s)
        : store(d), shared(std::move(s))
    {
        retry.setSingleShot(true);
        connect(&retry, &QTimer::timeout, this, &RecordWorker::drain);
    }

    QString open()
    {
        QString error;
        return store.open(&error) ? QString() : error;
    }

    // Writes pending records in order until none is left or one fails.
    void drain()
    {
        for (;;) {
            FlashRecord next;
            {
                QMutexLocker lock(&shared->mutex);
                if (shared->pending.isEmpty())
                    return;
                next = shared->pending.first();
            }
            QString error;
            if (!store.insert(next, &error)) {
                store.close(); // reconnect on the next try: the server may have restarted
                QMutexLocker lock(&shared->mutex);
                shared->lastError = error;
                if (!shared->stopping) {
                    retry.start(retryMs);
                    retryMs = std::min(retryMs * 2, LastRetryMs);
                }
                healthy = false;
                return;
            }
            QMutexLocker lock(&shared->mutex);
            shared->pending.removeFirst();
            ++shared->written;
            shared->lastError.clear();
            retryMs = FirstRetryMs;
            healthy = true;
        }
    }

    void finish()
    {
        retry.stop();
        if (healthy)
            drain(); // a store that just failed is not tried again: we are on the way out
        store.close();
        QThread::currentThread()->quit();
    }

private:
    RecordStore store;
    std::shared_ptr<RecordWriter::Shared> shared;
    QTimer retry;
    int retryMs = FirstRetryMs;
    bool healthy = true;
};

RecordWriter::RecordWriter(RecordDestination destination)
    : dest(std::move(destination)), shared(std::make_shared<Shared>())
{
}

RecordWriter::~RecordWriter()
{
    if (thread)
        stop(2000);
}

bool RecordWriter::start(QString *error)
{
    thread = new QThread;
    worker = new RecordWorker(dest, shared);
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    std::promise<QString> opened;
    QMetaObject::invokeMethod(worker, [this, &opened] { opened.set_value(worker->open()); });
    *error = opened.get_future().get();
    if (!error->isEmpty()) {
        stop(2000);
        return false;
    }
    return true;
}

void RecordWriter::add(const FlashRecord &record)
{
    {
        QMutexLocker lock(&shared->mutex);
        shared->pending.append(record);
    }
    if (worker)
        QMetaObject::invokeMethod(worker, &RecordWorker::drain);
}

QList<FlashRecord> RecordWriter::stop(int ms)
{
    if (thread) {
        {
            QMutexLocker lock(&shared->mutex);
            shared->stopping = true;
        }
        QMetaObject::invokeMethod(worker, &RecordWorker::finish);
        if (thread->wait(ms)) {
            delete thread;
        } else {
            // A write hangs on a dead server. Leave the thread to the process's exit; the
            // records it holds go to the spool (one may reach the database as well).
            static QList<QThread *> abandoned;
            abandoned.append(thread);
        }
        thread = nullptr;
        worker = nullptr;
    }
    QMutexLocker lock(&shared->mutex);
    return std::exchange(shared->pending, {});
}

int RecordWriter::written() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->written;
}

QString RecordWriter::lastError() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->lastError;
}

} // namespace kelvra
