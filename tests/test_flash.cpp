// kelvra-flash against kelvra-devsim, both as the user runs them, over real ptys.
#include "enginefixture.h"
#include "programfixture.h"
#include "rawpty.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>

namespace
{

struct Run {
    int status = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

Run flash(const QStringList &args, int timeoutMs = 60000)
{
    QProcess proc;
    QElapsedTimer clock;
    clock.start();
    proc.start(KELVRA_FLASH_BIN, args);
    if (!proc.waitForFinished(timeoutMs)) {
        proc.kill();
        proc.waitForFinished();
        return {};
    }
    return {proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1,
            QString::fromLocal8Bit(proc.readAllStandardOutput()),
            QString::fromLocal8Bit(proc.readAllStandardError()), clock.elapsed()};
}

// A simulated device in its own process; the slave path is its first line of output.
class Device
{
public:
    explicit Device(const QStringList &args)
    {
        proc.start(KELVRA_DEVSIM_BIN, args);
        if (proc.waitForReadyRead(5000))
            path = QString::fromLocal8Bit(proc.readLine()).trimmed();
    }
    ~Device()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(3000))
                proc.kill();
            proc.waitForFinished();
        }
    }
    int finish(int timeoutMs = 10000)
    {
        if (!proc.waitForFinished(timeoutMs))
            return -1;
        rest = QString::fromLocal8Bit(proc.readAll());
        return proc.exitCode();
    }
    QProcess proc;
    QString path;
    QString rest;
};

} // namespace

