// kelvra-monitor's window against the simulated telemetry device on a pseudo-terminal: the
// series, tables and counters hold exactly what the simulator says it sent; recording,
// replay, a lost line.
#include "monitor/monitorwindow.h"

#include "programfixture.h"
#include "rawpty.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

using kelvra::MonitorWindow;
using kelvra::TelemetryFrame;

namespace
{

QList<TelemetryFrame> readCsv(const QString &path, QString *error = nullptr)
{
    QFile file(path);
    QList<TelemetryFrame> frames;
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    kelvra::TelemetryCsvReader reader(&file);
    if (!reader.readHeader())
        return frames;
    while (auto f = reader.next())
        frames << *f;
    if (error)
        *error = reader.error();
    return frames;
}

QList<TelemetryFrame> ofKind(const QList<TelemetryFrame> &frames, TelemetryFrame::Kind kind)
{
    QList<TelemetryFrame> out;
    for (const TelemetryFrame &f : frames)
        if (f.kind == kind)
            out << f;
    return out;
}

// The window's series as volts frames (time and values).
QList<TelemetryFrame> seriesFrames(const kelvra::TelemetrySeries &s, qint64 from = 0,
                                   qint64 to = -1)
{
    QList<TelemetryFrame> out;
    for (qint64 i = from; i < (to < 0 ? s.size() : to); ++i) {
        TelemetryFrame f;
        f.utcMs = s.timeAt(i);
        f.volt1 = s.value(0, i);
        f.volt2 = s.value(1, i);
        f.linkq = s.value(2, i);
        out << f;
    }
    return out;
}

bool sameValues(const TelemetryFrame &a, const TelemetryFrame &b)
{
    return a.volt1 == b.volt1 && a.volt2 == b.volt2 && a.linkq == b.linkq;
}

// The same points: times and values (not where they came from).
bool sameVolts(const QList<TelemetryFrame> &a, const QList<TelemetryFrame> &b)
{
    if (a.size() != b.size()) {
        qWarning("%lld points where %lld were expected", qlonglong(a.size()), qlonglong(b.size()));
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].utcMs != b[i].utcMs || !sameValues(a[i], b[i])) {
            qWarning("point %lld differs", qlonglong(i));
            return false;
        }
    return true;
}

qint64 totalFrames(const MonitorWindow &w)
{
    qint64 n = 0;
    for (int k = 0; k < int(MonitorWindow::Kind::Count); ++k)
        n += w.count(MonitorWindow::Kind(k));
    return n;
}

// Recordings made before the port column.
const QByteArray OldHeader =
    "time_s,utc,kind,channel,value,great,alarm,volt1,volt2,linkq,length,data_hex\r\n";

// A recording written by hand: times in milliseconds after 10:00:00.000 UTC.
struct Crafted {
    static constexpr qint64 StartMs = 1'797'415'200'000; // 2026-12-16T10:00:00Z
    QByteArray text = kelvra::csvHeader();

    static QString at(qint64 ms)
    {
        return QString("%1,%2").arg(ms / 1000.0, 0, 'f', 6).arg(kelvra::utcText(StartMs + ms));
    }
    void volts(qint64 ms, int v1, int v2 = 0, int q = 50, const QString &port = {})
    {
        text += QString("%1,volts,,,,,%2,%3,%4,,,%5\r\n")
                    .arg(at(ms))
                    .arg(v1)
                    .arg(v2)
                    .arg(q)
                    .arg(port)
                    .toLatin1();
    }
    void threshold(qint64 ms, int channel, int value, int great, int alarm,
                   const QString &port = {})
    {
        text += QString("%1,threshold,%2,%3,%4,%5,,,,,,%6\r\n")
                    .arg(at(ms))
                    .arg(channel)
                    .arg(value)
                    .arg(great)
                    .arg(alarm)
                    .arg(port)
                    .toLatin1();
    }
    bool save(const QString &path) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    }
};

