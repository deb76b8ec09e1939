#pragma once
// One device on one serial line: the link, the transfer engine that speaks to it, the
// watchdog, and the reading of the engine's events into a download's ending. The single-device
// flasher and each port of a station are this session plus what they do with an ending.

#include "link/seriallink.h"
#include "transfer/transferengine.h"

#include <QObject>
#include <QTimer>

namespace kelvra
{

class PortSession : public QObject
{
    Q_OBJECT

public:
    explicit PortSession(QObject *parent = nullptr);

    SerialLink &link() { return line; }
    const SerialLink &link() const { return line; }
    TransferEngine &engine() { return eng; }

    // Silence after which silent() is emitted; 0: none.
    void setTimeout(int ms) { timeoutMs = ms; }
    int timeout() const { return timeoutMs; }
    // Whether any byte shows the device is there while no download runs (a single device
    // being waited for), or only a download's progress does (a station's fixture, where a
    // flashed board's firmware talks on the line).
    void setAnyByteIsLife(bool on) { anyByteIsLife = on; }
    // Whether the line is closed once the download is through (a single device), or kept
    // open for the next one (a station's fixture). Either way the end of the download has
    // left the port before the ending is Ok.
    void setCloseAtEnd(bool on) { closeAtEnd = on; }

    // Arms a download of `image`; a device that restarts during it is given the download
    // again from its first block up to `retries` times (identified() then says `again`).
    void arm(QIODevice *image, qint64 size, int retries);
    // Forgets the download and the device: the next announcement starts afresh.
    void reset();
    void feedWatchdog();
    void stopWatchdog() { silence.stop(); }

    // The download so far.
    int blocks() const { return blockCount; }
    int naks() const { return nakCount; }
    // Blocks refused since the last one that went out first time.
    int refusedSinceProgress() const { return refused; }
    qint64 bytesSent() const { return sent; }
    bool isDownloading() const { return downloading; }

Q_SIGNALS:
    // A device announced itself. `again`: back after a restart with a retry left; the owner
    // arms the same image again.
    void identified(const QString &line, bool again);
    void started(qint64 total);
    void progressed(qint64 bytes, qint64 total, int percent);
    void resent();
    // A restart during the download with a retry left (`attempt` counts from 2).
    void retrying(int attempt);
    // The download ended: Ok (the end of the download has left the port), Canceled, Restarted,
    // Failed (with its cause) or Lost.
    void ended(const kelvra::Outcome &outcome);
    // No sign of life for timeout() ms.
    void silent();

private:
    void receive();
    void expireHeld();
    void handle(const TransferEvent &event);
    void end(const Outcome &outcome);

    SerialLink line;
    TransferEngine eng;
    QTimer silence;
    QTimer held; // the engine's deadline: what began as an announcement mid-download
    int timeoutMs = 0;
    bool anyByteIsLife = false;
    bool closeAtEnd = false;
    bool downloading = false; // armed, until its ending
    bool restarting = false;  // a retry is under way: the next announcement resumes it
    int retries = 0;
    int retriesLeft = 0;
    int blockCount = 0;
    int nakCount = 0;
    int refused = 0;
    qint64 sent = 0;
};

} // namespace kelvra
