#pragma once
// The production station: every device that announces itself on one of the watched ports is
// flashed at once, each ending is recorded, and ports that vanish are waited for and reopened.
// It prints nothing: the command line and the station window are front ends of its signals
// and of the snapshot it keeps of its slots.

#include "link/portcheck.h"
#include "link/portwatcher.h"
#include "link/portsession.h"
#include "records/flashrecord.h"
#include "records/recordwriter.h"
#include "station/stationledger.h"
#include "transfer/image.h"
#include "transfer/transferengine.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kelvra {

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
    QString journalPath; // for messages; the writer holds the journal itself
    QString recordShown; // the record destination, for messages
    QString expectedSha256; // when set, no other image is flashed
};

// The image as it is on disk now, read whole, so one device never gets two images: the file
// may be replaced between devices on purpose, and what was flashed is what was hashed.
struct StationImage {
    QByteArray bytes;
    QString sha256;
    QByteArray fileKey; // the file as it was when read: a download ends OK only if it still is
};

// What one slot shows: the state of its port and of the device on it.
struct SlotView {
    enum class State {
        NoAdapter,  // the port does not exist
        Unusable,   // it exists and cannot be opened; `reason` says why
        Waiting,    // open, no device yet
        Identified, // a device announced itself
        Flashing,
        Ok,      // stays until the next device announces itself on the slot
        Failed,  // `reason` in plain words
        Skipped, // flashed OK with this image in this run already
        Stopped, // the station stopped
    };
    QString label;
    QString port;
    State state = State::NoAdapter;
    bool present = false; // the port exists (a result stays shown after its device has gone)
    QString uid;
    QString version;
    QString reason;
    QString shared; // other programs reading the port, in words; empty for none
    qint64 bytes = 0;
    qint64 total = 0;
    qint64 elapsedMs = 0; // of the download, while flashing; its length once ended
    quint64 changeCount = 0; // the station's change count at this slot's last change
    quint64 endings = 0;  // downloads ended on this slot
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
std::unique_ptr<RecordWriter> openStationRecords(const RecordDestination &destination, const QString &journalPath,
                                                 StationOptions *options, QString *problem, QStringList *notes,
                                                 const std::function<bool()> &cancelled = {});

RecordsLeft settleRecords(RecordWriter *records, const StationOptions &options, int ms);

class Station;

// One watched port: open while it exists, one device at a time.
class StationPort : public QObject
{
    Q_OBJECT

public:
    StationPort(Station &station, int slot, const QString &name);

    void start();
    // Ends a download in flight as interrupted and lets go of the port.
    void shutDown();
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
    void end(const QString &result, const QString &detail);
    // Changes what the slot shows.
    void show(SlotView::State state, const QString &reason = {});

    Station &station;
    int slot;
    QString portName;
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
    QBuffer imageReader;
    QDateTime startedAt;
    QElapsedTimer clock;
};

class Station : public QObject
{
    Q_OBJECT

public:
    Station(StationOptions options, RecordWriter *records, QObject *parent = nullptr);
    ~Station() override;

    // Watches the ports (on the thread the station lives on).
    void start();
    // Interrupts the downloads in flight (recorded as interrupted); nothing new starts.
    void stop();
    // Starts nothing new and finishes once the downloads in flight have ended.
    void finishDownloads();
    StationTally tally() const;
    // The last ending of each device whose last ending was not ok, in the order they first ended.
    QList<FlashRecord> notOkDevices() const;

    // A copy of every slot, and what it counts for the station as a whole; safe from any
    // thread. `changes` grows with every change, so a window repaints only when it moved.
    struct Snapshot {
        QList<SlotView> slots;
        StationTally tally;
        quint64 changes = 0;
        bool stopping = false;
        // The image the last device got (or was to get): empty before the first.
        QString imageSha256;
        qint64 imageBytes = 0;
    };
    Snapshot snapshot() const;
    quint64 changes() const;

    // For the ports.
    const StationOptions &options() const { return opts; }
    bool isStopping() const { return stopping; }
    // No new download starts: stopped, or stopping once those in flight have ended.
    bool isFinishing() const { return stopping || draining; }
    std::optional<StationImage> loadImage(QString *problem);
    // While the image cannot be loaded no device is started and none is recorded: said once,
    // and on every idle slot, until it loads again.
    void imageUnusable(const QString &problem);
    // What becomes of the device `uid` that announced itself and would get the image `sha256`.
    StationLedger::Verdict decide(const QString &uid, const QString &sha256);
    // Says that `uid` is not flashed again (once: see StationLedger::Verdict::sayGivenUp).
    void givenUp(const QString &port, const QString &uid, int failures);
    void note(const QString &port, const QString &message) { Q_EMIT portNote(port, message); }
    // Other programs that read what the device on `port` sends.
    void sharedPort(const QString &port, const QList<PortHolder> &holders, const QString &message)
    {
        Q_EMIT shared(port, holders, message);
    }
    // The slot other than `slot` that has the device at `path` open, and its label and port;
    // -1 for none.
    int slotWithDevice(const QString &path, int slot) const;
    QString slotLabel(int slot) const;
    QString portName(int slot) const;
    void skip(const QString &port, const QString &uid, const QString &version);
    // Whether every ending so far is on disk (the journal), trying again for those that were
    // not; says so when that changes.
    bool recordsKept(const QString &port);
    void ended(const FlashRecord &ending, qint64 bytesSent);
    void updateSlot(int slot, const std::function<void(SlotView &)> &change);
    void portFinished();

Q_SIGNALS:
    void portNote(const QString &port, const QString &message);
    // Other programs have `port` open and read what its device sends.
    void shared(const QString &port, const QList<kelvra::PortHolder> &holders, const QString &message);
    // A device flashed with this image in this run already (each time it announces itself).
    void skipped(const QString &port, const QString &uid, const QString &version, const QString &message);
    // A fault of the station as a whole (the journal cannot take records).
    void problem(const QString &message);
    // The record store stopped taking records, or takes them again.
    void recordsNote(const QString &message);
    // The image cannot be loaded (`message` says why), or is back (`usable`).
    void imageNote(const QString &message, bool usable);
    void deviceEnded(const FlashRecord &record, qint64 bytesSent);
    void finished();

private:
    void addPort(const QString &name, const QString &label);
    void scanAuto();
    void finishIfIdle();

    StationOptions opts;
    RecordWriter *records;
    QString runId;      // names this run's records
    qint64 endings = 0; // numbers them
    std::vector<std::unique_ptr<StationPort>> ports;
    QSet<QString> known; // port paths already watched
    QTimer autoScan;
    QString journalProblem; // the last journal failure said, so it is said once
    bool refusedWhileFull = false; // a board was refused since the last failure was said
    // Changed on the station's thread; snapshot() reads its tally from any, under ledgerMutex.
    StationLedger ledger;
    mutable QMutex ledgerMutex;
    // Set on the station's thread, read by snapshot() from any.
    std::atomic<bool> stopping = false;
    std::atomic<bool> draining = false;
    bool done = false;

    mutable QMutex viewMutex; // guards what snapshot() reads
    QList<SlotView> views;
    quint64 viewChanges = 0;
    QString imageShown;                 // sha256 of the image last read
    qint64 imageShownBytes = 0;

    // The image last read, and what identified the file then.
    StationImage cached;
    ImageSettle settle;
    QString imageProblem; // said while the image cannot be loaded
};

} // namespace kelvra
