#pragma once
// What a station knows of its run: which device got which image, how each download ended,
// and so which device is flashed, done already or left alone when it announces itself. No I/O,
// no clock and no event loop: endings come in as records, "now" as a value, so a test plays
// a whole run in a table.

#include "records/flashrecord.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace kelvra
{

// Devices by their last ending in this run, and every ending.
struct StationTally {
    int devices = 0;
    int ok = 0;    // devices whose last ending was ok
    int notOk = 0; // devices whose last ending was neither ok nor aborted
    int attempts = 0;
    int failedAttempts = 0; // endings but ok and aborted
    int lastHour = 0;       // devices with an ending in the last hour
    // Devices whose last ending was the operator's Abort: neither passed nor failed, so left
    // out of the yield.
    int aborted = 0;

    // Passed of the devices that count (those the operator aborted do not): none is -1.
    double yieldPercent() const
    {
        const int counted = devices - aborted;
        return counted > 0 ? 100.0 * ok / counted : -1;
    }

    bool operator==(const StationTally &) const = default;
};

class StationLedger
{
public:
    // What becomes of a device that announced itself.
    enum class Decision {
        Flash,
        // Flashed OK with this image in this run already: a good board whose bootloader
        // announced itself again (it restarts after a download, or was put back). It is
        // left alone, and its slot stays OK, saying it is done.
        Done,
        GiveUp, // its downloads failed as often as it may in this run: left alone
    };
    struct Verdict {
        Decision decision = Decision::Flash;
        // GiveUp only: the first time for this UID, so the operator is told once, not at every
        // announcement of a device nobody took off the line.
        bool sayGivenUp = false;
        int failures = 0; // failed downloads of the UID in this run
    };

    // The device `uid` announced itself and would get the image `sha256`; `again` flashes a
    // device that has it already, `attempts` is how many failed downloads a UID gets.
    Verdict decide(const QString &uid, const QString &sha256, bool again, int attempts);
    // A download ended (its UID, result, image and finishing time count).
    void ended(const FlashRecord &ending);

    // `nowMs` (ms since the epoch, the clock of the records' finishedAt) says which endings
    // are in the last hour.
    StationTally tally(qint64 nowMs) const;
    // The last ending of each device whose last ending was neither ok nor aborted, in the order
    // they first ended.
    QList<FlashRecord> notOkDevices() const;
    // Failed downloads of `uid` in this run: every ending but ok, interrupted and aborted (a
    // stop or the operator's Abort is not the device's fault).
    int failures(const QString &uid) const { return failuresByUid.value(uid); }

private:
    QSet<QString> flashedOk;                // uid + sha256 flashed OK in this run
    QHash<QString, int> failuresByUid;      // see failures()
    QSet<QString> toldGivenUp;              // UIDs whose giving up was said
    QHash<QString, FlashRecord> lastEnding; // by UID
    QHash<QString, qint64> lastEndedAt;     // UID -> ms since the epoch of its last ending
    QStringList deviceOrder;                // UIDs by their first ending
    int attempts = 0;
    int failedEndings = 0;
    int devicesOk = 0;      // whose last ending was ok
    int devicesAborted = 0; // whose last ending was aborted
};

} // namespace kelvra
