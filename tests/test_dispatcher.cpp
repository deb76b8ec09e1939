// The event loop the command-line tools run on, held to the contract of Qt's own loop.
//
// The same program runs twice (two CTest tests): on EpollEventDispatcher, and with
// KELVRA_DISPATCHER=qt on Qt's QEventDispatcherUNIX. Every case below is a row of the
// contract, so a behaviour in which the two loops differ shows as a row that fails on one of
// them. The cases drive the loop the way the tools do: serial lines on real pseudo-terminals,
// QSerialPort, Qt's timers, queued calls from other threads.
#include "link/epolldispatcher.h"
#include "link/seriallink.h"
#include "rawpty.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kelvra;

namespace
{

bool onQtLoop()
{
    return qgetenv("KELVRA_DISPATCHER") == "qt";
}

// Waits until the kernel reports `events` on `fd` (or 5 s pass): the state the loop's next
// pass is to find, reached before that pass looks.
bool waitUntilReady(int fd, short events)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 5000) == 1;
}

// A TCP connection over loopback: urgent (out-of-band) data is what an exception notifier
// reports.
struct TcpPair {
    int sender = -1;
    int receiver = -1;

    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(sender, reinterpret_cast<sockaddr *>(&addr), len) == 0)
            receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~TcpPair()
    {
        for (int fd : {sender, receiver}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
};

// A descriptor made ready for one notifier type: bytes waiting (read), room to write
// (write), urgent data (exception). It stays ready until consumed.
struct ReadyDescriptor {
    RawPty pty;
    TcpPair tcp;
    int fd = -1;
    short pollEvents = 0;

    explicit ReadyDescriptor(QSocketNotifier::Type type)
    {
        switch (type) {
        case QSocketNotifier::Read:
            if (::write(pty.master, "x", 1) == 1)
                fd = pty.slave;
            pollEvents = POLLIN;
            break;
        case QSocketNotifier::Write:
            fd = pty.slave;
            pollEvents = POLLOUT;
            break;
        case QSocketNotifier::Exception:
            if (tcp.receiver >= 0 && ::send(tcp.sender, "!", 1, MSG_OOB) == 1)
                fd = tcp.receiver;
            pollEvents = POLLPRI;
            break;
        }
    }
};

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void theChosenLoopIsInUse()
    {
        QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance();
        QVERIFY(loop);
        QCOMPARE(QByteArray(loop->metaObject()->className()),
                 onQtLoop() ? QByteArray("QEventDispatcherUNIX")
                            : QByteArray("kelvra::EpollEventDispatcher"));
    }

    // ---- Timers ----------------------------------------------------------------------

    // Each timer type keeps the accuracy Qt documents for it: precise never early; coarse
    // within 5% of its interval; very coarse within half a second (whole-second accuracy).
    void timerAccuracy_data()
    {
        QTest::addColumn<Qt::TimerType>("type");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("earliest");
        QTest::addColumn<int>("latest");
        // The upper bounds leave room for a loaded machine; what they catch is a timer that
        // fires at once or never.
        QTest::newRow("precise 50 ms") << Qt::PreciseTimer << 50 << 50 << 550;
        QTest::newRow("coarse 200 ms") << Qt::CoarseTimer << 200 << 190 << 710;
        QTest::newRow("very coarse 1 s") << Qt::VeryCoarseTimer << 1000 << 500 << 2000;
        QTest::newRow("zero") << Qt::CoarseTimer << 0 << 0 << 500;
    }
    void timerAccuracy()
    {
        QFETCH(Qt::TimerType, type);
        QFETCH(int, interval);
        QFETCH(int, earliest);
        QFETCH(int, latest);
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(type);
        QElapsedTimer clock;
        qint64 firedAt = -1;
        connect(&timer, &QTimer::timeout, this, [&] { firedAt = clock.elapsed(); });
        clock.start();
        timer.start(interval);
        QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 5000);
        QVERIFY2(firedAt >= earliest && firedAt <= latest, qPrintable(QString::number(firedAt)));
    }

    // Timers fall due in their order, never early; one restarted from its own handler (a
    // watchdog fed on every block) keeps running; one stopped by another due in the same
    // pass does not fire.
    void timerOrderAndStops()
    {
        QElapsedTimer clock;
        clock.start();
        QList<int> order;
        QList<qint64> at;
        for (int ms : {30, 10, 20}) {
            QTimer::singleShot(ms, Qt::PreciseTimer, this, [&, ms] {
                order << ms;
                at << clock.elapsed() - ms;
            });
        }
        QTRY_COMPARE(order.size(), 3);
        QCOMPARE(order, (QList<int>{10, 20, 30}));
        for (qint64 early : at)
            QVERIFY2(early >= 0, "a timer fired early");

        QTimer watchdog;
        watchdog.setSingleShot(true);
        int fed = 0;
        connect(&watchdog, &QTimer::timeout, this, [&] {
            if (++fed < 5)
                watchdog.start(5);
        });
        watchdog.start(5);
        QTRY_COMPARE(fed, 5);
        QTest::qWait(30);
        QCOMPARE(fed, 5);

        QTimer one, two;
        int fired = 0;
        for (QTimer *t : {&one, &two}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
            connect(t, &QTimer::timeout, this, [&, t] {
                ++fired;
                (t == &one ? two : one).stop();
            });
        }
        one.start(10);
        two.start(10);
        QThread::msleep(20); // both due before the loop looks
        QCoreApplication::processEvents();
        QCOMPARE(fired, 1);
        QCOMPARE(one.remainingTime() < 0 && two.remainingTime() < 0, true);
    }

    // A repeating timer that stops itself in its handler fires once; one that its handler
    // stops and starts again (taking the same id) waits its whole new interval.
    void timerStoppedInItsOwnHandler_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("stopped") << false;
        QTest::newRow("stopped and started again") << true;
    }
    void timerStoppedInItsOwnHandler()
    {
        QFETCH(bool, restart);
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QElapsedTimer clock;
        QList<qint64> at;
        connect(&timer, &QTimer::timeout, this, [&] {
            at << clock.elapsed();
            timer.stop();
            if (restart && at.size() == 1)
                timer.start(150);
        });
        clock.start();
        timer.start(5);
        QTRY_VERIFY(!at.isEmpty());
        if (!restart) {
            QTest::qWait(50);
            QCOMPARE(at.size(), 1);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(at.size(), 2, 3000);
        QVERIFY2(at[1] - at[0] >= 149, qPrintable(QString::number(at[1] - at[0])));
    }

    // Two timers due in one pass; the first to fire restarts the other for 200 ms, or stops
    // it and starts a third, which Qt gives the freed id. Either way the timer on that id
    // fires 200 ms later, not in the same pass.
    void timerIdReusedInOnePass_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("restarted") << false;
        QTest::newRow("stopped, another started") << true;
    }
    void timerIdReusedInOnePass()
    {
        QFETCH(bool, replace);
        QTimer a, b, c;
        for (QTimer *t : {&a, &b, &c}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
        }
        QElapsedTimer clock;
        QTimer *target = nullptr; // the timer that must wait 200 ms
        int oldId = -1;
        int newId = -1;
        qint64 restartedAt = -1;
        qint64 firedAt = -1;
        auto onTimeout = [&](QTimer *self) {
            if (!target) {
                QTimer *other = self == &a ? &b : &a;
                oldId = other->timerId();
                if (replace) {
                    other->stop();
                    c.start(200);
                    target = &c;
                } else {
                    other->start(200);
                    target = other;
                }
                newId = target->timerId();
                restartedAt = clock.elapsed();
            } else if (self == target) {
                firedAt = clock.elapsed();
            }
        };
        for (QTimer *t : {&a, &b, &c})
            connect(t, &QTimer::timeout, this, [&, t] { onTimeout(t); });
        clock.start();
        a.start(10);
        b.start(10);
        QThread::msleep(20); // both due before the loop looks
        QCoreApplication::processEvents();
        QVERIFY(target);
        QCOMPARE(newId, oldId); // the case this row is about
        QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 3000);
        QVERIFY2(firedAt - restartedAt >= 199,
                 qPrintable(QStringLiteral("restarted for 200 ms, fired after %1 ms")
                                .arg(firedAt - restartedAt)));
    }

    // The time left counts down from the interval; a stopped timer has none (-1), an overdue
    // one 0.
    void remainingTime()
    {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(300);
        const int atStart = timer.remainingTime();
        QVERIFY2(atStart > 200 && atStart <= 300, qPrintable(QString::number(atStart)));
        QThread::msleep(100); // the time that is to be counted off
        const int later = timer.remainingTime();
        QVERIFY2(later >= 50 && later <= 200, qPrintable(QString::number(later)));
        QThread::msleep(250); // now overdue; the loop has not run
        QCOMPARE(timer.remainingTime(), 0);
        timer.stop();
        QCOMPARE(timer.remainingTime(), -1);
    }

    // ---- Notifiers -------------------------------------------------------------------

    // Each notifier type reports its descriptor's readiness on every pass while it lasts
    // (level, not edge), not while disabled, and again once enabled.
    void notifierTypes_data()
    {
        QTest::addColumn<QSocketNotifier::Type>("type");
        QTest::newRow("read") << QSocketNotifier::Read;
        QTest::newRow("write") << QSocketNotifier::Write;
        QTest::newRow("exception") << QSocketNotifier::Exception;
    }
    void notifierTypes()
    {
        QFETCH(QSocketNotifier::Type, type);
        ReadyDescriptor ready(type);
        QVERIFY(ready.fd >= 0);
        QVERIFY(waitUntilReady(ready.fd, ready.pollEvents));
        QSocketNotifier notifier(ready.fd, type);
        QSignalSpy spy(&notifier, &QSocketNotifier::activated);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 2);
        notifier.setEnabled(false);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 2);
        notifier.setEnabled(true);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 3);
    }

    // Of many open lines, exactly the ones with bytes waiting are reported, each once a pass.
    void onlyReadyLinesAreReported()
    {
        std::vector<std::unique_ptr<RawPty>> lines;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        QList<int> seen;
        for (int i = 0; i < 64; ++i) {
            lines.push_back(std::make_unique<RawPty>());
            QVERIFY(lines.back()->isOpen());
            notifiers.push_back(
                std::make_unique<QSocketNotifier>(lines.back()->slave, QSocketNotifier::Read));
            connect(notifiers.back().get(), &QSocketNotifier::activated, this,
                    [&seen, i] { seen << i; });
        }
        QCoreApplication::processEvents();
        QVERIFY(seen.isEmpty());
        for (int i : {3, 40, 63}) {
            QCOMPARE(::write(lines[i]->master, "x", 1), 1);
            QVERIFY(waitUntilReady(lines[i]->slave, POLLIN));
        }
        QCoreApplication::processEvents();
        std::sort(seen.begin(), seen.end());
        QCOMPARE(seen, (QList<int>{3, 40, 63}));
        seen.clear();
        QCoreApplication::processEvents();
        std::sort(seen.begin(), seen.end());
        QCOMPARE(seen, (QList<int>{3, 40, 63})); // still unread
        char c;
        QCOMPARE(::read(lines[40]->slave, &c, 1), 1);
        seen.clear();
        QCoreApplication::processEvents();
        std::sort(seen.begin(), seen.end());
        QCOMPARE(seen, (QList<int>{3, 63}));
    }

    // A hang-up (the other end of a line closed) activates a notifier of every type, so its
    // owner learns of it: the loop neither misses it nor spins on it. The owner disables
    // the notifier, as QSerialPort does once it sees the error. Here the host's end of a
    // pseudo-terminal closes while the device's end (the master, as a simulator holds it)
    // has a full queue towards it, so a write notifier has nothing but the hang-up to see.
    void hangUpReachesEveryType_data() { notifierTypes_data(); }
    void hangUpReachesEveryType()
    {
        QFETCH(QSocketNotifier::Type, type);
        RawPty pty;
        const QByteArray chunk(4096, 'x');
        while (::write(pty.master, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        QCOMPARE(errno, EAGAIN);
        QSocketNotifier notifier(pty.master, type);
        int activated = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++activated;
            notifier.setEnabled(false);
        });
        ::close(pty.slave);
        pty.slave = -1;
        QVERIFY(waitUntilReady(pty.master, 0)); // POLLHUP is always reported
        int passes = 0;
        QElapsedTimer clock;
        clock.start();
        while (activated == 0 && clock.elapsed() < 500) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        QCOMPARE(activated, 1);
        QVERIFY2(passes <= 2, qPrintable(QString::number(passes)));
    }

    // A handler that switches off or deletes a notifier that is ready in the same pass: that
    // notifier is not activated (nor touched after its deletion).
    void notifierStoppedByAnEarlierOne_data()
    {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("disabled") << false;
        QTest::newRow("deleted") << true;
    }
    void notifierStoppedByAnEarlierOne()
    {
        QFETCH(bool, deleteIt);
        RawPty a, b;
        auto na = std::make_unique<QSocketNotifier>(a.slave, QSocketNotifier::Read);
        auto nb = std::make_unique<QSocketNotifier>(b.slave, QSocketNotifier::Read);
        int activated = 0;
        auto stopOther = [&](std::unique_ptr<QSocketNotifier> &other) {
            ++activated;
            if (deleteIt)
                other.reset();
            else
                other->setEnabled(false);
        };
        connect(na.get(), &QSocketNotifier::activated, this, [&] { stopOther(nb); });
        connect(nb.get(), &QSocketNotifier::activated, this, [&] { stopOther(na); });
        QCOMPARE(::write(a.master, "x", 1), 1);
        QCOMPARE(::write(b.master, "x", 1), 1);
        QVERIFY(waitUntilReady(a.slave, POLLIN) && waitUntilReady(b.slave, POLLIN));
        QCoreApplication::processEvents();
        QCOMPARE(activated, 1);
        if (deleteIt)
            QVERIFY(!na || !nb);
    }

    // A notifier that deletes itself (through deleteLater, as Qt asks) is activated once.
    void notifierDeletedInItsOwnHandler()
    {
        RawPty pty;
        QPointer<QSocketNotifier> notifier = new QSocketNotifier(pty.slave, QSocketNotifier::Read);
        int activated = 0;
        connect(notifier, &QSocketNotifier::activated, this, [&] {
            ++activated;
            notifier->setEnabled(false);
            notifier->deleteLater();
        });
        QCOMPARE(::write(pty.master, "x", 1), 1);
        QTRY_VERIFY(notifier.isNull());
        QCoreApplication::processEvents();
        QCOMPARE(activated, 1);
    }

    // A descriptor closed behind its notifier's back, and its number handed out again: the
    // new line is watched, the old notifier's removal does not take it away.
    void descriptorNumberReused()
    {
        int first[2];
        QCOMPARE(::pipe2(first, O_CLOEXEC | O_NONBLOCK), 0);
        auto stale = std::make_unique<QSocketNotifier>(first[0], QSocketNotifier::Read);
        ::close(first[0]);
        ::close(first[1]);
        int second[2];
        QCOMPARE(::pipe2(second, O_CLOEXEC | O_NONBLOCK), 0);
        QCOMPARE(second[0], first[0]);
        QSocketNotifier fresh(second[0], QSocketNotifier::Read);
        QSignalSpy spy(&fresh, &QSocketNotifier::activated);
        stale.reset();
        QCOMPARE(::write(second[1], "x", 1), 1);
        QTRY_VERIFY(!spy.isEmpty());
        ::close(second[0]);
        ::close(second[1]);
    }

    // As above, but the closed descriptor's file lives on in a copy (a dup, a child that
    // inherited it) and has bytes waiting: the new line on the old number is empty, so its
    // notifier is not activated.
    void descriptorNumberReusedWhileItsFileLivesOn()
    {
        int first[2];
        QCOMPARE(::pipe2(first, O_CLOEXEC | O_NONBLOCK), 0);
        const int copy = ::fcntl(first[0], F_DUPFD_CLOEXEC, 0);
        QVERIFY(copy >= 0);
        auto stale = std::make_unique<QSocketNotifier>(first[0], QSocketNotifier::Read);
        ::close(first[0]);
        stale.reset();
        QCOMPARE(::write(first[1], "x", 1), 1);
        QVERIFY(waitUntilReady(copy, POLLIN));
        int second[2];
        QCOMPARE(::pipe2(second, O_CLOEXEC | O_NONBLOCK), 0);
        QCOMPARE(second[0], first[0]);
        QSocketNotifier fresh(second[0], QSocketNotifier::Read);
        QSignalSpy spy(&fresh, &QSocketNotifier::activated);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 0);
        for (int fd : {copy, first[1], second[0], second[1]})
            ::close(fd);
    }

    // poll() calls a regular file always ready, and so does our loop (epoll refuses one).
    void regularFileIsAlwaysReady()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        QSocketNotifier n(file.handle(), QSocketNotifier::Read);
        QSignalSpy spy(&n, &QSocketNotifier::activated);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
        n.setEnabled(false);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
    }

    // Every line found ready in one pass is dated by that pass's wake-up, however long the
    // handlers before it take: what it holds had arrived by then. (Ours alone.)
    void readyLinesAreDatedByTheWakeUp()
    {
        if (onQtLoop())
            QSKIP("wokeAtNs() is EpollEventDispatcher's own");
        auto now = [] {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        };
        auto *loop = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
        QVERIFY(loop);
        RawPty a, b;
        QSocketNotifier na(a.slave, QSocketNotifier::Read), nb(b.slave, QSocketNotifier::Read);
        QList<qint64> dated;
        for (QSocketNotifier *n : {&na, &nb}) {
            connect(n, &QSocketNotifier::activated, this, [&, n] {
                dated << loop->wokeAtNs();
                char c;
                QCOMPARE(::read(int(n->socket()), &c, 1), ssize_t(1));
                QThread::msleep(30); // a slow handler
            });
        }
        const qint64 written = now();
        QCOMPARE(::write(a.master, "x", 1), 1);
        QCOMPARE(::write(b.master, "y", 1), 1);
        QVERIFY(waitUntilReady(a.slave, POLLIN) && waitUntilReady(b.slave, POLLIN));
        QCoreApplication::processEvents();
        QCOMPARE(dated.size(), 2);
        QCOMPARE(dated[0], dated[1]);
        QVERIFY(dated[0] >= written);
        QVERIFY(dated[0] <= now() - 30'000'000);
    }

    // The whole link over the loop: bytes both ways through QSerialPort (whose write
    // notifier is switched on and off on the same descriptor as its read notifier), and a
    // device end that vanishes is noticed and the port closed.
    void serialLinkOverTheLoop()
    {
        RawPty pty;
        SerialLink link;
        QVERIFY2(link.open(pty.path), qPrintable(link.errorText()));
        QSignalSpy readable(&link, &SerialLink::readyRead);
        QSignalSpy lost(&link, &SerialLink::lost);

        QByteArray big(64 * 1024, 'a'); // more than a pty takes at once: the rest is queued
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7);
        link.write(big);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     char buf[4096];
                                     for (ssize_t n; (n = ::read(pty.master, buf, sizeof buf)) > 0;)
                                         got.append(buf, n);
                                     return got.size() >= big.size();
                                 }()),
                                 5000);
        QCOMPARE(got, big);
        QCOMPARE(link.serialPort().bytesToWrite(), 0);

        QCOMPARE(::write(pty.master, "\x03\x03", 2), 2);
        QTRY_VERIFY(!readable.isEmpty());
        QCOMPARE(link.readChunk(), QByteArray("\x03\x03"));

        ::close(pty.master);
        pty.master = -1;
        QTRY_COMPARE(lost.size(), 1);
        QVERIFY(!link.isOpen());
        QTest::qWait(50);
        QCOMPARE(lost.size(), 1);
    }

    // ---- Posted events, one pass -----------------------------------------------------

    // One pass handles, in this order: posted events, ready descriptors, due timers.
    void orderWithinAPass()
    {
        RawPty pty;
        QCOMPARE(::write(pty.master, "x", 1), 1);
        QVERIFY(waitUntilReady(pty.slave, POLLIN));
        QStringList order;
        QSocketNotifier notifier(pty.slave, QSocketNotifier::Read);
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            order << QStringLiteral("notifier");
            notifier.setEnabled(false);
        });
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [&] { order << QStringLiteral("timer"); });
        timer.start(0);
        QMetaObject::invokeMethod(
            this, [&] { order << QStringLiteral("posted"); }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        QCOMPARE(order, (QStringList{"posted", "notifier", "timer"}));
    }

    // deleteLater() deletes once control is back in the loop it was called from, whether
    // called here or from another thread.
    void deleteLater_data()
    {
        QTest::addColumn<bool>("fromThread");
        QTest::newRow("this thread") << false;
        QTest::newRow("another thread") << true;
    }
    void deleteLater()
    {
        QFETCH(bool, fromThread);
        QPointer<QObject> doomed = new QObject;
        if (fromThread) {
            std::unique_ptr<QThread> thread(QThread::create([&] { doomed->deleteLater(); }));
            thread->start();
            thread->wait();
        } else {
            doomed->deleteLater();
        }
        QVERIFY(!doomed.isNull()); // not before the loop has run
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(doomed.isNull());
    }

    // ---- processEvents flags ---------------------------------------------------------

    // Without WaitForMoreEvents a pass with nothing to do returns at once, saying so; with
    // it, the pass waits for the timer due next.
    void waitForMoreEvents()
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        bool fired = false;
        connect(&timer, &QTimer::timeout, this, [&] { fired = true; });
        QCoreApplication::processEvents(); // what earlier cases left behind
        timer.start(100);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents));
        QVERIFY(!fired); // it did not wait for the timer
        int passes = 0;
        while (!fired && passes < 100) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        QVERIFY(fired);
        QVERIFY2(passes <= 2, qPrintable(QString::number(passes)));
        QVERIFY(clock.elapsed() >= 100);
    }

    // A pass that leaves the notifiers out neither activates a ready line nor spins on it:
    // it waits for its timer.
    void notifiersLeftOut()
    {
        RawPty pty;
        QSocketNotifier n(pty.slave, QSocketNotifier::Read);
        QSignalSpy spy(&n, &QSocketNotifier::activated);
        QCOMPARE(::write(pty.master, "x", 1), 1);
        QVERIFY(waitUntilReady(pty.slave, POLLIN));
        bool fired = false;
        QTimer::singleShot(30, Qt::PreciseTimer, this, [&] { fired = true; });
        int passes = 0;
        while (!fired && passes < 1000) {
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers |
                                            QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        QVERIFY(fired);
        QVERIFY2(passes < 10, qPrintable(QString::number(passes)));
        QCOMPARE(spy.size(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
    }

    // A pass that leaves the timers out neither fires a due timer nor spins on it: it waits
    // for something else (here a wake-up from another thread).
    void timersLeftOut()
    {
        QTimer timer;
        timer.setSingleShot(true);
        bool fired = false;
        connect(&timer, &QTimer::timeout, this, [&] { fired = true; });
        timer.start(0);
        QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance();
        std::atomic<bool> woken{false};
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::msleep(150);
            woken = true;
            loop->wakeUp();
        }));
        thread->start();
        int passes = 0;
        while (!woken && passes < 1000) {
            loop->processEvents(QEventLoop::X11ExcludeTimers | QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        thread->wait();
        QVERIFY2(passes <= 3, qPrintable(QString::number(passes)));
        QVERIFY(!fired);
        QCoreApplication::processEvents();
        QVERIFY(fired);
    }

    // ---- Other threads ---------------------------------------------------------------

    // A loop blocked with nothing to do wakes for a call queued from another thread, and
    // quits when told to from there.
    void wokenFromAnotherThread()
    {
        QEventLoop loop;
        bool called = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(
                this, [&] { called = true; }, Qt::QueuedConnection);
            QThread::msleep(50);
            loop.quit();
        }));
        thread->start();
        QElapsedTimer clock;
        clock.start();
        loop.exec();
        thread->wait();
        QVERIFY(called);
        QVERIFY(clock.elapsed() >= 90);
    }

    // A pass blocked with nothing to do returns when another thread calls wakeUp() or
    // interrupt(), and counts the wake-up as an event handled (QCoreApplication::
    // processEvents() with a time limit goes on while passes handle something).
    void wakeUpAndInterrupt_data()
    {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("wakeUp") << false;
        QTest::newRow("interrupt") << true;
    }
    void wakeUpAndInterrupt()
    {
        QFETCH(bool, interrupt);
        QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance();
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::msleep(50);
            if (interrupt)
                loop->interrupt();
            else
                loop->wakeUp();
        }));
        QCoreApplication::processEvents(); // what earlier cases left behind
        QElapsedTimer clock;
        clock.start();
        thread->start();
        const bool handled = loop->processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 took = clock.elapsed();
        thread->wait();
        QVERIFY(handled);
        QVERIFY2(took >= 40 && took < 3000, qPrintable(QString::number(took)));
    }
};

int main(int argc, char *argv[])
{
    if (onQtLoop())
        qputenv("QT_NO_GLIB", "1"); // Qt's own poll() loop, not glib's
    else
        QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dispatcher.moc"
