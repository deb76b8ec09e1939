#pragma once

#include "outcome.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

class QIODevice;

namespace kelvra
{

// Control bytes of the bootloader protocol, by their ASCII names.
namespace ctl
{
constexpr char STX = 0x02; // host -> device: a block follows
constexpr char ETX = 0x03; // device: announcement; host: the answer byte
constexpr char EOT = 0x04; // host -> device: the image is complete
constexpr char ACK = 0x06; // device -> host: send the next block (or EOT)
constexpr char NAK = 0x15; // device -> host: send the last block again
constexpr char CAN = 0x18; // device -> host: abort
} // namespace ctl

// The numeric codes are the ones the protocol has always used; they show up in logs and
// test expectations, so they stay fixed.
enum class State : int {
    WaitStart = 0, // waiting for the device's ETX announcement
    Armed = 1,     // "Download" accepted; the next device byte starts the transfer
    ReadId = 2,    // collecting the 16 identity bytes
    Sending = 3,   // serving ACK, NAK and CAN with image blocks
    Linked = 6,    // identified; every device byte is answered with ETX
};

struct TransferEvent {
    enum class Kind {
        Identified, // text: the identity line
        Started,    // the device took the first byte after arming; progress 0
        Progress,   // a block went out
        Finished,   // EOT sent; text "Download OK"
        Canceled,   // the device sent CAN; text "DOWNLOAD CANCELED"
        Failed,     // the download broke off; text "Download failed", see cause
        Resent,     // a NAK was answered with the last block again
    };
    using Cause = FailureCause; // Failed: why
    Kind kind;
    QString text;     // what the status line shows, for the kinds that carry a message
    qint64 bytes = 0; // image bytes sent so far in this download
    qint64 total = 0; // image size of this download
    int percent = 0;
    Cause cause = Cause::None;
};

class TransferEngine
{
public:
    static constexpr int BlockSize = 1024;
    static constexpr int IdentitySize = 16;
    // XMODEM senders give up on a block after ten tries; a device that refuses more is broken
    // or is not pulling blocks at all.
    static constexpr int MaxResends = 10;
    // A device sends its announcement in one burst (1.5 ms at 115200 baud, two reads behind a
    // USB adapter's 16 ms latency timer). A pause this long inside one is no announcement, or
    // one we cannot read as a whole (the host stalled between two reads).
    static constexpr qint64 AnnouncementGapMs = 200;
    // At a fixture, before a download, an announcement must come as one burst: a pause this
    // long (more than two USB latency periods) inside it means the bytes held are not one.
    // A bootloader pauses between its repeats; without this, a host that began listening in
    // the middle of one would take the rest of it and the start of the next, from a 0x03
    // inside the identity on, as an announcement, and every repeat would confirm it.
    static constexpr qint64 BurstGapMs = 40;
    using Identity = std::array<uint8_t, IdentitySize>;

    State state() const { return fsm; }

    // Processes device bytes in arrival order, read at `nowMs` (any monotonic clock in
    // milliseconds). Bytes to send and events pile up until taken. Without a time the clock
    // stands still: nothing times out.
    void feed(QByteArrayView bytes, qint64 nowMs);
    void feed(QByteArrayView bytes) { feed(bytes, now); }

    // When the engine must be given the time again though no byte came (feed nothing at that
    // time): a download holds what began as an announcement, and only the line staying quiet
    // resolves it. -1: nothing waits on the clock.
    qint64 deadline() const;

    // For a host that sees many devices come and go on one line (a production fixture, where
    // boards are swapped without a hang-up and a flashed board's firmware talks on the line):
    // a device is taken only when its announcement comes twice in a row, identically. A
    // bootloader repeats until answered; firmware output does not repeat itself. Announcements
    // are not answered until then. And since a firmware may print one line twice: until the
    // first block, a byte after the start that is no request (ACK, NAK, CAN, or an ETX that
    // opens an announcement) ends the download as failed, before anything is sent. Off by
    // default: the protocol as written.
    void setConfirmAnnouncements(bool on) { confirm = on; }

    // The user's "Download" with an opened image of `size` bytes (> 0). Accepted while
    // Linked or Armed (a later press replaces the image, which has not been read yet);
    // refused in every other state, during Sending above all, where a new image would
    // splice two files on the device. The engine reads the image but does not own it.
    bool arm(QIODevice *image, qint64 size);

    // Armed -> Linked: the image chosen for the armed download turned out unusable.
    void disarm();

    // Back to WaitStart, forgetting the image: the line was closed or changed.
    void reset();

    QByteArray takeOutgoing();
    QList<TransferEvent> takeEvents();

    const Identity &identity() const { return serial; }
    static QString identityLine(const Identity &id);
    static QString uidHex(const Identity &id);
    static QString versionText(const Identity &id);

private:
    void step(char b);
    void sendingStep(char b);
    void startCandidate();
    void announced();
    bool confirmed();
    void identified();
    void sendBlock();
    void finish(TransferEvent::Kind kind, const QString &text,
                TransferEvent::Cause cause = TransferEvent::Cause::None);
    int percent() const;

    State fsm = State::WaitStart; // the protocol state
    Identity serial{};            // the device's 16 identity bytes: UID and version
    int position = 0;             // identity bytes collected so far
    bool confirm = false;
    qint64 now = 0;

    // An announcement under way outside ReadId: after an ETX while Linked, Armed or Sending
    // (and in WaitStart when announcements need confirming), the next 16 bytes are identity,
    // whatever they hold and however they are read, never requests.
    int candidateLen = -1; // identity bytes of it so far; -1: none under way
    Identity candidate{};
    qint64 candidateAt = 0; // when its last byte came
    // The last complete announcement, while nothing but another announcement followed it.
    bool havePrevious = false;
    Identity previous{};

    QIODevice *file = nullptr;
    qint64 file_size = 0;   // size of the armed image
    qint64 file_len = 0;    // image bytes sent in this download
    bool haveBlock = false; // whether lastBlock holds a block of this download
    int resends = 0;        // of lastBlock
    std::array<char, BlockSize + 2> lastBlock{};

    QByteArray out;
    QList<TransferEvent> events;
};

} // namespace kelvra
