// kelvra-flash against kelvra-devsim, both as the user runs them, over real ptys.
#include "enginefixture.h"
#include "rawpty.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>


namespace {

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
        QVERIFY2(r.err.startsWith("kelvra-flash: ") && r.err.contains("no answer"), qPrintable(r.err));
        QVERIFY(r.ms >= 900 && r.ms < 5000);
    }

    // The image is checked first: a port that cannot even be opened is never tried.
    void badImageOpensNoPort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing.kvx" << "File is Vacant";
        QTest::newRow("empty") << "empty.kvx" << "File is Vacant";
        QTest::newRow("folder") << "folder.kvx" << "File is not readable";
    }
    void badImageOpensNoPort()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        image({}, "empty.kvx");
        QDir(dir.path()).mkpath("folder.kvx");
        const Run r = flash({"-p", "ttyKELVRA-nonexistent", dir.filePath(name)});
        QCOMPARE(r.status, 4);
        QCOMPARE(r.err, QString("kelvra-flash: %1: %2\n").arg(dir.filePath(name), message));
        QCOMPARE(r.out, QString());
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
        QTest::newRow("same port twice") << QStringList{"-p", "ttyS9", "-p", "/dev/ttyS9", "a"} << "given twice";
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

    void twoDevicesAtOnce()
    {
        const QByteArray img = fixture::patternImage(50 * 1024 + 5);
        const QString outA = dir.filePath("a.bin"), outB = dir.filePath("b.bin");
        Device a({"--once", "--out", outA, "--uid", "1111111111111111"});
        Device b({"--once", "--out", outB, "--nak-every", "3", "--version", "2.7"});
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
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{good.path + ": ok (Download OK)",
                              canceling.path + ": canceled (DOWNLOAD CANCELED)",
                              "ttyKELVRA-nonexistent: lost (Can't open device. Error 2: No such "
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
        QCOMPARE(events.first(), (QJsonObject{{"event", "identified"}, {"port", dev.path},
                                               {"uid", "0123456789ABCDEF"}, {"version", "1.2"}}));
        QCOMPARE(events.last(), (QJsonObject{{"event", "done"}, {"port", dev.path},
                                              {"result", "ok"}, {"message", "Download OK"}}));
        const QJsonObject final = events.at(events.size() - 2);
        QCOMPARE(final, (QJsonObject{{"event", "progress"}, {"port", dev.path},
                                      {"bytes", img.size()}, {"total", img.size()}, {"percent", 100}}));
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

    void simulatorUsageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("uid too short") << QStringList{"--uid", "0123"};
        QTest::newRow("uid not hex") << QStringList{"--uid", "0123456789ABCDEG"};
        QTest::newRow("version") << QStringList{"--version", "1.256"};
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
