#include "telemetry/PortListener.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "rawpty.h"

#include <csignal>

namespace {

// Every frame the listener reports, as text, copied when the signal arrives (the pointers
// refer to storage the next frame overwrites).
struct Recorder {
    QStringList frames;
    explicit Recorder(PortListener &l)
    {
        QObject::connect(&l, &PortListener::reportThreshold, [this](Threshold *t) {
            frames << QString("threshold %1 %2 %3 %4").arg(t->channel).arg(t->value).arg(t->great).arg(t->alarm);
        });
        QObject::connect(&l, &PortListener::reportVolts, [this](qint8 a, qint8 b, qint8 c) {
            frames << QString("volts %1 %2 %3").arg(int(a)).arg(int(b)).arg(int(c));
        });
        QObject::connect(&l, &PortListener::reportData, [this](char *data, int length) {
            QVERIFY(length >= 0 && length <= PortListener::UserDataSize);
            frames << QString("data %1 %2").arg(length).arg(QString(QByteArray(data, length).toHex()));
        });
    }
};

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

QByteArray dataFrame(int length)
{
    QByteArray f = hex("FFFD");
    f.append(char(length));
    f.append('\x99'); // the skipped byte
    for (int i = 0; i < length; ++i)
        f.append(char(i + 1));
    return f;
}

QString dataText(int length)
{
    QByteArray payload;
    for (int i = 0; i < length; ++i)
        payload.append(char(i + 1));
    return QString("data %1 %2").arg(length).arg(QString(payload.toHex()));
}

// Lines from the process's stdout until `count` are there or five seconds have passed.
QStringList readLines(QProcess &proc, int count)
{
    QStringList lines;
    QDeadlineTimer deadline(5000);
    while (lines.size() < count && !deadline.hasExpired()) {
        if (!proc.canReadLine() && !proc.waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (proc.canReadLine())
            lines << QString::fromLocal8Bit(proc.readLine()).chopped(1);
    }
    return lines;
}

// Sends an all-zero volts frame until the command prints it: from then on it is reading the
// port (frames sent before it opened the port are not its to see). Returns the line.
QString waitUntilListening(QProcess &proc, const RawPty &pty)
{
    const QByteArray probe = QByteArray::fromHex("FFFE000000");
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (::write(pty.master, probe.constData(), size_t(probe.size())) != probe.size())
            return {};
        if (proc.waitForReadyRead(100) || proc.canReadLine()) {
            const QStringList lines = readLines(proc, 1);
            // Any further probes still in flight are read before the next frame.
            QTest::qWait(50);
            while (proc.canReadLine() || proc.waitForReadyRead(50))
                proc.readAll();
            return lines.value(0);
        }
    }
    return {};
}

} // namespace

