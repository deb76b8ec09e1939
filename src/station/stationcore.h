#pragma once
// The production station: every device that announces itself on one of the watched ports is
// flashed at once, each ending is recorded, and ports that vanish are waited for and reopened.
// It prints nothing: the command line and the station window are front ends of its signals
// and of the snapshot it keeps of its slots.

#include "link/portcheck.h"
#include "link/portsession.h"
#include "link/portwatcher.h"
#include "records/flashrecord.h"
#include "records/recordwriter.h"
#include "station/serialpool.h"
#include "station/slotboard.h"
#include "station/stationimage.h"
#include "station/stationledger.h"
#include "transfer/transferengine.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kelvra
{

class SerialNumbers;

struct StationOptions {
    QString imagePath;
    QStringList ports;  // names or paths; "auto" for every serial port with a device behind it
    QStringList labels; // what the operator calls each port's slot; default "1" … "N"
    int timeoutMs = 0;
    int retries = 0;
    int attempts = 3; // failed downloads a UID gets per run
    int count = 0;    // stop after this many devices ended; 0: run until stopped
    bool again = false;
    bool json = false;
    QString stationName;
    QString spoolPath;
    QString journalPath;    // for messages; the writer holds the journal itself
    QString recordShown;    // the record destination, for messages
    QString expectedSha256; // when set, no other image is flashed
    // Each device gets its own number of this pool, written into its image.
    std::optional<SerialPool> serial;
};

// What is left of the records when a station ends: what the store did not take goes to the
// journal (written at the next start) and this run's also to the spool (to carry elsewhere);
// a record in neither is lost.
struct RecordsLeft {
    int unwritten = 0;
    int spooled = 0;
    int journalled = 0;
    int lost = 0;
    QString why;          // why the store did not take them
    QString spoolProblem; // the spool could not be written
    QList<FlashRecord> lostRecords;
};
// Opens the journal (`journalPath`, or one kept per store under the user's state folder when
// empty) and then the store on the writer's thread; fills in what `options` says about them.
// Null with `problem` when either fails, or when `cancelled` turns true first. `notes` gets
// what the journal held from an earlier run.
std::unique_ptr<RecordWriter> openStationRecords(const RecordDestination &destination,
                                                 const QString &journalPath,
                                                 StationOptions *options, QString *problem,
                                                 QStringList *notes,
                                                 const std::function<bool()> &cancelled = {});

// Opens the serial numbers of the pool `options.serial` names in the store `destination`,
// once openStationRecords has opened its records (the journal names the lease file beside it).
// Null with `problem` when the pool does not fit the image, the store defines it otherwise or
// cannot be reached, or when `cancelled` turns true first. `notes` gets the pool's use.
std::unique_ptr<SerialNumbers> openStationSerials(const RecordDestination &destination,
                                                  const StationOptions &options, QString *problem,
                                                  QStringList *notes,
                                                  const std::function<bool()> &cancelled = {},
                                                  bool *setupProblem = nullptr);

RecordsLeft settleRecords(RecordWriter *records, const StationOptions &options, int ms);

// What a port is to do with a device that announced itself.
struct DeviceStart {
    enum class Action {
        Flash,  // `image` to it
        Wait,   // not now (`reason`): unanswered, the device announces itself again
        Done,   // flashed OK with this image in this run already: answered, not flashed
        GiveUp, // failed as often as it may in this run (`reason`): answered, not flashed
        // Its serial number is being asked for: unanswered, the device announces itself
        // again and is flashed then, with the number.
        Pending,
    };
    Action action = Action::Wait;
    StationImage image; // Flash: with the device's serial number in it
    QString reason;     // for the slot
    QString serial;     // Flash: the device's number; empty without a pool
    QString sentSha256; // Flash with a number: the hash of the bytes it is sent
};

// What a port needs of the station it serves.
class StationPortHost
{
public:
    virtual const StationOptions &options() const = 0;
    // Nothing new starts, and a port whose device has gone does not wait for it.
    virtual bool isStopping() const = 0;
    // No new download starts: stopped, or stopping once those in flight have ended.
    virtual bool isFinishing() const = 0;
    // Whether every ending so far is on disk (the journal), trying again for those that were
    // not; says so when that changes. No device is flashed while they are not.
    virtual bool recordsKept(const QString &port) = 0;
    // Decides about the device `uid` that announced itself on `port`, and says what the
    // station says about it (skipped, given up, the image unusable).
    virtual DeviceStart decide(const QString &port, const QString &uid, const QString &version) = 0;
    // A download ended: recorded, counted and said.
    virtual void ended(const FlashRecord &ending, qint64 bytesSent) = 0;
    virtual void updateSlot(int slot, const std::function<void(SlotView &)> &change) = 0;
    virtual void note(const QString &port, const QString &message) = 0;
    // Other programs that read what the device on `port` sends.
    virtual void sharedPort(const QString &port, const QList<PortHolder> &holders,
                            const QString &message) = 0;
    // The slot other than `slot` that has the device at `path` open.
    struct OtherSlot {
        QString label;
        QString port;
    };
    virtual std::optional<OtherSlot> slotWithDevice(const QString &path, int slot) const = 0;

protected:
    ~StationPortHost() = default;
};

// One watched port: open while it exists, one device at a time.
class StationPort : public QObject
{
    Q_OBJECT

public:
    // `label`: what the operator calls its slot.
    StationPort(StationPortHost &station, int slot, const QString &name, const QString &label);

    void start();
    // Ends a download in flight as interrupted (aborted: as the operator's abort) and lets go
    // of the port.
    void shutDown(bool aborted = false);
    bool isFlashing() const { return flashing; }
    QString name() const { return portName; }
    // The device number of the port while it is open here.
    std::optional<quint64> openDevice() const { return session.link().deviceNumber(); }

private:
    void opened();
    // Says which other programs read the port, and shows it on the slot; returns the words.
    QString checkOtherReaders();
    // Another slot has this port's device open under another name: says so, once.
    bool leftToAnotherSlot();
    void identified(const QString &line, bool again);
    void beginFlash();
    void end(const Outcome &ending);
    // Changes what the slot shows.
    void show(SlotView::State state, const QString &reason = {});

    StationPortHost &station;
    int slot;
    QString portName;
    QString label;
    PortSession session;
    PortWatcher watcher;
    QString lastOpenError;
    QList<PortHolder> readersSaid;
    QElapsedTimer openedAt;

    // The device on the line and its flash.
    QString uid;
    QString version;
    bool flashing = false;
    StationImage image;
    QString serial;
    QString sentSha256;
    QBuffer imageReader;
    QDateTime startedAt;
    QElapsedTimer clock;
};

class Station : public QObject, private StationPortHost
{
    Q_OBJECT

public:
    Station(StationOptions options, RecordWriter *records, QObject *parent = nullptr);
    ~Station() override;
    // Where each device's serial number comes from, when the options name a pool; set before
    // start(), and kept until the station is gone.
    void setSerials(SerialNumbers *serials);

    // Watches the ports (on the thread the station lives on).
    void start();
    // Interrupts the downloads in flight (recorded as interrupted); nothing new starts.
    void stop();
    // As stop(), the operator's Abort: the downloads in flight are recorded as aborted.
    void abort();
    // Starts nothing new and finishes once the downloads in flight have ended.
    void finishDownloads();
    StationTally tally() const;
    // The last ending of each device whose last ending was not ok, in the order they first ended.
    QList<FlashRecord> notOkDevices() const;

    // A copy of every slot, and what it counts for the station as a whole; safe from any
    // thread.
    using Snapshot = StationSnapshot;
    Snapshot snapshot() const;
    quint64 changes() const;

    // The image as it is now (the one read before while the file is unchanged).
    std::optional<StationImage> loadImage(QString *problem);

Q_SIGNALS:
    void portNote(const QString &port, const QString &message);
    // Other programs have `port` open and read what its device sends.
    void shared(const QString &port, const QList<kelvra::PortHolder> &holders,
                const QString &message);
    // A device flashed with this image in this run already (each time it announces itself).
    void skipped(const QString &port, const QString &uid, const QString &version,
                 const QString &message);
    // A fault of the station as a whole (the journal cannot take records).
    void problem(const QString &message);
    // The record store stopped taking records, or takes them again.
    void recordsNote(const QString &message);
    // The image cannot be loaded (`message` says why), or is back (`usable`).
    void imageNote(const QString &message, bool usable);
    void deviceEnded(const FlashRecord &record, qint64 bytesSent);
    // A device got its serial number (`again`: the one it had; `offline`: from the lease while
    // the store is away) and is about to be flashed with it.
    void numbered(const QString &port, const QString &uid, const QString &serial, bool again,
                  bool offline);
    // About the serial numbers: a pool near its end or used up, the store away or back.
    void serialNote(const QString &message);
    void finished();

private:
    // For the ports.
    const StationOptions &options() const override { return opts; }
    bool isStopping() const override { return stopping; }
    bool isFinishing() const override { return stopping || draining; }
    bool recordsKept(const QString &port) override;
    DeviceStart decide(const QString &port, const QString &uid, const QString &version) override;
    void ended(const FlashRecord &ending, qint64 bytesSent) override;
    // Numbers `r` in this run and writes it to the journal; says when it cannot.
    void keep(FlashRecord &r);
    void updateSlot(int slot, const std::function<void(SlotView &)> &change) override
    {
        board.update(slot, change);
    }
    void note(const QString &port, const QString &message) override
    {
        Q_EMIT portNote(port, message);
    }
    void sharedPort(const QString &port, const QList<PortHolder> &holders,
                    const QString &message) override
    {
        Q_EMIT shared(port, holders, message);
    }
    std::optional<OtherSlot> slotWithDevice(const QString &path, int slot) const override;

    void addPort(const QString &name, const QString &label);
    void scanAuto();
    // While the image cannot be loaded no device is started and none is recorded: said once,
    // and on every idle slot, until it loads again.
    void imageUnusable(const QString &problem);
    // Every slot open and waiting for a board says why none is flashed.
    void notFlashingOnIdleSlots(const QString &problem);
    // While no serial number can be given, likewise; and once one is again.
    void serialsUnusable(const QString &problem);
    void serialsUsable();
    // Stops once draining and the last download in flight has ended.
    void portFinished();

    StationOptions opts;
    RecordWriter *records;
    SerialNumbers *serials = nullptr;
    QString runId;       // names this run's records
    qint64 endings = 0;  // downloads ended
    qint64 sequence = 0; // numbers the records (a give-up is one, and no download)
    // Changed on the station's thread; snapshot() reads its tally from any, under ledgerMutex.
    StationLedger ledger;
    mutable QMutex ledgerMutex;
    SlotBoard board; // before the ports, which show on it until they are gone
    StationImageSource image;
    QString imageProblem;         // said while the image cannot be loaded
    QByteArray imageKeyShown;     // the file key of the image last read
    QString serialProblem;        // said while no serial number can be given
    QSet<QString> unwritableSaid; // UID and number of each number the pool cannot write
    std::vector<std::unique_ptr<StationPort>> ports;
    QSet<QString> known; // port paths already watched
    QTimer autoScan;
    QString journalProblem;        // the last journal failure said, so it is said once
    bool refusedWhileFull = false; // a board was refused since the last failure was said
    // Set on the station's thread; the board shows them to any.
    std::atomic<bool> stopping = false;
    std::atomic<bool> draining = false;
    bool aborting = false;
    bool done = false;
};

} // namespace kelvra