class TestFlash : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString image(const QByteArray &bytes, const QString &name = "fw.kvx")
    {
        return fixture::writeFile(dir, name, bytes);
    }
    QByteArray slurp(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private Q_SLOTS:
    void byteExact_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("deviceArgs");
        QTest::newRow("1 byte") << 1 << QStringList{};
        QTest::newRow("1024") << 1024 << QStringList{};
        QTest::newRow("1025") << 1025 << QStringList{};
        QTest::newRow("100 KiB") << 100 * 1024 << QStringList{};
        QTest::newRow("100 KiB, NAKs, noise, flash delay")
            << 100 * 1024 + 3 << QStringList{"--nak-every", "2", "--noise", "--flash-ms", "1"};
    }
    void byteExact()
    {
        QFETCH(int, size);
        QFETCH(QStringList, deviceArgs);
        const QByteArray img = fixture::patternImage(size);
        const QString out = dir.filePath("received.bin");
        QFile::remove(out);
        Device dev(QStringList{"--once", "--out", out} + deviceArgs);
        QVERIFY(!dev.path.isEmpty());

        const Run r = flash({"-p", dev.path, image(img)});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.out, fixture::identityLine + "\nDownload OK\n");
        QCOMPARE(r.err, QString()); // stderr is no terminal here: no bar
        QCOMPARE(dev.finish(), 0);
        QVERIFY(dev.rest.startsWith("download complete"));
        QCOMPARE(slurp(out), fixture::padded(img));
    }

    void deviceCancels()
    {
        Device dev({"--cancel-after", "2"});
        const Run r = flash({"--port", dev.path, image(fixture::patternImage(10000))});
        QCOMPARE(r.status, 1);
        QCOMPARE(r.out, fixture::identityLine + "\nDOWNLOAD CANCELED\n");
    }

    void deviceHangsUp()
    {
        Device dev({"--hangup-after", "2"});
        const Run r = flash({"-p", dev.path, image(fixture::patternImage(10000))}, 10000);
        QCOMPARE(r.status, 3);
        QCOMPARE(r.err, QString("kelvra-flash: %1: connection lost\n").arg(dev.path));
        QVERIFY2(r.ms < 3000, qPrintable(QString::number(r.ms)));
    }

    void silentDeviceTimesOut()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        const Run r = flash({"-t", "1", "-p", pty.path, image("x")}, 10000);
        QCOMPARE(r.status, 5);
        QVERIFY2(r.err.startsWith("kelvra-flash: ") && r.err.contains("no answer"),
                 qPrintable(r.err));
        QVERIFY(r.ms >= 900 && r.ms < 5000);
    }

    // The image is checked first: a port that cannot even be opened is never tried.
    void badImageOpensNoPort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing.kvx"
                                 << "no such file";
        QTest::newRow("empty") << "empty.kvx"
                               << "the file is empty (0 bytes); nothing to flash";
        QTest::newRow("folder") << "folder.kvx"
                                << "cannot be read (file to open is a directory)";
    }
    void badImageOpensNoPort()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        image({}, "empty.kvx");
        QDir(dir.path()).mkpath("folder.kvx");
        const QString problem = dir.filePath(name) + ": " + message;
        const Run r = flash({"-p", "ttyKELVRA-nonexistent", dir.filePath(name)});
        QCOMPARE(r.status, 4);
        QCOMPARE(r.err, "kelvra-flash: " + problem + "\n");
        QCOMPARE(r.out, QString());

        // With --json every port still gets its "done".
        const Run j =
            flash({"--json", "-p", "ttyKELVRA-a", "-p", "ttyKELVRA-b", dir.filePath(name)});
        QCOMPARE(j.status, 4);
        const QStringList lines = j.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject done = QJsonDocument::fromJson(lines[i].toUtf8()).object();
            QCOMPARE(done.value("event").toString(), QString("done"));
            QCOMPARE(done.value("port").toString(), QString(i ? "ttyKELVRA-b" : "ttyKELVRA-a"));
            QCOMPARE(done.value("result").toString(), QString("failed"));
            QCOMPARE(done.value("message").toString(), problem);
            QVERIFY(done.value("image_sha256").isNull());
        }
    }

    void portErrors()
    {
        const Run r = flash({"-p", "ttyKELVRA-nonexistent", image("x")});
        QCOMPARE(r.status, 3);
        QCOMPARE(r.err, QString("kelvra-flash: ttyKELVRA-nonexistent: Can't open device. Error 2: "
                                "No such file or directory\n"));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no image") << QStringList{"-p", "x"} << "no image given";
        QTest::newRow("two images") << QStringList{"-p", "x", "a", "b"} << "one image only";
        QTest::newRow("bad timeout") << QStringList{"-t", "soon", "-p", "x", "a"} << "--timeout";
        QTest::newRow("zero timeout") << QStringList{"-t", "0", "-p", "x", "a"} << "--timeout";
        QTest::newRow("same port twice")
            << QStringList{"-p", "ttyS9", "-p", "ttyS9", "a"} << "given twice";
        QTest::newRow("bare name and path") << QStringList{"-p", "ttyS9", "-p", "/dev/ttyS9", "a"}
                                            << "ttyS9 and /dev/ttyS9 are the same device";
        QTest::newRow("bad retries")
            << QStringList{"--retries", "-1", "-p", "x", "a"} << "--retries";
        QTest::newRow("unknown option") << QStringList{"--fast", "a"} << "Unknown option";
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = flash(args);
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.startsWith("kelvra-flash: ") && r.err.contains(message), qPrintable(r.err));
    }

    // A udev link (/dev/serial/by-id/...) and the node it points to are one device.
    void aliasesOfOneDeviceAreRefused()
    {
        RawPty pty;
        const QString link = dir.filePath("by-id-link");
        QFile::remove(link);
        QVERIFY(QFile::link(pty.path, link));
        const Run r = flash({"-p", pty.path, "-p", link, image("x")});
        QCOMPARE(r.status, 2);
        QCOMPARE(
            r.err,
            QString("kelvra-flash: ports %1 and %2 are the same device\n").arg(pty.path, link));
    }

    // The device restarts (a brown-out) after two blocks and announces itself again.
    void deviceRestarts_data()
    {
        QTest::addColumn<QStringList>("flashArgs");
        QTest::addColumn<int>("status");
        QTest::newRow("no retry") << QStringList{} << 1;
        QTest::newRow("no retry, json") << QStringList{"--json"} << 1;
        QTest::newRow("one retry") << QStringList{"--retries", "1"} << 0;
    }
    void deviceRestarts()
    {
        QFETCH(QStringList, flashArgs);
        QFETCH(int, status);
        const QByteArray img = fixture::patternImage(8 * 1024 + 100);
        const QString out = dir.filePath("restarted.bin");
        QFile::remove(out);
        Device dev({"--once", "--out", out, "--reset-after", "2"});
        const Run r = flash(flashArgs + QStringList{"-t", "5", "-p", dev.path, image(img)}, 20000);
        QCOMPARE(r.status, status);
        if (status == 0) {
            QCOMPARE(r.out, fixture::identityLine +
                                "\nthe device restarted during the download; flashing it again "
                                "(attempt 2 of 2)\n" +
                                fixture::identityLine + "\nDownload OK\n");
            QCOMPARE(dev.finish(), 0);
            QCOMPARE(slurp(out), fixture::padded(img));
        } else if (flashArgs.contains("--json")) {
            const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
            const QJsonObject done = QJsonDocument::fromJson(lines.last().toUtf8()).object();
            QCOMPARE(done.value("result").toString(), QString("restarted"));
            QCOMPARE(done.value("message").toString(),
                     QString("the device restarted during the download"));
            QCOMPARE(done.value("blocks").toInt(), 2);
        } else {
            QCOMPARE(r.err, QString("kelvra-flash: %1: the device restarted during the download\n")
                                .arg(dev.path));
        }
    }

    // During a download only progress is a sign of life: a device that stopped asking for
    // blocks but keeps sending bytes must not keep the flasher waiting for ever.
    void babblingDeviceTimesOutDuringTheDownload()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN,
                   {"-t", "1", "-p", pty.path, image(fixture::patternImage(5000))});
        QVERIFY(proc.waitForStarted());
        auto send = [&](const QByteArray &bytes) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        // The port is open: before that, the announcement would be lost and the bytes below
        // would be a device talking before its download, which keeps the flasher waiting.
        QTRY_VERIFY(pty.isOpenIn(proc.processId()));
        send(fixture::announcement());
        QTest::qWait(300);                            // identified and armed
        send(QByteArray(1, 0x00) + kelvra::ctl::ACK); // start, and one block
        QElapsedTimer clock;
        clock.start();
        while (proc.state() != QProcess::NotRunning && clock.elapsed() < 6000) {
            send(QByteArray(1, 0x55));
            proc.waitForFinished(100);
        }
        QCOMPARE(proc.state(), QProcess::NotRunning);
        QCOMPARE(proc.exitCode(), 5);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(proc.readAllStandardError().contains("no answer from the device for 1 s"));
    }

    // A board pulled after two blocks and another placed on the same line, without a
    // hang-up; the new board's UID holds a request byte. The download fails at once, none of
    // the new board's bytes pulls a block or feeds -t with resends.
    void anotherBoardMidDownload_data()
    {
        QTest::addColumn<QString>("otherUid");
        QTest::newRow("ACK in the UID") << "B000000000060001";
        QTest::newRow("NAK in the UID") << "B000000000150001";
        QTest::newRow("CAN in the UID") << "B000000000180001";
    }
    void anotherBoardMidDownload()
    {
        QFETCH(QString, otherUid);
        Device dev({"--swap-after", "2", "--swap-uid", otherUid, "--uid", "A000000000000001"});
        const Run r = flash(
            {"--json", "-t", "5", "-p", dev.path, image(fixture::patternImage(6 * 1024))}, 20000);
        QCOMPARE(r.status, 1);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        const QJsonObject done = QJsonDocument::fromJson(lines.last().toUtf8()).object();
        QCOMPARE(done.value("result").toString(), QString("failed"));
        QCOMPARE(
            done.value("message").toString(),
            QString("another device announced itself during the download (UID %1)").arg(otherUid));
        QCOMPARE(done.value("blocks").toInt(), 2);
        QCOMPARE(done.value("naks").toInt(), 0);
        QVERIFY2(r.ms < 5000, qPrintable(QString::number(r.ms)));
    }

    // The device's repeat of its announcement crosses our answer: its first bytes come with the
    // announcement, the rest once the flasher has armed. The rest is identity, not requests
    // (the UID holds an ACK), and the device receives exactly the image.
    void repeatAcrossTheArming_data()
    {
        QTest::addColumn<int>("cut");
        for (int cut : {1, 2, 6, 7, 9, 16})
            QTest::addRow("repeat cut after %d bytes", cut) << cut;
    }
    void repeatAcrossTheArming()
    {
        QFETCH(int, cut);
        const QByteArray img = fixture::patternImage(6 * 1024);
        const QString out = dir.filePath("repeat.bin");
        QFile::remove(out);
        Device dev({"--once", "--out", out, "--uid", "A000000000060001", "--repeat-announcement",
                    QString::number(cut)});
        const Run r = flash({"-t", "5", "-p", dev.path, image(img)}, 20000);
        QCOMPARE(r.out, QString("UID: A0 00 00 00 00 06 00 01 V1.2\nDownload OK\n"));
        QCOMPARE(r.status, 0);
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp(out), fixture::padded(img));
    }

    // Another board announces itself mid-download with a pause inside its announcement (its
    // own, or the host's process stalled between two reads): the download fails, and none of
    // the announcement's bytes (a UID of ACKs) pulls a block.
    // What began as an announcement mid-download and never completes ends the download as
    // failed, at once and naming the cause, whether the line then stays quiet (one noise ETX:
    // the device waits for the block it asked for behind it, so no byte comes to resolve it,
    // and -t is far off) or more bytes follow the pause (another device's announcement read
    // across a pause: none of its bytes may pull a block).
    void incompleteAnnouncementMidDownload_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("afterPause");
        const QByteArray other = fixture::announcement(QByteArray::fromHex("0606060606060606") +
                                                       fixture::identity.mid(8));
        QTest::newRow("another device's announcement, paused") << other.left(4) << other.mid(4);
        QTest::newRow("one noise ETX before a request, then quiet")
            << QByteArray(1, kelvra::ctl::ETX) + kelvra::ctl::ACK << QByteArray();
    }
    void incompleteAnnouncementMidDownload()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, afterPause);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN,
                   {"--json", "-t", "60", "-p", pty.path, image(fixture::patternImage(5 * 1024))});
        QVERIFY(proc.waitForStarted());
        QByteArray got;
        auto exchange = [&](const QByteArray &bytes, int waitMs) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
            QTest::qWait(waitMs);
            char buf[8192];
            for (ssize_t n; (n = ::read(pty.master, buf, sizeof buf)) > 0;)
                got.append(buf, n);
        };
        QTRY_VERIFY_WITH_TIMEOUT(pty.isOpenIn(proc.processId()), 10000);
        exchange(fixture::announcement(), 300);
        QCOMPARE(got, QByteArray(8, kelvra::ctl::ETX));
        got.clear();
        exchange(QByteArray(1, 0x00) + kelvra::ctl::ACK, 200);
        exchange(QByteArray(1, kelvra::ctl::ACK), 200);
        QCOMPARE(got.size(), qsizetype(2 * (kelvra::TransferEngine::BlockSize + 3))); // two blocks
        got.clear();
        exchange(first, 400);
        if (!afterPause.isEmpty())
            exchange(afterPause, 300);
        // Well before the 60 s of -t: the quiet line itself settles it.
        QVERIFY(proc.state() == QProcess::NotRunning || proc.waitForFinished(20000));
        exchange({}, 0);
        // Nothing but answers to the announcement, if anything: no block, no EOT.
        QVERIFY2(got.count(kelvra::ctl::ETX) == got.size(), got.toHex().constData());
        QCOMPARE(proc.exitCode(), 1);
        const QByteArray out = proc.readAllStandardOutput();
        QVERIFY2(out.contains(R"("result":"failed")"), out.constData());
        QVERIFY2(out.contains("noise on the line, an incomplete announcement mid-download"),
                 out.constData());
    }

    // A device that refuses a block over and over is not making progress: -t ends it, however
    // many resends it draws.
    void resendsAreNotProgress()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN,
                   {"-t", "1", "-p", pty.path, image(fixture::patternImage(5000))});
        QVERIFY(proc.waitForStarted());
        auto send = [&](const QByteArray &bytes) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        QTest::qWait(300);
        send(fixture::announcement());
        QTest::qWait(300);
        send(QByteArray(1, 0x00) + kelvra::ctl::ACK);
        QElapsedTimer clock;
        clock.start();
        // Fewer than the resends allowed for one block within the time given.
        while (proc.state() != QProcess::NotRunning && clock.elapsed() < 6000) {
            QTest::qWait(150);
            send(QByteArray(1, kelvra::ctl::NAK));
            proc.waitForFinished(1);
        }
        proc.waitForFinished(3000);
        QCOMPARE(proc.exitCode(), 5);
        QVERIFY2(clock.elapsed() < 1600, qPrintable(QString::number(clock.elapsed())));
        const QByteArray said = proc.readAllStandardError();
        QVERIFY2(said.contains("no progress from the device for 1 s: it refused the last block "),
                 said.constData());
    }

    // The file replaced while it is sent: no splice reported as OK.
    void imageChangedDuringTheDownload_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("copied over in place") << "copy";
        QTest::newRow("renamed over") << "rename";
        QTest::newRow("grown") << "append";
        QTest::newRow("rewritten in place, its time put back") << "retime";
    }
    void imageChangedDuringTheDownload()
    {
        QFETCH(QString, how);
        const QByteArray img = fixture::patternImage(100 * 1024);
        const QString path = image(img, "changing.kvx");
        const QString other = image(fixture::patternImage(100 * 1024 + 1).mid(1), "other.kvx");
        Device dev({"--once", "--flash-ms", "20"}); // two seconds for the image
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN, {"--json", "-t", "5", "-p", dev.path, path});
        QVERIFY(proc.waitForStarted());
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += proc.readAll()).contains("\"progress\""), 10000);
        QTest::qWait(300); // some blocks of the first file are on the device
        if (how == "copy") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QFile src(other);
            QVERIFY(src.open(QIODevice::ReadOnly));
            QCOMPARE(f.write(src.readAll()), qint64(img.size()));
        } else if (how == "rename") {
            QVERIFY(::rename(QFile::encodeName(other).constData(),
                             QFile::encodeName(path).constData()) == 0);
        } else if (how == "retime") {
            struct stat before {
            };
            QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(90 * 1024));
            QCOMPARE(f.write("NEWTAIL!"), qint64(8));
            f.close();
            const timespec times[2] = {before.st_atim, before.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            QCOMPARE(f.write("more"), qint64(4));
        }
        QVERIFY(proc.waitForFinished(20000));
        QCOMPARE(proc.exitCode(), 4);
        const QList<QByteArray> lines = (seen + proc.readAll()).split('\n');
        QJsonObject done;
        for (const QByteArray &line : lines) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("event") == "done")
                done = o;
        }
        QCOMPARE(done.value("result").toString(), QString("failed"));
        QCOMPARE(done.value("message").toString(),
                 QString("the image changed during the download"));
        QVERIFY(done.value("image_sha256").isNull());
    }

    // An image still being written (a copy from a slow share, a tool writing as it goes) is not
    // flashed while it changes: the device waits, answered, until the file has been left
    // alone for a while, and then gets the whole image.
    void imageBeingWrittenWaits()
    {
        const QByteArray whole = fixture::patternImage(40000);
        QFile out(dir.filePath("growing.kvx"));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(whole.left(16384)), qint64(16384));
        QVERIFY(out.flush());
        Device dev({"--once", "--out", dir.filePath("growing.bin")});
        fixture::Program flasher(KELVRA_FLASH_BIN,
                                 {"--json", "-t", "30", "-p", dev.path, out.fileName()});
        const QJsonObject note =
            flasher.waitFor([](const QJsonObject &o) { return o["event"] == "note"; });
        QVERIFY2(note["message"].toString().startsWith(out.fileName() + ": still being written"),
                 qPrintable(flasher.out + flasher.err));
        // The writer pauses in the middle: nothing of the first part goes to the device.
        QVERIFY(flasher.waitFor([](const QJsonObject &o) { return o["event"] == "progress"; }, 1000)
                    .isEmpty());
        QCOMPARE(out.write(whole.sliced(16384)), qint64(whole.size() - 16384));
        out.close();
        QCOMPARE(flasher.finish(20000), 0);
        QJsonObject done;
        for (const QJsonObject &o : std::as_const(flasher.seen))
            if (o["event"] == "done")
                done = o;
        QCOMPARE(done["result"].toString(), QString("ok"));
        QCOMPARE(done["image_sha256"].toString(), fixture::sha256(whole));
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp(dir.filePath("growing.bin")), fixture::padded(whole));
    }

    // "OK" only once the EOT has left: here the device stops reading, the blocks fill the
    // line, and the line goes away with the EOT still queued behind them.
    void okOnlyOnceTheEotLeft()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        const int blocks = 200;
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN,
                   {"-p", pty.path, image(fixture::patternImage(blocks * 1024), "eot.kvx")});
        QVERIFY(proc.waitForStarted());
        auto send = [&](const QByteArray &bytes) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        QTest::qWait(300);
        send(fixture::announcement());
        QTest::qWait(300);
        char sink[64];
        while (::read(pty.master, sink, sizeof sink) > 0) {
        } // our answers, read; nothing from here on
        send(QByteArray(1, 0x00) + QByteArray(blocks + 1, kelvra::ctl::ACK));
        QTest::qWait(500);
        pty.close();
        QVERIFY(proc.waitForFinished(5000));
        const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput());
        QVERIFY2(!out.contains("Download OK"), qPrintable(out));
        QCOMPARE(proc.exitCode(), 3);
        QVERIFY(proc.readAllStandardError().contains(
            "connection lost before the end of the download was sent"));
    }

    // Ctrl-C with --json: the download in flight gets its done object too.
    void jsonDoneOnInterrupt()
    {
        Device dev({"--pace"});
        QProcess proc;
        proc.start(KELVRA_FLASH_BIN,
                   {"--json", "-p", dev.path, image(fixture::patternImage(200 * 1024), "int.kvx")});
        QVERIFY(proc.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += proc.readAll()).contains("\"progress\""), 10000);
        QTest::qWait(1000); // well into the download: 200 KiB take 18 s at 115200 baud
        ::kill(pid_t(proc.processId()), SIGINT);
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitCode(), 130);
        out += proc.readAll();
        const QList<QByteArray> lines = out.trimmed().split('\n');
        const QJsonObject done = QJsonDocument::fromJson(lines.last()).object();
        QCOMPARE(done.value("event").toString(), QString("done"));
        QCOMPARE(done.value("result").toString(), QString("interrupted"));
        QCOMPARE(done.value("uid").toString(), QString("0123456789ABCDEF"));
        QVERIFY(done.value("blocks").toInt() > 0);
    }

    // A pty has no output queue, so only the order of system calls can show that the EOT is
    // drained before the line's settings are restored and the port closed: on a UART the
    // restored settings (often 9600 baud) would garble it, or the close would cut it off.
    void eotIsDrainedBeforeTheLineIsRestored()
    {
        Device dev({}); // stays on the line, as a device does after EOT
        const QString log = dir.filePath("strace.log");
        QProcess strace;
        // LeakSanitizer stops the world with ptrace, which a traced process cannot.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        strace.setProcessEnvironment(env);
        strace.start("strace",
                     {"-f", "-e", "trace=openat,write,ioctl,close", "-o", log, KELVRA_FLASH_BIN,
                      "-p", dev.path, image(fixture::patternImage(3000))});
        QVERIFY2(strace.waitForFinished(30000), "strace did not finish");
        QVERIFY2(strace.exitCode() == 0, strace.readAllStandardError().constData());

        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLatin1(f.readAll()).split('\n');
        QString fd;
        QStringList calls; // the port's calls, from its open on
        for (const QString &line : lines) {
            if (fd.isEmpty()) {
                const QRegularExpressionMatch m =
                    QRegularExpression("openat\\(.*\"" + QRegularExpression::escape(dev.path) +
                                       "\".* = (\\d+)$")
                        .match(line);
                if (m.hasMatch())
                    fd = m.captured(1);
                continue;
            }
            const QRegularExpressionMatch m =
                QRegularExpression("(write|ioctl|close)\\(" + fd + "[,)](.*)").match(line);
            if (!m.hasMatch())
                continue;
            const QString rest = m.captured(2);
            if (m.captured(1) == "write" && rest.startsWith(" \"\\4\", 1)"))
                calls << "EOT";
            else if (m.captured(1) == "ioctl" && rest.startsWith(" TCSBRK, 1"))
                calls << "drain";
            else if (m.captured(1) == "ioctl" && rest.contains("TCSETS"))
                calls << "settings";
            else if (m.captured(1) == "close")
                calls << "close";
        }
        QVERIFY2(!fd.isEmpty(), "the port's open is not in the trace");
        const qsizetype eot = calls.lastIndexOf("EOT");
        QVERIFY2(eot >= 0, qPrintable(calls.join(' ')));
        // Up to the port's close: the number may be reused afterwards (the sanitizers' own files).
        const qsizetype closed = calls.indexOf("close", eot);
        QVERIFY2(closed > eot, qPrintable(calls.join(' ')));
        QCOMPARE(calls.mid(eot, closed - eot + 1).join(' '), QString("EOT drain settings close"));
    }

    // On a terminal the flasher says what it is waiting for.
    void waitingNoteOnATerminal()
    {
        RawPty line;
        RawPty terminal;
        QProcess proc;
        proc.setStandardErrorFile(terminal.path);
        proc.start(KELVRA_FLASH_BIN, {"-t", "0.5", "-p", line.path, image("x")});
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitCode(), 5);
        QByteArray shown;
        char buf[4096];
        for (ssize_t n; (n = ::read(terminal.master, buf, sizeof buf)) > 0;)
            shown.append(buf, n);
        QVERIFY2(
            shown.contains(QString("Waiting for the device on %1 (reset it into its bootloader)…")
                               .arg(line.path)
                               .toUtf8()),
            shown.constData());
        QVERIFY(shown.contains("no answer from the device"));
    }

    // A port the user may not open: say how to get access.
    void permissionDeniedSaysHowToGetAccess()
    {
        QFile node(dir.filePath("ttyLOCKED"));
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        QVERIFY(node.setPermissions({}));
        // The image must be readable for the other user; the port must not be.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
        QStringList cmd{KELVRA_FLASH_BIN, "-p", node.fileName(), image("x")};
        if (::geteuid() == 0) // root opens anything: be nobody
            cmd = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + cmd;
        QProcess proc;
        proc.start(::geteuid() == 0 ? "setpriv" : cmd.takeFirst(), cmd);
        QVERIFY(proc.waitForFinished(10000));
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QCOMPARE(proc.exitCode(), 3);
        QVERIFY2(err.contains("Error 13: Permission denied") && err.contains("'dialout' group") &&
                     err.contains("log out and in again"),
                 qPrintable(err));
    }

    void twoDevicesAtOnce()
    {
        const QByteArray img = fixture::patternImage(50 * 1024 + 5);
        const QString outA = dir.filePath("a.bin"), outB = dir.filePath("b.bin");
        Device a({"--once", "--out", outA, "--uid", "1111111111111111"});
        Device b({"--once", "--out", outB, "--nak-every", "3", "--device-version", "2.7"});
        const Run r = flash({"-p", a.path, "-p", b.path, image(img)});
        QCOMPARE(r.status, 0);
        QCOMPARE(a.finish(), 0);
        QCOMPARE(b.finish(), 0);
        QCOMPARE(slurp(outA), fixture::padded(img));
        QCOMPARE(slurp(outB), fixture::padded(img));
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.contains(a.path + ": UID: 11 11 11 11 11 11 11 11 V1.2"));
        QVERIFY(lines.contains(b.path + ": UID: 01 23 45 67 89 AB CD EF V2.7"));
        QVERIFY(lines.contains(a.path + ": Download OK"));
        QVERIFY(lines.contains(b.path + ": Download OK"));
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{a.path + ": ok (Download OK)", b.path + ": ok (Download OK)"}));
    }

    void worstOutcomeWins()
    {
        Device good({"--once"});
        Device canceling({"--cancel-after", "1"});
        const Run r = flash({"-p", good.path, "-p", canceling.path, "-p", "ttyKELVRA-nonexistent",
                             image(fixture::patternImage(5000))});
        QCOMPARE(r.status, 3);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(
            lines.mid(lines.size() - 3),
            (QStringList{good.path + ": ok (Download OK)",
                         canceling.path + ": canceled (DOWNLOAD CANCELED)",
                         "ttyKELVRA-nonexistent: open-failed (Can't open device. Error 2: No such "
                         "file or directory)"}));
    }

    void jsonEvents()
    {
        Device dev({"--once"});
        const QByteArray img = fixture::patternImage(20 * 1024);
        const Run r = flash({"--json", "-p", dev.path, image(img)});
        QCOMPARE(r.status, 0);
        QList<QJsonObject> events;
        for (const QString &line : r.out.split('\n', Qt::SkipEmptyParts)) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            QVERIFY2(doc.isObject(), qPrintable(line));
            events << doc.object();
        }
        QVERIFY(events.size() >= 3);
        QCOMPARE(events.first(), (QJsonObject{{"event", "identified"},
                                              {"port", dev.path},
                                              {"uid", "0123456789ABCDEF"},
                                              {"version", "1.2"}}));
        QJsonObject done = events.last();
        QVERIFY(done.value("seconds").toDouble() > 0);
        done.remove("seconds");
        QCOMPARE(done,
                 (QJsonObject{
                     {"event", "done"},
                     {"port", dev.path},
                     {"result", "ok"},
                     {"message", "Download OK"},
                     {"uid", "0123456789ABCDEF"},
                     {"version", "1.2"},
                     {"bytes", img.size()},
                     {"blocks", 20},
                     {"naks", 0},
                     {"image_sha256",
                      QString::fromLatin1(
                          QCryptographicHash::hash(img, QCryptographicHash::Sha256).toHex())}}));
        const QJsonObject final = events.at(events.size() - 2);
        QCOMPARE(final, (QJsonObject{{"event", "progress"},
                                     {"port", dev.path},
                                     {"bytes", img.size()},
                                     {"total", img.size()},
                                     {"percent", 100}}));
        int last = -1;
        for (const auto &e : events.mid(1, events.size() - 2)) {
            QCOMPARE(e.value("event").toString(), QString("progress"));
            QVERIFY(e.value("percent").toInt() >= last);
            last = e.value("percent").toInt();
        }
    }

    void simulatorLink()
    {
        const QString link = dir.filePath("ttyKELVRA");
        {
            QProcess sim;
            sim.start(KELVRA_DEVSIM_BIN, {"--link", link});
            QTRY_VERIFY(QFileInfo(link).isSymLink());
            QVERIFY(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/"));
            // It is a working line: flash through the link.
            const Run r = flash({"-p", link, image("x")});
            QCOMPARE(r.status, 0);
            sim.terminate();
            QVERIFY(sim.waitForFinished(5000));
            QCOMPARE(sim.exitCode(), 0);
        }
        QVERIFY(!QFileInfo(link).isSymLink() && !QFileInfo::exists(link)); // removed on exit

        // An existing path is never replaced.
        image("precious", "taken");
        QProcess sim;
        sim.start(KELVRA_DEVSIM_BIN, {"--link", dir.filePath("taken")});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(slurp(dir.filePath("taken")), QByteArray("precious"));
    }

    // After a download the simulated device starts its firmware before it announces itself
    // again, so a host's "Download OK" stays readable.
    void simulatorWaitsBeforeAnnouncingAgain()
    {
        Device dev({"--restart-ms", "1000"});
        const Run r = flash({"-p", dev.path, image("x")});
        QCOMPARE(r.status, 0);
        const int fd =
            ::open(QFile::encodeName(dev.path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        auto waitForBytes = [fd](int ms) {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, ms) == 1;
        };
        QVERIFY2(!waitForBytes(400), "announced while its firmware should be starting");
        QVERIFY(waitForBytes(3000));
        char b = 0;
        QCOMPARE(::read(fd, &b, 1), ssize_t(1));
        QCOMPARE(b, kelvra::ctl::ETX);
        ::close(fd);
    }

    // Paced, the simulator carries bytes at 115200 baud each way: no device finishes sooner
    // than its blocks take on such a line, and devices played by one process are each
    // carried whole (one clock serves them all).
    void pacedSimulatorKeepsTheLineRate()
    {
        const QByteArray img = fixture::patternImage(8 * 1024 + 5); // nine blocks
        const QString link = dir.filePath("ttyPACE"), out = dir.filePath("paced.bin");
        QProcess sim; // with --link it prints no path
        sim.start(KELVRA_DEVSIM_BIN,
                  {"--count", "3", "--link", link, "--pace", "--once", "--out", out});
        QTRY_VERIFY(QFileInfo::exists(link + "2"));
        const Run r = flash({"--json", "-t", "5", "-p", link + "0", "-p", link + "1", "-p",
                             link + "2", image(img)});
        QCOMPARE(r.status, 0);
        const double lineSeconds = 9 * (3 + 1024) / 11520.0;
        int done = 0;
        for (const QString &line : r.out.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o["event"] != "done")
                continue;
            ++done;
            QCOMPARE(o["result"].toString(), QString("ok"));
            QVERIFY2(o["seconds"].toDouble() >= lineSeconds - 0.01, qPrintable(line));
        }
        QCOMPARE(done, 3);
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(slurp(out + QString::number(i)), fixture::padded(img));
    }

    void simulatorVersion()
    {
        QProcess sim;
        sim.start(KELVRA_DEVSIM_BIN, {"--version"});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        QCOMPARE(sim.readAllStandardOutput(), QByteArray("kelvra-devsim " KELVRA_VERSION "\n"));
    }

    // Run with sudo to put its link under /dev, the simulator hands the line to the user who
    // ran sudo, whose updater could not open it otherwise.
    void simulatorGivesTheLineToTheSudoUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, as under sudo");
        const QString link = dir.filePath("ttySUDO");
        QProcess sim;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SUDO_UID", "4321");
        env.insert("SUDO_GID", "4322");
        sim.setProcessEnvironment(env);
        sim.start(KELVRA_DEVSIM_BIN, {"--link", link});
        QTRY_VERIFY(QFileInfo(link).isSymLink());
        const QString slave = QFileInfo(link).symLinkTarget();
        QTRY_COMPARE(QFileInfo(slave).ownerId(), 4321u);
        QCOMPARE(QFileInfo(slave).groupId(), 4322u);
        QVERIFY(QFileInfo(slave).permission(QFile::ReadOwner | QFile::WriteOwner));
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
    }

    void simulatorUsageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("uid too short") << QStringList{"--uid", "0123"};
        QTest::newRow("uid not hex") << QStringList{"--uid", "0123456789ABCDEG"};
        QTest::newRow("device version") << QStringList{"--device-version", "1.256"};
        QTest::newRow("reset-after 0") << QStringList{"--reset-after", "0"};
        QTest::newRow("restart-ms") << QStringList{"--restart-ms", "soon"};
        QTest::newRow("nak-every 0") << QStringList{"--nak-every", "0"};
        QTest::newRow("discard with out") << QStringList{"--discard", "--out", "x"};
        QTest::newRow("stray argument") << QStringList{"extra"};
    }
    void simulatorUsageErrors()
    {
        QFETCH(QStringList, args);
        QProcess sim;
        sim.start(KELVRA_DEVSIM_BIN, args);
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY(sim.readAllStandardError().startsWith("kelvra-devsim: "));
        QCOMPARE(sim.readAllStandardOutput(), QByteArray()); // no pty was offered
    }

    void listsPorts()
    {
        const Run r = flash({"--list"});
        QCOMPARE(r.status, 0);
        for (const QString &name : r.out.split('\n', Qt::SkipEmptyParts))
            QVERIFY2(name.startsWith("tty") || name.startsWith("rfcomm"), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestFlash)
#include "test_flash.moc"
