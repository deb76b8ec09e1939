#pragma once
// How a download ended, typed once. Its result word is what the records store and the JSON
// lines print (scripts and peers read them, so they never change); its sentence is what a
// person reads on a tile, a status line or a terminal. Every front end and the station take
// both from here, so one ending reads the same everywhere.

#include <QString>

namespace kelvra
{

// Why a download broke off, where the engine, the session or the station knows.
enum class FailureCause {
    None,
    ImageRead,     // the image could not be read to its end
    ImageChanged,  // the image file changed while it was being sent
    DeviceRestart, // the device announced itself again mid-download
    DeviceChanged, // another device announced itself (a board swapped on a fixture)
    // the line paused inside what began as an announcement (noise: an ETX and fewer than 16
    // bytes behind it)
    AnnouncementBroken,
    NoRequest, // at a fixture, the bytes after the start were no request (firmware talking)
    Resends,   // the device refused one block more often than it is sent again
};

struct Outcome {
    enum class Result {
        Ok,          // the whole image went out and the end of the download left the port
        Canceled,    // the device sent CAN
        Restarted,   // the device restarted mid-download, and no retry was left
        Failed,      // see `cause`; None: `detail` says what
        Timeout,     // no sign of life for the time allowed (`timeoutMs`)
        Lost,        // the port went away
        Interrupted, // stopped by the user (a signal, Stop, a window closed)
        OpenFailed,  // the port could not be opened
        Aborted,     // ended by the operator's Abort: not the device's doing
        // not flashed: the device failed as often as it may in this run (a station's
        // record of giving up, not a download)
        GivenUp,
    };

    Result result = Result::Failed;
    FailureCause cause = FailureCause::None;
    // The full account, as records keep it and JSON prints it as "message": the engine's own
    // text, or what the link or the system said.
    QString detail;
    int timeoutMs = 0; // Timeout: the time allowed

    bool isOk() const { return result == Result::Ok; }
    // Whether the device (or whatever is on the line) broke the protocol, rather than the
    // image or the port failing.
    bool isDeviceFault() const;
    // The sentence a person reads: empty for Ok.
    QString text() const;
};

// The word the records store and JSON prints: "ok", "canceled", "restarted", "failed",
// "timeout", "lost", "interrupted", "open-failed", "aborted", "given-up".
QString resultWord(Outcome::Result result);
// The sentence for a cause; empty for None.
QString causeText(FailureCause cause);

} // namespace kelvra
