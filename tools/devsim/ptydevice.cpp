#include "ptydevice.h"

#include "link/epolldispatcher.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace kelvra::sim
{

namespace
{
constexpr qint64 LineBytesPerSecond = 115200 / 10; // 8N1: ten bits a byte

qint64 lineNs(qsizetype bytes)
{
    return qint64(bytes) * 1'000'000'000 / LineBytesPerSecond;
}

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// When what a ready descriptor holds had arrived at the latest: the wake-up of this pass of
// the loop, or now on a loop that does not tell.
qint64 arrivedNs()
{
    if (const auto *loop =
            qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance())) {
        if (loop->wokeAtNs() > 0)
            return loop->wokeAtNs();
    }
    return monotonicNs();
}
} // namespace

PtyDevice::PtyDevice(const DeviceOptions &options, QObject *parent) : QObject(parent), dev(options)
{
    modelTimer.setSingleShot(true);
    connect(&modelTimer, &QTimer::timeout, this, [this] {
        modelNs = monotonicNs();
        dev.timeout();
        afterModel();
    });
}

PtyDevice::~PtyDevice()
{
    hangUp();
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (PaceClock *clock = PaceClock::instance(false))
        clock->cancel(this);
}

bool openRawPty(int &masterFd, int &slaveFd, QString &slavePath, QString &error)
{
    char name[256] = {};
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    slavePath = QString::fromLocal8Bit(name);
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
    return true;
}

bool PtyDevice::open()
{
    if (!openRawPty(masterFd, slaveFd, slave, error))
        return false;
    notifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PtyDevice::onReadable);
    if (pace && !PaceClock::instance(true)) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void PtyDevice::start()
{
    modelNs = monotonicNs();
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
    rxLine.clear();
    txLine.clear();
    schedulePace();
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
                // The device has these bytes once the line has carried them, behind whatever
                // it is still carrying. They were there when the loop woke: a simulator busy
                // with other devices in this pass must not make the host look late.
                rxFreeNs = std::max(arrivedNs(), rxFreeNs) + lineNs(n);
                rxLine.push_back({rxFreeNs, QByteArray(buf, n)});
                schedulePace();
            } else {
                modelNs = monotonicNs();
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

// The paced line: bytes each way take their time at the line rate, and a device answers only
// once the last byte of what it answers has arrived. The times are those of the line, not of
// this program's wake-ups: a late wake-up (a busy simulator playing many devices) delivers
// what is due, and the answers it causes are dated from when their cause arrived, so the
// lateness is not carried into the next block.
void PtyDevice::onPaceDue(qint64 now)
{
    while (masterFd >= 0) {
        const bool rxDue = !rxLine.empty() && rxLine.front().dueNs <= now;
        const bool txDue = !txLine.empty() && txLine.front().dueNs <= now;
        if (rxDue && (!txDue || rxLine.front().dueNs <= txLine.front().dueNs)) {
            const Timed next = std::move(rxLine.front());
            rxLine.pop_front();
            modelNs = next.dueNs;
            process(next.bytes);
        } else if (txDue) {
            const Timed next = std::move(txLine.front());
            txLine.pop_front();
            writeNow(next.bytes);
        } else {
            break;
        }
    }
    schedulePace();
}

void PtyDevice::schedulePace()
{
    PaceClock *clock = PaceClock::instance(false);
    if (!clock)
        return;
    qint64 due = 0;
    for (const auto *line : {&rxLine, &txLine}) {
        if (!line->empty() && (due == 0 || line->front().dueNs < due))
            due = line->front().dueNs;
    }
    if (due == 0)
        clock->cancel(this);
    else
        clock->schedule(this, due);
}

// One clock for every paced device of the process: one timer to wake for, and devices due
// at the same moment served in the order they fell due rather than in the order the kernel
// lists their timers. A simulator playing a hundred devices would otherwise add its own
// lateness to every block, and the host would be blamed for it.
PaceClock *PaceClock::instance(bool create)
{
    static QPointer<PaceClock> clock;
    if (!clock && create && QCoreApplication::instance()) {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd >= 0)
            clock = new PaceClock(fd, QCoreApplication::instance());
    }
    return clock;
}

PaceClock::PaceClock(int fd, QObject *parent) : QObject(parent), timerFd(fd)
{
    auto *notifier = new QSocketNotifier(timerFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PaceClock::onDue);
}

PaceClock::~PaceClock()
{
    ::close(timerFd);
}

void PaceClock::schedule(PtyDevice *device, qint64 dueNs)
{
    const auto it = dueOf.find(device);
    if (it != dueOf.end()) {
        if (it->second == dueNs)
            return;
        queue.erase({it->second, device});
    }
    dueOf[device] = dueNs;
    queue.insert({dueNs, device});
    if (!serving)
        arm();
}

void PaceClock::cancel(PtyDevice *device)
{
    const auto it = dueOf.find(device);
    if (it == dueOf.end())
        return;
    queue.erase({it->second, device});
    dueOf.erase(it);
    if (!serving)
        arm();
}

void PaceClock::onDue()
{
    quint64 expirations;
    [[maybe_unused]] const ssize_t r = ::read(timerFd, &expirations, sizeof expirations);
    serving = true;
    const qint64 now = monotonicNs();
    while (!queue.empty() && queue.begin()->first <= now) {
        PtyDevice *device = queue.begin()->second;
        queue.erase(queue.begin());
        dueOf.erase(device);
        device->onPaceDue(now); // may schedule it again, due now or later
    }
    serving = false;
    arm();
}

void PaceClock::arm()
{
    const qint64 due = queue.empty() ? 0 : queue.begin()->first; // 0 disarms
    if (due == armedNs)
        return;
    armedNs = due;
    itimerspec when{};
    when.it_value.tv_sec = time_t(due / 1'000'000'000);
    when.it_value.tv_nsec = long(due % 1'000'000'000);
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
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
            txFreeNs = std::max(modelNs, txFreeNs) + lineNs(bytes.size());
            txLine.push_back({txFreeNs, bytes});
            schedulePace();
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
