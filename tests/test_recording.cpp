// Recordings as a day of debugging uses them: the port each frame came from, the thresholds
// in force when recording began, frames saved from memory, a replay one can pause, speed up
// and move through, and the trigger that finds events in the frames.
#include "monitor/telemetryrecorder.h"
#include "monitor/telemetrytrigger.h"
#include "telemetry/telemetryport.h"

#include "rawpty.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using kelvra::TelemetryFrame;
using kelvra::TelemetryReplay;
using kelvra::TriggerSetup;

namespace
{
constexpr qint64 BaseUtcMs = 1'797'000'000'000;
constexpr qint64 MsNs = 1'000'000;
const QByteArray OldHeader =
    "time_s,utc,kind,channel,value,great,alarm,volt1,volt2,linkq,length,data_hex\r\n";

TelemetryFrame volts(qint64 ms, int v, const QString &port = {})
{
    TelemetryFrame f;
    f.monoNs = ms * MsNs;
    f.utcMs = BaseUtcMs + ms;
    f.volt1 = qint8(v);
    f.volt2 = qint8(-v);
    f.linkq = 50;
    f.port = port;
    return f;
}

TelemetryFrame threshold(qint64 utcMs, uint8_t channel, uint8_t value, const QString &port = {})
{
    TelemetryFrame f;
    f.kind = TelemetryFrame::Kind::Threshold;
    f.utcMs = utcMs;
    f.threshold = {channel, value, 90, 110};
    f.port = port;
    return f;
}

// A recording of `count` volts frames `stepMs` apart from time_s 0, volt1 counting up.
QByteArray evenRecording(int count, int stepMs)
{
    QByteArray text = kelvra::csvHeader();
    for (int i = 0; i < count; ++i)
        text += kelvra::csvRow(volts(qint64(i) * stepMs, i % 100), 0);
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Played {
    QList<TelemetryFrame> frames;
    bool finished = false;
    QString error;
    explicit Played(TelemetryReplay &r)
    {
        QObject::connect(&r, &TelemetryReplay::frame,
                         [this](const TelemetryFrame &f) { frames << f; });
        QObject::connect(&r, &TelemetryReplay::finished, [this](qint64, const QString &e) {
            finished = true;
            error = e;
        });
    }
};
} // namespace

class TestRecording : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private Q_SLOTS:
    // Recordings made before the port column read as before, with no port; a row must have
    // as many fields as its header has columns.
    void readsBothHeaders_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("port");  // of the first row
        QTest::addColumn<QString>("error"); // after it; empty: none
        const QByteArray row12 = "0.5,2026-12-16T13:04:31.250Z,volts,,,,,1,2,3,,";
        QTest::newRow("old header") << OldHeader + row12 + "\r\n"
                                    << ""
                                    << "";
        QTest::newRow("new header") << kelvra::csvHeader() + row12 + ",/dev/ttyUSB1\r\n"
                                    << "/dev/ttyUSB1"
                                    << "";
        QTest::newRow("new header, no port") << kelvra::csvHeader() + row12 + ",\r\n"
                                             << ""
                                             << "";
        QTest::newRow("new header, old row")
            << kelvra::csvHeader() + row12 + ",a\r\n" + row12 + "\r\n"
            << "a"
            << "line 3: 12 fields where there are 13 columns";
        QTest::newRow("old header, new row") << OldHeader + row12 + "\r\n" + row12 + ",a\r\n"
                                             << ""
                                             << "line 3: 13 fields where there are 12 columns";
    }
    void readsBothHeaders()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, port);
        QFETCH(QString, error);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY2(reader.readHeader(), qPrintable(reader.error()));
        const auto first = reader.next();
        QVERIFY2(first, qPrintable(reader.error()));
        QCOMPARE(int(first->volt1), 1);
        QCOMPARE(first->port, port);
        QVERIFY(!reader.next());
        QCOMPARE(reader.error(), error);
    }

    // Whatever a port is called, paths with commas or quotes among them, comes back as it was.
    void portColumnRoundTrip()
    {
        const QStringList ports = {"", "/dev/ttyUSB0", "left, upper", "the \"spare\" one", "ä"};
        QByteArray text = kelvra::csvHeader();
        QList<TelemetryFrame> frames;
        for (int i = 0; i < ports.size(); ++i) {
            frames << volts(i * 10, i, ports[i]);
            text += kelvra::csvRow(frames.last(), 0);
        }
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY(reader.readHeader());
        for (const TelemetryFrame &f : frames) {
            const auto read = reader.next();
            QVERIFY2(read, qPrintable(reader.error()));
            QCOMPARE(read->port, f.port);
            QVERIFY(*read == f);
        }
        QVERIFY(!reader.next());
        QCOMPARE(reader.error(), QString());
        // The port is part of what a frame is.
        QVERIFY(!(volts(0, 1, "a") == volts(0, 1, "b")));
    }

    // A port labels every frame it decodes.
    void portLabelsItsFrames()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        kelvra::TelemetryPort port;
        port.setLabel("bench left");
        QVERIFY2(port.open(pty.path), qPrintable(port.errorText()));
        QList<TelemetryFrame> got;
        connect(&port, &kelvra::TelemetryPort::frame, [&](const TelemetryFrame &f) { got << f; });
        const QByteArray bytes = QByteArray::fromHex("FFFE010203FFFC0A141E");
        QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                 ssize_t(bytes.size()));
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 2, 10000);
        QCOMPARE(got[0].port, "bench left");
        QCOMPARE(got[1].port, "bench left");
    }

    // The thresholds in force at the start come first, at time 0 with the times they were
    // received at, and a replay gives them before any live frame.
    void carriedThresholdsComeFirst_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("1x") << 1;
        QTest::newRow("all at once") << int(TelemetryReplay::AllAtOnce);
    }
    void carriedThresholdsComeFirst()
    {
        QFETCH(int, speed);
        const QString path = dir.filePath("carried.csv");
        const qint64 startUtc = QDateTime::currentMSecsSinceEpoch();
        QList<TelemetryFrame> known = {threshold(startUtc - 60'000, 0, 10, "a"),
                                       threshold(startUtc - 5'000, 3, 120, "b")};
        known[0].monoNs = kelvra::monotonicNs() - 60'000 * MsNs;
        known[1].monoNs = kelvra::monotonicNs() - 5'000 * MsNs;
        kelvra::TelemetryRecorder recorder;
        QVERIFY2(recorder.start(path, known), qPrintable(recorder.errorText()));
        QList<TelemetryFrame> live;
        for (int i = 0; i < 3; ++i) {
            TelemetryFrame f = volts(0, i, "a");
            f.monoNs = kelvra::monotonicNs() + i * 20 * MsNs;
            f.utcMs = startUtc + i * 20;
            live << f;
            recorder.write(f);
        }
        QVERIFY(recorder.stop());
        QCOMPARE(recorder.frames(), 5);

        const QList<QByteArray> rows = readFile(path).split('\n');
        QCOMPARE(rows[0] + '\n', kelvra::csvHeader());
        QVERIFY2(rows[1].startsWith("0.000000," + kelvra::utcText(known[0].utcMs).toLatin1() +
                                    ",threshold,0,10,90,110,"),
                 rows[1].constData());
        QVERIFY2(rows[2].startsWith("0.000000," + kelvra::utcText(known[1].utcMs).toLatin1() +
                                    ",threshold,3,120,90,110,"),
                 rows[2].constData());
        QVERIFY(rows[3].contains(",volts,"));

        TelemetryReplay replay;
        Played played(replay);
        QVERIFY2(replay.start(path, speed), qPrintable(replay.errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 10000);
        QCOMPARE(played.error, QString());
        QCOMPARE(played.frames.size(), 5);
        QVERIFY(played.frames[0] == known[0]);
        QVERIFY(played.frames[1] == known[1]);
        QCOMPARE(played.frames[0].monoNs, 0);
        for (int i = 0; i < 3; ++i)
            QVERIFY(played.frames[2 + i] == live[i]);
    }

    // Frames kept in memory, saved: the same frames read back, carried thresholds first at 0.
    void saveRecordingRoundTrip()
    {
        std::vector<TelemetryFrame> frames = {threshold(BaseUtcMs - 9'000, 1, 7, "a"),
                                              threshold(BaseUtcMs - 2'000, 2, 130, "b")};
        frames.push_back(volts(0, -128, "a"));
        frames.push_back(volts(1'250, 127, "b"));
        TelemetryFrame data;
        data.kind = TelemetryFrame::Kind::Data;
        data.data = QByteArray("x,\"y\"\r\n\0\xff", 9);
        data.length = 9;
        data.utcMs = BaseUtcMs + 2'000;
        data.port = "a";
        frames.push_back(data);
        TelemetryFrame oversized;
        oversized.kind = TelemetryFrame::Kind::Oversized;
        oversized.length = 200;
        oversized.utcMs = BaseUtcMs + 3'500;
        frames.push_back(oversized);
        frames.push_back(threshold(BaseUtcMs + 4'000, 1, 8, "a"));

        const QString path = dir.filePath("saved.csv");
        QVERIFY(writeFile(path, "something older\n"));
        QString error;
        QVERIFY2(kelvra::saveRecording(path, frames, 2, &error), qPrintable(error));
        QCOMPARE(error, QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&file);
        QVERIFY2(reader.readHeader(), qPrintable(reader.error()));
        const QList<qint64> times = {0, 0, 0, 1'250, 2'000, 3'500, 4'000};
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto read = reader.next();
            QVERIFY2(read, qPrintable(reader.error()));
            QVERIFY2(*read == frames[i], qPrintable(QString::number(i)));
            QCOMPARE(read->monoNs, times[qsizetype(i)] * MsNs);
        }
        QVERIFY(!reader.next());
        QCOMPARE(reader.error(), QString());
    }

    // A file that cannot be replaced stays byte for byte as it was, and the error names it.
    void saveRecordingRefusedKeepsTheFile_data()
    {
        QTest::addColumn<bool>("readOnlyFolder"); // else: the disk takes only a few bytes
        QTest::newRow("read-only folder") << true;
        QTest::newRow("write fails on the way") << false;
    }
    void saveRecordingRefusedKeepsTheFile()
    {
        QFETCH(bool, readOnlyFolder);
        const QString folder = dir.filePath(readOnlyFolder ? "ro" : "full");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/kept.csv";
        const QByteArray before = evenRecording(3, 10);
        QVERIFY(writeFile(path, before));
        std::vector<TelemetryFrame> frames;
        for (int i = 0; i < 20'000; ++i)
            frames.push_back(volts(i, i % 100, "a"));
        QString error;
        bool saved = false;
        if (readOnlyFolder) {
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
            if (::access(qPrintable(folder), W_OK) == 0) {
                QFile::setPermissions(folder,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                QSKIP("this user writes into read-only folders (root)");
            }
            saved = kelvra::saveRecording(path, frames, 0, &error);
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        } else {
            // A file may grow to 4 KiB only: the rows fail part way through.
            rlimit old{};
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = old;
            small.rlim_cur = 4096;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            saved = kelvra::saveRecording(path, frames, 0, &error);
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        }
        QVERIFY(!saved);
        QVERIFY2(error.startsWith(path + ": "), qPrintable(error));
        QVERIFY2(error.size() > path.size() + 2, qPrintable(error));
        QCOMPARE(readFile(path), before);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.csv"});
    }

    // The length comes from the file's last row, however that ends.
    void durationFromTheTail_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("durationNs");
        const QByteArray rows = evenRecording(1000, 10); // up to 9.99 s
        QTest::newRow("CRLF") << rows << qint64(9'990) * MsNs;
        QTest::newRow("no line break at the end") << rows.chopped(2) << qint64(9'990) * MsNs;
        QTest::newRow("blank lines at the end") << rows + "\r\n\n" << qint64(9'990) * MsNs;
        // A port's label is free text: a last row far longer than the look back starts with.
        QTest::newRow("long last row")
            << rows + kelvra::csvRow(volts(12'345, 1, QString(20'000, 'p')), 0)
            << qint64(12'345) * MsNs;
        QTest::newRow("quoted") << rows + "\"13.5\",\"2026-12-16T13:04:31.250Z\",\"volts\",,,,,"
                                          "1,2,3,,,\r\n"
                                << qint64(13'500) * MsNs;
        // A writer stopped mid-row (a crash, a full disk): a time cut short is no time.
        QTest::newRow("last row cut within its time") << rows + "1" << qint64(9'990) * MsNs;
        QTest::newRow("last row cut after its time")
            << rows + "10.000000,2026-12-16T10:0" << qint64(10'000) * MsNs;
        QTest::newRow("header only") << kelvra::csvHeader() << qint64(0);
        QTest::newRow("one row, old header")
            << OldHeader + "2.5,2026-12-16T13:04:31.250Z,volts,,,,,1,2,3,,\r\n"
            << qint64(2'500) * MsNs;
    }
    void durationFromTheTail()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, durationNs);
        const QString path = dir.filePath("tail.csv");
        QVERIFY(writeFile(path, text));
        TelemetryReplay replay;
        QVERIFY2(replay.start(path, 1), qPrintable(replay.errorText()));
        QCOMPARE(replay.durationNs(), durationNs);
        replay.stop();
    }

    // Paused, no frame comes and the time stands; resumed, it goes on from there.
    void pauseStopsAndResumeContinues()
    {
        const QString path = dir.filePath("pause.csv");
        QVERIFY(writeFile(path, evenRecording(2000, 10))); // 20 s
        TelemetryReplay replay;
        Played played(replay);
        QList<qint64> progress;
        QElapsedTimer wall;
        wall.start();
        connect(&replay, &TelemetryReplay::progress, [&](qint64 at) { progress << at; });
        QVERIFY(replay.start(path, 1));
        QTRY_VERIFY_WITH_TIMEOUT(played.frames.size() >= 10, 10000);
        replay.setPaused(true);
        QVERIFY(replay.isPaused());
        const qsizetype count = played.frames.size();
        const qint64 at = replay.positionNs();
        QVERIFY(at >= played.frames.last().monoNs);
        QTest::qWait(500);
        QCOMPARE(played.frames.size(), count);
        QCOMPARE(replay.positionNs(), at);
        QVERIFY(replay.isRunning());
        QVERIFY(!played.finished);
        replay.setPaused(false);
        QVERIFY(!replay.isPaused());
        QTRY_VERIFY_WITH_TIMEOUT(played.frames.size() >= count + 10, 10000);
        // From where it stood: none skipped, none twice.
        for (qsizetype i = 0; i < played.frames.size(); ++i)
            QCOMPARE(played.frames[i].monoNs, i * 10 * MsNs);
        QVERIFY(replay.positionNs() >= at);
        QVERIFY(replay.positionNs() < at + 15'000 * MsNs);
        // At most ten a second.
        QVERIFY(!progress.isEmpty());
        QVERIFY2(progress.size() <= wall.elapsed() / TelemetryReplay::ProgressMs + 1,
                 qPrintable(QString::number(progress.size())));
        replay.stop();
    }

    // Paused by whoever takes a frame (a trigger firing), the replay stops right after that
    // frame, not at the end of its turn.
    void pauseFromAFrameStopsThere_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("1x") << 1;
        QTest::newRow("all at once") << int(TelemetryReplay::AllAtOnce);
    }
    void pauseFromAFrameStopsThere()
    {
        QFETCH(int, speed);
        const QString path = dir.filePath("stop-at.csv");
        QVERIFY(writeFile(path, evenRecording(1000, 1)));
        TelemetryReplay replay;
        Played played(replay);
        connect(&replay, &TelemetryReplay::frame, [&](const TelemetryFrame &f) {
            if (f.monoNs == 300 * MsNs)
                replay.setPaused(true);
        });
        QVERIFY(replay.start(path, speed));
        QTRY_VERIFY_WITH_TIMEOUT(replay.isPaused(), 10000);
        QTest::qWait(300);
        QCOMPARE(played.frames.size(), 301);
        // At its pace the time went on a little past the frame before the pause took.
        if (speed == TelemetryReplay::AllAtOnce)
            QCOMPARE(replay.positionNs(), 300 * MsNs);
        QVERIFY(replay.positionNs() >= 300 * MsNs);
        replay.setSpeed(TelemetryReplay::AllAtOnce);
        replay.setPaused(false);
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 10000);
        QCOMPARE(played.frames.size(), 1000);
    }

    // The speed changes from the current position on, not from the start.
    void setSpeedWhilePlaying_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("10x") << 10;
        QTest::newRow("all at once") << int(TelemetryReplay::AllAtOnce);
    }
    void setSpeedWhilePlaying()
    {
        QFETCH(int, speed);
        const QString path = dir.filePath("speed.csv");
        QVERIFY(writeFile(path, evenRecording(6000, 10))); // 60 s at its own pace
        TelemetryReplay replay;
        Played played(replay);
        QVERIFY(replay.start(path, 1));
        QTRY_VERIFY_WITH_TIMEOUT(played.frames.size() >= 5, 10000);
        const qint64 before = replay.positionNs();
        replay.setSpeed(speed);
        QVERIFY(replay.positionNs() >= before);
        QVERIFY(replay.positionNs() < before + 2'000 * MsNs);
        QElapsedTimer wall;
        wall.start();
        // 10x: about 6 s; the time-out leaves room for a loaded machine, not for 1x's 60 s.
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 40000);
        QVERIFY(wall.elapsed() < 40000);
        QCOMPARE(played.frames.size(), 6000);
        QCOMPARE(played.error, QString());
        QVERIFY(!replay.isRunning());
    }

    // Forward while paused: exactly the frames up to the time, and nothing after it.
    void seekForwardWhilePaused_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("1x") << 1;
        QTest::newRow("all at once") << int(TelemetryReplay::AllAtOnce);
    }
    void seekForwardWhilePaused()
    {
        QFETCH(int, speed);
        const QString path = dir.filePath("seek.csv");
        // More frames than a slice, so that the seek takes several turns of the loop.
        const int count = TelemetryReplay::SliceFrames * 3;
        QVERIFY(writeFile(path, evenRecording(count, 1)));
        TelemetryReplay replay;
        Played played(replay);
        QSignalSpy rewound(&replay, &TelemetryReplay::rewound);
        QVERIFY(replay.start(path, speed));
        replay.setPaused(true);
        const qint64 to = qint64(count - 7'000) * MsNs + MsNs / 2; // between two frames
        replay.seek(to);
        QTRY_COMPARE_WITH_TIMEOUT(played.frames.size(), count - 7'000 + 1, 20000);
        QTest::qWait(300);
        QCOMPARE(played.frames.size(), count - 7'000 + 1);
        QCOMPARE(played.frames.last().monoNs, qint64(count - 7'000) * MsNs);
        QVERIFY(replay.isPaused());
        QVERIFY(replay.isRunning());
        QCOMPARE(replay.positionNs(), to);
        QCOMPARE(rewound.size(), 0);
        QVERIFY(!played.finished);
        // Then on from there.
        replay.setSpeed(TelemetryReplay::AllAtOnce);
        replay.setPaused(false);
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 20000);
        QCOMPARE(played.frames.size(), count);
    }

    // Forward while playing: the frames up to the time at once, then on at its own pace from
    // there (never ahead of it).
    void seekForwardWhilePlaying()
    {
        const QString path = dir.filePath("seek-play.csv");
        QVERIFY(writeFile(path, evenRecording(6000, 10))); // 60 s
        TelemetryReplay replay;
        Played played(replay);
        QVERIFY(replay.start(path, 1));
        QTRY_VERIFY_WITH_TIMEOUT(!played.frames.isEmpty(), 10000);
        QElapsedTimer wall; // from before the seek: longer than the replay's time since
        wall.start();
        replay.seek(30'000 * MsNs);
        QTRY_VERIFY_WITH_TIMEOUT(played.frames.size() >= 3001, 10000);
        QVERIFY(replay.positionNs() >= 30'000 * MsNs);
        QTRY_VERIFY_WITH_TIMEOUT(played.frames.size() >= 3011, 10000);
        const qsizetype count = played.frames.size();
        QVERIFY2(count <= 3001 + wall.elapsed() / 10 + 1, qPrintable(QString::number(count)));
        for (qsizetype i = 0; i < count; ++i)
            QCOMPARE(played.frames[i].monoNs, i * 10 * MsNs);
        QVERIFY(!played.finished);
        replay.stop();
    }

    // Back: rewound() first, then the frames again from the start up to the time.
    void seekBackwardRewinds()
    {
        const QString path = dir.filePath("back.csv");
        QVERIFY(writeFile(path, evenRecording(1000, 10)));
        TelemetryReplay replay;
        Played played(replay);
        qsizetype framesAtRewind = -1;
        connect(&replay, &TelemetryReplay::rewound, [&] {
            framesAtRewind = played.frames.size();
            played.frames.clear(); // what the owner does: clears its views
        });
        QVERIFY(replay.start(path, 1));
        replay.setPaused(true);
        replay.seek(6'000 * MsNs);
        QTRY_COMPARE_WITH_TIMEOUT(played.frames.size(), 601, 20000);
        replay.seek(2'000 * MsNs);
        QCOMPARE(framesAtRewind, 601);
        QTRY_COMPARE_WITH_TIMEOUT(played.frames.size(), 201, 20000);
        QTest::qWait(300);
        QCOMPARE(played.frames.size(), 201);
        QCOMPARE(played.frames.first().monoNs, 0);
        QCOMPARE(played.frames.last().monoNs, 2'000 * MsNs);
        QVERIFY(replay.isPaused());
        QCOMPARE(replay.frames(), 201);
        replay.setSpeed(TelemetryReplay::AllAtOnce);
        replay.setPaused(false);
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 20000);
        QCOMPARE(played.frames.size(), 1000);
        // After the end, back again: the replay runs once more.
        framesAtRewind = -1;
        played.finished = false;
        replay.seek(0);
        QCOMPARE(framesAtRewind, 1000);
        QTRY_VERIFY_WITH_TIMEOUT(played.finished, 20000);
        QCOMPARE(played.frames.size(), 1000);
    }

    // Level crossings: volt1 fed as a sequence; "|" is a break (connection lost).
    void triggerLevel_data()
    {
        QTest::addColumn<int>("edge");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QList<int>>("fires"); // indexes into the sequence
        const int rising = int(TriggerSetup::Edge::Rising),
                  falling = int(TriggerSetup::Edge::Falling),
                  either = int(TriggerSetup::Edge::Either);
        QTest::newRow("rising") << rising << 10 << "0 5 12 20 3 11" << QList<int>{2, 5};
        QTest::newRow("rising onto the level") << rising << 10 << "9 10 11" << QList<int>{1};
        QTest::newRow("rising from the level") << rising << 10 << "10 11 10 10 12" << QList<int>{};
        QTest::newRow("first point above") << rising << 10 << "20 30" << QList<int>{};
        QTest::newRow("falling") << falling << 0 << "5 -5 5 0 -1" << QList<int>{1, 3};
        QTest::newRow("falling from the level") << falling << 0 << "0 -1 0 -3" << QList<int>{};
        QTest::newRow("either") << either << 0 << "-5 5 -5 0 0 1 -1" << QList<int>{1, 2, 3, 6};
        QTest::newRow("break between points") << rising << 10 << "0 | 20 0 20" << QList<int>{4};
        QTest::newRow("negative level")
            << falling << -100 << "-50 -128 -99 -100" << QList<int>{1, 3};
    }
    void triggerLevel()
    {
        QFETCH(int, edge);
        QFETCH(int, level);
        QFETCH(QString, sequence);
        QFETCH(QList<int>, fires);
        kelvra::TelemetryTrigger trigger;
        TriggerSetup setup;
        setup.source = 1;
        setup.channel = 1; // volt2
        setup.level = level;
        setup.edge = TriggerSetup::Edge(edge);
        setup.mode = TriggerSetup::Mode::Normal;
        trigger.arm(setup);
        QList<int> fired;
        const QStringList items = sequence.split(' ');
        for (int i = 0; i < items.size(); ++i) {
            if (items[i] == "|") {
                trigger.breakAt(1);
                continue;
            }
            const int v = items[i].toInt();
            // Another port crossing at the same time, and the watched port's other channels.
            QVERIFY(!trigger.volts(0, i, {qint8(0), qint8(-v), qint8(0)}));
            QVERIFY(!trigger.volts(0, i, {qint8(0), qint8(v), qint8(0)}));
            const auto at = trigger.volts(1, BaseUtcMs + i, {qint8(-v), qint8(v), qint8(-v)});
            if (at) {
                QCOMPARE(*at, BaseUtcMs + i);
                fired << i;
            }
        }
        QCOMPARE(fired, fires);
        QList<qint64> events;
        for (int i : fires)
            events << BaseUtcMs + i;
        QCOMPARE(trigger.events(), events);
        trigger.clearEvents();
        QVERIFY(trigger.events().isEmpty());
    }

    // Single fires once and disarms; Normal fires again only after the hold-off.
    void triggerModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("holdoffMs");
        QTest::addColumn<QList<qint64>>("events");
        // Crossings at 100, 200, 300, ... 1000 ms.
        QTest::newRow("single") << int(TriggerSetup::Mode::Single) << qint64(0)
                                << QList<qint64>{100};
        QTest::newRow("normal, no hold-off")
            << int(TriggerSetup::Mode::Normal) << qint64(0)
            << QList<qint64>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
        QTest::newRow("normal, 250 ms hold-off")
            << int(TriggerSetup::Mode::Normal) << qint64(250) << QList<qint64>{100, 400, 700, 1000};
        QTest::newRow("normal, hold-off of exactly the spacing")
            << int(TriggerSetup::Mode::Normal) << qint64(200)
            << QList<qint64>{100, 300, 500, 700, 900};
    }
    void triggerModes()
    {
        QFETCH(int, mode);
        QFETCH(qint64, holdoffMs);
        QFETCH(QList<qint64>, events);
        kelvra::TelemetryTrigger trigger;
        TriggerSetup setup;
        setup.level = 0;
        setup.mode = TriggerSetup::Mode(mode);
        setup.holdoffMs = holdoffMs;
        trigger.arm(setup);
        QVERIFY(trigger.isArmed());
        for (qint64 ms = 50; ms <= 1000; ms += 50) // -1 at 50, 150, ...; 1 at 100, 200, ...
            trigger.volts(0, ms, {qint8(ms % 100 ? -1 : 1), 0, 0});
        QCOMPARE(trigger.events(), events);
        QCOMPARE(trigger.isArmed(), setup.mode == TriggerSetup::Mode::Normal);
        if (!trigger.isArmed()) { // armed again, from a fresh previous value
            trigger.arm(setup);
            QVERIFY(!trigger.volts(0, 2000, {1, 0, 0}));
            QVERIFY(!trigger.volts(0, 2050, {-1, 0, 0}));
            QCOMPARE(trigger.volts(0, 2100, {1, 0, 0}), std::optional<qint64>(2100));
        }
        trigger.disarm();
        QVERIFY(!trigger.isArmed());
        QVERIFY(!trigger.volts(0, 3000, {-1, 0, 0}));
        QVERIFY(!trigger.volts(0, 3050, {1, 0, 0}));
    }

    // A channel entering alarm (value reaching alarm) fires; staying there does not.
    void triggerAlarm_data()
    {
        QTest::addColumn<bool>("armFirst");     // else: the frames before arm() are seen unarmed
        QTest::addColumn<QList<int>>("values"); // channel 2's value, alarm level 110
        QTest::addColumn<QList<int>>("fires");
        QTest::newRow("entering") << true << QList<int>{100, 109, 110, 120} << QList<int>{2};
        QTest::newRow("first seen in alarm") << true << QList<int>{115, 120} << QList<int>{0};
        QTest::newRow("leaving and entering again")
            << true << QList<int>{100, 111, 50, 110, 110} << QList<int>{1, 3};
        QTest::newRow("in alarm before arming, staying")
            << false << QList<int>{120, 130, 140} << QList<int>{};
        QTest::newRow("below before arming, entering")
            << false << QList<int>{100, 110} << QList<int>{1};
    }
    void triggerAlarm()
    {
        QFETCH(bool, armFirst);
        QFETCH(QList<int>, values);
        QFETCH(QList<int>, fires);
        kelvra::TelemetryTrigger trigger;
        TriggerSetup setup;
        setup.kind = TriggerSetup::Kind::Alarm;
        setup.source = 1;
        setup.channel = 2;
        setup.mode = TriggerSetup::Mode::Normal;
        if (armFirst)
            trigger.arm(setup);
        QList<int> fired;
        for (int i = 0; i < values.size(); ++i) {
            if (!armFirst && i == 1)
                trigger.arm(setup);
            const Threshold t{2, uint8_t(values[i]), 90, 110};
            // The same values on another channel and another port fire nothing.
            QVERIFY(!trigger.threshold(1, i, Threshold{1, uint8_t(values[i]), 90, 110}));
            QVERIFY(!trigger.threshold(0, i, t));
            // Nor does a crossing volts point.
            QVERIFY(!trigger.volts(1, i, {qint8(i % 2 ? 100 : -100), 0, 0}));
            if (const auto at = trigger.threshold(1, i * 10, t)) {
                QCOMPARE(*at, i * 10);
                fired << i;
            }
        }
        QCOMPARE(fired, fires);
    }

    // --timestamps adds nothing to CSV, whose rows carry utc: refused, not ignored.
    void telemetryRefusesTimestampsWithCsv_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("csv first") << QStringList{"-p", "x", "--csv", "--timestamps"};
        QTest::newRow("timestamps first") << QStringList{"--timestamps", "--csv", "-p", "x"};
    }
    void telemetryRefusesTimestampsWithCsv()
    {
        QFETCH(QStringList, args);
        QProcess proc;
        proc.start(KELVRA_TELEMETRY_BIN, args);
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QVERIFY2(err.contains("kelvra-telemetry: --timestamps does not go with --csv"),
                 qPrintable(err));
        QCOMPARE(proc.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestRecording)
#include "test_recording.moc"
