#include "seriallink.h"

#include "portcheck.h"
#include "portlist.h"
#include "transfer/transferengine.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kelvra
{

namespace
{
// How long close() waits for queued bytes to leave: a full block takes 89 ms at 115200 baud.
// A stuck line (a device that stopped reading) must not hang the program on exit.
constexpr int DrainTimeoutMs = 2000;

// QSerialPort reports a failed system call with strerror's text for errno; anything else (its
// lock file held by another program, say) leaves errno stale. Out of descriptors is the
// exception: the lock file cannot be created either, QSerialPort blames the lock, and only
// errno (cleared before the open) tells the truth.
bool systemCallFailed(const QSerialPort &port, int savedErrno)
{
    if (savedErrno == EMFILE || savedErrno == ENFILE)
        return true;
    return savedErrno > 0 && port.errorString() == qt_error_string(savedErrno);
}
} // namespace

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialLink::readyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &SerialLink::onError);
}

SerialLink::~SerialLink()
{
    close();
}

bool SerialLink::open(const QString &portName)
{
    const QString wanted = kelvra::devicePath(portName);
    if (port.isOpen() && path == wanted)
        return true;
    close();
    path = wanted;

    lastError.clear();
    losing = false;
    writeFailed = false;
    port.setPortName(path);
    // Settings given while closed are applied by open().
    port.setBaudRate(QSerialPort::Baud115200);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setParity(QSerialPort::NoParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);

    errno = 0;
    openErrno = 0;
    // QSerialPort respects a lock file only in its own form, and only under the name it was
    // given: a terminal program's bare PID reads to it as a lock of no program, which it takes
    // for stale, and the lock on ttyUSB0 does not cover its by-id link. Every other lock is
    // respected here while its process lives; a lock whose process is gone is cleared, as
    // the convention allows, so QSerialPort takes the port over.
    for (const PortLock &lock : PortChecks().locks(path)) {
        if (lock.qserialports)
            continue;
        if (lock.live) {
            lastError =
                QStringLiteral(
                    "Can't open device. It is in use by another program (the port is locked by "
                    "%1 (pid %2): %3).")
                    .arg(lock.program)
                    .arg(lock.pid)
                    .arg(lock.file);
            return false;
        }
        ::unlink(QFile::encodeName(lock.file).constData());
    }
    if (port.open(QIODevice::ReadWrite)) {
        // Whatever the driver kept from before we opened is not addressed to us.
        port.clear(QSerialPort::Input);
        setLowLatency();
        deviceLock = PortChecks().lockDevice(path);
        return true;
    }
    const int savedErrno = errno;
    lastError = openErrorText(port, savedErrno);
    if (systemCallFailed(port, savedErrno))
        openErrno = savedErrno;
    return false;
}

std::optional<quint64> SerialLink::deviceNumber() const
{
    struct stat st {
    };
    if (!port.isOpen() || ::fstat(int(port.handle()), &st) != 0)
        return std::nullopt;
    return quint64(st.st_rdev);
}

QString openErrorText(const QSerialPort &port, int savedErrno)
{
    QString text = QStringLiteral("Can't open device.");
    // Quoting a stale errno would send the user after the wrong cause.
    if (systemCallFailed(port, savedErrno)) {
        return text + QStringLiteral(" Error %1: %2")
                          .arg(savedErrno)
                          .arg(QString::fromLocal8Bit(std::strerror(savedErrno)));
    }
    // QSerialPort tells its lock-file failures apart only by their (untranslated) text: one
    // for a lock held by someone else, one for a lock folder it cannot write.
    if (port.error() == QSerialPort::PermissionError &&
        port.errorString().contains(QLatin1String("locking the device")))
        return text + QStringLiteral(" It is in use by another program (the port is locked).");
    return text + QLatin1Char(' ') + port.errorString() + QLatin1Char('.');
}

bool SerialLink::close()
{
    if (!port.isOpen())
        return !writeFailed;
    // QSerialPort::close() drops whatever is still in its write buffer: an EOT or the last
    // block would never reach the device.
    const bool drained = drain();
    restoreSerialFlags();
    port.close();
    deviceLock.reset();
    return drained;
}

bool SerialLink::drain()
{
    if (!port.isOpen())
        return false;
    const QDeadlineTimer deadline(DrainTimeoutMs);
    while (port.bytesToWrite() > 0 && port.waitForBytesWritten(int(deadline.remainingTime()))) {
    }
    if (port.bytesToWrite() > 0)
        writeFailed = true; // never left, and never will once the port is closed
    drainDriver(deadline);
    return !writeFailed;
}

