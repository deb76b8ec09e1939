#include "ptydevice.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace kelvra::sim {

namespace {
constexpr int LineBytesPerSecond = 115200 / 10; // 8N1: ten bits a byte
constexpr int PaceTickMs = 5;
} // namespace

PtyDevice::PtyDevice(const DeviceOptions &options, QObject *parent)
    : QObject(parent), dev(options)
{
    modelTimer.setSingleShot(true);
    connect(&modelTimer, &QTimer::timeout, this, [this] {
        dev.timeout();
        afterModel();
    });
    paceTimer.setInterval(PaceTickMs);
    connect(&paceTimer, &QTimer::timeout, this, &PtyDevice::onPaceTick);
}

PtyDevice::~PtyDevice()
{
    hangUp();
    if (slaveFd >= 0)
        ::close(slaveFd);
}

bool PtyDevice::open()
{
    char name[256] = {};
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    slave = QString::fromLocal8Bit(name);
    // A process started later must not inherit the master: the line would never hang up.
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    // Raw on both ends: no echo of what the host sends back to it, no CR/NL translation.
    for (int fd : {masterFd, slaveFd}) {
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    notifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PtyDevice::onReadable);
    return true;
}

void PtyDevice::start()
{
    dev.start();
    afterModel();
}

void PtyDevice::hangUp()
{
    if (masterFd < 0)
        return;
    delete notifier;
    notifier = nullptr;
    modelTimer.stop();
    paceTimer.stop();
    ::close(masterFd);
    masterFd = -1;
}

void PtyDevice::onReadable()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd, buf, sizeof buf);
        if (n > 0) {
            if (pace) {
                inQueue.append(buf, n);
                if (!paceTimer.isActive()) {
                    paceClock.start();
                    paceCredit = 0;
                    paceTimer.start();
                }
            } else {
                process(QByteArrayView(buf, n));
            }
            if (masterFd < 0)
                return;
            continue;
        }
        // EAGAIN: drained. EIO: no host has the slave open just now; that is normal.
        return;
    }
}

void PtyDevice::process(QByteArrayView bytes)
{
    dev.feed(bytes);
    afterModel();
}

void PtyDevice::onPaceTick()
{
    const qint64 budget = paceClock.restart() * LineBytesPerSecond / 1000 + paceCredit;
    qint64 left = budget;
    if (!inQueue.isEmpty()) {
        const qint64 n = std::min<qint64>(left, inQueue.size());
        const QByteArray chunk = inQueue.left(n);
        inQueue.remove(0, n);
        left -= n;
        process(chunk);
    }
    if (!outQueue.isEmpty() && masterFd >= 0) {
        const qint64 n = std::min<qint64>(budget, outQueue.size());
        writeNow(outQueue.left(n));
        outQueue.remove(0, n);
    }
    // A tick that came late (a busy simulator playing many devices) keeps up to 50 ms of line
    // time it was owed; a line that fell idle owes nothing (the clock restarts with it).
    paceCredit = std::min<qint64>(left, LineBytesPerSecond / 20);
    if (inQueue.isEmpty() && outQueue.isEmpty())
        paceTimer.stop();
}

void PtyDevice::afterModel()
{
    if (const auto interval = dev.takeTimer()) {
        if (*interval < 0)
            modelTimer.stop();
        else
            modelTimer.start(*interval);
    }
    const QByteArray bytes = dev.takeOutgoing();
    if (!bytes.isEmpty()) {
        if (pace) {
            outQueue.append(bytes);
            if (!paceTimer.isActive()) {
                paceClock.start();
                paceCredit = 0;
                paceTimer.start();
            }
        } else {
            writeNow(bytes);
        }
    }
    const auto phase = dev.phase();
    if (phase == reported)
        return;
    reported = phase;
    if (phase == DeviceModel::Phase::HangUp)
        hangUp();
    if (phase == DeviceModel::Phase::Finished || phase == DeviceModel::Phase::Canceled ||
        phase == DeviceModel::Phase::HangUp)
        Q_EMIT ended(phase);
}

void PtyDevice::writeNow(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size() && masterFd >= 0) {
        const ssize_t n = ::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            // Nobody reads the line: a real UART would have dropped these bytes long ago,
            // but the pty keeps them for whoever opens it next. Drop the stale ones.
            ::tcflush(slaveFd, TCIFLUSH);
            if (::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done)) < 0)
                return;
            return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

} // namespace kelvra::sim
