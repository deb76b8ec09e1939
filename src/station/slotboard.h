#pragma once
// What the station's slots show, for a window on another thread: every change is made under
// one lock and counted, so a reader copies the board only when it moved.

#include "station/stationledger.h"
#include "transfer/outcome.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

namespace kelvra
{

// What one slot shows: the state of its port and of the device on it.
struct SlotView {
    enum class State {
        NoAdapter,  // the port does not exist
        Unusable,   // it exists and cannot be opened; `reason` says why
        Waiting,    // open, no device yet
        Identified, // a device announced itself
        Flashing,
        Ok,      // stays until the next device announces itself on the slot
        Failed,  // `reason` in plain words, `result` and `cause` say what to do next
        Aborted, // the operator's Abort ended its download
        Stopped, // the station stopped; `present` says whether its adapter is there
    };
    QString label;
    QString port;
    State state = State::NoAdapter;
    bool present = false; // the port exists (a result stays shown after its device has gone)
    QString uid;
    QString version;
    QString serial; // the device's serial number, once it has one
    QString reason;
    // Ok: the device was flashed with this image in this run already and announced itself
    // again (its bootloader after the download, or a board put back): done, to be taken off.
    bool done = false;
    // Failed, Aborted: how the download ended (GivenUp: none was started).
    Outcome::Result result = Outcome::Result::Ok;
    FailureCause cause = FailureCause::None;
    QString shared; // other programs reading the port, in words; empty for none
    qint64 bytes = 0;
    qint64 total = 0;
    qint64 elapsedMs = 0;    // of the download, while flashing; its length once ended
    quint64 changeCount = 0; // the board's change count at this slot's last change
    quint64 endings = 0;     // downloads ended on this slot
};

// A copy of every slot, and what it counts for the station as a whole. `changes` grows with
// every change, so a window repaints only when it moved.
struct StationSnapshot {
    QList<SlotView> slots;
    StationTally tally;
    quint64 changes = 0;
    bool stopping = false;
    // The image the last device got (or was to get): empty before the first.
    QString imageSha256;
    qint64 imageBytes = 0;
};

class SlotBoard
{
public:
    SlotBoard();

    // A slot more, showing no adapter yet; returns its number.
    int add(const QString &label, const QString &port);
    void update(int slot, const std::function<void(SlotView &)> &change);
    // Offers every slot to `change`, which says whether it changed it.
    void updateEach(const std::function<bool(SlotView &)> &change);
    QString label(int slot) const;
    void showImage(const QString &sha256, qint64 bytes);
    void showStopping();
    // Something shown beside the slots (the tally) changed.
    void touch();

    // Safe from any thread; the tally is the station's to fill in.
    StationSnapshot snapshot() const;
    quint64 changes() const;

private:
    mutable QMutex mutex;
    StationSnapshot shown;
};

} // namespace kelvra
