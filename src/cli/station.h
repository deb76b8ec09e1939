#pragma once
// The production station: kelvra-flash --station. Every device that announces itself on one
// of the watched ports is flashed at once, each ending is printed and recorded, and ports
// that vanish are waited for and reopened.

#include "link/portwatcher.h"
#include "link/seriallink.h"
#include "records/flashrecord.h"
#include "records/recordstore.h"
#include "transfer/transferengine.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace kelvra {
class RecordWriter;
}

namespace kelvra::cli {

struct StationOptions {
    QString imagePath;
    QStringList ports; // names or paths; "auto" for every serial port with a device behind it
    int timeoutMs = 0;
    int retries = 0;
    int attempts = 3; // failed downloads a UID gets per run
    int count = 0; // stop after this many devices ended; 0: run until a signal
    bool again = false;
    bool json = false;
    QString stationName;
    QString spoolPath;
    QString journalPath; // for messages; the writer holds the journal itself
    QString recordShown; // the record destination, for messages
};

// The image as it is on disk now, read whole, so one device never gets two images: the file
// may be replaced between devices on purpose, and what was flashed is what was hashed.
struct StationImage {
    QByteArray bytes;
    QString sha256;
};

class Station;

// One watched port: open while it exists, one device at a time.
class StationPort : public QObject
{
    Q_OBJECT

public:
    StationPort(Station &station, const QString &name);

    void start();
    // Ends a download in flight as interrupted and lets go of the port.
    void shutDown();
    bool isFlashing() const { return flashing; }
    QString name() const { return portName; }

private:
    void opened();
    void receive();
    void handle(const TransferEvent &event);
    void beginFlash();
    void end(const QString &result, const QString &detail);
    void feedWatchdog();

    Station &station;
    QString portName;
    SerialLink link;
    PortWatcher watcher;
    TransferEngine engine;
    QTimer silence;
    QString lastOpenError;

    // The device on the line and its flash.
    QString uid;
    QString version;
    bool flashing = false;
    StationImage image;
    QBuffer imageReader;
    QDateTime startedAt;
    QElapsedTimer clock;
    int blocks = 0;
    int naks = 0;
    qint64 bytesSent = 0;
    int restartsLeft = 0;
};

class Station : public QObject
{
    Q_OBJECT

public:
    Station(StationOptions options, RecordWriter *records);
    ~Station() override;

    void start();
    void announce();
    // SIGINT/SIGTERM: downloads in flight end as interrupted, nothing new starts.
    void stop();
    // 0 when every device's last ending in this run was ok.
    int exitStatus() const;
    // Devices by their last ending in this run, and every ending.
    struct Tally {
        int devices = 0;
        int ok = 0;    // devices whose last ending was ok
        int notOk = 0; // devices whose last ending was not
        int attempts = 0;
        int failedAttempts = 0;
        QList<FlashRecord> notOkDevices; // the last ending of each device not ok
    };
    Tally tally() const;

    // For the ports.
    const StationOptions &options() const { return opts; }
    bool isStopping() const { return stopping; }
    std::optional<StationImage> loadImage(QString *problem);
    bool flashedBefore(const QString &uid, const QString &sha) const;
    // Failed downloads of a device in this run; past options().attempts it is left alone.
    int failedAttempts(const QString &uid) const { return failures.value(uid); }
    void attemptFailed(const QString &uid) { ++failures[uid]; }
    // Says once per UID that it is not flashed again.
    void givenUp(const QString &port, const QString &uid);
    void note(const QString &port, const QString &message);
    // The record store's state, as its writer tells it.
    void recordsNote(const QString &message);
    void skipped(const QString &port, const QString &uid, const QString &version);
    // Whether every ending so far is on disk (the journal), trying again for those that were
    // not; says so when that changes.
    bool recordsKept(const QString &port);
    void ended(const FlashRecord &record, qint64 bytesSent);

Q_SIGNALS:
    void finished();

private:
    void scanAuto();
    void finishIfIdle();
    void summarize();

    StationOptions opts;
    RecordWriter *records;
    std::vector<std::unique_ptr<StationPort>> ports;
    QSet<QString> known; // port names already watched
    QTimer autoScan;
    QSet<QString> flashedOk; // uid + sha256 flashed OK in this run
    QHash<QString, FlashRecord> lastEnding; // by UID
    QStringList deviceOrder;                // UIDs by their first ending
    int attempts = 0;
    int failedEndings = 0;
    QString journalProblem; // the last journal failure said, so it is said once
    bool refusedWhileFull = false; // a board was refused since the last failure was said
    QHash<QString, int> failures; // uid -> failed downloads in this run
    QSet<QString> toldGivenUp;
    bool stopping = false;
    bool done = false;

    // The image last read, and what identified the file then.
    StationImage cached;
    QString cachedKey;
};

// Runs the station until a signal or --count; returns the exit status.
int runStation(const StationOptions &options, RecordWriter *records);

// kelvra-flash --record DEST --import FILE: the records of a spool or journal into the store,
// each once (by its key); says how many were new. Returns the exit status.
int importRecords(const RecordDestination &destination, const QString &file, bool json);

} // namespace kelvra::cli
