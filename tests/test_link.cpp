// The dialog against a simulated bootloader on a real pseudo-terminal: every byte crosses
// the tty layer exactly as it would on a USB adapter.
#include "enginefixture.h"
#include "kelvraupdate.h"
#include "ptydevice.h"
#include "rawpty.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

using kelvra::State;
using kelvra::sim::DeviceModel;
using kelvra::sim::DeviceOptions;
using kelvra::sim::PtyDevice;

namespace
{

struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers the next message box with Ok and remembers what it said.
class BoxCatcher : public QObject
{
public:
    QList<Box> boxes;
    BoxCatcher()
    {
        connect(&poll, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(10);
    }

private:
    QTimer poll;
};

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

class TestLink : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString writeImage(const QByteArray &bytes, const QString &name = "fw.kvx")
    {
        return fixture::writeFile(dir, name, bytes);
    }

    // A name of the device's line in our folder, as udev gives one. Tests that lose a line use
    // it: after a loss the dialog waits for the path to come back, and a bare /dev/pts/N is
    // soon given to another test's pseudo-terminal.
    QString stableName(const PtyDevice &device, const QString &name)
    {
        const QString link = dir.filePath(name);
        QFile::remove(link);
        return QFile::link(device.slavePath(), link) ? link : QString();
    }

    static QLabel *status(kelvraUpdate &dlg) { return dlg.findChild<QLabel *>("labelStatusBar"); }
    static void click(kelvraUpdate &dlg, const char *button)
    {
        dlg.findChild<QPushButton *>(button)->click();
    }
    static void choose(kelvraUpdate &dlg, const QString &path)
    {
        dlg.setImageChooser(
            [path](QWidget *, const QString &, const QString &, const QString &) { return path; });
    }

private Q_SLOTS:
    void downloadThroughTheDialog_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("nakEvery");
        QTest::addColumn<bool>("noise");
        QTest::newRow("1 byte") << 1 << 0 << false;
        QTest::newRow("1025 bytes, noise") << 1025 << 0 << true;
        QTest::newRow("100 KiB, NAKs") << 100 * 1024 << 3 << false;
        QTest::newRow("100 KiB + 7, NAKs and noise") << 100 * 1024 + 7 << 2 << true;
    }
    void downloadThroughTheDialog()
    {
        QFETCH(int, size);
        QFETCH(int, nakEvery);
        QFETCH(bool, noise);
        DeviceOptions opts;
        opts.nakEvery = nakEvery;
        opts.noise = noise;
        PtyDevice device(opts);
        QVERIFY2(device.open(), qPrintable(device.errorString()));
        device.start();

        const QByteArray img = fixture::patternImage(size);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, writeImage(img));
        click(dlg, "pushButtonOK");
        QVERIFY(dlg.link().isOpen());

        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        QTRY_COMPARE(device.model().phase(), DeviceModel::Phase::Linked);
        QCOMPARE(dlg.transfer().state(), State::Linked);

