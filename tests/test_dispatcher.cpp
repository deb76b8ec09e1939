// The event loop the command-line tools run on, driven the way the tools drive it: serial
// lines on real pseudo-terminals, QSerialPort, Qt's timers, queued calls from other threads.
#include "link/epolldispatcher.h"
#include "link/seriallink.h"
#include "rawpty.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace kelvra;

class TestDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isTheLoopInUse()
    {
        QVERIFY(qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance()));
    }

    // Of many open lines, exactly the ones with bytes waiting are reported, each once a pass,
    // and a line stays reported while its bytes are left unread (level, not edge).
    void onlyReadyLinesAreReported()
    {
        std::vector<std::unique_ptr<RawPty>> lines;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        QList<int> seen;
        for (int i = 0; i < 64; ++i) {
            lines.push_back(std::make_unique<RawPty>());
            QVERIFY(lines.back()->isOpen());
            notifiers.push_back(std::make_unique<QSocketNotifier>(lines.back()->slave, QSocketNotifier::Read));
            connect(notifiers.back().get(), &QSocketNotifier::activated, this, [&seen, i] { seen << i; });
        }
        QCoreApplication::processEvents();
        QVERIFY(seen.isEmpty());
        for (int i : {3, 40, 63})
            QCOMPARE(::write(lines[i]->master, "x", 1), 1);
        QThread::msleep(20); // the bytes reach the lines; the loop has not looked yet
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

    // Every line found ready in one pass is dated by that pass's wake-up, however long the
    // handlers before it take: what it holds had arrived by then.
    void readyLinesAreDatedByTheWakeUp()
    {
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
        QThread::msleep(20);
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

    // A handler that switches off or deletes a notifier that is ready in the same pass: that
    // notifier is not activated (nor touched after its deletion).
    void notifierStoppedByAnEarlierOne()
    {
        RawPty a, b;
        auto na = std::make_unique<QSocketNotifier>(a.slave, QSocketNotifier::Read);
        auto nb = std::make_unique<QSocketNotifier>(b.slave, QSocketNotifier::Read);
        int activated = 0;
        auto stopOther = [&](std::unique_ptr<QSocketNotifier> &other) {
            ++activated;
            other.reset();
        };
        connect(na.get(), &QSocketNotifier::activated, this, [&] { stopOther(nb); });
        connect(nb.get(), &QSocketNotifier::activated, this, [&] { stopOther(na); });
        QCOMPARE(::write(a.master, "x", 1), 1);
        QCOMPARE(::write(b.master, "x", 1), 1);
        QThread::msleep(20); // both lines ready before the pass that reports them
        QCoreApplication::processEvents();
        QCOMPARE(activated, 1);
        QVERIFY(!na || !nb);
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

    // Timers fall due in their order, never early; one restarted from its own handler (a
    // watchdog fed on every block) keeps running; one stopped by another due in the same
    // pass does not fire.
    void timers()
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

    // A loop blocked with nothing to do wakes for a call queued from another thread, and
    // quits when told to from there.
    void wokenFromAnotherThread()
    {
        QEventLoop loop;
        bool called = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(this, [&] { called = true; }, Qt::QueuedConnection);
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

    // A pass that leaves the notifiers out neither activates a ready line nor spins on it:
    // it waits for its timer.
    void notifiersLeftOut()
    {
        RawPty pty;
        QSocketNotifier n(pty.slave, QSocketNotifier::Read);
        QSignalSpy spy(&n, &QSocketNotifier::activated);
        QCOMPARE(::write(pty.master, "x", 1), 1);
        QThread::msleep(20);
        bool fired = false;
        QTimer::singleShot(30, Qt::PreciseTimer, this, [&] { fired = true; });
        int passes = 0;
        while (!fired && passes < 1000) {
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        QVERIFY(fired);
        QVERIFY2(passes < 10, qPrintable(QString::number(passes)));
        QCOMPARE(spy.size(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
    }

    // epoll refuses a regular file; poll() calls one always ready, and so do we.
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
};

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dispatcher.moc"
