#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QLockFile>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace kelvra
{

class TransferEngine;
struct TransferEvent;

// One serial line to a device: opens and configures the port (115200 8N1, no flow
// control), reports a failed open truthfully, notices a vanished device and closes
// cleanly. It knows nothing of the protocol.
class SerialLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int ReadChunk = 1024;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    // Opens the named port (a bare name lives under /dev). A port that is already open on
    // the same device stays open and untouched. On failure errorText() says why.
    bool open(const QString &portName);
    bool isOpen() const { return port.isOpen(); }
    // The device path of the open port, or of the last one tried.
    QString devicePath() const { return path; }
    QString errorText() const { return lastError; }
    // The device number of the open port (what two names of one device share); nothing when
    // closed.
    std::optional<quint64> deviceNumber() const;
    // The system's error number when the last open failed in a system call (EACCES for a
    // port the user may not use), 0 otherwise.
    int errorNumber() const { return openErrno; }

    // Waits (2 s at most) until every byte written has left, then restores the settings found
    // at open and closes. Safe to call when closed. Returns drain()'s answer.
    bool close();

    // Waits (2 s at most) until every byte written has left for the driver and the line.
    // False when some never did, or a write failed since the port was opened: the device has
    // not seen everything we sent (the EOT above all).
    bool drain();

    // Up to ReadChunk bytes that have arrived; empty when none are left.
    QByteArray readChunk();
    // False when the bytes could not be handed on (the port went away); they are dropped.
    bool write(const QByteArray &bytes);

    QSerialPort &serialPort() { return port; }
    // Whether the driver took the low-latency request (USB-serial adapters do; ptys and
    // CDC-ACM devices do not, which is fine).
    bool lowLatency() const { return savedSerialFlags.has_value(); }

Q_SIGNALS:
    void readyRead();
    // The device end went away (adapter pulled, pty master closed). The port is closed
    // already by the time this is emitted.
    void lost();

private:
    void onError(QSerialPort::SerialPortError error);
    void drainDriver(const QDeadlineTimer &deadline);
    void setLowLatency();
    void restoreSerialFlags();

    QSerialPort port;
    QString path; // QSerialPort::portName() gives "pts/3" for /dev/pts/3
    QString lastError;
    int openErrno = 0;
    bool losing = false;
    bool writeFailed = false;            // since the port was opened
    std::optional<int> savedSerialFlags; // the driver's flags before we set low latency
    std::unique_ptr<QLockFile>
        deviceLock; // opened through a link: the device's own name locked too
};

// Feeds every byte that has arrived on the link through the engine, in chunks of at most
// 1024, until the port's buffer is empty, and writes the engine's answers as it goes.
// QSerialPort signals readyRead only for new bytes, so anything left would wait for the
// device's next byte. Returns the engine's events in order.
QList<TransferEvent> pump(SerialLink &link, TransferEngine &engine);

// Gives the engine the time it asked for (TransferEngine::deadline()) though no byte came:
// call expire() when `timer` fires, and follow() after every pump() or expire().
void followDeadline(QTimer &timer, const TransferEngine &engine);
QList<TransferEvent> expire(SerialLink &link, TransferEngine &engine);

// The text of the "Can't open" box for a failed open of `port`, given the errno that the
// open left behind.
QString openErrorText(const QSerialPort &port, int savedErrno);

} // namespace kelvra
