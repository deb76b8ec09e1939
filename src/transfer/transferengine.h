#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

class QIODevice;

namespace kelvra {

// Control bytes of the bootloader protocol, by their ASCII names.
namespace ctl {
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
    enum class Cause {
        None,
        ImageRead,     // Failed: the image could not be read to its end
        DeviceRestart, // Failed: the device announced itself again mid-download
    };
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
    using Identity = std::array<uint8_t, IdentitySize>;

    State state() const { return fsm; }

    // Processes device bytes in arrival order. Bytes to send and events pile up until taken.
    void feed(QByteArrayView bytes);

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
    void sendBlock();
    void finish(TransferEvent::Kind kind, const QString &text,
                TransferEvent::Cause cause = TransferEvent::Cause::None);
    int percent() const;

    State fsm = State::WaitStart;
    Identity serial{};
    int position = 0; // identity bytes collected so far

    QIODevice *file = nullptr;
    qint64 file_size = 0;
    qint64 file_len = 0;    // image bytes sent in this download
    bool haveBlock = false; // whether lastBlock holds a block of this download
    std::array<char, BlockSize + 2> lastBlock{};
    // Bytes held back during Sending while they may still be the device announcing itself
    // again: ETX followed by a prefix of its UID.
    std::array<char, 1 + 8> held{};
    int heldCount = 0;
    bool rearmAfterIdentity = false; // the identity being read answers an armed download

    QByteArray out;
    QList<TransferEvent> events;
};

} // namespace kelvra
