#pragma once

#include "recordstore.h"

#include <QList>
#include <QMutex>
#include <QObject>

#include <memory>

class QThread;

namespace kelvra {

class RecordWorker;

// Writes records on a thread of its own, so flashing never waits for the database. A write
// that fails keeps its record and is tried again with a growing pause (a quarter second up to
// ten); stop() hands back whatever could not be written, for the spool.
class RecordWriter
{
public:
    explicit RecordWriter(RecordDestination destination);
    ~RecordWriter();

    // Starts the thread and opens the store there; false with `error` when it cannot be
    // reached or written.
    bool start(QString *error);
    void add(const FlashRecord &record);
    // Writes what it can within `ms` (nothing more is tried once a write has failed) and
    // returns the records still unwritten.
    QList<FlashRecord> stop(int ms);

    int written() const;
    // The last write error, empty while writes succeed.
    QString lastError() const;

private:
    friend class RecordWorker;
    struct Shared {
        mutable QMutex mutex;
        QList<FlashRecord> pending; // the worker removes a record only once it is written
        int written = 0;
        QString lastError;
        bool stopping = false;
    };

    RecordDestination dest;
    std::shared_ptr<Shared> shared;
    QThread *thread = nullptr;
    RecordWorker *worker = nullptr;
};

} // namespace kelvra
