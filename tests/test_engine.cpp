#include "enginefixture.h"

#include "transfer/image.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using kelvra::State;
using kelvra::TransferEngine;
using kelvra::TransferEvent;
using Kind = TransferEvent::Kind;
namespace ctl = kelvra::ctl;

Q_DECLARE_METATYPE(State)

namespace
{

enum class Split { Whole, PerByte, Halves };

// An image held in memory, open for reading.
struct ImageBuffer : QBuffer {
    explicit ImageBuffer(const QByteArray &bytes)
    {
        setData(bytes);
        open(QIODevice::ReadOnly);
    }
};

// Feeds `bytes` the way they might come off the line, read at `atMs` (the engine's last time
// when negative), and collects what the engine sends.
QByteArray feed(TransferEngine &engine, const QByteArray &bytes, Split split = Split::Whole,
                qint64 atMs = -1)
{
    QByteArray out;
    auto push = [&](QByteArrayView part) {
        if (atMs < 0)
            engine.feed(part);
        else
            engine.feed(part, atMs);
        out += engine.takeOutgoing();
    };
    switch (split) {
    case Split::Whole:
        push(bytes);
        break;
    case Split::PerByte:
        for (char b : bytes)
            push(QByteArrayView(&b, 1));
        break;
    case Split::Halves:
        push(QByteArrayView(bytes).first(bytes.size() / 2));
        push(QByteArrayView(bytes).sliced(bytes.size() / 2));
        break;
    }
    return out;
}

QList<Kind> kinds(const QList<TransferEvent> &events)
{
    QList<Kind> k;
    for (const auto &e : events)
        k << e.kind;
    return k;
}

void identify(TransferEngine &engine)
{
    feed(engine, fixture::announcement());
    engine.takeEvents();
    QCOMPARE(engine.state(), State::Linked);
}

// Identifies, arms with `image` and lets the device's next byte start the transfer.
void startDownload(TransferEngine &engine, QIODevice &image, qint64 size)
{
    identify(engine);
    QVERIFY(engine.arm(&image, size));
    QCOMPARE(engine.state(), State::Armed);
    QCOMPARE(feed(engine, QByteArray(1, 0x00)), QByteArray()); // the starting byte is not answered
    QCOMPARE(engine.state(), State::Sending);
    const auto events = engine.takeEvents();
    QCOMPARE(kinds(events), QList<Kind>{Kind::Started});
    QCOMPARE(events.first().percent, 0);
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void identification_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("split");
        QTest::addColumn<QString>("line");
        const QByteArray a = fixture::announcement();
        QTest::newRow("one read") << a << int(Split::Whole) << fixture::identityLine;
        QTest::newRow("two reads") << a << int(Split::Halves) << fixture::identityLine;
        QTest::newRow("byte per read") << a << int(Split::PerByte) << fixture::identityLine;
        QTest::newRow("noise before") << QByteArray("\x00\x06\x15\x18\xff", 5) + a
                                      << int(Split::Whole) << fixture::identityLine;
        // 0x03 inside the identity is identity data, not a new announcement.
        QTest::newRow("ETX inside identity")
            << fixture::announcement(QByteArray::fromHex("03030303030303030000FFFE00000000"))
            << int(Split::PerByte) << "UID: 03 03 03 03 03 03 03 03 V254.255";
    }
    void identification()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, split);
        QFETCH(QString, line);
        TransferEngine engine;
        QCOMPARE(feed(engine, bytes, Split(split)), QByteArray(8, ctl::ETX));
        QCOMPARE(engine.state(), State::Linked);
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Identified});
        QCOMPARE(events.first().text, line);
    }

    void identityFields()
    {
        TransferEngine engine;
        feed(engine, fixture::announcement());
        QCOMPARE(TransferEngine::uidHex(engine.identity()), QString("0123456789ABCDEF"));
        QCOMPARE(TransferEngine::versionText(engine.identity()), QString("1.2"));
    }

    void linkedAnswersEveryByte_data()
    {
        QTest::addColumn<QByteArray>("burst");
        QTest::newRow("one") << QByteArray(1, 'x');
        QTest::newRow("control bytes") << QByteArray("\x02\x04\x06\x15\x18", 5);
        QTest::newRow("1024") << fixture::patternImage(1024);
        // A repeated announcement is just 17 more bytes to answer; the identity stays.
        QTest::newRow("announcement again")
            << fixture::announcement(QByteArray::fromHex("FFFFFFFFFFFFFFFF0000090900000000"));
    }
    void linkedAnswersEveryByte()
    {
        QFETCH(QByteArray, burst);
        TransferEngine engine;
        identify(engine);
        QCOMPARE(feed(engine, burst), QByteArray(burst.size(), ctl::ETX));
        QCOMPARE(engine.state(), State::Linked);
        QVERIFY(engine.takeEvents().isEmpty());
        QCOMPARE(TransferEngine::identityLine(engine.identity()), fixture::identityLine);
    }

    void downloadBeforeIdentificationArmsNothing()
    {
        TransferEngine engine;
        ImageBuffer image(fixture::patternImage(100));
        QVERIFY(!engine.arm(&image, image.size()));
        QCOMPARE(engine.state(), State::WaitStart);
        feed(engine, fixture::announcement());
        QVERIFY(engine.arm(&image, image.size()));
        QCOMPARE(engine.state(), State::Armed);
    }

    void blocks_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("percents");
        QTest::newRow("1 byte") << 1 << QList<int>{100};
        QTest::newRow("1024") << 1024 << QList<int>{100};
        QTest::newRow("1025") << 1025 << QList<int>{99, 100};
        QTest::newRow("1500") << 1500 << QList<int>{68, 100};
        QTest::newRow("2048") << 2048 << QList<int>{50, 100};
        QTest::newRow("3000") << 3000 << QList<int>{34, 68, 100};
    }
    void blocks()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, percents);
        const QByteArray img = fixture::patternImage(size);
        ImageBuffer image(img);

        TransferEngine engine;
        startDownload(engine, image, size);
        for (int i = 0; i < percents.size(); ++i) {
            QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, i));
            const auto events = engine.takeEvents();
            QCOMPARE(kinds(events), QList<Kind>{Kind::Progress});
            QCOMPARE(events.first().percent, percents.at(i));
            QCOMPARE(events.first().bytes, std::min<qint64>(size, 1024 * (i + 1)));
            QCOMPARE(events.first().total, qint64(size));
        }
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), QByteArray(1, ctl::EOT));
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Finished});
        QCOMPARE(events.first().text, QString("Download OK"));
        QCOMPARE(events.first().percent, 100);
        QCOMPARE(engine.state(), State::WaitStart);
        // Nothing more: the device must announce itself again.
        QCOMPARE(feed(engine, QByteArray(3, ctl::ACK)), QByteArray());
    }

    void nakResendsTheLastBlock()
    {
        const QByteArray img = fixture::patternImage(2500);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());

        // A NAK before any block of this download has nothing to resend.
        QCOMPARE(feed(engine, QByteArray(1, ctl::NAK)), QByteArray());
        const QByteArray first = fixture::expectedBlock(img, 0);
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), first);
        // Stray bytes around the NAK in the same read change nothing of what is resent.
        QCOMPARE(feed(engine, QByteArray("\x11\x15\x7f\x15", 4)), first + first);
        // Two ACKs in one read: two consecutive blocks, each with its STX.
        QCOMPARE(feed(engine, QByteArray(2, ctl::ACK)),
                 fixture::expectedBlock(img, 1) + fixture::expectedBlock(img, 2));
        QCOMPARE(feed(engine, QByteArray(1, ctl::NAK)), fixture::expectedBlock(img, 2));
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), QByteArray(1, ctl::EOT));
    }

    void nakAfterAnEarlierDownloadSendsNothing()
    {
        const QByteArray img = fixture::patternImage(10);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        feed(engine, QByteArray(2, ctl::ACK)); // block, EOT
        image.seek(0);
        startDownload(engine, image, img.size());
        QCOMPARE(feed(engine, QByteArray(1, ctl::NAK)), QByteArray());
    }

    void cancelThenBytesInWaitStart()
    {
        const QByteArray img = fixture::patternImage(5000);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        feed(engine, QByteArray(1, ctl::ACK));
        engine.takeEvents();

        // CAN, then a fresh announcement in the same read: nothing answers the CAN, the
        // announcement starts a new identification.
        QCOMPARE(feed(engine, QByteArray("\x18\x06", 2) + fixture::announcement()),
                 QByteArray(8, ctl::ETX));
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), (QList<Kind>{Kind::Canceled, Kind::Identified}));
        QCOMPARE(events.first().text, QString("DOWNLOAD CANCELED"));
        QCOMPARE(engine.state(), State::Linked);

        // A new download starts again from the first block.
        image.seek(0);
        QVERIFY(engine.arm(&image, img.size()));
        feed(engine, "x");
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
    }

    // The device restarts (brown-out, watchdog) and announces itself again mid-download.
    void restartEndsTheDownload_data()
    {
        QTest::addColumn<int>("blocksBefore");
        QTest::addColumn<int>("split");
        QTest::addColumn<int>("percent");
        for (auto [split, name] :
             {std::pair{Split::Whole, "whole"}, {Split::PerByte, "per byte"}}) {
            QTest::addRow("after the first block, %s", name) << 1 << int(split) << 34;
            QTest::addRow("after block 2, %s", name) << 2 << int(split) << 68;
            QTest::addRow("after the last block, %s", name) << 3 << int(split) << 100;
        }
    }
    void restartEndsTheDownload()
    {
        QFETCH(int, blocksBefore);
        QFETCH(int, split);
        QFETCH(int, percent);
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        for (int i = 0; i < blocksBefore; ++i)
            feed(engine, QByteArray(1, ctl::ACK));
        engine.takeEvents();

        // The announcement is read as a fresh identification; a byte after it is answered.
        QCOMPARE(feed(engine, fixture::announcement() + 'x', Split(split)),
                 QByteArray(8, ctl::ETX) + ctl::ETX);
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), (QList<Kind>{Kind::Failed, Kind::Identified}));
        QCOMPARE(events[0].text, QString("Download failed"));
        QCOMPARE(events[0].cause, TransferEvent::Cause::DeviceRestart);
        QCOMPARE(events[0].percent, percent); // the bar stays where it stopped
        QCOMPARE(events[1].text, fixture::identityLine);
        QCOMPARE(engine.state(), State::Linked);

        // "Download" again: from the first block, and no stale block for an early NAK.
        image.seek(0);
        QVERIFY(engine.arm(&image, img.size()));
        feed(engine, "x");
        QCOMPARE(feed(engine, QByteArray(1, ctl::NAK)), QByteArray());
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
    }

    // Before the device asked for a block, its announcement is a repeat that crossed our
    // answer (or a restart that lost nothing): answered, and the download stays armed.
    void announcementBeforeTheFirstBlockKeepsTheDownloadArmed()
    {
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        // Each is answered; the second arrives armed and is identity too, so the download
        // starts only with the device's next byte.
        QCOMPARE(feed(engine, fixture::announcement() + fixture::announcement(), Split::PerByte),
                 QByteArray(16, ctl::ETX));
        QCOMPARE(engine.state(), State::Armed);
        QVERIFY(engine.takeEvents().isEmpty());
        feed(engine, "x");
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>{Kind::Started});
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
    }

    // A repeat of the announcement that crossed our answer, arriving once armed: its ETX
    // starts the download, and its UID, which here holds a CAN byte, must not cancel it.
    void announcementRepeatWhileArmed()
    {
        const QByteArray id = QByteArray::fromHex("0123456789ABCE18") + fixture::identity.mid(8);
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        feed(engine, fixture::announcement(id));
        engine.takeEvents();
        QVERIFY(engine.arm(&image, img.size()));
        QCOMPARE(feed(engine, fixture::announcement(id)), QByteArray(8, ctl::ETX));
        QCOMPARE(engine.state(), State::Armed);
        QVERIFY(engine.takeEvents().isEmpty());
        QCOMPARE(feed(engine, QByteArray(1, 0x00)), QByteArray()); // the device's probe starts it
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>{Kind::Started});
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
        QVERIFY(!kinds(engine.takeEvents()).contains(Kind::Canceled));
    }

    // An ETX during a download opens an announcement: what follows it within the burst is
    // identity, never a request, even when it turns out to be no announcement at all (a UID
    // prefix cut short, line noise). A pause inside it ends the download as failed: what comes
    // after may be the rest of an announcement (the device paused, or our process stalled
    // between two reads), and no byte of it may pull a block.
    void pauseInsideAnAnnouncementFailsTheDownload_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("after"); // what comes after the pause
        const QByteArray id = fixture::identity;
        const QByteArray acks = QByteArray::fromHex("0606060606060606") + id.mid(8);
        for (int n : {0, 1, 7, 15}) {
            QTest::addRow("UID cut after %d, then ACK", n)
                << QByteArray(1, ctl::ETX) + id.left(n) << QByteArray(1, ctl::ACK);
            QTest::addRow("a UID of ACKs cut after %d, then its rest", n)
                << QByteArray(1, ctl::ETX) + acks.left(n) << acks.mid(n);
        }
        QTest::newRow("noise with ETX, then ACK")
            << QByteArray("\x03\x03\x55\x03\x01\x03", 6) << QByteArray(1, ctl::ACK);
        QTest::newRow("fifteen requests after an ETX, then one more")
            << QByteArray(1, ctl::ETX) + QByteArray(15, ctl::ACK) << QByteArray(1, ctl::ACK);
    }
    void pauseInsideAnAnnouncementFailsTheDownload()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, after);
        const QByteArray img = fixture::patternImage(5000);
        for (Split split : {Split::Whole, Split::PerByte}) {
            ImageBuffer image(img);
            TransferEngine engine;
            feed(engine, fixture::announcement(), Split::Whole, 1000);
            QVERIFY(engine.arm(&image, img.size()));
            feed(engine, "x", Split::Whole, 1000);
            QCOMPARE(feed(engine, QByteArray(1, ctl::ACK), Split::Whole, 1000),
                     fixture::expectedBlock(img, 0));
            engine.takeEvents();

            QCOMPARE(feed(engine, bytes, split, 1100), QByteArray());
            QCOMPARE(engine.state(), State::Sending);
            QVERIFY(engine.takeEvents().isEmpty());
            // Within the burst's time, still held: the device cannot have asked yet.
            QCOMPARE(feed(engine, QByteArray(), split, 1100 + TransferEngine::AnnouncementGapMs),
                     QByteArray());
            QCOMPARE(feed(engine, after, split, 1101 + TransferEngine::AnnouncementGapMs),
                     QByteArray());
            const auto events = engine.takeEvents();
            QCOMPARE(kinds(events), QList<Kind>{Kind::Failed});
            QCOMPARE(events[0].cause, TransferEvent::Cause::AnnouncementBroken);
            QCOMPARE(events[0].bytes, qint64(1024));
            QCOMPARE(engine.state(), State::WaitStart);
        }
    }

    // One stray ETX (or an ETX and a few bytes) mid-download, then nothing: the device waits for
    // the block it asked for behind the noise, so no byte will come to resolve what is held. The
    // engine names the time at which the pause settles it, and given that time alone it ends the
    // download as failed; before it, nothing happens; outside a download nothing waits on it.
    void quietLineResolvesAHeldAnnouncement_data()
    {
        QTest::addColumn<bool>("firstBlockSent");
        QTest::addColumn<QByteArray>("held");
        for (bool sent : {false, true}) {
            const char *when = sent ? "sending" : "armed";
            QTest::addRow("%s: a lone ETX", when) << sent << QByteArray(1, ctl::ETX);
            QTest::addRow("%s: ETX and half a UID", when)
                << sent << QByteArray(1, ctl::ETX) + fixture::identity.left(8);
            QTest::addRow("%s: ETX and fifteen bytes", when)
                << sent << QByteArray(1, ctl::ETX) + fixture::identity.left(15);
        }
    }
    void quietLineResolvesAHeldAnnouncement()
    {
        QFETCH(bool, firstBlockSent);
        QFETCH(QByteArray, held);
        const QByteArray img = fixture::patternImage(5000);
        ImageBuffer image(img);
        TransferEngine engine;
        feed(engine, fixture::announcement(), Split::Whole, 1000);
        QCOMPARE(engine.deadline(), qint64(-1));
        QVERIFY(engine.arm(&image, img.size()));
        if (firstBlockSent) {
            feed(engine, "x", Split::Whole, 1000);
            QCOMPARE(feed(engine, QByteArray(1, ctl::ACK), Split::Whole, 1000),
                     fixture::expectedBlock(img, 0));
        }
        engine.takeEvents();
        QCOMPARE(engine.deadline(), qint64(-1));

        QCOMPARE(feed(engine, held.left(1), Split::Whole, 2000), QByteArray());
        QCOMPARE(feed(engine, held.sliced(1), Split::PerByte, 2050), QByteArray());
        const qint64 due = engine.deadline();
        const qint64 lastByteAt = held.size() > 1 ? 2050 : 2000;
        QCOMPARE(due, lastByteAt + TransferEngine::AnnouncementGapMs + 1);
        QCOMPARE(feed(engine, QByteArray(), Split::Whole, due - 1), QByteArray());
        QVERIFY(engine.takeEvents().isEmpty());

        QCOMPARE(feed(engine, QByteArray(), Split::Whole, due), QByteArray());
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Failed});
        QCOMPARE(events[0].cause, TransferEvent::Cause::AnnouncementBroken);
        QCOMPARE(engine.state(), State::WaitStart);
        QCOMPARE(engine.deadline(), qint64(-1));
        // The request that was behind the noise pulls nothing.
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK), Split::Whole, due + 1), QByteArray());
    }

    // A complete announcement, or one held while linked, leaves nothing waiting on the clock.
    void nothingWaitsOnTheClockOutsideAHeldDownload()
    {
        TransferEngine engine;
        feed(engine, fixture::announcement(), Split::Whole, 0);
        feed(engine, QByteArray(1, ctl::ETX) + fixture::identity.left(4), Split::Whole, 10);
        QCOMPARE(engine.state(), State::Linked);
        QCOMPARE(engine.deadline(), qint64(-1));
    }

    // The same pause inside a repeat that crossed the arming: the download has not started,
    // and none of the rest starts it or pulls a block.
    void pauseInsideTheCrossingRepeat_data()
    {
        QTest::addColumn<int>("cut");
        for (int cut = 1; cut <= TransferEngine::IdentitySize; ++cut)
            QTest::addRow("cut %d", cut) << cut;
    }
    void pauseInsideTheCrossingRepeat()
    {
        QFETCH(int, cut);
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        const QByteArray repeat = fixture::announcement(QByteArray::fromHex("0606060606060606") +
                                                        fixture::identity.mid(8));
        QCOMPARE(feed(engine, repeat + repeat.left(cut), Split::Whole, 0),
                 QByteArray(8 + cut, ctl::ETX));
        engine.takeEvents();
        QVERIFY(engine.arm(&image, img.size()));
        const QByteArray out = feed(engine, repeat.sliced(cut) + QByteArray(3, ctl::ACK),
                                    Split::Whole, TransferEngine::AnnouncementGapMs + 1);
        QVERIFY2(!out.contains(ctl::STX) && !out.contains(ctl::EOT), out.toHex().constData());
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Failed});
        QCOMPARE(events[0].cause, TransferEvent::Cause::AnnouncementBroken);
    }

    // An identity with `byte` at `position`, the rest the fixture's.
    static QByteArray identityWith(char byte, int position,
                                   const QByteArray &base = fixture::identity)
    {
        QByteArray id = base;
        id[position] = byte;
        return id;
    }
    static void controlBytesAtEveryPositionAndCut(const QByteArray &base)
    {
        QTest::addColumn<QByteArray>("identity");
        QTest::addColumn<int>("cut");
        for (char byte : {ctl::ACK, ctl::NAK, ctl::CAN}) {
            for (int position = 0; position < TransferEngine::IdentitySize; ++position) {
                for (int cut = 1; cut <= TransferEngine::IdentitySize; ++cut) {
                    QTest::addRow("%02X at %d, cut %d", int(byte), position, cut)
                        << identityWith(byte, position, base) << cut;
                }
            }
        }
    }

    // The device repeats its announcement until answered; the repeat that crossed our answer
    // is cut by the arming: its first `cut` bytes come while linked, the rest once armed. The
    // rest is identity: the download stays armed and starts from its first block.
    void repeatCutByTheArming_data() { controlBytesAtEveryPositionAndCut(fixture::identity); }
    void repeatCutByTheArming()
    {
        QFETCH(QByteArray, identity);
        QFETCH(int, cut);
        const QByteArray img = fixture::patternImage(2 * 1024 + 5);
        ImageBuffer image(img);
        TransferEngine engine;
        const QByteArray repeat = fixture::announcement(identity);
        QCOMPARE(feed(engine, repeat + repeat.left(cut)), QByteArray(8 + cut, ctl::ETX));
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>{Kind::Identified});
        QVERIFY(engine.arm(&image, img.size()));
        QCOMPARE(feed(engine, repeat.sliced(cut), Split::PerByte), QByteArray(8, ctl::ETX));
        QCOMPARE(engine.state(), State::Armed);
        QVERIFY(engine.takeEvents().isEmpty());
        feed(engine, QByteArray(1, 0x00)); // the device's probe
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>{Kind::Started});
        for (int i = 0; i < 3; ++i)
            QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, i));
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), QByteArray(1, ctl::EOT));
    }

    // A board pulled mid-download and another placed on the same line, which announces
    // itself in two reads cut anywhere: the download fails, none of the new board's bytes
    // pulls a block, and the new board is identified, ready for its own download.
    void anotherDeviceMidDownload_data()
    {
        controlBytesAtEveryPositionAndCut(QByteArray::fromHex("B0000000000000010000020100000000"));
    }
    void anotherDeviceMidDownload()
    {
        QFETCH(QByteArray, identity);
        QFETCH(int, cut);
        const QByteArray img = fixture::patternImage(6 * 1024);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        feed(engine, QByteArray(2, ctl::ACK));
        engine.takeEvents();

        const QByteArray other = fixture::announcement(identity);
        QByteArray out = feed(engine, other.left(cut), Split::Whole, 10);
        out += feed(engine, other.sliced(cut), Split::Whole, 20);
        QCOMPARE(out, QByteArray(8, ctl::ETX));
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), (QList<Kind>{Kind::Failed, Kind::Identified}));
        QCOMPARE(events[0].cause, TransferEvent::Cause::DeviceChanged);
        QCOMPARE(events[0].bytes, qint64(2048));
        QCOMPARE(engine.state(), State::Linked);
        QCOMPARE(engine.identity(), [&] {
            TransferEngine::Identity id;
            std::copy(identity.begin(), identity.end(), id.begin());
            return id;
        }());
        ImageBuffer again(img);
        QVERIFY(engine.arm(&again, img.size()));
        feed(engine, "x");
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
    }

    // A device that keeps refusing one block ends the download: it is not pulling blocks.
    void resendsOfOneBlockAreCapped()
    {
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 0));
        // The count is per block: a block that went through starts it afresh.
        QByteArray tenTimes;
        for (int i = 0; i < TransferEngine::MaxResends; ++i)
            tenTimes += fixture::expectedBlock(img, 0);
        QCOMPARE(feed(engine, QByteArray(TransferEngine::MaxResends, ctl::NAK)), tenTimes);
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 1));
        engine.takeEvents();
        tenTimes.clear();
        for (int i = 0; i < TransferEngine::MaxResends; ++i)
            tenTimes += fixture::expectedBlock(img, 1);
        QCOMPARE(feed(engine, QByteArray(TransferEngine::MaxResends, ctl::NAK)), tenTimes);
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>(TransferEngine::MaxResends, Kind::Resent));
        QCOMPARE(feed(engine, QByteArray(1, ctl::NAK) + ctl::ACK + ctl::ACK), QByteArray());
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Failed});
        QCOMPARE(events.first().cause, TransferEvent::Cause::Resends);
        QCOMPARE(engine.state(), State::WaitStart);
    }

    // At a fixture, a device is taken only when its announcement repeats identically; the
    // firmware of a board just flashed talks on the line, ETX and ACK bytes among its output,
    // and nothing may be sent into it.
    void confirmedAnnouncements_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("taken");
        const QByteArray a = fixture::announcement();
        QByteArray chatter;
        for (int i = 0; i < 20; ++i)
            chatter += "\x03" + QByteArray::number(i).rightJustified(10, '0') + "\x06\x15ok\r\n";
        QTest::newRow("firmware output") << chatter << false;
        QTest::newRow("one announcement") << a << false;
        QTest::newRow("one announcement after output") << chatter + a << false;
        QTest::newRow("repeated") << a + a << true;
        QTest::newRow("repeated three times") << a + a + a << true;
        QTest::newRow("repeated after output") << chatter + a + a << true;
        QTest::newRow("a byte between") << a + 'x' + a << false;
        QTest::newRow("two devices") << a + fixture::announcement(identityWith(0x06, 3)) << false;
        QTest::newRow("output line twice apart")
            << chatter.left(17) + chatter.left(17).replace('0', '1') << false;
        for (char byte : {ctl::ACK, ctl::NAK, ctl::CAN}) {
            for (int position = 0; position < TransferEngine::IdentitySize; ++position) {
                const QByteArray b = fixture::announcement(identityWith(byte, position));
                QTest::addRow("%02X at %d, repeated", int(byte), position)
                    << chatter + b + b << true;
                QTest::addRow("%02X at %d, once", int(byte), position) << chatter + b << false;
            }
        }
    }
    void confirmedAnnouncements()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, taken);
        for (Split split : {Split::Whole, Split::PerByte, Split::Halves}) {
            // After a download that ended well, which is when the firmware starts talking.
            const QByteArray img = fixture::patternImage(10);
            ImageBuffer image(img);
            TransferEngine engine;
            engine.setConfirmAnnouncements(true);
            QCOMPARE(feed(engine, fixture::announcement() + fixture::announcement()),
                     QByteArray(8, ctl::ETX));
            QVERIFY(engine.arm(&image, img.size()));
            feed(engine, QByteArray(1, 0x00) + ctl::ACK + ctl::ACK);
            QCOMPARE(kinds(engine.takeEvents()), (QList<Kind>{Kind::Identified, Kind::Started,
                                                              Kind::Progress, Kind::Finished}));

            QCOMPARE(feed(engine, bytes, split), taken ? QByteArray(8, ctl::ETX) : QByteArray());
            QCOMPARE(kinds(engine.takeEvents()),
                     taken ? QList<Kind>{Kind::Identified} : QList<Kind>{});
            QCOMPARE(engine.state(), taken ? State::Linked : State::WaitStart);
        }
    }

    // At a fixture, a board pulled mid-download and another placed: the new one is taken once
    // its announcement repeats, and not answered before.
    void confirmedAnnouncementAfterASwap()
    {
        const QByteArray img = fixture::patternImage(6 * 1024);
        ImageBuffer image(img);
        TransferEngine engine;
        engine.setConfirmAnnouncements(true);
        feed(engine, fixture::announcement() + fixture::announcement());
        QVERIFY(engine.arm(&image, img.size()));
        feed(engine, QByteArray(1, 0x00) + ctl::ACK + ctl::ACK);
        engine.takeEvents();
        const QByteArray other =
            fixture::announcement(QByteArray::fromHex("A0000000000600010000020100000000"));
        QCOMPARE(feed(engine, other, Split::PerByte), QByteArray());
        QCOMPARE(kinds(engine.takeEvents()), QList<Kind>{Kind::Failed});
        QCOMPARE(feed(engine, other, Split::PerByte), QByteArray(8, ctl::ETX));
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Identified});
        QCOMPARE(events.first().text, QString("UID: A0 00 00 00 00 06 00 01 V1.2"));
    }

    // A fixture that begins to listen in the middle of an announcement whose identity holds a
    // 0x03: the rest of that one and the start of the next, read from the 0x03 on, repeat as
    // identically as the real thing. The pause a bootloader makes between its repeats tells
    // them apart: the device is taken with its own UID, never a rotation of it.
    void listeningFromTheMiddleOfAnAnnouncement_data()
    {
        QTest::addColumn<int>("position"); // of the 0x03 in the identity
        for (int position : {0, 4, 9, 15})
            QTest::addRow("0x03 at %d", position) << position;
    }
    void listeningFromTheMiddleOfAnAnnouncement()
    {
        QFETCH(int, position);
        const QByteArray id = identityWith(ctl::ETX, position);
        const QByteArray ann = fixture::announcement(id);
        TransferEngine engine;
        engine.setConfirmAnnouncements(true);
        feed(engine, ann.mid(1), Split::Whole, 0); // the real ETX came before we listened
        QByteArray out;
        for (int repeat = 1; repeat <= 3; ++repeat)
            out += feed(engine, ann, Split::PerByte, repeat * 100); // a repeat every 100 ms
        QCOMPARE(out, QByteArray(8, ctl::ETX));
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Identified});
        TransferEngine::Identity expected;
        std::copy(id.begin(), id.end(), expected.begin());
        QCOMPARE(engine.identity(), expected);
    }

    // At a fixture, until the first block, the bytes after the start must be requests: a
    // firmware that printed one line twice talks on, and no block goes out for its ACK bytes.
    // A bootloader's NAK before any block is harmless and waits for its ACK.
    void firstBytesAtAFixtureMustBeRequests_data()
    {
        QTest::addColumn<QByteArray>("after"); // after the start byte
        QTest::addColumn<bool>("fails");
        QTest::newRow("text, then ACK") << QByteArray("\xfe\x06", 2) << true;
        QTest::newRow("STX") << QByteArray(1, ctl::STX) << true;
        QTest::newRow("ACK") << QByteArray(1, ctl::ACK) << false;
        QTest::newRow("NAK, then ACK") << QByteArray("\x15\x06", 2) << false;
    }
    void firstBytesAtAFixtureMustBeRequests()
    {
        QFETCH(QByteArray, after);
        QFETCH(bool, fails);
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        engine.setConfirmAnnouncements(true);
        feed(engine, fixture::announcement() + fixture::announcement());
        engine.takeEvents();
        QVERIFY(engine.arm(&image, img.size()));
        const QByteArray out = feed(engine, QByteArray(1, char(0xff)) + after);
        const auto events = engine.takeEvents();
        if (fails) {
            QCOMPARE(out, QByteArray());
            QCOMPARE(kinds(events), (QList<Kind>{Kind::Started, Kind::Failed}));
            QCOMPARE(events.last().cause, TransferEvent::Cause::NoRequest);
        } else {
            QCOMPARE(out, fixture::expectedBlock(img, 0));
            // Past the first block, stray bytes are line noise again.
            QCOMPARE(feed(engine, QByteArray("\xfe\x06", 2)), fixture::expectedBlock(img, 1));
        }
        // The protocol as written takes any byte between requests as noise.
        TransferEngine plain;
        ImageBuffer again(img);
        feed(plain, fixture::announcement());
        QVERIFY(plain.arm(&again, img.size()));
        QCOMPARE(feed(plain, QByteArray(1, char(0xff)) + QByteArray("\xfe\x06", 2)),
                 fixture::expectedBlock(img, 0));
    }

    void bytesAfterEotAreHandledInWaitStart()
    {
        const QByteArray img = fixture::patternImage(7);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        feed(engine, QByteArray(1, ctl::ACK));
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK) + fixture::announcement()),
                 QByteArray(1, ctl::EOT) + QByteArray(8, ctl::ETX));
        QCOMPARE(kinds(engine.takeEvents()),
                 (QList<Kind>{Kind::Progress, Kind::Finished, Kind::Identified}));
    }

    void armIsRefusedWhileSending()
    {
        const QByteArray img = fixture::patternImage(3000);
        ImageBuffer image(img);
        TransferEngine engine;
        startDownload(engine, image, img.size());
        feed(engine, QByteArray(1, ctl::ACK));

        ImageBuffer other(QByteArray(10, 'z'));
        QVERIFY(!engine.arm(&other, other.size()));
        QCOMPARE(engine.state(), State::Sending);
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), fixture::expectedBlock(img, 1));
    }

    void disarmAndReset()
    {
        ImageBuffer image("abc");
        TransferEngine engine;
        identify(engine);
        engine.arm(&image, 3);
        engine.disarm();
        QCOMPARE(engine.state(), State::Linked);
        QCOMPARE(feed(engine, "x"), QByteArray(1, ctl::ETX)); // answered: no transfer started
        engine.reset();
        QCOMPARE(engine.state(), State::WaitStart);
        QCOMPARE(feed(engine, "x"), QByteArray());
    }

    // A device that fails mid-image: whatever happened, no EOT and no "Download OK".
    void readErrorEndsTheTransfer()
    {
        class FailingDevice : public QIODevice
        {
        public:
            qint64 served = 0;
            qint64 readData(char *data, qint64 max) override
            {
                if (served >= 1024)
                    return -1;
                memset(data, 0x5a, size_t(max));
                served += max;
                return max;
            }
            qint64 writeData(const char *, qint64) override { return -1; }
        } image;
        image.open(QIODevice::ReadOnly | QIODevice::Unbuffered);

        TransferEngine engine;
        startDownload(engine, image, 4096);
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)).size(), 1027);
        engine.takeEvents();
        QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)), QByteArray());
        const auto events = engine.takeEvents();
        QCOMPARE(kinds(events), QList<Kind>{Kind::Failed});
        QCOMPARE(events.first().text, QString("Download failed"));
        QCOMPARE(engine.state(), State::WaitStart);
        QCOMPARE(feed(engine, QByteArray("\x06\x15", 2)), QByteArray());
    }

    void imageStatus()
    {
        QTemporaryDir dir;
        QFile file;
        QCOMPARE(kelvra::openImage(file, dir.filePath("missing.kvx")),
                 kelvra::ImageStatus::Missing);
        QCOMPARE(kelvra::openImage(file, QString()), kelvra::ImageStatus::Missing);
        QFile empty(dir.filePath("empty.kvx"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QCOMPARE(kelvra::openImage(file, empty.fileName()), kelvra::ImageStatus::Empty);
        QVERIFY(!file.isOpen());
        // Root reads everything, so a folder stands in for an image that cannot be read.
        QCOMPARE(kelvra::openImage(file, dir.path()), kelvra::ImageStatus::NotReadable);
        QVERIFY(!file.isOpen());
        QFile good(dir.filePath("fw.kvx"));
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write("x");
        good.close();
        QCOMPARE(kelvra::openImage(file, good.fileName()), kelvra::ImageStatus::Ready);
        QVERIFY(file.isOpen());
        // The dialog says what it always said; the tools name the file and the cause.
        QCOMPARE(kelvra::imageStatusText(kelvra::ImageStatus::Missing), QString("File is Vacant"));
        QCOMPARE(kelvra::imageStatusText(kelvra::ImageStatus::Empty), QString("File is Vacant"));
        QCOMPARE(kelvra::imageProblemText(kelvra::ImageStatus::Missing, "fw.kvx"),
                 QString("fw.kvx: no such file"));
        QCOMPARE(kelvra::imageProblemText(kelvra::ImageStatus::Empty, "fw.kvx"),
                 QString("fw.kvx: the file is empty (0 bytes); nothing to flash"));
        QCOMPARE(kelvra::imageStatusText(kelvra::ImageStatus::NotReadable),
                 QString("File is not readable"));
    }

    // 100 x bytes overflows 32 bits past 41 MiB; the bar must still climb to exactly 100.
    void progressOfLargeImages()
    {
        QTemporaryDir dir;
        QFile sparse(dir.filePath("big.kvx"));
        QVERIFY(sparse.open(QIODevice::ReadWrite));
        const qint64 size = 48 * 1024 * 1024 + 1;
        QVERIFY(sparse.resize(size));
        sparse.seek(0);

        TransferEngine engine;
        startDownload(engine, sparse, size);
        int last = 0;
        qint64 blocks = 0;
        const QByteArray ack(1, ctl::ACK);
        for (;;) {
            engine.feed(ack);
            const QByteArray out = engine.takeOutgoing();
            const auto events = engine.takeEvents();
            QCOMPARE(events.size(), 1);
            if (events.first().kind == Kind::Finished) {
                QCOMPARE(out, QByteArray(1, ctl::EOT));
                break;
            }
            ++blocks;
            QVERIFY(events.first().percent >= last);
            QVERIFY(events.first().percent <= 100);
            last = events.first().percent;
        }
        QCOMPARE(blocks, (size + 1023) / 1024);
        QCOMPARE(last, 100);
    }

    // Sizes at and past 4 GiB: nothing truncates the size to 32 bits (a multiple of 4 GiB
    // would read as empty and divide by zero).
    void imagesOfFourGiBAndMore_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("4 GiB") << (qint64(1) << 32);
        QTest::newRow("4 GiB + 512") << (qint64(1) << 32) + 512;
        QTest::newRow("12 GiB") << (qint64(3) << 32);
    }
    void imagesOfFourGiBAndMore()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        QFile sparse(dir.filePath("huge.kvx"));
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        if (!sparse.resize(size))
            QSKIP("this file system takes no sparse file of that size");
        sparse.close();

        QFile file;
        QCOMPARE(kelvra::openImage(file, sparse.fileName()), kelvra::ImageStatus::Ready);
        TransferEngine engine;
        startDownload(engine, file, file.size());
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(feed(engine, QByteArray(1, ctl::ACK)).size(), 1027);
            const auto events = engine.takeEvents();
            QCOMPARE(events.first().total, size);
            QCOMPARE(events.first().bytes, qint64(1024) * (i + 1));
            QCOMPARE(events.first().percent, 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
