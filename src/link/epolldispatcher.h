#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace kelvra
{

// An event loop for programs that keep many serial lines open at once (a station with a hub
// of adapters, a simulator playing a hundred devices). Qt's own loop hands every descriptor to
// poll() on every pass, and for a tty each of those costs the kernel a flush of the line's
// buffer work: at 128 ports that, not the protocol, was most of the CPU. epoll keeps the set in
// the kernel and reports only the lines that are ready.
//
// Install it for the main thread before the application object exists:
//     QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
//
// It keeps the contract of Qt's own QEventDispatcherUNIX, which tests/test_dispatcher.cpp
// holds both loops to (the same cases run on each: CTest's test_dispatcher and
// test_dispatcher_qt):
// - A pass handles posted events, then ready descriptors, then due timers, in that order.
// - Timers: precise ones never fire early; coarse ones within 5% of their interval, very
//   coarse ones within half a second (ours fire every type on time). A timer fires at most
//   once a pass and never inside its own handler's nested loops; one stopped, restarted or
//   replaced by an earlier handler in the same pass (Qt hands the freed id out again at once)
//   does not fire in that pass. remainingTime() counts down, 0 when overdue, -1 when stopped.
// - Notifiers are level-triggered: reported on every pass while the descriptor is ready and
//   the notifier enabled. A hang-up or an error activates every notifier of the descriptor
//   (read, write, exception). A notifier disabled or deleted by an earlier handler in the pass
//   is not activated. A descriptor closed behind its notifier and its number reused is
//   watched for the new notifier, and a copy of the old descriptor that lives on (a dup, a
//   child's) reports nothing for it. A regular file is always ready.
// - processEvents(): without WaitForMoreEvents it never blocks; with it, it blocks until
//   a descriptor is ready, a timer falls due, an event is posted or wakeUp()/interrupt() is
//   called from any thread. ExcludeSocketNotifiers and X11ExcludeTimers leave those out of
//   both the wait and the pass, so a ready line or a due timer that is left out does not end
//   the wait. A pass ended by a wake-up counts it as an event handled (returns true).
// What ours adds: wokeAtNs(), the time the pass's wait ended.
class EpollEventDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

    // When the current pass's wait ended (CLOCK_MONOTONIC, nanoseconds): what a ready
    // descriptor holds had arrived by then, however long the pass takes to reach it.
    qint64 wokeAtNs() const { return wokeAt; }

private:
    using Clock = std::chrono::steady_clock;

    struct Timer {
        int id;
        // Qt hands a freed id out again at once, so within a pass a timer is known by this
        // number, never by its id: a timer stopped and another started with the old id by an
        // earlier handler must not fire in that pass.
        quint64 generation;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point due;
        bool running = false; // inside its own timer event (a nested loop must not refire it)
    };

    // The notifiers on one descriptor, and the epoll events asked for it.
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        uint32_t events = 0;
        bool alwaysReady = false; // a regular file: epoll refuses it, poll() calls it ready
    };

    void updateWatch(int fd, Watch &watch);
    // A new kernel set holding only the current watches: it forgets registrations of numbers
    // closed while watched whose file lives on in a copy (a dup, a child's descriptor).
    void rebuildSet();
    bool wait(qint64 timeoutNs);
    bool waitForWakeUp(qint64 timeoutNs);
    int activateNotifiers();
    int activateTimers();
    std::vector<Timer>::iterator findTimer(int timerId);
    std::vector<Timer>::iterator findGeneration(quint64 generation);

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
    std::atomic<bool> interrupted{false};
    std::unordered_map<int, Watch> watches;
    std::vector<Timer> timers;
    quint64 nextGeneration = 0;
    std::vector<QSocketNotifier *> ready; // this pass's notifiers, in the order found
    int alwaysReadyCount = 0;
    qint64 wokeAt = 0;
};

} // namespace kelvra