        click(dlg, "pushButtonDownload");
        QTRY_COMPARE_WITH_TIMEOUT(device.model().phase(), DeviceModel::Phase::Finished, 20000);
        QCOMPARE(device.model().received(), fixture::padded(img));
        QCOMPARE(device.model().crcErrors(), 0);
        QVERIFY(!device.model().resendMismatch());
        if (nakEvery)
            QVERIFY(device.model().naks() > 0);
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
        QCOMPARE(dlg.findChild<QProgressBar *>("progressBarDownload")->value(), 100);
        QCOMPARE(dlg.transfer().state(), State::WaitStart);
        QVERIFY(dlg.findChild<QPushButton *>("pushButtonDownload")->isEnabled());
    }

    void deviceCancels()
    {
        DeviceOptions opts;
        opts.cancelAfter = 2;
        PtyDevice device(opts);
        QVERIFY(device.open());
        device.start();
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, writeImage(fixture::patternImage(10000)));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("DOWNLOAD CANCELED"));
        QCOMPARE(dlg.transfer().state(), State::WaitStart);
        QCOMPARE(device.model().blocks(), 2);

        // The device announces itself again; the next download starts from the first block.
        device.model().setOptions(DeviceOptions{});
        device.start();
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
        QCOMPARE(device.model().received(), fixture::padded(fixture::patternImage(10000)));
    }

    void deviceVanishesMidTransfer()
    {
        DeviceOptions opts;
        opts.hangupAfter = 3;
        auto device = std::make_unique<PtyDevice>(opts);
        QVERIFY(device->open());
        device->start();
        kelvraUpdate dlg(QStringList{stableName(*device, "ttyVANISH")});
        choose(dlg, writeImage(fixture::patternImage(20000)));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        click(dlg, "pushButtonDownload");
        QTRY_VERIFY(device->isHungUp());
        device.reset(); // the slave goes too: nothing of the line is left
        QTRY_COMPARE(status(dlg)->text(), QString("Connection lost"));
        QVERIFY(!dlg.link().isOpen());
        QCOMPARE(dlg.transfer().state(), State::WaitStart);
        QVERIFY(dlg.findChild<QPushButton *>("pushButtonDownload")->isEnabled());

        // Idle afterwards: a port left open on the dead line would spin at full CPU.
        const double before = cpuSeconds();
        QTest::qWait(500);
        const double used = cpuSeconds() - before;
        QVERIFY2(used < 0.2, qPrintable(QString("%1 s of CPU in 0.5 s").arg(used)));
    }

    void reopenAfterLoss()
    {
        DeviceOptions opts;
        opts.hangupAfter = 1;
        PtyDevice first(opts);
        QVERIFY(first.open());
        first.start();
        PtyDevice second{DeviceOptions{}};
        QVERIFY(second.open());
        second.start();

        kelvraUpdate dlg(QStringList{stableName(first, "ttyFIRST"), second.slavePath()});
        choose(dlg, writeImage(fixture::patternImage(5000)));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Connection lost"));

        // The next "File" press opens the selected port again.
        dlg.findChild<QComboBox *>("comboBoxPort")->setCurrentIndex(1);
        click(dlg, "pushButtonOK");
        QVERIFY(dlg.link().isOpen());
        QCOMPARE(dlg.link().devicePath(), second.slavePath());
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
        QCOMPARE(second.model().received(), fixture::padded(fixture::patternImage(5000)));
    }

    // File, pick, File again only to reopen the port, cancel the chooser: "Download" still
    // flashes the image the status line shows.
    void cancelledChooserKeepsTheImage()
    {
        PtyDevice device{DeviceOptions{}};
        QVERIFY(device.open());
        device.start();
        const QByteArray img = fixture::patternImage(3000);
        const QString path = writeImage(img);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, path);
        click(dlg, "pushButtonOK");
        choose(dlg, QString());
        click(dlg, "pushButtonOK");
        QCOMPARE(status(dlg)->text(), device.slavePath() + "  " + path);
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
        QCOMPARE(device.model().received(), fixture::padded(img));
    }

    // A USB-CDC device drops off the bus after a download to start its firmware: the outcome
    // stays on screen. A loss that interrupts something says so.
    void lossAfterAnOutcomeKeepsIt_data()
    {
        QTest::addColumn<int>("cancelAfter"); // -1: download to the end; 0: no download
        QTest::addColumn<QString>("shown");
        QTest::newRow("after Download OK") << -1 << "Download OK";
        QTest::newRow("after DOWNLOAD CANCELED") << 1 << "DOWNLOAD CANCELED";
        QTest::newRow("while linked") << 0 << "Connection lost";
    }
    void lossAfterAnOutcomeKeepsIt()
    {
        QFETCH(int, cancelAfter);
        QFETCH(QString, shown);
        DeviceOptions opts;
        opts.cancelAfter = cancelAfter;
        auto device = std::make_unique<PtyDevice>(opts);
        QVERIFY(device->open());
        device->start();
        kelvraUpdate dlg(QStringList{stableName(*device, "ttyDROP")});
        choose(dlg, writeImage(fixture::patternImage(3000)));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        if (cancelAfter != 0) {
            click(dlg, "pushButtonDownload");
            QTRY_COMPARE(status(dlg)->text(), shown);
        }
        device.reset(); // the device leaves the bus
        QTRY_VERIFY(!dlg.link().isOpen());
        QCOMPARE(status(dlg)->text(), shown);
    }

    // The device leaves and comes back at the same path (an adapter plugged in again, a CDC
    // device re-enumerated, its udev link recreated): the dialog opens it again by itself.
    void portComesBack()
    {
        const QString link = dir.filePath("ttyBACK");
        QFile::remove(link);
        auto device = std::make_unique<PtyDevice>(DeviceOptions{});
        QVERIFY(device->open());
        QVERIFY(QFile::link(device->slavePath(), link));
        device->start();
        const QByteArray img = fixture::patternImage(20 * 1024 + 5);
        kelvraUpdate dlg(QStringList{link});
        choose(dlg, writeImage(img));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));

        device.reset();
        QFile::remove(link);
        QTRY_VERIFY(!dlg.link().isOpen());
        QCOMPARE(status(dlg)->text(), QString("Download OK"));
        // "Download" with the port away says why nothing happens.
        click(dlg, "pushButtonDownload");
        QCOMPARE(status(dlg)->text(), QString("Connection lost"));
        // Waiting for it costs nothing.
        const double before = cpuSeconds();
        QTest::qWait(500);
        QVERIFY(cpuSeconds() - before < 0.1);

        device = std::make_unique<PtyDevice>(DeviceOptions{});
        QVERIFY(device->open());
        QVERIFY(QFile::link(device->slavePath(), link));
        QTRY_VERIFY_WITH_TIMEOUT(dlg.link().isOpen(), 1000);
        QCOMPARE(dlg.link().devicePath(), link);
        device->start();
        QTRY_COMPARE(status(dlg)->text(), fixture::identityLine);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE_WITH_TIMEOUT(status(dlg)->text(), QString("Download OK"), 20000);
        QCOMPARE(device->model().received(), fixture::padded(img));
    }

    // The device restarts mid-download: the download fails where it stopped, the device is
    // identified again at once, and the next "Download" flashes it whole.
    void deviceRestartsMidDownload()
    {
        DeviceOptions opts;
        opts.resetAfter = 3;
        PtyDevice device(opts);
        QVERIFY(device.open());
        device.start();
        const QByteArray img = fixture::patternImage(10 * 1024);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, writeImage(img));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(device.model().restarts(), 1);
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        // The failure stays readable beside the identity of the device that came back.
        QCOMPARE(status(dlg)->text(),
                 "Download failed: the device restarted during the download. " +
                     fixture::identityLine);
        QCOMPARE(dlg.findChild<QProgressBar *>("progressBarDownload")->value(), 30);
        QVERIFY(dlg.findChild<QPushButton *>("pushButtonDownload")->isEnabled());

        click(dlg, "pushButtonDownload");
        QTRY_COMPARE_WITH_TIMEOUT(status(dlg)->text(), QString("Download OK"), 20000);
        QCOMPARE(device.model().received(), fixture::padded(img));
    }

    void anotherPortReplacesTheOpenOne()
    {
        PtyDevice a{DeviceOptions{}};
        PtyDevice b{DeviceOptions{}};
        QVERIFY(a.open() && b.open());
        a.start();
        kelvraUpdate dlg(QStringList{a.slavePath(), b.slavePath()});
        choose(dlg, writeImage("x"));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);

        dlg.findChild<QComboBox *>("comboBoxPort")->setCurrentIndex(1);
        click(dlg, "pushButtonOK");
        QCOMPARE(dlg.link().devicePath(), b.slavePath());
        QCOMPARE(dlg.transfer().state(), State::WaitStart); // b has not announced itself
        b.start();
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
    }

    void secondFilePressDoesNotDisturbATransfer()
    {
        DeviceOptions opts;
        opts.flashMs = 5;
        PtyDevice device(opts);
        QVERIFY(device.open());
        device.start();
        const QByteArray img = fixture::patternImage(60 * 1024);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, writeImage(img));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_VERIFY(device.model().blocks() >= 5);
        QCOMPARE(dlg.transfer().state(), State::Sending);
        QVERIFY(!dlg.findChild<QPushButton *>("pushButtonDownload")->isEnabled());

        // Pick the image again and even another one: the port stays as it is, and a
        // "Download" press mid-transfer changes nothing.
        choose(dlg, writeImage(fixture::patternImage(3000), "other.kvx"));
        click(dlg, "pushButtonOK");
        QVERIFY(dlg.link().isOpen());
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE_WITH_TIMEOUT(device.model().phase(), DeviceModel::Phase::Finished, 20000);
        QCOMPARE(device.model().received(), fixture::padded(img));
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
    }

    void downloadOpensTheImageAfresh()
    {
        PtyDevice device{DeviceOptions{}};
        QVERIFY(device.open());
        kelvraUpdate dlg(QStringList{device.slavePath()});
        const QString path = writeImage(fixture::patternImage(3000), "rebuilt.kvx");
        choose(dlg, path);
        click(dlg, "pushButtonOK");
        // Pressed before the device is identified: the image is opened, nothing is armed.
        click(dlg, "pushButtonDownload");
        QCOMPARE(dlg.transfer().state(), State::WaitStart);

        // The image is rebuilt on disk; the next press must send the new content.
        const QByteArray rebuilt = fixture::patternImage(1500).replace(0, 4, "NEW!");
        QVERIFY(!writeImage(rebuilt, "rebuilt.kvx").isEmpty());
        device.start();
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QTRY_COMPARE(status(dlg)->text(), QString("Download OK"));
        QCOMPARE(device.model().received(), fixture::padded(rebuilt));
    }

    // QSerialPort signals readyRead once for everything the driver had; bytes past the first
    // 1024 must still be answered now, not when the device happens to send again.
    void everyBufferedByteIsAnswered()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        const int master = pty.master;

        kelvraUpdate dlg(QStringList{pty.path});
        choose(dlg, QString());
        click(dlg, "pushButtonOK");
        QVERIFY(dlg.link().isOpen());
        const QByteArray burst = fixture::announcement() + QByteArray(3000, 'k');
        QCOMPARE(write(master, burst.constData(), size_t(burst.size())), ssize_t(burst.size()));

        QByteArray answers;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = read(master, buf, sizeof buf)) > 0)
                    answers.append(buf, n);
                return answers.size() >= 8 + 3000;
            }(),
            5000);
        QCOMPARE(answers, QByteArray(8 + 3000, kelvra::ctl::ETX));
        QCOMPARE(status(dlg)->text(), fixture::identityLine);
    }

    // Low-latency mode is a UART driver setting; on a pty the request is refused and the
    // link carries on, leaving the line as it found it.
    void lowLatencyIsOptional()
    {
        PtyDevice device{DeviceOptions{}};
        QVERIFY(device.open());
        const QByteArray path = device.slavePath().toLocal8Bit();
        const int probe = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(probe >= 0);
        termios before{};
        QCOMPARE(tcgetattr(probe, &before), 0);

        kelvra::SerialLink link;
        QVERIFY(link.open(device.slavePath()));
        QVERIFY(!link.lowLatency());
        device.start();
        QTRY_VERIFY(link.serialPort().bytesAvailable() >= 17);
        link.close();

        termios after{};
        QCOMPARE(tcgetattr(probe, &after), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&after), sizeof after),
                 QByteArray(reinterpret_cast<const char *>(&before), sizeof before));
        ::close(probe);
    }

    void refusedImages_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing.kvx"
                                 << "File is Vacant";
        QTest::newRow("empty") << "empty.kvx"
                               << "File is Vacant";
        QTest::newRow("unreadable") << "folder.kvx"
                                    << "File is not readable";
    }
    void refusedImages()
    {
        QFETCH(QString, image);
        QFETCH(QString, message);
        writeImage({}, "empty.kvx");
        QDir(dir.path()).mkpath("folder.kvx");

        PtyDevice device{DeviceOptions{}};
        QVERIFY(device.open());
        device.start();
        kelvraUpdate dlg(QStringList{device.slavePath()});
        choose(dlg, dir.filePath(image));
        click(dlg, "pushButtonOK");
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        click(dlg, "pushButtonDownload");
        QCOMPARE(status(dlg)->text(), message);
        QCOMPARE(dlg.transfer().state(), State::Linked);
        // Still linked: the device keeps being answered and no download starts.
        QTest::qWait(300);
        QCOMPARE(device.model().phase(), DeviceModel::Phase::Linked);
    }

    void openErrors_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("no ports") << ""
                                  << "Can't open device. Error 21: Is a directory";
        QTest::newRow("missing device") << "ttyKELVRA-nonexistent"
                                        << "Can't open device. Error 2: No such file or directory";
        QTest::newRow("regular file")
            << "@file"
            << "Can't open device. Error 25: Inappropriate ioctl for device";
        QTest::newRow("locked by another program")
            << "@locked"
            << "Can't open device. It is in use by another program (the port is locked).";
    }
    void openErrors()
    {
        QFETCH(QString, port);
        QFETCH(QString, text);
        PtyDevice device{DeviceOptions{}};
        QSerialPort holder;
        if (port == "@file") {
            port = writeImage("not a tty", "plain");
        } else if (port == "@locked") {
            QVERIFY(device.open());
            port = device.slavePath();
            holder.setPortName(port);
            QVERIFY(holder.open(QIODevice::ReadWrite));
        }
        kelvraUpdate dlg(port.isEmpty() ? QStringList{} : QStringList{port});
        choose(dlg, QString());
        BoxCatcher catcher;
        click(dlg, "pushButtonOK");
        QCOMPARE(catcher.boxes.size(), 1);
        const Box box = catcher.boxes.first();
        QCOMPARE(box.title, QString("Can't open"));
        QCOMPARE(box.text, text);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!dlg.link().isOpen());
    }
};

QTEST_MAIN(TestLink)
#include "test_link.moc"