class TestTelemetry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("threshold channel 0") << hex("FFFC0A141E") << QStringList{"threshold 0 10 20 30"};
        QTest::newRow("threshold channel 3") << hex("FFF9010203") << QStringList{"threshold 3 1 2 3"};
        QTest::newRow("volts") << hex("FFFE050607") << QStringList{"volts 5 6 7"};
        QTest::newRow("negative volts") << hex("FFFE80FF64") << QStringList{"volts -128 -1 100"};
        QTest::newRow("user data") << hex("FFFD0300AABBCC") << QStringList{"data 3 aabbcc"};
        QTest::newRow("FF FF is not a frame start") << hex("FFFFFE010203") << QStringList{};
        QTest::newRow("unknown type") << hex("FFF8") + hex("FFFE010203") << QStringList{"volts 1 2 3"};
        QTest::newRow("FF inside a frame is data")
            << hex("FFFC FF FF FF") + hex("FFFD02FFFFFF") << QStringList{"threshold 0 255 255 255", "data 2 ffff"};
        QTest::newRow("leading noise") << hex("0001FE") + hex("FFFE010203") << QStringList{"volts 1 2 3"};
        QTest::newRow("length 0") << dataFrame(0) + hex("FFFE010203") << QStringList{"data 0 ", "volts 1 2 3"};
        for (int len : {1, 127, 128})
            QTest::addRow("length %d", len) << dataFrame(len) + hex("FFFE010203")
                                            << QStringList{dataText(len), "volts 1 2 3"};
        // Too long for the 128-byte record: consumed and dropped, the stream stays in step.
        for (int len : {129, 255})
            QTest::addRow("length %d", len) << dataFrame(len) + hex("FFFE010203")
                                            << QStringList{"volts 1 2 3"};
        QTest::newRow("three frames")
            << hex("FFFC0A141E") + hex("FFFE80FF64") + hex("FFFD0300AABBCC")
            << QStringList{"threshold 0 10 20 30", "volts -128 -1 100", "data 3 aabbcc"};
    }
    void frames()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, expected);

        // Whole, byte by byte, and split in two at every position: always the same frames.
        {
            PortListener l(nullptr);
            Recorder r(l);
            l.feed(input);
            QCOMPARE(r.frames, expected);
        }
        {
            PortListener l(nullptr);
            Recorder r(l);
            for (char b : input)
                l.feed(QByteArrayView(&b, 1));
            QCOMPARE(r.frames, expected);
        }
        for (qsizetype cut = 1; cut < input.size(); ++cut) {
            PortListener l(nullptr);
            Recorder r(l);
            l.feed(QByteArrayView(input).first(cut));
            l.feed(QByteArrayView(input).sliced(cut));
            QCOMPARE(r.frames, expected);
        }
    }

    void unknownTypeLeavesThresholdAlone()
    {
        PortListener l(nullptr);
        l.feed(hex("FFFB010203"));
        l.feed(hex("FFF8"));
        QCOMPARE(int(l.threshold.channel), 1);
        QCOMPARE(int(l.threshold.value), 1);
        QCOMPARE(int(l.threshold.alarm), 3);
    }

    // Far more than one read's worth in the port: all of it is decoded in one call.
    void receiveReadsEverythingBuffered()
    {
        QByteArray stream;
        for (int i = 0; i < 600; ++i)
            stream += hex("FFFE010203");
        QBuffer port(&stream);
        port.open(QIODevice::ReadOnly);
        PortListener l(&port);
        Recorder r(l);
        l.receive();
        QCOMPARE(r.frames.size(), 600);
    }

    void commandPrintsFrames_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("text") << false
                              << QStringList{"threshold channel=0 value=10 great=20 alarm=30",
                                             "volts volt1=-128 volt2=-1 linkq=100",
                                             "data length=3 bytes=AABBCC", "data length=0 bytes="};
        QTest::newRow("json")
            << true
            << QStringList{R"({"alarm":30,"channel":0,"frame":"threshold","great":20,"value":10})",
                           R"({"frame":"volts","linkq":100,"volt1":-128,"volt2":-1})",
                           R"({"bytes":"AABBCC","frame":"data","length":3})",
                           R"({"bytes":"","frame":"data","length":0})"};
    }
    void commandPrintsFrames()
    {
        QFETCH(bool, json);
        QFETCH(QStringList, expected);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        QStringList args{"-p", pty.path};
        if (json)
            args << "--json";
        proc.start(KELVRA_TELEMETRY_BIN, args);
        QVERIFY(proc.waitForStarted());
        const QString probe = waitUntilListening(proc, pty);
        QCOMPARE(probe, json ? R"({"frame":"volts","linkq":0,"volt1":0,"volt2":0})"
                             : "volts volt1=0 volt2=0 linkq=0");

        // The frames in awkward pieces, with pauses, as a slow line would deliver them.
        const QByteArray stream = hex("FFFC0A141E") + hex("FFFE80FF64") + hex("FFFD0300AABBCC") +
                                  hex("FFFD0077");
        for (int at = 0; at < stream.size(); at += 3) {
            const QByteArray piece = stream.mid(at, 3);
            QCOMPARE(write(pty.master, piece.constData(), size_t(piece.size())), ssize_t(piece.size()));
            QTest::qWait(5);
        }
        const QStringList lines = readLines(proc, int(expected.size()));
        QCOMPARE(lines, expected);
        for (const QString &line : lines)
            if (json)
                QVERIFY(QJsonDocument::fromJson(line.toUtf8()).isObject());

        // The device end goes away: exit status 3 and a message.
        pty.close();
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 3);
        QVERIFY(proc.readAllStandardError().contains("connection lost"));
    }

    void commandEndsCleanlyOnSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void commandEndsCleanlyOnSignals()
    {
        QFETCH(int, signal);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        proc.start(KELVRA_TELEMETRY_BIN, {"--port", pty.path});
        QVERIFY(proc.waitForStarted());
        QVERIFY(!waitUntilListening(proc, pty).isEmpty()); // its signal handlers are in place
        ::kill(pid_t(proc.processId()), signal);
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitCode(), 0);
    }

    void commandUsageAndOpenErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "kelvra-telemetry: Unknown option";
        QTest::newRow("stray argument") << QStringList{"-p", "x", "extra"} << 2 << "unexpected argument";
        QTest::newRow("missing device") << QStringList{"-p", "ttyKELVRA-nonexistent"} << 3
                                        << "Can't open device. Error 2: No such file or directory";
        QTest::newRow("not a tty") << QStringList{"-p", "/etc/hostname"} << 3
                                   << "Can't open device. Error 25: Inappropriate ioctl for device";
    }
    void commandUsageAndOpenErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        QProcess proc;
        proc.start(KELVRA_TELEMETRY_BIN, args);
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitCode(), status);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
        QCOMPARE(err.count('\n'), 1);
    }
};

QTEST_GUILESS_MAIN(TestTelemetry)
#include "test_telemetry.moc"
