#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kelvra
{

namespace
{
constexpr int MaxEvents = 256;
constexpr uint32_t ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// A hang-up or an error activates every notifier of the descriptor, as poll() does in Qt's
// loop: a write notifier alone on a line whose far end closed is otherwise never told, and
// the kernel, which reports the hang-up whatever was asked, keeps the loop spinning.
constexpr uint32_t WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr uint32_t ExceptionEvents = EPOLLPRI | EPOLLHUP | EPOLLERR;

QSocketNotifier *&slot(auto &watch, QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return watch.read;
    case QSocketNotifier::Write:
        return watch.write;
    case QSocketNotifier::Exception:
        break;
    }
    return watch.exception;
}
} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0)
        qFatal("event loop: cannot create epoll or eventfd descriptors");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(wakeFd);
    ::close(epollFd);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    Watch &watch = watches[fd];
    slot(watch, notifier->type()) = notifier;
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    // A notifier found ready in this pass but switched off before its turn is not activated.
    std::replace(ready.begin(), ready.end(), notifier, static_cast<QSocketNotifier *>(nullptr));
    const auto it = watches.find(fd);
    if (it == watches.end())
        return;
    QSocketNotifier *&s = slot(it->second, notifier->type());
    if (s != notifier)
        return;
    s = nullptr;
    updateWatch(fd, it->second);
    if (!it->second.read && !it->second.write && !it->second.exception)
        watches.erase(it);
}

// Brings the kernel's set in line with the notifiers on `fd`. The kernel forgets a descriptor
// by itself when it is closed, and the number may come back as another file: so an update may
// find it missing, and an add may find it present.
void EpollEventDispatcher::updateWatch(int fd, Watch &watch)
{
    uint32_t events = 0;
    if (watch.read)
        events |= ReadEvents;
    if (watch.write)
        events |= WriteEvents;
    if (watch.exception)
        events |= ExceptionEvents;
    const bool wasAlwaysReady = watch.alwaysReady;
    watch.alwaysReady = false;
    // The number was closed while watched. The kernel forgets its entry only once the file's
    // last descriptor closes; a copy elsewhere keeps it, and its activity would be reported
    // under this number, for whatever file has it now.
    bool closedWhileWatched = false;
    if (events == 0) {
        if (watch.events != 0 && ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0)
            closedWhileWatched = errno == EBADF || errno == ENOENT;
    } else {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        int rc = ::epoll_ctl(epollFd, watch.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == ENOENT) {
            closedWhileWatched = watch.events != 0;
            rc = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        } else if (rc != 0 && errno == EEXIST) {
            rc = ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        }
        if (rc != 0 && errno == EPERM)
            watch.alwaysReady = true;
        else if (rc != 0)
            qWarning("event loop: cannot watch descriptor %d: %s", fd,
                     qPrintable(qt_error_string(errno)));
    }
    watch.events = watch.alwaysReady ? 0 : events;
    alwaysReadyCount += int(watch.alwaysReady) - int(wasAlwaysReady);
    if (closedWhileWatched)
        rebuildSet();
}

void EpollEventDispatcher::rebuildSet()
{
    const int fresh = ::epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0)
        return; // the old set, stale entry and all, rather than none
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    ::epoll_ctl(fresh, EPOLL_CTL_ADD, wakeFd, &ev);
    for (const auto &[fd, watch] : watches) {
        if (watch.events == 0)
            continue;
        epoll_event e{};
        e.events = watch.events;
        e.data.fd = fd;
        // A number closed and not reused yet fails here; its notifier goes with it.
        ::epoll_ctl(fresh, EPOLL_CTL_ADD, fd, &e);
    }
    // Under the old number, which leaves the numbers of the program's own descriptors as
    // they were.
    if (::dup3(fresh, epollFd, O_CLOEXEC) < 0) {
        ::close(epollFd);
        epollFd = fresh;
        return;
    }
    ::close(fresh);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    timers.push_back({timerId, nextGeneration++, interval, timerType, object,
                      Clock::now() + std::chrono::milliseconds(interval)});
}

std::vector<EpollEventDispatcher::Timer>::iterator EpollEventDispatcher::findTimer(int timerId)
{
    return std::find_if(timers.begin(), timers.end(),
                        [timerId](const Timer &t) { return t.id == timerId; });
}

std::vector<EpollEventDispatcher::Timer>::iterator
EpollEventDispatcher::findGeneration(quint64 generation)
{
    return std::find_if(timers.begin(), timers.end(),
                        [generation](const Timer &t) { return t.generation == generation; });
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = findTimer(timerId);
    if (it == timers.end())
        return false;
    timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto before = timers.size();
    std::erase_if(timers, [object](const Timer &t) { return t.object == object; });
    return timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &t : timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, int(t.intervalMs), t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = findTimer(timerId);
    if (it == timers.end())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - Clock::now());
    return int(std::max<qint64>(left.count(), 0));
}