// What the driver holds is not sent yet either: a UART has an output queue, and
// QSerialPort::close() restores the settings it found at open (often 9600 baud) before the
// kernel's own close waits for that queue. Bytes still in it (the EOT after the last block)
// would go out garbled or not at all while we report success. So wait until the queue is
// empty, then let tcdrain() wait for the UART's FIFO and shift register. A pty has no queue.
void SerialLink::drainDriver(const QDeadlineTimer &deadline)
{
    const int fd = int(port.handle());
    const qint64 bytesPerSecond = std::max<qint64>(port.baudRate(), 300) / 10; // 8N1
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
            return; // the device is gone: nothing can reach it any more
        if (queued <= 0)
            break;
        if (deadline.hasExpired())
            return; // never emptied (a device that stopped reading): give up on it
        const qint64 us = std::clamp<qint64>(queued * 1000000 / bytesPerSecond, 1000, 20000);
        ::usleep(useconds_t(std::min<qint64>(us, deadline.remainingTime() * 1000 + 1000)));
    }
    ::tcdrain(fd);
}

// The device answers every block with a single ACK, and a USB-serial adapter (FTDI and
// kin) holds short replies for up to 16 ms by default: in a stop-and-wait protocol that is
// some 15% of the line at 115200 baud. Low-latency mode hands each byte on at once.
void SerialLink::setLowLatency()
{
    savedSerialFlags.reset();
    serial_struct ss{};
    const int fd = int(port.handle());
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return; // not a UART driver (pty, CDC-ACM): nothing to tune
    const int before = ss.flags;
    if (before & ASYNC_LOW_LATENCY)
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &ss) == 0)
        savedSerialFlags = before;
}

void SerialLink::restoreSerialFlags()
{
    if (!savedSerialFlags)
        return;
    serial_struct ss{};
    const int fd = int(port.handle());
    if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags = *savedSerialFlags;
        ::ioctl(fd, TIOCSSERIAL, &ss);
    }
    savedSerialFlags.reset();
}

QByteArray SerialLink::readChunk()
{
    if (!port.isOpen())
        return {};
    return port.read(ReadChunk);
}

bool SerialLink::write(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    if (!port.isOpen()) {
        writeFailed = true;
        return false;
    }
    // QSerialPort only queues, and its queue drains on a later pass of the event loop, which
    // costs every block a round of notifiers. The device is waiting for exactly these bytes:
    // hand them to the driver now, and queue only what it cannot take yet (behind anything
    // still queued, so the order holds).
    qsizetype done = 0;
    if (port.bytesToWrite() == 0) {
        const ssize_t n = ::write(int(port.handle()), bytes.constData(), size_t(bytes.size()));
        if (n > 0) {
            done = n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            writeFailed = true; // EIO: the device end is gone; queueing would hide that
            return false;
        }
    }
    if (done < bytes.size() && port.write(bytes.constData() + done, bytes.size() - done) < 0) {
        writeFailed = true;
        return false;
    }
    return true;
}

void SerialLink::onError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    if (losing || !port.isOpen())
        return;
    // The port keeps reporting the dead descriptor at full CPU until closed. Close from the
    // event loop rather than from inside QSerialPort's own notifier callback.
    losing = true;
    QTimer::singleShot(0, this, [this] {
        if (!losing)
            return;
        port.clearError();
        savedSerialFlags.reset(); // the device is gone, and its flags with it
        port.close();             // nothing queued can reach a vanished device; do not wait for it
        deviceLock.reset();
        losing = false;
        Q_EMIT lost();
    });
}

QList<TransferEvent> pump(SerialLink &link, TransferEngine &engine)
{
    QList<TransferEvent> events;
    for (QByteArray chunk = link.readChunk(); !chunk.isEmpty(); chunk = link.readChunk()) {
        engine.feed(chunk, QDeadlineTimer::current().deadline());
        link.write(engine.takeOutgoing());
        events += engine.takeEvents();
    }
    return events;
}

void followDeadline(QTimer &timer, const TransferEngine &engine)
{
    const qint64 at = engine.deadline();
    if (at < 0) {
        timer.stop();
        return;
    }
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(int(std::max<qint64>(0, at - QDeadlineTimer::current().deadline())));
}

QList<TransferEvent> expire(SerialLink &link, TransferEngine &engine)
{
    engine.feed({}, QDeadlineTimer::current().deadline());
    link.write(engine.takeOutgoing());
    return engine.takeEvents();
}

} // namespace kelvra
