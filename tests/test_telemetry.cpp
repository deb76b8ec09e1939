/*
 * Tests the telemetry path from raw bytes to printed or recorded frames, at three levels. Bytes
 * are fed straight to PortListener and its signals are written down as text; the built telemetry
 * command is run against a pseudo-terminal and its output, messages and exit status are checked;
 * and recordings are written, read back or refused through the CSV functions. The command tests
 * share one order of calls: open the pty, start the process, send probes until it prints a line,
 * and only then write the frames that count. The simulator tests use its own CSV record of what it
 * sent as the expected result.
 */
#include "telemetry/PortListener.h"
#include "telemetry/telemetryframe.h"

#include "programfixture.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "rawpty.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/ioctl.h>

namespace
{

// Every frame the listener reports, as text, copied when the signal arrives (the pointers
// refer to storage the next frame overwrites).
struct Recorder {
    // One string for each reported frame, whatever its kind, in the order the signals arrive, so a
    // single list comparison checks order as well as content.
    QStringList frames;
    // The lambdas capture this object's address. It must therefore stay where it was built and
    // live for as long as the listener is fed; a copy would have an empty connection of its own
    // and the frames would still go to the original. The tests declare it after the listener and
    // stop feeding before either goes out of scope.
    explicit Recorder(PortListener &l)
    {
        QObject::connect(&l, &PortListener::reportThreshold, [this](Threshold *t) {
            frames << QString("threshold %1 %2 %3 %4")
                          .arg(t->channel)
                          .arg(t->value)
                          .arg(t->great)
                          .arg(t->alarm);
        });
        // The casts write the signed bytes as decimal numbers, so the byte 0x80 appears in the
        // list as -128.
        QObject::connect(&l, &PortListener::reportVolts, [this](qint8 a, qint8 b, qint8 c) {
            frames << QString("volts %1 %2 %3").arg(int(a)).arg(int(b)).arg(int(c));
        });
        // The length is checked before the pointer is read. QVERIFY here returns from the lambda
        // and not from the test: a bad length marks the test failed and leaves the frame out of
        // the list. The payload is written in lower-case hex, unlike the upper-case hex the
        // command prints.
        QObject::connect(&l, &PortListener::reportData, [this](char *data, int length) {
            QVERIFY(length >= 0 && length <= PortListener::UserDataSize);
            frames
                << QString("data %1 %2").arg(length).arg(QString(QByteArray(data, length).toHex()));
        });
        QObject::connect(&l, &PortListener::reportOversized,
                         [this](int length) { frames << QString("oversized %1").arg(length); });
    }
};

// QByteArray::fromHex skips characters that are not hex digits, which lets the tables below put
// spaces between groups, as in "FFFC FF FF FF".
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// Builds a user-data frame: FF FD, the length byte, one byte the listener ignores, then the
// payload 1, 2, 3 and so on. Lengths up to 255 fit the one length byte. At 255 the last payload
// byte is FF, so a listener that dropped one byte too few would pair it with the FF of the next
// frame and lose that frame.
QByteArray dataFrame(int length)
{
    QByteArray f = hex("FFFD");
    f.append(char(length));
    f.append('\x99'); // the skipped byte
    for (int i = 0; i < length; ++i)
        f.append(char(i + 1));
    return f;
}

// The text Recorder makes for dataFrame(length) when it is reported: for 3 it is "data 3 010203".
// The payload loop has to stay the same as the one in dataFrame.
QString dataText(int length)
{
    QByteArray payload;
    for (int i = 0; i < length; ++i)
        payload.append(char(i + 1));
    return QString("data %1 %2").arg(length).arg(QString(payload.toHex()));
}

// Lines from the process's stdout until `count` are there or fifteen seconds have passed.
QStringList readLines(QProcess &proc, int count)
{
    // The result may hold fewer lines than asked for, after a timeout or when the process ends,
    // and may hold more, since whatever whole lines are buffered are taken together. Callers
    // therefore compare the size or the entire list.
    QStringList lines;
    // Generous: only a missing line waits it out, and a sanitizer build on a loaded machine
    // once took longer than 5 s to print four.
    QDeadlineTimer deadline(15000);
    while (lines.size() < count && !deadline.hasExpired()) {
        // Lines already buffered are looked for first, because waitForReadyRead waits for new data
        // and would sit out the deadline if the last output had already come in.
        if (!proc.canReadLine() && !proc.waitForReadyRead(int(deadline.remainingTime())))
            break;
        // Only the final "\n" is cut off. A CSV line keeps its "\r", which commandFormats deals
        // with itself.
        while (proc.canReadLine())
            lines << QString::fromLocal8Bit(proc.readLine()).chopped(1);
    }
    return lines;
}

// Sends an all-zero volts frame until the command prints it: from then on it is reading the
// port (frames sent before it opened the port are not its to see). Returns the line.
QString waitUntilListening(QProcess &proc, const RawPty &pty)
{
    // All three values are zero, so the line it produces cannot be mistaken for one of the frames
    // the tests send later.
    const QByteArray probe = QByteArray::fromHex("FFFE000000");
    // Generous: under the sanitizers on a loaded machine the tool can take seconds to start.
    QDeadlineTimer deadline(30000);
    // What went wrong, for a failure seen once in a while and nowhere else.
    const auto failed = [&proc](const char *what) {
        // The empty string returned here is the sign of failure; the reason goes to the test log,
        // together with the process's state and whatever it wrote to standard error.
        qWarning("waiting for the tool to listen: %s; the tool %s, its standard error: %s", what,
                 proc.state() == QProcess::Running ? "runs" : "has ended",
                 proc.readAllStandardError().constData());
        return QString();
    };
    while (!deadline.hasExpired()) {
        // A probe goes out on every round, since one sent before the port was opened may never be
        // seen.
        const ssize_t n = ::write(pty.master, probe.constData(), size_t(probe.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            QTest::qWait(100); // the line's queue is full: the tool does not read yet
            continue;
        }
        // A probe written in part would leave the stream in the middle of a frame, so this gives
        // up instead of trying again. Errors other than a full queue or an interrupted call end up
        // here too.
        if (n != probe.size())
            return failed(n < 0 ? std::strerror(errno) : "a probe written in part");
        // Nothing within 100 ms means another round and another probe. canReadLine covers output
        // that was already buffered when the wait began.
        if (proc.waitForReadyRead(100) || proc.canReadLine()) {
            // The first output may be only part of a line, so readLines waits for the rest. With
            // --csv the first line is the header, not a probe.
            const QStringList lines = readLines(proc, 1);
            // Any further probes still in flight are read before the next frame.
            QTest::qWait(50);
            // Several probes may have been sent before the first answer. Output is thrown away
            // until 50 ms pass without any, so that late probe lines do not turn up among the
            // frames a test expects.
            while (proc.canReadLine() || proc.waitForReadyRead(50))
                proc.readAll();
            if (lines.isEmpty())
                return failed("output without a whole line");
            return lines.first();
        }
    }
    return failed("no line in 30 s");
}

// The fields of a CSV row after its two time columns and before its port: what the frame said.
QStringList withoutTimes(const QList<QByteArray> &rows)
{
    // Times and port differ between the sender's and the receiver's recording of the same frame,
    // so they have to go before the two can be compared.
    QStringList out;
    for (const QByteArray &row : rows) {
        // Rows may come with or without their CRLF; both give the same result.
        const QByteArray trimmed = row.endsWith("\r\n") ? row.chopped(2) : row;
        // Of the 13 columns, numbers 2 to 11 counted from 0 are kept, that is kind to data_hex. A
        // plain split is enough because none of these fields holds a comma: the payload is written
        // in hex.
        out << QString::fromLatin1(trimmed.split(',').mid(2, 10).join(','));
    }
    return out;
}

// The data rows of a CSV file (its header checked and left out).
QList<QByteArray> csvRows(const QString &path)
{
    // An unreadable file and a wrong header both give an empty list, so a caller has to check that
    // rows came back before it draws anything from a comparison.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> rows;
    if (f.readLine() != kelvra::csvHeader())
        return {};
    // Rows keep their line ends; withoutTimes removes them.
    while (!f.atEnd())
        rows << f.readLine();
    return rows;
}

} // namespace

// Each private slot is run as a test, and a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. The pairs must keep matching names. The two are not
// always next to each other: csvRejects stands well below csvRejects_data.
class TestTelemetry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs raw input with the exact list Recorder should hold. Many rows end with a
    // plain volts frame, which shows that the listener is still in step after whatever came before
    // it.
    void frames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("threshold channel 0")
            << hex("FFFC0A141E") << QStringList{"threshold 0 10 20 30"};
        // The type byte counts down as the channel goes up: FC is channel 0, FB is channel 1 and
        // F9 is channel 3 (FC - F9 = 3).
        QTest::newRow("threshold channel 3")
            << hex("FFF9010203") << QStringList{"threshold 3 1 2 3"};
        QTest::newRow("volts") << hex("FFFE050607") << QStringList{"volts 5 6 7"};
        // The bytes are signed: 80 reads as -128, FF as -1 and 64 as 100.
        QTest::newRow("negative volts") << hex("FFFE80FF64") << QStringList{"volts -128 -1 100"};
        // After the type come the length 03, the ignored byte 00 and three payload bytes.
        QTest::newRow("user data") << hex("FFFD0300AABBCC") << QStringList{"data 3 aabbcc"};
        // The second FF is taken as the type of the first and, being no known type, is dropped
        // with it. The FE that follows then has no FF before it, so the rest is noise and nothing
        // is reported.
        QTest::newRow("FF FF is not a frame start") << hex("FFFFFE010203") << QStringList{};
        // F8 lies one below the last threshold type. Only the two bytes FF F8 are dropped, and the
        // next FF starts a frame.
        QTest::newRow("unknown type")
            << hex("FFF8") + hex("FFFE010203") << QStringList{"volts 1 2 3"};
        // Inside a frame, bytes are counted and not searched for a new start. In the second frame
        // the length is 2, the first FF after it is the ignored byte and the other two are the
        // payload.
        QTest::newRow("FF inside a frame is data")
            << hex("FFFC FF FF FF") + hex("FFFD02FFFFFF")
            << QStringList{"threshold 0 255 255 255", "data 2 ffff"};
        // An FE without an FF before it does not start a frame.
        QTest::newRow("leading noise")
            << hex("0001FE") + hex("FFFE010203") << QStringList{"volts 1 2 3"};
        // An empty payload is still reported, and its hex text is empty, hence the space at the
        // end of "data 0 ". The frame is complete at the ignored byte, without waiting for one
        // more.
        QTest::newRow("length 0") << dataFrame(0) + hex("FFFE010203")
                                  << QStringList{"data 0 ", "volts 1 2 3"};
        // 127 and 128 lie on either side of the point where a length byte read as signed would
        // turn negative; 128 is also the most a frame may hold.
        for (int len : {1, 127, 128})
            QTest::addRow("length %d", len)
                << dataFrame(len) + hex("FFFE010203") << QStringList{dataText(len), "volts 1 2 3"};
        // Too long for the 128-byte record: consumed and dropped, the stream stays in step,
        // and the length is reported.
        for (int len : {129, 255})
            QTest::addRow("length %d", len)
                << dataFrame(len) + hex("FFFE010203")
                << QStringList{QString("oversized %1").arg(len), "volts 1 2 3"};
        // Three kinds back to back with nothing between them: the end of one frame must leave the
        // listener ready for the next byte.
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
            // Each run gets a new listener, because an unfinished frame is remembered between
            // calls to feed. These tests need no port, since feed is given the bytes directly.
            PortListener l(nullptr);
            Recorder r(l);
            l.feed(input);
            QCOMPARE(r.frames, expected);
        }
        {
            PortListener l(nullptr);
            Recorder r(l);
            // One byte a call makes every position in the frame a point where decoding has to stop
            // and take up again.
            for (char b : input)
                l.feed(QByteArrayView(&b, 1));
            QCOMPARE(r.frames, expected);
        }
        // The cut runs from 1 to size - 1, so neither half is empty: a 5-byte frame is split in
        // four ways.
        for (qsizetype cut = 1; cut < input.size(); ++cut) {
            PortListener l(nullptr);
            Recorder r(l);
            l.feed(QByteArrayView(input).first(cut));
            l.feed(QByteArrayView(input).sliced(cut));
            QCOMPARE(r.frames, expected);
        }
    }

    // The last threshold stays readable in the listener after it was reported. Counting down from
    // FC, F8 would stand for channel 4, which does not exist; this checks that such a type byte is
    // dropped without touching the stored channel 1.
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
        // 600 frames of 5 bytes make 3000 bytes. The array must outlive the QBuffer, which reads
        // from it in place.
        QByteArray stream;
        for (int i = 0; i < 600; ++i)
            stream += hex("FFFE010203");
        QBuffer port(&stream);
        port.open(QIODevice::ReadOnly);
        PortListener l(&port);
        Recorder r(l);
        // Called once and with no event loop running, so nothing would come back later for bytes
        // left in the port.
        l.receive();
        QCOMPARE(r.frames.size(), 600);
    }

    // The expected lines match the stream built in commandPrintsFrames frame by frame; a change to
    // one needs the same change in the other. The probe line is not among them.
    void commandPrintsFrames_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("text")
            << false
            << QStringList{"threshold channel=0 value=10 great=20 alarm=30",
                           "volts volt1=-128 volt2=-1 linkq=100", "data length=3 bytes=AABBCC",
                           "data length=0 bytes=",
                           "oversized length=129 (dropped: a frame holds at most 128 bytes)"};
        // The lines are compared as text, so the order of the keys counts. It is alphabetical,
        // which is how QJsonObject keeps them.
        QTest::newRow("json")
            << true
            << QStringList{R"({"alarm":30,"channel":0,"frame":"threshold","great":20,"value":10})",
                           R"({"frame":"volts","linkq":100,"volt1":-128,"volt2":-1})",
                           R"({"bytes":"AABBCC","frame":"data","length":3})",
                           R"({"bytes":"","frame":"data","length":0})",
                           R"({"frame":"oversized","length":129})"};
    }
    // Runs the command with --once from start to lost port: the probe shows it is reading, the
    // frames are sent and compared, then the pty is closed and the way it ends is checked.
    void commandPrintsFrames()
    {
        QFETCH(bool, json);
        QFETCH(QStringList, expected);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        QStringList args{"-p", pty.path, "--once"};
        if (json)
            args << "--json";
        proc.start(KELVRA_TELEMETRY_BIN, args);
        QVERIFY(proc.waitForStarted());
        const QString probe = waitUntilListening(proc, pty);
        // This also checks the output format before any of the real frames is sent.
        QCOMPARE(probe, json ? R"({"frame":"volts","linkq":0,"volt1":0,"volt2":0})"
                             : "volts volt1=0 volt2=0 linkq=0");

        // The frames in awkward pieces, with pauses, as a slow line would deliver them.
        const QByteArray stream = hex("FFFC0A141E") + hex("FFFE80FF64") + hex("FFFD0300AABBCC") +
                                  hex("FFFD0077") + dataFrame(129);
        // The stream is 154 bytes long (5 + 5 + 7 + 4 + 133), so it goes out as 51 pieces of three
        // bytes and a last one of a single byte. Five does not divide by three, so the first frame
        // already ends in the middle of a piece.
        for (int at = 0; at < stream.size(); at += 3) {
            const QByteArray piece = stream.mid(at, 3);
            QCOMPARE(write(pty.master, piece.constData(), size_t(piece.size())),
                     ssize_t(piece.size()));
            QTest::qWait(5);
        }
        // All frames are written by now, but the command may still be printing, so the lines are
        // waited for.
        const QStringList lines = readLines(proc, int(expected.size()));
        QCOMPARE(lines, expected);
        for (const QString &line : lines)
            if (json)
                QVERIFY(QJsonDocument::fromJson(line.toUtf8()).isObject());

        // With --once, the device end going away ends it: exit status 3 and a message, and
        // the count of frames it could not hold.
        pty.close();
        // The exit status means something only after a normal end, so the kind of end is checked
        // before the code.
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 3);
        const QByteArray err = proc.readAllStandardError();
        QVERIFY(err.contains("connection lost"));
        // The count is 1 because dataFrame(129) is the one frame in the stream with more than 128
        // payload bytes.
        QVERIFY2(err.contains("1 user-data frames longer than 128 bytes were dropped"),
                 err.constData());
        QVERIFY(!err.contains("listening on")); // stderr is no terminal here
    }

    // --csv, --timestamps: the same frames in the recording's columns, or with the time first.
    void commandFormats_data()
    {
        // Each row gives the options added to the command line and one anchored pattern per line.
        // Patterns are needed where the other command test compares text, because times and the
        // pty's number change from run to run.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("patterns"); // one regular expression a line
        // The first is seconds with six decimals, the second a UTC time with milliseconds, such as
        // 2026-12-16T13:04:31.250Z.
        const QString t = "\\d+\\.\\d{6}",
                      u = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
        // The literal parts contain parentheses, braces and dots that a regular expression would
        // otherwise read as syntax.
        auto lit = [](const QString &text) { return QRegularExpression::escape(text); };
        const QString port = "/dev/pts/\\d+"; // the pty the tool reads, in the port column
        // Every kind has the same 13 columns and leaves those of the other kinds empty. An
        // oversized frame fills in its length and leaves data_hex empty, since its payload was
        // dropped.
        QTest::newRow("csv") << QStringList{"--csv"}
                             << QStringList{
                                    "^" + t + "," + u + ",threshold,0,10,20,30,,,,,," + port + "$",
                                    "^" + t + "," + u + ",volts,,,,,-128,-1,100,,," + port + "$",
                                    "^" + t + "," + u + ",data,,,,,,,,3,AABBCC," + port + "$",
                                    "^" + t + "," + u + ",oversized,,,,,,,,129,," + port + "$"};
        // The time stands in front of the line, and the rest is the same text as without the
        // option.
        QTest::newRow("text, timestamps")
            << QStringList{"--timestamps"}
            << QStringList{
                   "^" + u + lit(" threshold channel=0 value=10 great=20 alarm=30") + "$",
                   "^" + u + lit(" volts volt1=-128 volt2=-1 linkq=100") + "$",
                   "^" + u + lit(" data length=3 bytes=AABBCC") + "$",
                   "^" + u +
                       lit(" oversized length=129 (dropped: a frame holds at most 128 bytes)") +
                       "$"};
        // In JSON the time is a key like the others, so it takes its alphabetical place: after
        // "great" and before "value" or "volt1".
        QTest::newRow("json, timestamps")
            << QStringList{"--json", "--timestamps"}
            << QStringList{
                   "^" +
                       lit("{\"alarm\":30,\"channel\":0,\"frame\":\"threshold\",\"great\":20,"
                           "\"utc\":\"") +
                       u + lit("\",\"value\":10}") + "$",
                   "^" + lit("{\"frame\":\"volts\",\"linkq\":100,\"utc\":\"") + u +
                       lit("\",\"volt1\":-128,\"volt2\":-1}") + "$",
                   "^" + lit("{\"bytes\":\"AABBCC\",\"frame\":\"data\",\"length\":3,\"utc\":\"") +
                       u + lit("\"}") + "$",
                   "^" + lit("{\"frame\":\"oversized\",\"length\":129,\"utc\":\"") + u +
                       lit("\"}") + "$"};
    }
    // The same order as commandPrintsFrames, but the stream goes out in one write, and without
    // --once the command has to be told to stop.
    void commandFormats()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, patterns);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        proc.start(KELVRA_TELEMETRY_BIN, QStringList{"-p", pty.path} + args);
        QVERIFY(proc.waitForStarted());
        const QString first = waitUntilListening(proc, pty);
        // With --csv the first line must be the header. readLines took off its "\n" but left the
        // "\r", so the comparison puts the "\n" back on. In the other formats this line is just a
        // probe.
        if (args.contains("--csv"))
            QCOMPARE(first + "\n", QString::fromLatin1(kelvra::csvHeader()).chopped(2) + "\r\n");
        const QByteArray stream =
            hex("FFFC0A141E") + hex("FFFE80FF64") + hex("FFFD0300AABBCC") + dataFrame(129);
        QCOMPARE(write(pty.master, stream.constData(), size_t(stream.size())),
                 ssize_t(stream.size()));
        QStringList lines = readLines(proc, int(patterns.size()));
        // Checked before the loop, which uses the index of a line to pick its pattern.
        QCOMPARE(lines.size(), patterns.size());
        for (int i = 0; i < lines.size(); ++i) {
            // CSV lines still carry a "\r" here, and the "$" in the patterns would not match in
            // front of it.
            if (lines[i].endsWith('\r'))
                lines[i].chop(1);
            QVERIFY2(QRegularExpression(patterns[i]).match(lines[i]).hasMatch(),
                     qPrintable(lines[i]));
        }
        // terminate sends SIGTERM. The exit code after a signal is checked in
        // commandEndsCleanlyOnSignals.
        proc.terminate();
        QVERIFY(proc.waitForFinished(5000));
    }

    // A board reset or an adapter pulled and plugged in again: the port is waited for and the
    // frames on the returned line are printed as before.
    void commandWaitsForLostPort()
    {
        // The command is given a symbolic link and not the pty's own path. That way a second pty,
        // whatever its number, can come back under the name the command is waiting for.
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyKELVRA");
        // Held by pointer so that it can be destroyed halfway through the test, which plays the
        // part of the adapter being pulled.
        auto pty = std::make_unique<RawPty>();
        QVERIFY(QFile::link(pty->path, link));
        fixture::Program tool(KELVRA_TELEMETRY_BIN, {"-p", link});
        QCOMPARE(waitUntilListening(tool.proc, *pty), "volts volt1=0 volt2=0 linkq=0");
        // A frame cut off by the loss: its start must not join the new line's first bytes.
        const QByteArray cut = hex("FFFE070809") + hex("FFFE01");
        QCOMPARE(write(pty->master, cut.constData(), size_t(cut.size())), ssize_t(cut.size()));
        // Read by the tool before the line goes: the whole frame printed, and nothing left in
        // the line's input queue.
        QCOMPARE(readLines(tool.proc, 1), QStringList{"volts volt1=7 volt2=8 linkq=9"});
        // Polls until the input queue is empty, meaning the command has taken in the unfinished FF
        // FE 01 as well. Otherwise those bytes could vanish with the line and the test would not
        // show what happens to a half-read frame. Starting at -1 keeps a failed ioctl from
        // counting as empty.
        QTRY_VERIFY(([&] {
            int queued = -1;
            return ::ioctl(pty->slave, FIONREAD, &queued) == 0 && queued == 0;
        }()));

        // The line goes first and its link after it, so that the name is gone until the second pty
        // takes it over.
        pty.reset();
        QVERIFY(QFile::remove(link));
        QVERIFY(tool.waitForError(link + ": connection lost; waiting for it to return"));
        QCOMPARE(tool.proc.state(), QProcess::Running);

        RawPty second;
        QVERIFY(QFile::link(second.path, link));
        // Frames are written only after this message, because whatever comes before the port is
        // open again may be lost.
        QVERIFY(tool.waitForError(link + ": open again"));
        // If the unfinished FF FE 01 had been kept, 02 03 would complete it and print volts 1 2 3.
        // Dropped with the old line, it leaves 02 03 as noise, and the first line printed is that
        // of the whole frame after them.
        const QByteArray bytes = hex("0203") + hex("FFFE040506");
        QCOMPARE(write(second.master, bytes.constData(), size_t(bytes.size())),
                 ssize_t(bytes.size()));
        QCOMPARE(readLines(tool.proc, 1), QStringList{"volts volt1=4 volt2=5 linkq=6"});
    }

    // Started from a terminal, it says where it listens (on stderr, so its output stays frames).
    void commandNamesPortOnTerminal()
    {
        // One pty is the port the command reads; the other is the terminal it believes it was
        // started from.
        RawPty line;
        RawPty terminal;
        QVERIFY(line.isOpen() && terminal.isOpen());
        QProcess proc;
        const int errFd = terminal.slave;
        // This runs in the child process before the command starts and puts the terminal in place
        // of standard error. The descriptor is captured by value, and standard output stays with
        // QProcess, so the two can be checked apart.
        proc.setChildProcessModifier([errFd] { ::dup2(errFd, STDERR_FILENO); });
        proc.start(KELVRA_TELEMETRY_BIN, {"-p", line.path});
        QVERIFY(proc.waitForStarted());
        QByteArray said;
        // The expected text ends in a bare "\n", so the terminal must pass line ends on without
        // turning them into "\r\n".
        const QByteArray want = "kelvra-telemetry: listening on " + line.path.toLocal8Bit() +
                                " at 115200 baud, 8N1 (Ctrl+C ends)\n";
        // The message may arrive in pieces, so each round adds what it reads and searches
        // everything gathered so far. A read that gives nothing just leads to the next round.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     char buf[256];
                                     const ssize_t n = ::read(terminal.master, buf, sizeof buf);
                                     if (n > 0)
                                         said.append(buf, n);
                                     return said.contains(want);
                                 }()),
                                 10000);
        // No frame was written to the port, so anything on standard output would be a message in
        // the wrong place.
        QVERIFY(proc.readAllStandardOutput().isEmpty());
        proc.terminate();
        QVERIFY(proc.waitForFinished(5000));
    }

    // The simulated device's telemetry, read by the command: exactly the frames the simulator
    // says it sent, from the first one after the port opened to the last.
    void devsimTelemetryArrivesAsSent()
    {
        // The simulator runs first and makes the link, then the command opens it. Some frames are
        // sent before that, so the comparison at the end lines up the two recordings by their last
        // rows and not by their first.
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyKELVRA"), sent = dir.filePath("sent.csv");
        // 1200 voltage frames at 400 a second take about three seconds, which leaves the command
        // time to start while frames are still being sent. The fixed seed gives each run the same
        // frames.
        fixture::Program sim(KELVRA_DEVSIM_BIN, {"--telemetry", "--link", link, "--rate", "400",
                                                 "--frames", "1200", "--seed", "7", "--csv", sent,
                                                 "--threshold-ms", "200", "--data-ms", "100"});
        // The link is the sign that the simulated port can be opened.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 10000);
        fixture::Program tool(KELVRA_TELEMETRY_BIN, {"-p", link, "--csv"});
        sim.waitFor([&](const QJsonObject &) {
            return sim.out.contains("telemetry: 1200 voltage frames sent");
        });
        // The wait above may also end without the message, so its arrival is checked separately
        // before the record is read.
        QVERIFY(sim.out.contains("telemetry: 1200 voltage frames sent"));
        const QStringList expected = withoutTimes(csvRows(sent));
        // More than 1200 because the threshold and user-data frames have rows of their own besides
        // the 1200 voltage frames.
        QVERIFY(expected.size() > 1200);
        QList<QByteArray> got;
        // Done when the newest row equals the last one in the simulator's record, with times and
        // port left out. The record has to end with a volts row for this to hold.
        QTRY_VERIFY_WITH_TIMEOUT(
            ([&] {
                while (tool.proc.canReadLine() || tool.proc.waitForReadyRead(10))
                    got << tool.proc.readLine();
                return !got.isEmpty() && got.last().contains(",volts,") &&
                       withoutTimes({got.last()}) == QStringList{expected.last()};
            }()),
            10000);
        // Takes the header out of the list as well as checking it, so that only data rows are left
        // to compare.
        QCOMPARE(got.takeFirst(), kelvra::csvHeader());
        const QStringList seen = withoutTimes(got);
        // A guard for the next comparison, which would also hold for a very short tail or for none
        // at all.
        QVERIFY2(seen.size() > expected.size() / 2, qPrintable(QString::number(seen.size())));
        // What was seen must be the unbroken end of what was sent. With 1240 rows seen of 1250, it
        // is compared with the rows from index 10 on, so a single lost, doubled or altered frame
        // fails.
        QCOMPARE(seen, expected.mid(expected.size() - seen.size()));
        // These two make sure the run really held the less frequent kinds, so that the comparison
        // above covers them.
        QVERIFY(seen.filter(QRegularExpression("^oversized,")).size() > 0);
        QVERIFY(seen.filter(QRegularExpression("^threshold,")).size() > 0);
    }

    // Each message is looked for directly after the program's name and may stop short of the full
    // text, as the row for 2305 does by leaving out the value that was given.
    void devsimTelemetryUsageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("rate 0") << QStringList{"--telemetry", "--rate", "0"}
                                << "--rate wants a whole number from 1 to 2304, got '0'";
        QTest::newRow("rate word") << QStringList{"--telemetry", "--rate", "fast"}
                                   << "--rate wants a whole number from 1 to 2304, got 'fast'";
        // 2304 is what the line can carry: 115200 baud with 10 bits a byte in 8N1 is 11520 bytes a
        // second, and a voltage frame takes 5 bytes.
        QTest::newRow("rate above the line") << QStringList{"--telemetry", "--rate", "2305"}
                                             << "--rate wants a whole number from 1 to 2304";
        QTest::newRow("seed") << QStringList{"--telemetry", "--seed", "-1"}
                              << "--seed wants a whole number of at least 0";
        QTest::newRow("without --telemetry")
            << QStringList{"--csv", "x.csv"} << "--csv goes with --telemetry";
        // The text ends after the file name and colon, so the system's reason is not compared.
        QTest::newRow("csv unwritable")
            << QStringList{"--telemetry", "--csv", "/nonexistent-kelvra/x.csv"}
            << "/nonexistent-kelvra/x.csv: ";
        QTest::newRow("csv without a name") << QStringList{"--telemetry", "--csv", ""} << ": ";
    }
    void devsimTelemetryUsageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QProcess proc;
        proc.start(KELVRA_DEVSIM_BIN, args);
        QVERIFY(proc.waitForFinished(5000));
        // Status 2 stands for wrong usage here, as it does for the telemetry command in
        // commandUsageAndOpenErrors.
        QCOMPARE(proc.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        // Qt may warn first (an empty file name); the tool's own line says what is wrong.
        QVERIFY2(err.contains("kelvra-devsim: " + message), qPrintable(err));
    }

    // --seed: the same seed sends the same frames, another seed others.
    void devsimTelemetryIsRepeatable()
    {
        QTemporaryDir dir;
        QList<QStringList> runs;
        // The first two runs share a seed and must agree; the third shows that the seed has an
        // effect at all.
        for (const char *seed : {"5", "5", "6"}) {
            // runs grows by one at the end of each round, so the files are run0.csv, run1.csv and
            // run2.csv and no run overwrites another's.
            const QString csv = dir.filePath(QString("run%1.csv").arg(runs.size()));
            fixture::Program sim(KELVRA_DEVSIM_BIN,
                                 {"--telemetry", "--rate", "max", "--frames", "300", "--seed", seed,
                                  "--csv", csv, "--data-ms", "20"});
            sim.waitFor(
                [&](const QJsonObject &) { return sim.out.contains("voltage frames sent"); });
            runs << withoutTimes(csvRows(csv));
            // Without this, runs that failed to write anything would be equal to each other and
            // pass.
            QCOMPARE(runs.last().filter(QRegularExpression("^volts,")).size(), 300);
        }
        // Times are already left out, so this compares the kinds, their order and their values.
        QCOMPARE(runs[0], runs[1]);
        QVERIFY(runs[0] != runs[2]);
    }

    // Frames written as CSV rows read back as the same frames.
    void csvRoundTrip()
    {
        // One frame of each kind. The second keeps the kind a new frame starts with and sets just
        // the volts fields.
        QList<kelvra::TelemetryFrame> frames(4);
        frames[0].kind = kelvra::TelemetryFrame::Kind::Threshold;
        // 3 and 255 are the highest channel and the highest byte value the reader accepts; the
        // volts below use -128 and 127 for the same reason.
        frames[0].threshold = {3, 255, 0, 7};
        frames[1].volt1 = -128;
        frames[1].volt2 = 127;
        frames[1].linkq = -1;
        frames[2].kind = kelvra::TelemetryFrame::Kind::Data;
        // The size is given because the bytes include a NUL, where a plain C string would end.
        // Comma, quotes and line break would upset a row if they were written as they are; as hex
        // they pass through.
        frames[2].data = QByteArray("a,\"b\"\r\n\0\xff", 9);
        frames[2].length = 9;
        frames[3].kind = kelvra::TelemetryFrame::Kind::Oversized;
        frames[3].length = 255;
        QByteArray text = kelvra::csvHeader();
        for (int i = 0; i < frames.size(); ++i) {
            // Steps of 1.5 ms come out even in the six decimals of the time column, so reading
            // them back loses nothing.
            frames[i].monoNs = 1'000'000'000 + i * 1'500'000;
            frames[i].utcMs = 1'797'000'000'123 + i;
            // The second argument is the moment the recording began, and the row holds the time
            // since then: the frame with i = 2 is written as 3 ms.
            text += kelvra::csvRow(frames[i], 1'000'000'000);
        }
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY(reader.readHeader());
        for (const kelvra::TelemetryFrame &f : frames) {
            const auto read = reader.next();
            QVERIFY2(read.has_value(), qPrintable(reader.error()));
            // This equality cannot take monoNs into account, since the frame read back holds the
            // time since the start and f the clock's own value. That is why the next line compares
            // it with the 1'000'000'000 taken off.
            QVERIFY(*read == f);
            QCOMPARE(read->monoNs, f.monoNs - 1'000'000'000);
        }
        // next() returns nothing both at the end and on a bad row; an empty error() is what tells
        // the two apart.
        QVERIFY(!reader.next());
        QVERIFY(reader.error().isEmpty());
    }

    // A recording someone edited: a broken row is named by its line, the rows before it stand.
    void csvRejects_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("error");
        QTest::newRow("fields") << QByteArray("1.0,2026-12-16T13:04:31.250Z,volts,,,,,1,2,3")
                                << "line 3: 10 fields where there are 13 columns";
        QTest::newRow("time") << QByteArray("x,2026-12-16T13:04:31.250Z,volts,,,,,1,2,3,,,")
                              << "line 3: time_s 'x' is not a number of seconds";
        QTest::newRow("utc") << QByteArray("1.0,yesterday,volts,,,,,1,2,3,,,")
                             << "line 3: utc 'yesterday' is not an ISO 8601 time";
        QTest::newRow("kind") << QByteArray("1.0,2026-12-16T13:04:31.250Z,power,,,,,1,2,3,,,")
                              << "line 3: unknown kind 'power'";
        // 128 is one more than a signed byte can hold.
        QTest::newRow("volt range")
            << QByteArray("1.0,2026-12-16T13:04:31.250Z,volts,,,,,128,2,3,,,")
            << "line 3: volts need volt1, volt2 and linkq from -128 to 127";
        QTest::newRow("channel")
            << QByteArray("1.0,2026-12-16T13:04:31.250Z,threshold,4,1,2,3,,,,,,")
            << "line 3: a threshold needs channel 0-3 and value, great, alarm 0-255";
        // The length says 3, but AABB holds two bytes.
        QTest::newRow("hex length")
            << QByteArray("1.0,2026-12-16T13:04:31.250Z,data,,,,,,,,3,AABB,")
            << "line 3: data_hex does not hold 3 bytes in hex";
        // The text ends before the quote is closed and well within the size limit, which gives a
        // different message from the row that runs past the limit.
        QTest::newRow("open quote")
            << QByteArray("1.0,\"2026") << "line 3: a quoted field is never closed";
        // 1e10 seconds are 1e19 nanoseconds, more than the roughly 9.22e18 that a signed 64-bit
        // count can hold.
        QTest::newRow("time beyond the clock")
            << QByteArray("1e10,2026-12-16T13:04:31.250Z,volts,,,,,1,2,3,,,")
            << "line 3: time_s '1e10' is not a number of seconds";
        // A line break inside quotes belongs to the field (as CRLF) and counts as a line.
        QTest::newRow("CRLF inside quotes")
            << QByteArray("1.0,\"2026-12-16\r\nT13:04:31.250Z\",volts,,,,,1,2,3,,,")
            << "line 4: utc '2026-12-16\r\nT13:04:31.250Z' is not an ISO 8601 time";
        QTest::newRow("LF inside quotes")
            << QByteArray("1.0,\"2026-12-16\nT13:04:31.250Z\",volts,,,,,1,2,3,,,")
            << "line 4: utc '2026-12-16\r\nT13:04:31.250Z' is not an ISO 8601 time";
        // The bound on a row's length, to the byte.
        constexpr qsizetype Max = kelvra::TelemetryCsvReader::MaxRowBytes;
        // This row passes the length check and fails the next one: without a comma it counts as a
        // single field.
        QTest::newRow("a row as long as allowed")
            << QByteArray(Max, 'x') << "line 3: 1 fields where there are 13 columns";
        QTest::newRow("a row a byte longer")
            << QByteArray(Max + 1, 'x')
            << "line 3: a row longer than 64 KiB, where a recording's rows are far shorter";
        // Inside an open quote the limit applies too, but the message names the quote, which is
        // the real reason the row grew.
        QTest::newRow("a quote open past the bound")
            << "1.0,\"" + QByteArray(Max, 'x')
            << "line 3: a quoted field is not closed within 64 KiB, where a recording's rows are "
               "far shorter";
    }
    // The times a spreadsheet may write back read as the same instant as ours.
    void csvUtcForms_data()
    {
        QTest::addColumn<QByteArray>("utc");
        QTest::addColumn<qint64>("ms");
        // Worked out by Qt from the calendar date, independently of the reader's own parsing.
        const qint64 base =
            QDateTime(QDate(2026, 12, 16), QTime(13, 4, 31, 250), Qt::UTC).toMSecsSinceEpoch();
        QTest::newRow("ours") << QByteArray("2026-12-16T13:04:31.250Z") << base;
        // A missing fraction counts as zero, which is 250 ms before the base time.
        QTest::newRow("no milliseconds") << QByteArray("2026-12-16T13:04:31Z") << base - 250;
        // 14:04 at an offset of +01:00 is 13:04 UTC, so the same instant.
        QTest::newRow("an offset") << QByteArray("2026-12-16T14:04:31.250+01:00") << base;
        QTest::newRow("leap day")
            << QByteArray("2028-02-29T00:00:00.000Z")
            << QDateTime(QDate(2028, 2, 29), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        // -1 marks a text that must be refused; the accepted times in this table all lie after
        // 1970 and are positive.
        QTest::newRow("no such day") << QByteArray("2026-02-30T00:00:00.000Z") << qint64(-1);
    }
    void csvUtcForms()
    {
        QFETCH(QByteArray, utc);
        QFETCH(qint64, ms);
        QByteArray text = kelvra::csvHeader() + "0.5," + utc + ",volts,,,,,1,2,3,,,\r\n";
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY(reader.readHeader());
        const auto frame = reader.next();
        if (ms < 0) {
            QVERIFY(!frame);
            QCOMPARE(reader.error(), "line 2: utc '" + utc + "' is not an ISO 8601 time");
        } else {
            QVERIFY2(frame, qPrintable(reader.error()));
            QCOMPARE(frame->utcMs, ms);
        }
    }

    // A recording as other programs write it back: LF or mixed line ends, every field quoted,
    // a comma inside quotes, blank lines, no line end at the end, a spreadsheet's byte-order
    // mark: the same frames.
    void csvReadsOtherWriters_data()
    {
        // The header loses its CRLF here, and the rows have none, so that each case below can
        // choose its own line ends.
        QTest::addColumn<QByteArray>("text");
        const QByteArray header = kelvra::csvHeader().chopped(2);
        const QByteArray volts = "0.5,2026-12-16T13:04:31.250Z,volts,,,,,-1,2,3,,,";
        const QByteArray data = "0.75,2026-12-16T13:04:31.500Z,data,,,,,,,,2,A0FF,";
        QTest::newRow("LF") << header + "\n" + volts + "\n" + data + "\n";
        QTest::newRow("CRLF and LF mixed") << header + "\r\n" + volts + "\n" + data + "\r\n";
        QTest::newRow("no line end at the end") << header + "\r\n" + volts + "\r\n" + data;
        QTest::newRow("blank lines") << header + "\r\n\r\n" + volts + "\r\n\n" + data + "\r\n\r\n";
        // Splitting at the commas and joining with "," in quotes, plus a quote at either end,
        // turns a,b into "a","b". Empty fields become a pair of quotes and must still read as
        // empty.
        QTest::newRow("every field quoted") << "\"" + header.split(',').join("\",\"") + "\"\r\n\"" +
                                                   volts.split(',').join("\",\"") + "\"\r\n\"" +
                                                   data.split(',').join("\",\"") + "\"\r\n";
        // The three bytes EF BB BF are the UTF-8 byte-order mark; left in place they would make
        // the first column's name differ from the expected header.
        QTest::newRow("byte-order mark")
            << "\xEF\xBB\xBF" + header + "\r\n" + volts + "\r\n" + data + "\r\n";
    }
    void csvReadsOtherWriters()
    {
        QFETCH(QByteArray, text);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY2(reader.readHeader(), qPrintable(reader.error()));
        const auto volts = reader.next();
        QVERIFY2(volts, qPrintable(reader.error()));
        QCOMPARE(int(volts->volt1), -1);
        // 0.5 seconds in nanoseconds.
        QCOMPARE(volts->monoNs, 500'000'000);
        const auto data = reader.next();
        QVERIFY2(data, qPrintable(reader.error()));
        QCOMPARE(data->data, QByteArray("\xA0\xFF"));
        QVERIFY(!reader.next());
        QCOMPARE(reader.error(), QString());
    }
    // A quoted comma is part of its field: a data_hex with one is named, not split.
    void csvQuotedCommaIsOneField()
    {
        // Splitting at the quoted comma would give 14 fields and the message about the number of
        // columns. A complaint about data_hex shows that the row was counted as 13.
        QByteArray text =
            kelvra::csvHeader() + "0.5,2026-12-16T13:04:31.250Z,data,,,,,,,,2,\"A0,FF\",\r\n";
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY(reader.readHeader());
        QVERIFY(!reader.next());
        QCOMPARE(reader.error(), "line 2: data_hex does not hold 2 bytes in hex");
    }

    // The good row in front must still be read, which shows that a broken row does not spoil those
    // before it. The error text is compared in full, line number included.
    void csvRejects()
    {
        QFETCH(QByteArray, row);
        QFETCH(QString, error);
        QByteArray text = kelvra::csvHeader() +
                          "0.5,2026-12-16T13:04:31.000Z,volts,,,,,1,2,3,,,\r\n" + row + "\r\n";
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        QVERIFY(reader.readHeader());
        QVERIFY(reader.next().has_value());
        QVERIFY(!reader.next().has_value());
        QCOMPARE(reader.error(), error);
    }

    // A large file with a quote left open, or with no line break at all (a recording cut
    // short, another program's file): refused at the row that starts it, naming its line,
    // having read little past that row, however long the file goes on.
    void csvWrongFileRefusedAtItsRow_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("rowAt"); // where the refused row begins
        QTest::addColumn<int>("frames");   // read before it; -1: the header is refused
        QTest::addColumn<QString>("error");
        const QByteArray row = "0.5,2026-12-16T13:04:31.000Z,volts,,,,,1,2,3,,,\r\n";
        // At 49 bytes a row this is 784,000 bytes without a single quote: far more than the reader
        // may take in, and nothing that would close the quote left open before it.
        const QByteArray rows = row.repeated(16'000);
        const QByteArray start = kelvra::csvHeader() + row;
        const QString openQuote =
            "a quoted field is not closed within 64 KiB, where a recording's rows are far shorter";
        const QString longRow =
            "a row longer than 64 KiB, where a recording's rows are far shorter";
        QTest::newRow("open quote in line 3 of 16,000")
            << start + "0.6,\"2026-12-16T13:04:31.000Z,volts,,,,,1,2,3,,,\r\n" + rows
            << qint64(start.size()) << 1 << "line 3: " + openQuote;
        // The quote opens in the middle of a field and on the first line, so the header itself is
        // refused.
        QTest::newRow("open quote in the first line of a text")
            << "He said \"hello\n" + QByteArray("and went on for a while\n").repeated(32'000)
            << qint64(0) << -1 << "line 1: " + openQuote;
        QTest::newRow("no line break after the header, 32 MiB")
            << kelvra::csvHeader() + QByteArray(32 << 20, 'x') << qint64(kelvra::csvHeader().size())
            << 0 << "line 2: " + longRow;
        QTest::newRow("no line break at all, 32 MiB")
            << QByteArray(32 << 20, '\x7f') << qint64(0) << -1 << "line 1: " + longRow;
    }
    void csvWrongFileRefusedAtItsRow()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, rowAt);
        QFETCH(int, frames);
        QFETCH(QString, error);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        kelvra::TelemetryCsvReader reader(&buffer);
        // A frames value of -1 stands for a refused header; any other value, 0 included, needs the
        // header to be accepted.
        QCOMPARE(reader.readHeader(), frames >= 0);
        int read = 0;
        // The check on frames keeps next() from being called after a refused header.
        while (frames >= 0 && reader.next())
            ++read;
        // Turns the -1 of a refused header into the 0 rows that were read.
        QCOMPARE(read, std::max(frames, 0));
        QCOMPARE(reader.error(), error);
        // Read in bounded pieces: a few rows' bound past the refused row's start, not the file.
        QVERIFY2(buffer.pos() <= rowAt + 3 * kelvra::TelemetryCsvReader::MaxRowBytes,
                 qPrintable(QString("read %1 of %2 bytes").arg(buffer.pos()).arg(text.size())));
    }

    // Standard output that cannot be written (a full disk): said on stderr and ended with
    // status 1 at the first frame (with --csv at its header), not frames dropped without a word.
    void commandOutputUnwritable_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("text") << QStringList{};
        QTest::newRow("json") << QStringList{"--json"};
        QTest::newRow("csv") << QStringList{"--csv"};
    }
    void commandOutputUnwritable()
    {
        QFETCH(QStringList, args);
        RawPty pty;
        QVERIFY(pty.isOpen());
        QProcess proc;
        // On Linux every write to /dev/full fails with "No space left on device", which stands in
        // for a full disk.
        proc.setStandardOutputFile("/dev/full");
        proc.start(KELVRA_TELEMETRY_BIN, QStringList{"-p", pty.path} + args);
        QVERIFY(proc.waitForStarted());
        const QByteArray frame = hex("FFFE010203");
        QDeadlineTimer deadline(10000);
        // waitUntilListening cannot be used, as no output comes back. Frames are sent until the
        // command ends or ten seconds have passed, and the 50 ms wait in each round also paces the
        // writes.
        while (proc.state() == QProcess::Running && !deadline.hasExpired()) {
            QCOMPARE(write(pty.master, frame.constData(), size_t(frame.size())),
                     ssize_t(frame.size()));
            proc.waitForFinished(50);
        }
        QCOMPARE(proc.state(), QProcess::NotRunning);
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        // Compared in full, so the failure has to be reported once and nothing else may be said.
        QCOMPARE(err, "kelvra-telemetry: standard output: No space left on device\n");
    }

    void commandEndsCleanlyOnSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    // Either signal has to lead to an ordinary exit with status 0. A process killed by the signal
    // itself would not end that way.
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

    // Status 2 is for a wrong command line and 3 for a device that cannot be used. In the usage
    // rows the device "x" is named as well, so the command line must be judged before any attempt
    // to open it.
    void commandUsageAndOpenErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option")
            << QStringList{"--bogus"} << 2 << "kelvra-telemetry: Unknown option";
        QTest::newRow("stray argument")
            << QStringList{"-p", "x", "extra"} << 2 << "unexpected argument";
        // Error 2 is ENOENT, reported with the system's own text.
        QTest::newRow("missing device") << QStringList{"-p", "ttyKELVRA-nonexistent"} << 3
                                        << "Can't open device. Error 2: No such file or directory";
        QTest::newRow("json and csv") << QStringList{"-p", "x", "--json", "--csv"} << 2
                                      << "--json and --csv exclude each other";
        // An ordinary file is refused when it is treated as a terminal, which on Linux is error
        // 25, ENOTTY.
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
        // One line break means one line: the error is not followed by a usage text or a second
        // message.
        QCOMPARE(err.count('\n'), 1);
    }
};

// Creates a QCoreApplication without a GUI, which the waits and processes above rely on, and runs
// the slots. The include after it brings in the code moc generates for a Q_OBJECT class defined in
// a .cpp file; without it the test does not link.
QTEST_GUILESS_MAIN(TestTelemetry)
#include "test_telemetry.moc"
