#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvra::sim
{

struct DeviceOptions {
    QByteArray identity;       // 16 bytes: UID 0..7, version minor 10, major 11
    int nakEvery = 0;          // NAK every Nth good block once (checks the resend), 0: never
    int cancelAfter = -1;      // send CAN instead of the request after this many blocks
    int hangupAfter = -1;      // hang up after this many blocks
    int resetAfter = -1;       // restart once after this many blocks, as on a brown-out
    bool noise = false;        // stray bytes before every request
    int flashMs = 0;           // time to "write" a block before the next request
    int announceEveryMs = 100; // repeat the announcement until eight ETX come back
    int keepAliveEveryMs = 50; // pause between keep-alive probes once linked
    int answerWaitMs = 100;    // a probe left unanswered this long means "host armed"
    int blockWaitMs = 1000;    // a block that does not complete in time is asked for again
    int maxRetries = 3;        // then the device gives up and announces itself again
    bool keepImage = true;     // false: only count and hash the blocks (for huge images)
    // A production fixture, where boards are swapped without a hang-up: after this many blocks
    // of a download (swapAfter), or once linked and idle this long (swapIdleMs), the board is
    // replaced by one with swapIdentity, which announces itself at once. Once per run.
    int swapAfter = -1;
    int swapIdleMs = 0;
    QByteArray swapIdentity;
    // The first announcement is followed at once by this many bytes of its repeat (ETX and
    // identity bytes), and the rest of the repeat a moment later: the repeat straddles the
    // host's answer and its arming. 0: off.
    int repeatCut = 0;
    // After a download, the board runs its firmware, whose output (ETX, ACK and NAK bytes
    // among it) goes out on the line until the bootloader starts again.
    bool chatter = false;

    static QByteArray makeIdentity(const QByteArray &uid8, int major, int minor);
};

// The bootloader side of the protocol as a plain object: bytes from the host in, bytes for
// the host out, and one timer that the owner runs for it (takeTimer()). It keeps every
// block it accepted, so a test can compare what a host sent with the image.
class DeviceModel
{
public:
    enum class Phase {
        Announcing, // announcement sent, counting the eight ETX answers
        Linked,     // probing with keep-alive bytes
        Receiving,  // pulling blocks
        Finished,   // EOT received
        Canceled,   // we sent CAN
        HangUp,     // the owner should drop the line now
    };

    static constexpr char KeepAlive = 0x00;
    // How often a device that restarted announces itself until a host answers.
    static constexpr int RestartAnnounceMs = 300;
    static constexpr int RepeatRestMs = 30;
    static constexpr int ChatterEveryMs = 20;

    explicit DeviceModel(DeviceOptions options);

    // Announces the device and forgets everything of an earlier download.
    void start();
    void setOptions(DeviceOptions options);
    void feed(QByteArrayView bytes);
    void timeout();

    QByteArray takeOutgoing();
    // A new interval for the single timer (-1 stops it), or nothing when unchanged.
    std::optional<int> takeTimer();

    Phase phase() const { return state; }
    // The blocks accepted in this download (empty unless keepImage), their count, and the
    // SHA-256 of their data.
    const QByteArray &received() const { return image; }
    int blocks() const { return blockCount; }
    QByteArray sha256() const { return hash.result(); }
    int naks() const { return nakCount; }
    int crcErrors() const { return badCrcCount; }
    // Times the device restarted in the middle of a download (resetAfter).
    int restarts() const { return restartCount; }
    // Set when a block sent again after our NAK differed from its first copy.
    bool resendMismatch() const { return resendDiffers; }
    // Bytes the host sent while the firmware ran (chatter); a host must send none.
    int firmwareHeard() const { return heardByFirmware; }
    int firmwareLines() const { return chatterLines; }
    const DeviceOptions &options() const { return opts; }

private:
    void announce(int everyMs);
    void forgetDownload();
    void probe();
    void request(char what);
    void onBlock();
    void setTimer(int ms) { timer = ms; }
    void swapBoard();

    DeviceOptions opts;
    Phase state = Phase::Announcing;
    QByteArray out;
    std::optional<int> timer;

    int etxCount = 0;
    int announceEveryMs = 0;
    int restartCount = 0;
    bool awaitingAnswer = false;

    QByteArray block; // STX already consumed; data + CRC as they arrive
    bool inBlock = false;
    QByteArray nakedCopy; // the block we deliberately refused, to compare with its resend
    char lastRequest = 0;
    int retries = 0;
    bool flashing = false;

    QByteArray image;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    int blockCount = 0;
    int nakCount = 0;
    int badCrcCount = 0;
    bool resendDiffers = false;
    uint32_t noiseSeed = 0x2545F491u;
    bool swapped = false;
    bool repeatDone = false;
    QByteArray repeatRest;
    int idleMs = 0;
    int heardByFirmware = 0;
    int chatterLines = 0;
};

} // namespace kelvra::sim
