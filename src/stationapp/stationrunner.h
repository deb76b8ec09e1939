#pragma once
// The station core on a thread of its own, for a window: its ports are served by the epoll
// loop the command line tools use (its cost per pass follows the lines that are ready, not
// every open one, as a GUI loop's does), and the window reads a snapshot of the slots on a
// timer of its own, so 128 busy ports cost it a few repaints a second, not a queued signal
// per block.

#include "records/recordstore.h"
#include "station/serialnumbers.h"
#include "station/stationcore.h"

#include <QObject>
#include <QThread>

#include <memory>

namespace kelvra
{

class StationRunner : public QObject
{
    Q_OBJECT

public:
    explicit StationRunner(QObject *parent = nullptr);
    ~StationRunner() override;

    // Opens the journal and the store (waits for them). False with `problem`.
    bool openRecords(const RecordDestination &destination, const QString &journalPath,
                     StationOptions *options, QString *problem, QStringList *notes);
    RecordWriter *records() const { return writer.get(); }
    // Opens the serial numbers of `options.serial` once the records are open (waits for them);
    // the next runs keep them. False with `problem`.
    bool openSerials(const RecordDestination &destination, const StationOptions &options,
                     QString *problem, QStringList *notes);
    SerialNumbers *serialNumbers() const { return serials.get(); }

    // Starts a run of the station with `options` (the records opened before, if any).
    void start(const StationOptions &options);
    // Starts no new download and ends the run once those in flight have ended.
    void finishDownloads();
    // Interrupts the downloads in flight and ends the run.
    void abort();
    // As abort(), the operator's: the downloads in flight are recorded as aborted.
    void abortByOperator();
    bool isRunning() const { return station != nullptr; }
    bool isFlashing() const;

    Station::Snapshot snapshot() const;
    quint64 changes() const;

    // Once no run is left: what the store did not take goes to the journal and the spool.
    RecordsLeft closeRecords(const StationOptions &options, int ms);

Q_SIGNALS:
    void deviceEnded(const kelvra::FlashRecord &record);
    void note(const QString &port, const QString &message);
    void problem(const QString &message);
    void recordsNote(const QString &message);
    void serialNote(const QString &message);
    void stopped();

private:
    QThread thread;
    Station *station = nullptr; // lives on `thread`
    std::unique_ptr<RecordWriter> writer;
    std::unique_ptr<SerialNumbers> serials; // after the station that uses them goes
    Station::Snapshot last;                 // of the run that ended
};

} // namespace kelvra
