// kelvra-monitor's window against the simulated telemetry device on a pseudo-terminal: the
// series, tables and counters hold exactly what the simulator says it sent; recording,
// replay, a lost line.
#include "monitor/monitorwindow.h"

#include "programfixture.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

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

qint64 totalFrames(const MonitorWindow &w)
{
    qint64 n = 0;
    for (int k = 0; k < int(MonitorWindow::Kind::Count); ++k)
        n += w.count(MonitorWindow::Kind(k));
    return n;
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
        for (qsizetype i = 0; i < live.size(); ++i)
            QVERIFY2(live[i] == recordedVolts[i], qPrintable(QString("point %1").arg(i)));
        for (qsizetype i = 1; i < recorded.size(); ++i)
            QVERIFY(recorded[i].monoNs >= recorded[i - 1].monoNs);

        // Replay: the same series, the same tables.
        QSignalSpy done(&w, &MonitorWindow::replayFinished);
        QVERIFY(w.openRecording(file, speed));
        QCOMPARE(w.port().state(), kelvra::TelemetryPort::State::Closed);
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
        QCOMPARE(w.port().state(), kelvra::TelemetryPort::State::Open);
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
        file.write(kelvra::csvHeader() + "0.0,2026-12-16T10:00:00.000Z,volts,,,,,-12,40,87,,,\r\n"
                                         "0.5,2026-12-16T10:00:00.500Z,volts,,,,,1,2,3,,,\r\n");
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
        QCOMPARE(w.port().state(), kelvra::TelemetryPort::State::Lost);
        const qint64 before = w.series().size();

        sim = std::make_unique<fixture::Program>(KELVRA_DEVSIM_BIN,
                                                 devsimArgs(link, {"--rate", "200"}));
        QTRY_COMPARE_WITH_TIMEOUT(w.statusText(), "Listening on " + link, 10000);
        QTRY_VERIFY(w.series().size() > before + 20);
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
                 "channel 2: not reported yet");
    }
};

QTEST_MAIN(TestMonitor)
#include "test_monitor.moc"