void EpollEventDispatcher::wakeUp()
{
    if (wakePending.exchange(true))
        return; // one write is enough until the loop has seen it
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    interrupted = true;
    wakeUp();
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted = false;
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();
    if (interrupted)
        return false;

    const bool notifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    const bool includeTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool canWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && alwaysReadyCount == 0;
    const Clock::time_point now = Clock::now();
    qint64 timeoutNs = 0; // < 0: until something happens
    if (canWait) {
        timeoutNs = -1;
        // A pass that leaves the timers out waits for a descriptor or a wake-up only: a due
        // timer it will not fire must not end the wait (that is a busy loop).
        for (const Timer &t : timers) {
            if (t.running || !includeTimers)
                continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(t.due - now).count();
            timeoutNs =
                timeoutNs < 0 ? std::max<qint64>(left, 0) : std::clamp<qint64>(left, 0, timeoutNs);
        }
        Q_EMIT aboutToBlock();
    }
    // As in Qt's loop, a wake-up counts as an event handled: QCoreApplication::processEvents()
    // with a time limit goes on while passes handle something.
    const bool woken = notifiers ? wait(timeoutNs) : waitForWakeUp(timeoutNs);
    if (interrupted)
        return woken;
    int activated = int(woken) + (notifiers ? activateNotifiers() : 0);
    if (includeTimers)
        activated += activateTimers();
    return activated > 0;
}

// With the notifiers left out (QEventLoop::ExcludeSocketNotifiers), only a wake-up or the
// time ends the wait: a line with bytes waiting must not turn the wait into a busy loop.
bool EpollEventDispatcher::waitForWakeUp(qint64 timeoutNs)
{
    pollfd p{wakeFd, POLLIN, 0};
    const timespec ts{time_t(std::max<qint64>(timeoutNs, 0) / 1'000'000'000),
                      long(std::max<qint64>(timeoutNs, 0) % 1'000'000'000)};
    if (::ppoll(&p, 1, timeoutNs < 0 ? nullptr : &ts, nullptr) == 1) {
        quint64 count;
        [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
        wakePending = false;
        return true;
    }
    return false;
}

// Waits up to timeoutNs (< 0: without end) and collects the ready notifiers. True when a
// wake-up ended the wait.
bool EpollEventDispatcher::wait(qint64 timeoutNs)
{
    epoll_event events[MaxEvents];
    int n;
    for (;;) {
        const timespec ts{time_t(std::max<qint64>(timeoutNs, 0) / 1'000'000'000),
                          long(std::max<qint64>(timeoutNs, 0) % 1'000'000'000)};
        n = ::epoll_pwait2(epollFd, events, MaxEvents, timeoutNs < 0 ? nullptr : &ts, nullptr);
        if (n < 0 && errno == ENOSYS) {
            // A kernel older than 5.11: whole milliseconds, rounded up so a timer is never early.
            const qint64 ms = (timeoutNs + 999'999) / 1'000'000;
            n = ::epoll_wait(epollFd, events, MaxEvents,
                             timeoutNs < 0 ? -1 : int(std::min<qint64>(ms, INT_MAX)));
        }
        if (n >= 0 || errno != EINTR)
            break;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    wokeAt = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    ready.clear();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        const uint32_t got = events[i].events;
        if (fd == wakeFd) {
            quint64 count;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
            wakePending = false;
            woken = true;
            continue;
        }
        const auto it = watches.find(fd);
        if (it == watches.end())
            continue;
        const Watch &w = it->second;
        if (w.read && (got & ReadEvents))
            ready.push_back(w.read);
        if (w.write && (got & WriteEvents))
            ready.push_back(w.write);
        if (w.exception && (got & ExceptionEvents))
            ready.push_back(w.exception);
    }
    if (alwaysReadyCount > 0) {
        for (const auto &[fd, w] : watches) {
            if (!w.alwaysReady)
                continue;
            for (QSocketNotifier *s : {w.read, w.write, w.exception}) {
                if (s)
                    ready.push_back(s);
            }
        }
    }
    return woken;
}

int EpollEventDispatcher::activateNotifiers()
{
    int count = 0;
    // unregisterSocketNotifier() blanks entries as handlers switch notifiers off or delete them.
    for (std::size_t i = 0; i < ready.size(); ++i) {
        QSocketNotifier *notifier = ready[i];
        if (!notifier)
            continue;
        ready[i] = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++count;
    }
    ready.clear();
    return count;
}

// Every timer due now fires once, in the order they fall due; a timer started by one of them
// waits for the next pass. A late repeating timer is not fired twice to catch up.
int EpollEventDispatcher::activateTimers()
{
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<Clock::time_point, quint64>> due;
    for (const Timer &t : timers) {
        if (!t.running && t.due <= now)
            due.emplace_back(t.due, t.generation);
    }
    std::sort(due.begin(), due.end());
    int count = 0;
    for (const auto &[when, generation] : due) {
        auto it = findGeneration(generation);
        if (it == timers.end() || it->running)
            continue; // stopped by an earlier one
        const auto interval = std::chrono::milliseconds(it->intervalMs);
        it->due = it->type == Qt::PreciseTimer && it->due + interval > now ? it->due + interval
                                                                           : now + interval;
        it->running = true;
        QObject *object = it->object;
        QTimerEvent event(it->id);
        QCoreApplication::sendEvent(object, &event);
        ++count;
        it = findGeneration(generation); // the handler may have stopped, restarted or added timers
        if (it != timers.end())
            it->running = false;
    }
    return count;
}

} // namespace kelvra
