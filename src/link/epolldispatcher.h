#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace kelvra {

// An event loop for programs that keep many serial lines open at once (a station with a hub
// of adapters, a simulator playing a hundred devices). Qt's own loop hands every descriptor to
// poll() on every pass, and for a tty each of those costs the kernel a flush of the line's
// buffer work: at 128 ports that, not the protocol, was most of the CPU. epoll keeps the set in
// the kernel and reports only the lines that are ready.
//
// Install it for the main thread before the application object exists:
//     QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
// It keeps Qt's order within a pass: posted events, then ready descriptors, then due timers.
class EpollEventDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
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

    struct Timer
    {
        int id;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point due;
        bool running = false; // inside its own timer event (a nested loop must not refire it)
    };

    // The notifiers on one descriptor, and the epoll events asked for it.
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        uint32_t events = 0;
        bool alwaysReady = false; // a regular file: epoll refuses it, poll() calls it ready
    };

    void updateWatch(int fd, Watch &watch);
    void wait(qint64 timeoutNs);
    void waitForWakeUp(qint64 timeoutNs);
    int activateNotifiers();
    int activateTimers();
    std::vector<Timer>::iterator findTimer(int timerId);

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
    std::atomic<bool> interrupted{false};
    std::unordered_map<int, Watch> watches;
    std::vector<Timer> timers;
    std::vector<QSocketNotifier *> ready; // this pass's notifiers, in the order found
    int alwaysReadyCount = 0;
    qint64 wokeAt = 0;
};

} // namespace kelvra