// A minute at ten points a second, volt1 counting the seconds.
bool minuteRecording(const QString &path)
{
    Crafted rec;
    for (qint64 ms = 0; ms < 60'000; ms += 100)
        rec.volts(ms, int(ms / 1000));
    return rec.save(path);
}

// Replays a file all at once and waits for its end.
bool replayAll(MonitorWindow &w, const QString &path)
{
    QSignalSpy done(&w, &MonitorWindow::replayFinished);
    if (!w.openRecording(path, kelvra::TelemetryReplay::AllAtOnce))
        return false;
    return done.wait(20000) && done.first().at(1).toString().isEmpty();
}

QStringList devsimArgs(const QString &link, const QStringList &more)
{
    return QStringList{"--telemetry", "--link", link} + more;
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The folder files were last chosen in is kept in the settings: not the user's.
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    }

    // Everything the simulator sent from the moment the port opened, in the chart, the
    // thresholds table, the capped user-data log and the counters.
    void liveViewsHoldWhatWasSent()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY"), sent = dir.filePath("sent.csv");
        fixture::Program sim(
            KELVRA_DEVSIM_BIN,
            devsimArgs(link, {"--rate", "400", "--frames", "1600", "--seed", "3", "--csv", sent,
                              "--threshold-ms", "150", "--data-ms", "60"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);

        MonitorWindow w(QStringList{"ttyS0", "ttyUSB0"});
        w.userData()->setCap(5);
        w.show();
        auto *portBox = w.findChild<QComboBox *>("comboBoxPort");
        QCOMPARE(portBox->itemText(0), "ttyS0");
        QCOMPARE(portBox->itemText(1), "ttyUSB0");
        portBox->setCurrentText(link); // a path typed in
        QTest::mouseClick(w.findChild<QPushButton *>("pushButtonOpen"), Qt::LeftButton);
        QCOMPARE(w.statusText(), "Listening on " + link);
        QCOMPARE(w.findChild<QPushButton *>("pushButtonOpen")->text(), "Close");

        sim.waitFor([&](const QJsonObject &) {
            return sim.out.contains("telemetry: 1600 voltage frames sent");
        });
        const QList<TelemetryFrame> all = readCsv(sent);
        const QList<TelemetryFrame> allVolts = ofKind(all, TelemetryFrame::Kind::Volts);
        QCOMPARE(allVolts.size(), 1600);
        QTRY_VERIFY_WITH_TIMEOUT(!w.series().isEmpty() &&
                                     sameValues(seriesFrames(w.series()).last(), allVolts.last()),
                                 10000);

        // What arrived is the stream from some frame on: the CSV's rows from there.
        const qint64 received = totalFrames(w);
        QVERIFY2(received > all.size() / 2, qPrintable(QString::number(received)));
        const QList<TelemetryFrame> tail = all.mid(all.size() - received);
        const QList<TelemetryFrame> volts = ofKind(tail, TelemetryFrame::Kind::Volts);
        const QList<TelemetryFrame> shown = seriesFrames(w.series());
        QCOMPARE(shown.size(), volts.size());
        for (qsizetype i = 0; i < shown.size(); ++i)
            QVERIFY2(sameValues(shown[i], volts[i]), qPrintable(QString("point %1").arg(i)));

        // Thresholds: each channel's latest values.
        for (int channel = 0; channel < 4; ++channel) {
            std::optional<Threshold> last;
            for (const TelemetryFrame &f : tail)
                if (f.kind == TelemetryFrame::Kind::Threshold && f.threshold.channel == channel)
                    last = f.threshold;
            QVERIFY2(last, "every channel changes in the run");
            const Threshold got = w.thresholds()->threshold(channel);
            QCOMPARE(int(got.value), int(last->value));
            QCOMPARE(int(got.great), int(last->great));
            QCOMPARE(int(got.alarm), int(last->alarm));
            auto *table = w.findChild<QTableView *>("tableThresholds");
            QCOMPARE(
                table->model()->index(channel, kelvra::ThresholdModel::AlarmColumn).data().toInt(),
                int(last->alarm));
        }

        // User data: the newest five rows, the rest counted as dropped.
        QList<TelemetryFrame> data;
        for (const TelemetryFrame &f : tail)
            if (f.kind == TelemetryFrame::Kind::Data || f.kind == TelemetryFrame::Kind::Oversized)
                data << f;
        QVERIFY(data.size() > 5);
        // Rows reach the log on the window's refresh, after the points: wait for the last ones.
        QTRY_COMPARE(w.userData()->rowCount(), 5);
        QTRY_COMPARE(w.userData()->dropped(), data.size() - 5);
        QVERIFY(w.findChild<QLabel *>("labelDropped")
                    ->text()
                    .startsWith(QString::number(data.size() - 5) + " oldest rows dropped"));
        for (int i = 0; i < 5; ++i) {
            const TelemetryFrame &f = data[data.size() - 5 + i];
            const kelvra::UserDataRow &row = w.userData()->row(i);
            QCOMPARE(row.length, f.length);
            QCOMPARE(row.dropped, f.kind == TelemetryFrame::Kind::Oversized);
            QCOMPARE(row.data, f.data);
        }
        QCOMPARE(w.count(MonitorWindow::Kind::Oversized),
                 ofKind(tail, TelemetryFrame::Kind::Oversized).size());
        QVERIFY(w.count(MonitorWindow::Kind::Oversized) > 0);

        // Rows copied: the selected ones, as tab-separated text.
        auto *log = w.findChild<QTableView *>("tableUserData");
        log->selectRow(1);
        log->selectionModel()->select(log->model()->index(3, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        w.findChild<QAction *>("actionCopy")->trigger();
        QCOMPARE(QApplication::clipboard()->text(),
                 w.userData()->rowText(1) + "\n" + w.userData()->rowText(3) + "\n");
        QVERIFY(w.userData()->rowText(1).split('\t').size() == 4);

        // Counters, and the chart's accessible description of the latest values.
        QTRY_VERIFY(w.countersText().startsWith(QString("Frames: %1 volts, ").arg(volts.size())));
        QCOMPARE(w.findChild<QLabel *>("labelCounters")->text(), w.countersText());
        const QString description =
            QAccessible::queryAccessibleInterface(w.chart())->text(QAccessible::Description);
        QCOMPARE(description, QString("volt1 %1, volt2 %2, linkq %3 at %4")
                                  .arg(volts.last().volt1)
                                  .arg(volts.last().volt2)
                                  .arg(volts.last().linkq)
                                  .arg(kelvra::TelemetryChart::timeText(w.series().lastTime())));
    }

    // Paused, the view stands still while frames keep arriving and being recorded; the
    // recording holds exactly the frames that arrived, and replays into the same series.
    void pauseRecordAndReplay_data()
    {
        QTest::addColumn<int>("speed");
        QTest::newRow("all at once") << int(kelvra::TelemetryReplay::AllAtOnce);
        QTest::newRow("10x") << 10;
    }
    void pauseRecordAndReplay()
    {
        QFETCH(int, speed);
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY"), file = dir.filePath("recording.csv");
        fixture::Program sim(KELVRA_DEVSIM_BIN,
                             devsimArgs(link, {"--rate", "300", "--seed", "4", "--data-ms", "100",
                                               "--threshold-ms", "300"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        w.show();
        QVERIFY(w.openPort(link));
        QTRY_VERIFY(w.series().size() > 10);

        QVERIFY(w.startRecording(file));
        const qint64 from = w.series().size();
        const qint64 framesBefore = totalFrames(w);
        QTRY_VERIFY(w.series().size() > from + 100);
        QTest::mouseClick(w.findChild<QPushButton *>("pushButtonPause"), Qt::LeftButton);
        QVERIFY(w.chart()->isPaused());
        const qint64 frozenStart = w.chart()->viewStart(), frozenEnd = w.chart()->viewEnd();
        const qint64 atPause = w.series().size();
        QTRY_VERIFY(w.series().size() > atPause + 150);
        QCOMPARE(w.chart()->viewStart(), frozenStart);
        QCOMPARE(w.chart()->viewEnd(), frozenEnd);
        QVERIFY(w.chart()->viewEnd() <= w.series().lastTime());
        // Flushed as it goes: with the line closed, every row reaches the file within a
        // second while the recording still runs.
        w.closePort();
        QTRY_COMPARE_WITH_TIMEOUT(readCsv(file).size(), w.recorder().frames(), 3000);
        w.stopRecording();
        const qint64 to = w.series().size();
        const qint64 framesRecorded = totalFrames(w) - framesBefore;
        QVERIFY(w.statusText().startsWith(QString("Recorded %1 frames to ").arg(framesRecorded)));

        QString error;
        const QList<TelemetryFrame> recorded = readCsv(file, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(recorded.size(), framesRecorded);
        const QList<TelemetryFrame> live = seriesFrames(w.series(), from, to);
        const QList<TelemetryFrame> recordedVolts = ofKind(recorded, TelemetryFrame::Kind::Volts);
        QCOMPARE(recordedVolts.size(), live.size());
        QVERIFY(sameVolts(recordedVolts, live));
        for (qsizetype i = 1; i < recorded.size(); ++i)
            QVERIFY(recorded[i].monoNs >= recorded[i - 1].monoNs);

        // Replay: the same series, the same tables.
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file, speed));
        QCOMPARE(w.portState(), kelvra::TelemetryPort::State::Closed);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 20000);
        QCOMPARE(done.first().at(0).toLongLong(), framesRecorded);
        QCOMPARE(done.first().at(1).toString(), QString());
        QCOMPARE(seriesFrames(w.series()), live);
        QCOMPARE(totalFrames(w), framesRecorded);
        QVERIFY(w.statusText().startsWith("Replayed recording.csv: "));

        // The line again: the recording makes way for it.
        QVERIFY(w.openPort(link));
        QTRY_VERIFY(!w.series().isEmpty());
        QVERIFY(w.series().firstTime() > live.last().utcMs);
    }

    // A file that cannot be written is said at once, and the monitor goes on.
    void recordingFileUnwritable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such folder") << "/nonexistent-kelvra/rec.csv"
                                        << "No such file or directory";
        QTest::newRow("disk full") << "/dev/full"
                                   << "No space left on device";
        QTest::newRow("a folder") << "/tmp"
                                  << "";
    }
    void recordingFileUnwritable()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY");
        fixture::Program sim(KELVRA_DEVSIM_BIN, devsimArgs(link, {"--rate", "200"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        QVERIFY(w.openPort(link));
        QVERIFY(!w.startRecording(path));
        QVERIFY2(w.statusText().startsWith("Cannot record: " + path + ": "),
                 qPrintable(w.statusText()));
        QVERIFY2(w.statusText().contains(message), qPrintable(w.statusText()));
        QVERIFY(!w.recorder().isRecording());
        const qint64 now = w.series().size();
        QTRY_VERIFY(w.series().size() > now + 20);
    }

    // The file removed while recording (a clean-up, a colleague): said within the flush
    // interval, the recording ends, the line goes on.
    void recordingFileRemoved()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY"), rec = dir.filePath("rec.csv");
        fixture::Program sim(KELVRA_DEVSIM_BIN, devsimArgs(link, {"--rate", "200"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        QVERIFY(w.openPort(link));
        QVERIFY(w.startRecording(rec));
        QTRY_VERIFY(w.recorder().frames() > 20);
        QVERIFY(QFile::remove(rec));
        QTRY_COMPARE_WITH_TIMEOUT(
            w.statusText(), "Recording failed: " + rec + ": the file was removed while recording",
            3000);
        QVERIFY(!w.recorder().isRecording());
        QCOMPARE(w.findChild<QPushButton *>("pushButtonRecord")->text(), "Record…");
        const qint64 now = w.series().size();
        QTRY_VERIFY(w.series().size() > now + 20);
    }

    // A recording with a broken row: the rows before it are shown, the line is named.
    void recordingWithBrokenRow()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("edited.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kelvra::csvHeader());
        file.write("0.000000,2026-12-16T10:00:00.000Z,volts,,,,,1,2,3,,,\r\n"
                   "0.010000,2026-12-16T10:00:00.010Z,threshold,2,9,8,7,,,,,,\r\n"
                   "0.020000,2026-12-16T10:00:00.020Z,volts,,,,,-4,5,6,,,\r\n"
                   "0.030000,2026-12-16T10:00:00.030Z,volts,,,,,999,5,6,,,\r\n"
                   "0.040000,2026-12-16T10:00:00.040Z,volts,,,,,7,8,9,,,\r\n");
        file.close();
        MonitorWindow w(QStringList{});
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file.fileName(), kelvra::TelemetryReplay::AllAtOnce));
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(w.series().size(), 2);
        QCOMPARE(int(w.series().value(0, 1)), -4);
        QCOMPARE(int(w.thresholds()->threshold(2).value), 9);
        QCOMPARE(w.statusText(),
                 file.fileName() + ": line 5: volts need volt1, volt2 and linkq from -128 to 127");

        // Not a recording at all.
        QVERIFY(!w.openRecording("/etc/hostname", 1));
        QVERIFY2(w.statusText().contains("not a telemetry recording"), qPrintable(w.statusText()));
    }

    // A quote left open early in a long recording: the replay stops at once at the row it
    // opens, naming its line, with the rows before it shown (not after minutes of a frozen
    // window reading the rest of the file as one field).
    void recordingWithOpenQuote()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("cut.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kelvra::csvHeader());
        file.write("0.000000,2026-12-16T10:00:00.000Z,volts,,,,,1,2,3,,,\r\n"
                   "0.010000,2026-12-16T10:00:00.010Z,volts,,,,,4,5,6,,,\r\n"
                   "0.020000,2026-12-16T10:00:00.020Z,data,,,,,,,,2,\"A0FF\r\n");
        file.write(QByteArray("0.030000,2026-12-16T10:00:00.030Z,volts,,,,,7,8,9,,,\r\n")
                       .repeated(16'000));
        file.close();
        MonitorWindow w(QStringList{});
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file.fileName(), kelvra::TelemetryReplay::AllAtOnce));
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 60000);
        QCOMPARE(w.series().size(), 2);
        QCOMPARE(int(w.series().value(0, 1)), 4);
        QCOMPARE(done.first().at(0).toLongLong(), 2);
        QCOMPARE(w.statusText(),
                 file.fileName() + ": line 4: a quoted field is not closed within 64 KiB, where a "
                                   "recording's rows are far shorter");
    }

    // A file that is no recording, opened by mistake while the line is watched and recorded:
    // said, and the line, its recording and what the views hold go on as they were.
    void unusableRecordingLosesNothing_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no such file
        QTest::addColumn<QString>("message");
        QTest::newRow("another program's CSV")
            << QByteArray("date,temperature\r\n2026-12-16,21.5\r\n")
            << "line 1: not a telemetry recording";
        QTest::newRow("text before the header")
            << QByteArray("x" + kelvra::csvHeader()) << "line 1: not a telemetry recording";
        QTest::newRow("no such file") << QByteArray() << "No such file or directory";
        // Long files the reading once froze on for minutes: refused at their first line.
        QTest::newRow("a stray quote in a long text")
            << "He said \"hello\n" + QByteArray("and went on\n").repeated(64'000)
            << "line 1: a quoted field is not closed within 64 KiB";
        QTest::newRow("no line break, 16 MiB")
            << QByteArray(16 << 20, 'x') << "line 1: a row longer than 64 KiB";
    }
    void unusableRecordingLosesNothing()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY"), rec = dir.filePath("rec.csv"),
                      other = dir.filePath("other.csv");
        if (!content.isEmpty()) {
            QFile f(other);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        fixture::Program sim(KELVRA_DEVSIM_BIN, devsimArgs(link, {"--rate", "200"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        QVERIFY(w.openPort(link));
        QVERIFY(w.startRecording(rec));
        QTRY_VERIFY(w.series().size() > 20);

        QVERIFY(!w.openRecording(other, kelvra::TelemetryReplay::AllAtOnce));
        QVERIFY2(w.statusText().startsWith(other + ": ") && w.statusText().contains(message),
                 qPrintable(w.statusText()));
        QCOMPARE(w.portState(), kelvra::TelemetryPort::State::Open);
        QVERIFY(w.recorder().isRecording());
        const qint64 kept = w.series().size();
        QVERIFY(kept > 20);
        QTRY_VERIFY(w.series().size() > kept + 20);
        QVERIFY(w.recorder().frames() > kept);
    }

    // Replaying a recording, a port that cannot be opened is said and the replay goes on to
    // its end.
    void failedOpenKeepsReplay()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("slow.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kelvra::csvHeader());
        for (int i = 0; i < 100; ++i) // a second and a half at its own pace
            file.write(QString("%1,2026-12-16T10:00:%2Z,volts,,,,,%3,2,3,,,\r\n")
                           .arg(i * 0.015, 0, 'f', 6)
                           .arg(10 + i * 0.015, 6, 'f', 3, QChar('0'))
                           .arg(i)
                           .toLatin1());
        file.close();
        MonitorWindow w(QStringList{});
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file.fileName(), 1));
        QVERIFY(!w.openPort(dir.filePath("ttyNONE")));
        QCOMPARE(w.statusText(), "Can't open device. Error 2: No such file or directory");
        QVERIFY(w.replay().isRunning());
        // So does a file that is no recording.
        QVERIFY(!w.openRecording("/etc/hostname", 1));
        QVERIFY(w.replay().isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
        QCOMPARE(done.first().at(0).toLongLong(), 100);
        QCOMPARE(w.series().size(), 100);
        QCOMPARE(int(w.series().value(0, 99)), 99);
    }

    // The read-out under the pointer reaches a screen reader: the label's name says what it
    // is, its description the values.
    void readoutIsAccessible()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("two.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A recording made before the port column.
        file.write(OldHeader + "0.0,2026-12-16T10:00:00.000Z,volts,,,,,-12,40,87,,\r\n"
                               "0.5,2026-12-16T10:00:00.500Z,volts,,,,,1,2,3,,\r\n");
        file.close();
        MonitorWindow w(QStringList{});
        w.show();
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file.fileName(), kelvra::TelemetryReplay::AllAtOnce));
        QTRY_COMPARE(done.size(), 1);
        w.chart()->pointAt(w.chart()->plotRect().left() + 1);
        const QString expected = "volt1 -12, volt2 40, linkq 87 at " +
                                 kelvra::TelemetryChart::timeText(w.series().timeAt(0));
        QCOMPARE(w.chart()->readout(), expected);
        QAccessibleInterface *label =
            QAccessible::queryAccessibleInterface(w.findChild<QLabel *>("labelReadout"));
        QCOMPARE(label->text(QAccessible::Name), "Values under the pointer");
        QCOMPARE(label->text(QAccessible::Description), expected);
    }

    // The device goes away: "Connection lost"; it comes back on the same path: reopened and
    // read again.
    void lineVanishesAndReturns()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY");
        auto sim = std::make_unique<fixture::Program>(KELVRA_DEVSIM_BIN,
                                                      devsimArgs(link, {"--rate", "200"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        auto statusName = [&] {
            return QAccessible::queryAccessibleInterface(w.findChild<QLabel *>("labelStatus"))
                ->text(QAccessible::Name);
        };
        QVERIFY(!w.openPort(dir.filePath("ttyNONE")));
        QCOMPARE(w.statusText(), "Can't open device. Error 2: No such file or directory");
        QVERIFY(w.openPort(link));
        QTRY_VERIFY(w.series().size() > 20);

        sim.reset(); // terminated: the pty closes and the link goes
        QTRY_COMPARE(w.statusText(), "Connection lost");
        QCOMPARE(statusName(), "Connection lost");
        QCOMPARE(w.portState(), kelvra::TelemetryPort::State::Lost);
        const qint64 before = w.series().size();

        sim = std::make_unique<fixture::Program>(KELVRA_DEVSIM_BIN,
                                                 devsimArgs(link, {"--rate", "200"}));
        QTRY_COMPARE_WITH_TIMEOUT(w.statusText(), "Listening on " + link, 10000);
        QTRY_VERIFY(w.series().size() > before + 20);

        // The time the line was away is a gap: the chart's line breaks there, and says so.
        QCOMPARE(w.series().gaps().size(), size_t(1));
        const kelvra::TelemetrySeries::Gap gap = w.series().gaps().front();
        QCOMPARE(gap.reason, kelvra::TelemetrySeries::Gap::Reason::Lost);
        QCOMPARE(gap.index, before);
        QCOMPARE(gap.fromMs, w.series().timeAt(before - 1));
        QCOMPARE(gap.toMs, w.series().timeAt(before));
        w.resize(1000, 700);
        w.show();
        w.chart()->setSpan(0);
        for (int channel = 0; channel < 3; ++channel) {
            const QList<QPolygonF> lines = w.chart()->polylines(0, channel);
            QCOMPARE(lines.size(), 2);
            QVERIFY(lines[0].last().x() < lines[1].first().x());
        }
        const QString description =
            QAccessible::queryAccessibleInterface(w.chart())->text(QAccessible::Description);
        QVERIFY2(description.contains("connection lost"), qPrintable(description));
    }

    // Two boards on one time axis: each port's series named by its label, one recording
    // holding both (a port column) that replays into the same series; a port that goes away
    // comes back on its own while the other goes on; a trigger on one of them.
    void twoPortsOnOneAxis()
    {
        QTemporaryDir dir;
        const QString left = dir.filePath("ttyLEFT"), right = dir.filePath("ttyRIGHT"),
                      file = dir.filePath("both.csv");
        fixture::Program simLeft(KELVRA_DEVSIM_BIN,
                                 devsimArgs(left, {"--rate", "200", "--seed", "5"}));
        auto simRight = std::make_unique<fixture::Program>(
            KELVRA_DEVSIM_BIN, devsimArgs(right, {"--rate", "150", "--seed", "6"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(left).isSymLink() && QFileInfo(right).isSymLink(),
                                 10000);
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        QVERIFY(w.openPort(left, "left"));
        QVERIFY(w.openPort(right, "right"));
        QVERIFY(!w.openPort(right)); // once is enough
        QCOMPARE(w.statusText(), right + " is open already");
        QCOMPARE(w.feedCount(), 2);
        QCOMPARE(w.feedLabel(0), "left");
        QCOMPARE(w.feedLabel(1), "right");
        QCOMPARE(w.chart()->sourceCount(), 2);
        QVERIFY(!w.findChild<QTableView *>("tableThresholds")
                     ->isColumnHidden(kelvra::ThresholdModel::PortColumn));
        QTRY_VERIFY(w.series(0).size() > 20 && w.series(1).size() > 20);

        QVERIFY(w.startRecording(file));
        const qint64 from0 = w.series(0).size(), from1 = w.series(1).size();
        QTRY_VERIFY(w.series(0).size() > from0 + 200 && w.series(1).size() > from1 + 150);

        // The right board goes away and comes back; the left one goes on meanwhile.
        simRight.reset();
        QTRY_COMPARE(w.portState(1), kelvra::TelemetryPort::State::Lost);
        QCOMPARE(w.portState(0), kelvra::TelemetryPort::State::Open);
        QCOMPARE(w.statusText(), "Connection lost: right; Listening on " + left);
        const qint64 leftAtLoss = w.series(0).size(), rightAtLoss = w.series(1).size();
        QTRY_VERIFY(w.series(0).size() > leftAtLoss + 50);
        simRight = std::make_unique<fixture::Program>(
            KELVRA_DEVSIM_BIN, devsimArgs(right, {"--rate", "150", "--seed", "6"}));
        QTRY_COMPARE_WITH_TIMEOUT(w.portState(1), kelvra::TelemetryPort::State::Open, 10000);
        QTRY_VERIFY(w.series(1).size() > rightAtLoss + 50);
        QCOMPARE(w.series(0).gaps().size(), size_t(0));
        QCOMPARE(w.series(1).gaps().size(), size_t(1));

        // volt2 crosses 0 every 3.5 s: a single-shot trigger on the right board's catches
        // the first crossing after it was armed.
        kelvra::TriggerSetup setup;
        setup.source = 1;
        setup.channel = 1;
        setup.level = 0;
        setup.edge = kelvra::TriggerSetup::Edge::Rising;
        setup.preMs = 500;
        const qint64 armedAt = w.series(1).size();
        w.armTrigger(setup);
        QTRY_COMPARE_WITH_TIMEOUT(w.triggerTimes().size(), 1, 15000);
        QVERIFY(!w.trigger().isArmed());
        const qint64 t = w.triggerTimes().first();
        const kelvra::TelemetrySeries &r = w.series(1);
        qint64 crossing = -1;
        for (qint64 i = armedAt + 1; i < r.size() && crossing < 0; ++i)
            if (r.value(1, i - 1) < 0 && r.value(1, i) >= 0)
                crossing = i;
        QVERIFY(crossing > 0);
        QCOMPARE(t, r.timeAt(crossing));
        QCOMPARE(w.chart()->markers(), QList<qint64>{t});
        QCOMPARE(w.chart()->viewStart(), t - 500);
        QVERIFY(w.chart()->isPaused());
        QCOMPARE(w.findChild<QListWidget *>("listTriggers")->count(), 1);
        // The recording goes on behind the frozen view.
        const qint64 recorded = w.recorder().frames();
        QTRY_VERIFY(w.recorder().frames() > recorded + 100);

        w.stopRecording();
        w.closePort();
        QCOMPARE(w.statusText(), "Closed");
        // Closed on purpose: the lines end at their last points, no loss is said.
        QVERIFY(!w.series(0).brokenAtEnd() && !w.series(1).brokenAtEnd());
        QVERIFY(!QAccessible::queryAccessibleInterface(w.chart())
                     ->text(QAccessible::Description)
                     .contains("connection lost since"));
        const QList<TelemetryFrame> leftLive = seriesFrames(w.series(0), from0);
        const QList<TelemetryFrame> rightLive = seriesFrames(w.series(1), from1);

        // One file, both ports, replayed into the same two series.
        QString error;
        const QList<TelemetryFrame> rows = readCsv(file, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QList<TelemetryFrame> leftRows, rightRows;
        for (const TelemetryFrame &f : rows) {
            QVERIFY2(f.port == "left" || f.port == "right", qPrintable(f.port));
            if (f.kind == TelemetryFrame::Kind::Volts)
                (f.port == "left" ? leftRows : rightRows) << f;
        }
        QCOMPARE(leftRows.size(), leftLive.size());
        QCOMPARE(rightRows.size(), rightLive.size());
        MonitorWindow replayed(QStringList{});
        QVERIFY(replayAll(replayed, file));
        // The ports in the order the file names them first.
        QCOMPARE(replayed.feedCount(), 2);
        const int l = replayed.feedLabel(0) == "left" ? 0 : 1;
        QCOMPARE(replayed.feedLabel(l), "left");
        QCOMPARE(replayed.feedLabel(1 - l), "right");
        QCOMPARE(seriesFrames(replayed.series(l)), leftLive);
        QCOMPARE(seriesFrames(replayed.series(1 - l)), rightLive);
        QCOMPARE(replayed.chart()->sourceCount(), 2);
    }

    // A port closed and opened again under another label goes by the new one, its earlier
    // frames too: saved, all of them are that port's, and replay as one.
    void portReopenedUnderAnotherLabel()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("renamed.csv"), part = dir.filePath("part.csv");
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        RawPty pty;
        QVERIFY(pty.isOpen());
        auto send = [&](const QByteArray &bytes) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        QVERIFY(w.openPort(pty.path, "before"));
        for (int channel = 0; channel < 4; ++channel)
            send(QByteArray("\xff") + char(0xfc - channel) + char(10 + channel) +
                 char(20 + channel) + char(30 + channel));
        for (int i = 0; i < 20; ++i)
            send(QByteArray("\xff\xfe") + char(i) + char(-i) + char(90));
        QTRY_COMPARE(w.series().size(), 20);
        QTRY_VERIFY(w.thresholds()->isKnown(3));
        w.closePort(pty.path);
        QTest::qWait(50); // a later millisecond for what follows
        QVERIFY(w.openPort(pty.path, "after"));
        QCOMPARE(w.feedCount(), 1);
        QCOMPARE(w.feedLabel(0), "after");
        for (int i = 20; i < 40; ++i)
            send(QByteArray("\xff\xfe") + char(i) + char(-i) + char(90));
        QTRY_COMPARE(w.series().size(), 40);

        QVERIFY(w.saveRecording(file, MonitorWindow::Range::All));
        const QList<TelemetryFrame> rows = readCsv(file);
        QCOMPARE(rows.size(), 44);
        for (const TelemetryFrame &f : rows)
            QVERIFY2(f.port == "after", qPrintable(kindName(f.kind) + ' ' + f.port));
        // The visible range from the second stretch: the thresholds in force carried.
        w.chart()->setView(w.series().timeAt(20), w.series().lastTime() + 1);
        QVERIFY(w.saveRecording(part, MonitorWindow::Range::Visible));
        const QList<TelemetryFrame> partRows = readCsv(part);
        QCOMPARE(ofKind(partRows, TelemetryFrame::Kind::Threshold).size(), 4);
        for (const TelemetryFrame &f : partRows)
            QVERIFY2(f.port == "after", qPrintable(kindName(f.kind) + ' ' + f.port));

        MonitorWindow replayed(QStringList{});
        QVERIFY(replayAll(replayed, file));
        QCOMPARE(replayed.feedCount(), 1);
        QCOMPARE(replayed.feedLabel(0), "after");
        QCOMPARE(replayed.series().size(), 40);
        QVERIFY(replayed.thresholds()->isKnown(3));
    }

    // A recording holds the line's frames, never a replay's: started while a recording is
    // shown, it does not begin with that recording's thresholds as if they were in force.
    void recordingStartedDuringReplay()
    {
        QTemporaryDir dir;
        const QString old = dir.filePath("old.csv"), file = dir.filePath("new.csv");
        Crafted rec;
        for (int channel = 0; channel < 4; ++channel)
            rec.threshold(0, channel, 1, 2, 3, "bench");
        rec.volts(100, 5, 5, 50, "bench");
        QVERIFY(rec.save(old));
        MonitorWindow w(QStringList{});
        QVERIFY(replayAll(w, old));
        QVERIFY(w.thresholds()->isKnown(0));
        QVERIFY(w.startRecording(file));
        RawPty pty;
        QVERIFY(pty.isOpen());
        QVERIFY(w.openPort(pty.path, "live"));
        for (int i = 0; i < 10; ++i) {
            const QByteArray bytes = QByteArray("\xff\xfe") + char(i) + char(-i) + char(90);
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        }
        QTRY_COMPARE(w.series().size(), 10);
        w.stopRecording();
        const QList<TelemetryFrame> rows = readCsv(file);
        QCOMPARE(rows.size(), 10);
        for (const TelemetryFrame &f : rows)
            QVERIFY2(f.kind == TelemetryFrame::Kind::Volts && f.port == "live",
                     qPrintable(kindName(f.kind) + ' ' + f.port));
    }

    // Thresholds are sent at the device's start and when they change. Until one arrives the
    // table says so; a recording starts with those known, so its replay shows the thresholds
    // in force from its first frame.
    void thresholdsKnownAtRecordStart()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("late.csv");
        MonitorWindow w(QStringList{});
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(w.thresholds()->index(row, kelvra::ThresholdModel::ValueColumn).data(),
                     QVariant("not received yet"));
            QCOMPARE(w.thresholds()->index(row, 0).data(Qt::AccessibleDescriptionRole).toString(),
                     QString("channel %1: not received yet").arg(row));
        }
        // The device end played by hand: its thresholds, then only volts.
        RawPty pty;
        QVERIFY(pty.isOpen());
        QVERIFY(w.openPort(pty.path));
        auto send = [&](const QByteArray &bytes) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        for (int channel = 0; channel < 4; ++channel)
            send(QByteArray("\xff") + char(0xfc - channel) + char(10 + channel) +
                 char(20 + channel) + char(30 + channel));
        QTRY_VERIFY(w.thresholds()->isKnown(0) && w.thresholds()->isKnown(3));
        QVERIFY(w.startRecording(file));
        for (int i = 0; i < 50; ++i)
            send(QByteArray("\xff\xfe") + char(i) + char(-i) + char(90));
        QTRY_COMPARE(w.series().size(), 50);
        w.stopRecording();

        const QList<TelemetryFrame> rows = readCsv(file);
        QCOMPARE(rows.size(), 54);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(rows[i].kind, TelemetryFrame::Kind::Threshold);
            QCOMPARE(rows[i].monoNs, 0); // time_s 0, and the time it was received
            QVERIFY(rows[i].utcMs <= rows[4].utcMs);
        }
        MonitorWindow replayed(QStringList{});
        QVERIFY(replayAll(replayed, file));
        for (int channel = 0; channel < 4; ++channel) {
            QVERIFY(replayed.thresholds()->isKnown(channel));
            const Threshold t = replayed.thresholds()->threshold(channel);
            QCOMPARE(int(t.value), 10 + channel);
            QCOMPARE(int(t.great), 20 + channel);
            QCOMPARE(int(t.alarm), 30 + channel);
        }
    }

    // What the window holds, saved after the fact: all of it or the visible range, as the
    // same CSV a recording is, equal to what was received; the chart as PNG and SVG.
    void savedAfterTheFact()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyTELEMETRY"), sent = dir.filePath("sent.csv"),
                      all = dir.filePath("all.csv"), part = dir.filePath("part.csv");
        fixture::Program sim(
            KELVRA_DEVSIM_BIN,
            devsimArgs(link, {"--rate", "300", "--frames", "1500", "--seed", "7", "--csv", sent,
                              "--threshold-ms", "200", "--data-ms", "50"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        QVERIFY(w.openPort(link));
        // The event loop runs meanwhile, so frames arrive over the five seconds they take.
        QTRY_VERIFY_WITH_TIMEOUT(ofKind(readCsv(sent), TelemetryFrame::Kind::Volts).size() == 1500,
                                 30000);
        const QList<TelemetryFrame> sentRows = readCsv(sent);
        const QList<TelemetryFrame> sentVolts = ofKind(sentRows, TelemetryFrame::Kind::Volts);
        QTRY_VERIFY_WITH_TIMEOUT(!w.series().isEmpty() &&
                                     sameValues(seriesFrames(w.series()).last(), sentVolts.last()),
                                 10000);
        const QList<TelemetryFrame> tail = sentRows.mid(sentRows.size() - totalFrames(w));

        QVERIFY(w.saveRecording(all, MonitorWindow::Range::All));
        QVERIFY2(w.statusText().startsWith(QString("Saved %1 frames to ").arg(tail.size())),
                 qPrintable(w.statusText()));
        QString error;
        const QList<TelemetryFrame> saved = readCsv(all, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(saved.size(), tail.size());
        for (auto kind : {TelemetryFrame::Kind::Volts, TelemetryFrame::Kind::Threshold,
                          TelemetryFrame::Kind::Data, TelemetryFrame::Kind::Oversized}) {
            const QList<TelemetryFrame> a = ofKind(saved, kind), b = ofKind(tail, kind);
            QCOMPARE(a.size(), b.size());
            for (qsizetype i = 0; i < a.size(); ++i) {
                QVERIFY2(sameValues(a[i], b[i]) && a[i].length == b[i].length &&
                             a[i].data == b[i].data &&
                             a[i].threshold.value == b[i].threshold.value &&
                             a[i].threshold.alarm == b[i].threshold.alarm,
                         qPrintable(QString("%1 %2").arg(kindName(kind)).arg(i)));
            }
        }
        QVERIFY(sameVolts(seriesFrames(w.series()), ofKind(saved, TelemetryFrame::Kind::Volts)));
        for (qsizetype i = 1; i < saved.size(); ++i)
            QVERIFY(saved[i].utcMs >= saved[i - 1].utcMs && saved[i].monoNs >= saved[i - 1].monoNs);

        // The visible range: its frames, after the thresholds in force where it starts.
        const kelvra::TelemetrySeries &s = w.series();
        // (What waited in the line before the port opened arrived in one read, at one time.)
        QVERIFY(s.lastTime() - s.firstTime() > 1000);
        const qint64 t0 = s.firstTime() + (s.lastTime() - s.firstTime()) / 2,
                     t1 = s.firstTime() + (s.lastTime() - s.firstTime()) * 5 / 6;
        w.chart()->setView(t0, t1);
        QVERIFY(w.saveRecording(part, MonitorWindow::Range::Visible));
        const QList<TelemetryFrame> range = readCsv(part, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qsizetype carried = 0;
        while (carried < range.size() && range[carried].utcMs < t0) {
            QCOMPARE(range[carried].kind, TelemetryFrame::Kind::Threshold);
            QCOMPARE(range[carried].monoNs, 0);
            ++carried;
        }
        QCOMPARE(carried, 4);
        for (qsizetype i = 0; i < carried; ++i) {
            std::optional<TelemetryFrame> last;
            for (const TelemetryFrame &f : saved)
                if (f.kind == TelemetryFrame::Kind::Threshold && f.utcMs < t0 &&
                    f.threshold.channel == range[i].threshold.channel)
                    last = f;
            QVERIFY(last);
            QCOMPARE(range[i].utcMs, last->utcMs);
            QCOMPARE(int(range[i].threshold.great), int(last->threshold.great));
        }
        for (qsizetype i = carried; i < range.size(); ++i)
            QVERIFY(range[i].utcMs >= t0 && range[i].utcMs < t1);
        QVERIFY(sameVolts(ofKind(range, TelemetryFrame::Kind::Volts),
                          seriesFrames(s, s.lowerBound(t0), s.lowerBound(t1))));

        // The chart as images; a folder that is not there is said, and an existing file
        // stays as it was.
        QVERIFY(w.saveChart(dir.filePath("chart.png")));
        QCOMPARE(QImage(dir.filePath("chart.png")).size(), w.chart()->size());
        QVERIFY(w.saveChart(dir.filePath("chart.svg")));
        QFile svg(dir.filePath("chart.svg"));
        QVERIFY(svg.open(QIODevice::ReadOnly));
        QVERIFY(svg.readAll().contains("<svg"));
        QVERIFY(!w.saveRecording(dir.filePath("gone/x.csv"), MonitorWindow::Range::All));
        QVERIFY2(w.statusText().startsWith("Cannot save " + dir.filePath("gone/x.csv")),
                 qPrintable(w.statusText()));
        QVERIFY(!w.saveChart(dir.filePath("gone/x.png")));
        QVERIFY2(w.statusText().startsWith("Cannot save the chart: "), qPrintable(w.statusText()));
    }

    // Saving over the file being recorded to (by its name or another spelling of it) would
    // replace it under the recording, which then ends: refused, and the recording goes on
    // whole.
    void saveOverTheRecording()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("rec.csv"), link = dir.filePath("link.csv");
        MonitorWindow w(QStringList{});
        RawPty pty;
        QVERIFY(pty.isOpen());
        QVERIFY(w.openPort(pty.path));
        auto send = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                const QByteArray bytes = QByteArray("\xff\xfe") + char(i) + char(-i) + char(90);
                QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                         ssize_t(bytes.size()));
            }
        };
        QVERIFY(w.startRecording(file));
        send(0, 20);
        QTRY_COMPARE(w.series().size(), 20);
        QVERIFY(QFile::link(file, link));
        for (const QString &path : {file, link, dir.path() + "/./rec.csv"}) {
            QVERIFY2(!w.saveRecording(path, MonitorWindow::Range::All), qPrintable(path));
            QCOMPARE(w.statusText(), "Cannot save " + path + ": it is the file being recorded to");
        }
        // Past a flush, which would have found the file replaced.
        QTest::qWait(3 * kelvra::TelemetryRecorder::FlushMs);
        QVERIFY(w.recorder().isRecording());
        send(20, 40);
        QTRY_COMPARE(w.series().size(), 40);
        w.stopRecording();
        QCOMPARE(w.statusText(), "Recorded 40 frames to " + file);
        QVERIFY(sameVolts(ofKind(readCsv(file), TelemetryFrame::Kind::Volts),
                          seriesFrames(w.series())));
        // Elsewhere it saves.
        QVERIFY(w.saveRecording(dir.filePath("other.csv"), MonitorWindow::Range::All));
    }

    // A trigger on a crafted crossing: it fires where the level is crossed in the chosen
    // direction, once in single mode and again after the hold-off in normal mode; the view
    // stops with the chosen time before the event on screen, and the event is marked and
    // listed.
    void triggerOnCraftedCrossing_data()
    {
        QTest::addColumn<int>("edge");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<qint64>>("events"); // ms after the start
        using E = kelvra::TriggerSetup::Edge;
        using M = kelvra::TriggerSetup::Mode;
        QTest::newRow("rising, single") << int(E::Rising) << int(M::Single) << QList<qint64>{4000};
        QTest::newRow("falling, single")
            << int(E::Falling) << int(M::Single) << QList<qint64>{4010};
        QTest::newRow("either, single") << int(E::Either) << int(M::Single) << QList<qint64>{4000};
        QTest::newRow("rising, normal")
            << int(E::Rising) << int(M::Normal) << QList<qint64>{4000, 7000};
    }
    void triggerOnCraftedCrossing()
    {
        QFETCH(int, edge);
        QFETCH(int, mode);
        QFETCH(QList<qint64>, events);
        // volt1 flat at 0 for 10 s at 100 points a second, crossing 50 at 4.000 s (up),
        // 4.010 (down), 4.020 (up), 4.030 (down) and 7.000 (up, staying); volt2 sits at
        // exactly 50 all the time, which crosses nothing.
        QTemporaryDir dir;
        Crafted rec;
        for (qint64 ms = 0; ms < 10'000; ms += 10) {
            int v = 0;
            if (ms == 4000 || ms == 4020 || ms >= 7000)
                v = 60;
            rec.volts(ms, v, 50);
        }
        QVERIFY(rec.save(dir.filePath("crossing.csv")));
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        w.chart()->setSpan(2000);
        kelvra::TriggerSetup setup;
        setup.channel = 0;
        setup.level = 50;
        setup.edge = kelvra::TriggerSetup::Edge(edge);
        setup.mode = kelvra::TriggerSetup::Mode(mode);
        setup.preMs = 500;
        // Armed before the first frame comes (frames come from the event loop).
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(dir.filePath("crossing.csv"), kelvra::TelemetryReplay::AllAtOnce));
        w.chart()->setSpan(2000);
        w.armTrigger(setup);
        QVERIFY(done.wait(20000));
        QList<qint64> expected;
        for (qint64 e : events)
            expected << Crafted::StartMs + e;
        QCOMPARE(w.triggerTimes(), expected);
        QCOMPARE(w.chart()->markers(), expected);
        QCOMPARE(w.findChild<QListWidget *>("listTriggers")->count(), expected.size());
        // The view shows the latest event with half a second before it, points and all.
        const qint64 t = expected.last();
        QCOMPARE(w.chart()->viewStart(), t - 500);
        QCOMPARE(w.chart()->viewEnd(), t + 1500);
        const QList<QPolygonF> lines = w.chart()->polylines(0, 0);
        QVERIFY(!lines.isEmpty());
        QVERIFY(lines.first().first().x() <= w.chart()->plotRect().left() + 2);
        QCOMPARE(w.series().size(), 1000); // every frame arrived, the view froze
        QCOMPARE(w.trigger().isArmed(), mode == int(kelvra::TriggerSetup::Mode::Normal));
        QVERIFY(w.findChild<QLabel *>("labelTrigger")
                    ->text()
                    .contains(kelvra::TelemetryChart::timeText(t)));
        // A click on a listed event shows it again.
        w.chart()->setSpan(60'000);
        auto *list = w.findChild<QListWidget *>("listTriggers");
        list->itemClicked(list->item(0));
        QCOMPARE(w.chart()->viewStart(), expected.first() - 500);
    }

    // Where the line breaks for a silence, the trigger sees no crossing either: the first
    // point after the gap crosses nothing from the last one before it.
    void triggerDoesNotCrossASilence()
    {
        QTemporaryDir dir;
        Crafted rec;
        for (qint64 ms = 0; ms <= 1000; ms += 10)
            rec.volts(ms, 0);
        // Two seconds of nothing, back above the level; down, and up through it at 4 s.
        for (qint64 ms = 3000; ms < 6000; ms += 10)
            rec.volts(ms, ms >= 3500 && ms < 4000 ? 0 : 60);
        QVERIFY(rec.save(dir.filePath("silence.csv")));
        MonitorWindow w(QStringList{});
        kelvra::TriggerSetup setup;
        setup.channel = 0;
        setup.level = 50;
        setup.edge = kelvra::TriggerSetup::Edge::Rising;
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(dir.filePath("silence.csv"), kelvra::TelemetryReplay::AllAtOnce));
        w.armTrigger(setup);
        QVERIFY(done.wait(20000));
        QCOMPARE(w.series().gaps().size(), size_t(1));
        QCOMPARE(w.triggerTimes(), QList<qint64>{Crafted::StartMs + 4000});
    }

    // A threshold alarm as trigger: it fires when a channel goes into alarm, not while it
    // stays there.
    void triggerOnThresholdAlarm()
    {
        QTemporaryDir dir;
        Crafted rec;
        rec.threshold(0, 1, 100, 105, 110);
        rec.volts(500, 1);
        rec.threshold(1000, 1, 120, 105, 110); // into alarm
        rec.threshold(1500, 1, 121, 105, 110); // still in it
        rec.threshold(2000, 2, 200, 105, 110); // another channel
        rec.volts(2500, 2);
        QVERIFY(rec.save(dir.filePath("alarm.csv")));
        MonitorWindow w(QStringList{});
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(dir.filePath("alarm.csv"), kelvra::TelemetryReplay::AllAtOnce));
        kelvra::TriggerSetup setup;
        setup.kind = kelvra::TriggerSetup::Kind::Alarm;
        setup.channel = 1;
        setup.mode = kelvra::TriggerSetup::Mode::Normal;
        w.armTrigger(setup);
        QVERIFY(done.wait(20000));
        QCOMPARE(w.triggerTimes(), QList<qint64>{Crafted::StartMs + 1000});
    }

    // A recording shown again from its start (opened again, or sought back after its end)
    // fires the trigger where it fired the first time: nothing seen in the last showing (a
    // channel in alarm, the last event's hold-off) counts against it.
    void triggerWhenReplayStartsOver_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("event"); // ms after the start
        QTest::newRow("alarm from the first frame")
            << int(kelvra::TriggerSetup::Kind::Alarm) << qint64(0);
        QTest::newRow("level") << int(kelvra::TriggerSetup::Kind::Level) << qint64(500);
    }
    void triggerWhenReplayStartsOver()
    {
        QFETCH(int, kind);
        QFETCH(qint64, event);
        QTemporaryDir dir;
        const QString path = dir.filePath("again.csv");
        Crafted rec;
        rec.threshold(0, 1, 120, 105, 110); // in alarm from the start, and staying there
        for (qint64 ms = 100; ms <= 1000; ms += 100)
            rec.volts(ms, ms >= 500 ? 60 : 0);
        QVERIFY(rec.save(path));
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        kelvra::TriggerSetup setup;
        setup.kind = kelvra::TriggerSetup::Kind(kind);
        setup.channel = setup.kind == kelvra::TriggerSetup::Kind::Alarm ? 1 : 0;
        setup.level = 50;
        setup.mode = kelvra::TriggerSetup::Mode::Normal;
        const QList<qint64> expected{Crafted::StartMs + event};
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        for (int round = 0; round < 2; ++round) {
            QVERIFY(w.openRecording(path, kelvra::TelemetryReplay::AllAtOnce));
            w.armTrigger(setup);
            QVERIFY(done.wait(20000));
            QCOMPARE(w.triggerTimes(), expected);
        }
        const_cast<kelvra::TelemetryReplay &>(w.replay()).seek(0);
        QVERIFY(done.wait(20000));
        QCOMPARE(w.series().size(), 10);
        QCOMPARE(w.triggerTimes(), expected);
        QCOMPARE(w.chart()->markers(), expected);
    }

    // Two cursors read each series at both times, and their differences; a screen reader
    // hears the same.
    void cursorsMeasure()
    {
        QTemporaryDir dir;
        Crafted rec;
        rec.volts(0, 0, 0, 80);
        rec.volts(1000, 10, -5, 80);
        rec.volts(2000, 12, -5, 80);
        rec.volts(3500, 25, 5, 80);
        rec.volts(4000, 30, 5, 80);
        QVERIFY(rec.save(dir.filePath("measure.csv")));
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        QVERIFY(replayAll(w, dir.filePath("measure.csv")));
        auto *label = w.findChild<QLabel *>("labelCursors");
        w.chart()->setCursor(0, Crafted::StartMs + 1000);
        w.chart()->setCursor(1, Crafted::StartMs + 3500);
        const QString text = w.chart()->cursorsText();
        QVERIFY2(text.contains("Δt 2.500 s"), qPrintable(text));
        QVERIFY2(text.contains("volt1 10 → 25, Δ +15 (+6.0 /s)"), qPrintable(text));
        QVERIFY2(text.contains("volt2 -5 → 5, Δ +10 (+4.0 /s)"), qPrintable(text));
        QVERIFY2(text.contains("linkq 80 → 80, Δ 0 (0 /s)"), qPrintable(text));
        QCOMPARE(label->text(), text);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(label);
        QCOMPARE(a->text(QAccessible::Name), "Cursors");
        QCOMPARE(a->text(QAccessible::Description), text);
        // Escape on the chart takes them away.
        w.chart()->setFocus();
        QTest::keyClick(w.chart(), Qt::Key_Escape);
        QVERIFY(w.chart()->cursorsText().isEmpty());
        QVERIFY(!label->text().contains("Δt"));
    }

    // A replay steered: paused, sought forward (the frames up to there, none after) and back
    // (from the start again, up to there), then on at its pace.
    void replaySeekPauseAndSpeed()
    {
        QTemporaryDir dir;
        QVERIFY(minuteRecording(dir.filePath("minute.csv")));
        MonitorWindow w(QStringList{});
        w.show();
        QVERIFY(w.openRecording(dir.filePath("minute.csv"), 1));
        auto *bar = w.findChild<QWidget *>("replayBar");
        QVERIFY(bar->isVisible());
        QTest::mouseClick(w.findChild<QPushButton *>("pushButtonPauseReplay"), Qt::LeftButton);
        QVERIFY(w.replay().isPaused());
        const qint64 pausedAt = w.series().size();
        QTest::qWait(400);
        QCOMPARE(w.series().size(), pausedAt);

        const_cast<kelvra::TelemetryReplay &>(w.replay()).seek(30'000'000'000);
        QTRY_COMPARE(w.series().size(), 301); // 0 s to 30 s
        QCOMPARE(w.series().lastTime(), Crafted::StartMs + 30'000);
        QTest::qWait(300);
        QCOMPARE(w.series().size(), 301);
        QTRY_COMPARE(w.findChild<QLabel *>("labelReplayPosition")->text(), "0:30.0 of 0:59.9");
        // A screen reader hears where the replay is as a time, not the slider's per mille.
        QCOMPARE(QAccessible::queryAccessibleInterface(w.findChild<QSlider *>("sliderReplay"))
                     ->text(QAccessible::Description),
                 "0:30.0 of 0:59.9");
        QTRY_COMPARE(w.findChild<QSlider *>("sliderReplay")->value(), 501); // 30 s of 59.9

        const_cast<kelvra::TelemetryReplay &>(w.replay()).seek(10'000'000'000);
        QTRY_COMPARE(w.series().size(), 101);
        QCOMPARE(w.series().firstTime(), Crafted::StartMs);

        // On at ten times its pace: the rest comes in about five seconds.
        auto *speed = w.findChild<QComboBox *>("comboBoxReplaySpeed");
        speed->setCurrentIndex(speed->findData(10));
        QTest::mouseClick(w.findChild<QPushButton *>("pushButtonPauseReplay"), Qt::LeftButton);
        QVERIFY(!w.replay().isPaused());
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(done.wait(30000));
        QCOMPARE(w.series().size(), 600);

        // Played to its end, it can still be moved back with the bar.
        auto *slider = w.findChild<QSlider *>("sliderReplay");
        QVERIFY(slider->isEnabled());
        slider->setValue(0);
        slider->triggerAction(QAbstractSlider::SliderPageStepSub);
        QTRY_VERIFY(w.series().size() < 600);
        QVERIFY(done.wait(30000));
        QCOMPARE(w.series().size(), 600);
    }

    // Arming while a channel is in alarm is no event; going out of it and in again is.
    void alarmTriggerArmedInAlarm()
    {
        MonitorWindow w(QStringList{});
        RawPty pty;
        QVERIFY(pty.isOpen());
        QVERIFY(w.openPort(pty.path));
        auto send = [&](int value) {
            const QByteArray bytes = QByteArray("\xff\xfb") + char(value) + char(100) + char(110);
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        send(120); // channel 1 in alarm before arming
        QTRY_VERIFY(w.thresholds()->isKnown(1));
        kelvra::TriggerSetup setup;
        setup.kind = kelvra::TriggerSetup::Kind::Alarm;
        setup.channel = 1;
        w.armTrigger(setup);
        send(121);
        QTRY_COMPARE(int(w.thresholds()->threshold(1).value), 121);
        QVERIFY(w.triggerTimes().isEmpty());
        send(90);
        QTRY_COMPARE(int(w.thresholds()->threshold(1).value), 90);
        QVERIFY(w.triggerTimes().isEmpty());
        send(115);
        QTRY_COMPARE(w.triggerTimes().size(), 1);
        QVERIFY(!w.trigger().isArmed());
        QVERIFY(w.findChild<QLabel *>("labelTrigger")->text().startsWith("Fired at "));
    }

    // A click on the replay bar's trough, or End, moves the replay there while it plays,
    // also when the bar's own update of where the replay is comes before the jump is taken.
    void replayBarJumpsWhilePlaying()
    {
        QTemporaryDir dir;
        QVERIFY(minuteRecording(dir.filePath("minute.csv")));
        MonitorWindow w(QStringList{});
        w.show();
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(dir.filePath("minute.csv"), 1));
        QTRY_VERIFY(w.series().size() > 3);
        auto *slider = w.findChild<QSlider *>("sliderReplay");
        QVERIFY(slider->isEnabled());
        // The jump is taken while the window is busy: the bar's updates fall due meanwhile and
        // come right after it, before the event loop has come round.
        QTimer::singleShot(1, &w, [&] { slider->triggerAction(QAbstractSlider::SliderToMaximum); });
        QThread::msleep(2 * kelvra::TelemetryReplay::ProgressMs);
        // At its pace the rest would take most of a minute.
        QVERIFY(done.wait(15000));
        QCOMPARE(w.series().size(), 600);
    }

    // The small things a day of use shows: the span box names what is shown, a count of
    // nothing is not shown, the speed box says the speed the replay runs at, Ctrl+Q quits,
    // and file dialogs start in the folder last used with a dated name.
    void smallThings()
    {
        QTemporaryDir dir;
        Crafted rec;
        for (qint64 ms = 0; ms < 20'000; ms += 100)
            rec.volts(ms, 1);
        QVERIFY(rec.save(dir.filePath("r.csv")));
        {
            MonitorWindow w(QStringList{});
            w.show();
            QVERIFY(w.findChild<QLabel *>("labelDropped")->isHidden());
            auto *span = w.findChild<QComboBox *>("comboBoxSpan");
            QCOMPARE(span->currentText(), "1 min");
            QVERIFY(replayAll(w, dir.filePath("r.csv")));
            QCOMPARE(w.findChild<QComboBox *>("comboBoxReplaySpeed")->currentText(), "All at once");
            QCOMPARE(span->currentText(), "All");
            w.chart()->setView(Crafted::StartMs + 1000, Crafted::StartMs + 2000);
            QCOMPARE(span->currentText(), "custom: 1 s");
            w.chart()->setView(Crafted::StartMs, Crafted::StartMs + 10'000);
            QCOMPARE(span->currentText(), "10 s");
            span->setCurrentIndex(1);
            span->activated(1);
            QCOMPARE(span->currentText(), "1 min");
            QCOMPARE(w.chart()->viewEnd() - w.chart()->viewStart(), 60'000);

            QList<QString> suggested;
            w.setFileChooser([&](QWidget *, MonitorWindow::FileKind, const QString &s) {
                suggested << s;
                return dir.filePath("rec.csv");
            });
            // A replay shown is no line to record; what it shows can be saved.
            QVERIFY(!w.findChild<QPushButton *>("pushButtonRecord")->isEnabled());
            w.findChild<QAction *>("actionSaveAll")->trigger();
            QVERIFY2(QRegularExpression("/telemetry-\\d{4}-\\d\\d-\\d\\d-\\d{6}\\.csv$")
                         .match(suggested.last())
                         .hasMatch(),
                     qPrintable(suggested.last()));
            QCOMPARE(readCsv(dir.filePath("rec.csv")).size(), 200);
            w.findChild<QAction *>("actionSavePng")->trigger();
            QVERIFY2(suggested.last().startsWith(dir.path() + "/chart-") &&
                         suggested.last().endsWith(".png"),
                     qPrintable(suggested.last()));

            // A right click on the chart opens its menu (the save actions) and leaves the view
            // as it was; a drag with the right button pans.
            w.chart()->setSpan(60'000);
            QStringList menu;
            QTimer::singleShot(200, [&] {
                if (auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                    for (QAction *a : popup->actions())
                        menu << a->objectName();
                    popup->close();
                }
            });
            const QPoint middle = w.chart()->plotRect().center();
            QTest::mousePress(w.chart(), Qt::RightButton, {}, middle);
            QTest::mouseRelease(w.chart(), Qt::RightButton, {}, middle);
            QCOMPARE(menu, (QStringList{"actionSaveAll", "actionSaveVisible", "actionSavePng",
                                        "actionSaveSvg"}));
            QVERIFY(!w.chart()->isPaused());
            QTest::mousePress(w.chart(), Qt::RightButton, {}, middle);
            QMouseEvent move(QEvent::MouseMove, QPointF(middle + QPoint(60, 0)),
                             w.chart()->mapToGlobal(QPointF(middle + QPoint(60, 0))), Qt::NoButton,
                             Qt::RightButton, Qt::NoModifier);
            QApplication::sendEvent(w.chart(), &move);
            QTest::mouseRelease(w.chart(), Qt::RightButton, {}, middle + QPoint(60, 0));
            QVERIFY(w.chart()->isPaused());

            w.activateWindow(); // the menu had it
            QVERIFY(QTest::qWaitForWindowActive(&w));
            QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
            QVERIFY(!w.isVisible());
        }
        // The next window starts where the last one left off.
        MonitorWindow w(QStringList{});
        QString suggested;
        w.setFileChooser([&](QWidget *, MonitorWindow::FileKind kind, const QString &s) {
            if (kind == MonitorWindow::FileKind::OpenRecording)
                suggested = s;
            return QString();
        });
        QTest::mouseClick(w.findChild<QPushButton *>("pushButtonOpenRecording"), Qt::LeftButton);
        QCOMPARE(suggested, dir.path());
    }

    // A name typed into a save dialog without an ending is saved with the ending of what
    // was asked for; one with an ending of its own keeps it.
    void typedNameGetsItsEnding_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("saved");
        QTest::newRow("record") << QString("pushButtonRecord") << QString("run")
                                << QString("run.csv");
        QTest::newRow("everything")
            << QString("actionSaveAll") << QString("all") << QString("all.csv");
        QTest::newRow("visible range")
            << QString("actionSaveVisible") << QString("part") << QString("part.csv");
        QTest::newRow("png") << QString("actionSavePng") << QString("chart")
                             << QString("chart.png");
        QTest::newRow("svg") << QString("actionSaveSvg") << QString("chart")
                             << QString("chart.svg");
        QTest::newRow("with the ending, a file already there")
            << QString("actionSaveAll") << QString("kept") << QString("kept");
        QTest::newRow("own ending")
            << QString("actionSaveAll") << QString("all.txt") << QString("all.txt");
    }
    void typedNameGetsItsEnding()
    {
        QFETCH(QString, action);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        QTemporaryDir dir;
        Crafted rec;
        for (qint64 ms = 0; ms < 2000; ms += 100)
            rec.volts(ms, int(ms / 100));
        QVERIFY(rec.save(dir.filePath("r.csv")));
        MonitorWindow w(QStringList{});
        w.resize(1366, 768);
        w.show();
        // (A replay shown is no line to record: the recording starts on a window without.)
        if (action != "pushButtonRecord")
            QVERIFY(replayAll(w, dir.filePath("r.csv")));
        // In a folder with a dot, which is no ending.
        QVERIFY(QDir(dir.path()).mkdir("v1.2"));
        const QString folder = dir.filePath("v1.2");
        // A file the dialog did not ask about replacing stays as it was.
        QFile kept(folder + "/kept.csv");
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("mine\n") == 5);
        kept.close();
        w.setFileChooser([&](QWidget *, MonitorWindow::FileKind, const QString &) {
            return folder + '/' + typed;
        });
        if (auto *button = w.findChild<QPushButton *>(action)) {
            QTest::mouseClick(button, Qt::LeftButton);
            QVERIFY2(w.recorder().isRecording(), qPrintable(w.statusText()));
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            w.findChild<QAction *>(action)->trigger();
        }
        QVERIFY2(QFileInfo(folder + '/' + saved).size() > 0, qPrintable(w.statusText()));
        QVERIFY2(w.statusText().contains(folder + '/' + saved), qPrintable(w.statusText()));
        if (saved != typed)
            QVERIFY(!QFileInfo::exists(folder + '/' + typed));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), "mine\n");
    }

    // The program itself: usage errors, and what needs no display.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("display");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::newRow("version") << QStringList{"--version"} << false << 0
                                 << "kelvra-monitor " KELVRA_VERSION "\n";
        QTest::newRow("speed") << QStringList{"--speed", "3", "x.csv"} << true << 2 << "";
        QTest::newRow("port and recording")
            << QStringList{"-p", "ttyUSB0", "x.csv"} << true << 2 << "";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, display);
        QFETCH(int, status);
        QFETCH(QString, out);
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (!display)
            env.remove("QT_QPA_PLATFORM");
        proc.setProcessEnvironment(env);
        proc.start(KELVRA_MONITOR_BIN, args);
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitCode(), status);
        QCOMPARE(QString::fromLocal8Bit(proc.readAllStandardOutput()), out);
        if (status == 2)
            QVERIFY(proc.readAllStandardError().contains(
                "kelvra-monitor: give a port (-p) or one recording"));
    }

    // Ports given with -p that cannot be opened are said on stderr, each of them, while the
    // window opens the others.
    void commandLinePortsThatFail()
    {
        QTemporaryDir dir;
        RawPty pty;
        QVERIFY(pty.isOpen());
        const QString missing = dir.filePath("ttyGONE");
        QProcess proc;
        proc.start(KELVRA_MONITOR_BIN, {"-p", missing + "=a", "-p", pty.path + "=b", "-p",
                                        pty.path + "=c", "-p", pty.path + "x=b"});
        QVERIFY(proc.waitForStarted(10000));
        QByteArray err;
        QList<QByteArray> lines; // Qt's own warnings aside
        auto said = [&] {
            err += proc.readAllStandardError();
            lines.clear();
            for (const QByteArray &line : err.split('\n'))
                if (line.startsWith("kelvra-monitor: "))
                    lines << line;
            return lines.size() >= 3;
        };
        QTRY_VERIFY_WITH_TIMEOUT(said(), 20000);
        proc.kill();
        proc.waitForFinished(10000);
        QCOMPARE(lines.size(), 3);
        const QByteArray first = "kelvra-monitor: -p " + missing.toUtf8() + "=a: ";
        QVERIFY2(lines[0].startsWith(first) && lines[0].size() > first.size(),
                 lines[0].constData());
        QCOMPARE(lines[1], "kelvra-monitor: -p " + pty.path.toUtf8() + "=c: " + pty.path.toUtf8() +
                               " is open already");
        QCOMPARE(lines[2], "kelvra-monitor: -p " + pty.path.toUtf8() +
                               "x=b: The label b names another port already");
    }

    // A changed channel is highlighted for a moment; a repeat of the same values is no change.
    void thresholdHighlight()
    {
        kelvra::ThresholdModel model;
        QVERIFY(!model.isKnown(1));
        model.update({1, 10, 20, 30}, 1000);
        QVERIFY(model.isHighlighted(1));
        QVERIFY(model.index(1, 0).data(Qt::BackgroundRole).isValid());
        QVERIFY(!model.index(0, 0).data(Qt::BackgroundRole).isValid());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isHighlighted(1), 5000);
        QVERIFY(!model.index(1, 0).data(Qt::BackgroundRole).isValid());
        model.update({1, 10, 20, 30}, 2000);
        QVERIFY(!model.isHighlighted(1));
        QCOMPARE(model.index(1, kelvra::ThresholdModel::ChangedColumn).data().toString(),
                 kelvra::TelemetryChart::timeText(1000));
        QCOMPARE(model.index(1, 0).data(Qt::AccessibleDescriptionRole).toString(),
                 "channel 1: value 10, great 20, alarm 30, changed at " +
                     kelvra::TelemetryChart::timeText(1000));
        model.update({1, 10, 21, 30}, 3000);
        QVERIFY(model.isHighlighted(1));
        QCOMPARE(model.index(1, 0).data(Qt::AccessibleDescriptionRole).toString(),
                 "channel 1: value 10, great 21, alarm 30, changed at " +
                     kelvra::TelemetryChart::timeText(3000) + ", just now");
        QCOMPARE(model.index(2, 0).data(Qt::AccessibleDescriptionRole).toString(),
                 "channel 2: not received yet");
    }

private:
    QTemporaryDir config;
};

QTEST_MAIN(TestMonitor)
#include "test_monitor.moc"
