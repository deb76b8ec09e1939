// kelvra-flash --station against kelvra-devsim devices that come and go, with its records in
// SQLite and in a real PostgreSQL server that the test starts itself.
#include "enginefixture.h"
#include "programfixture.h"
#include "rawpty.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <QTest>
#include <sys/resource.h>

#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fixture;

class TestStation : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(6 * 1024 + 77);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }
    // Two stations, named station-a and station-b, each flashing `n` simulated devices of its
    // own into one record store at the same time; returns their exit statuses.
    std::pair<int, int> twoStationsAtOnce(const QString &dest, const QString &a, const QString &b,
                                          int n)
    {
        Program devicesA(KELVRA_DEVSIM_BIN, {"--count", QString::number(n), "--link", path(a),
                                             "--once", "--uid", "A100000000000000"});
        Program devicesB(KELVRA_DEVSIM_BIN, {"--count", QString::number(n), "--link", path(b),
                                             "--once", "--uid", "B100000000000000"});
        auto args = [&](const QString &prefix, const QString &name) -> QStringList {
            QStringList list{"--station",        "--record",       dest, "--count",
                             QString::number(n), "--station-name", name};
            for (int i = 0; i < n; ++i) {
                const QString port = path(prefix + QString::number(i));
                if (!QTest::qWaitFor([&] { return QFileInfo::exists(port); }, 5000))
                    qWarning("%s did not appear", qPrintable(port)); // the station will say so
                list << "-p" << port;
            }
            return list << imagePath;
        };
        Program stationA(KELVRA_FLASH_BIN, args(a, "station-a"));
        Program stationB(KELVRA_FLASH_BIN, args(b, "station-b"));
        const std::pair<int, int> statuses{stationA.finish(20000), stationB.finish(20000)};
        // A station that failed says why on its standard error: shown with the statuses.
        for (const Program *station : {&stationA, &stationB}) {
            if (station != &stationA ? statuses.second != 0 : statuses.first != 0)
                qWarning("%s", qPrintable(station->err));
        }
        return statuses;
    }

    QByteArray slurp(const QString &name)
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Journals of the stations under test stay in the test's folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }

    // Two ports, one absent at start; devices come, are flashed byte-exact and go; another
    // device comes to the same path; one that announces again after success is left alone.
    void devicesComeAndGo()
    {
        const QString db = path("come-and-go.db");
        Program first(KELVRA_DEVSIM_BIN, {"--link", path("ttyB"), "--once", "--out", path("b1.bin"),
                                          "--uid", "1000000000000001"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyB")));
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", path("ttyA"), "-p",
                                           path("ttyB"), "--record", db, imagePath});
        QJsonObject done = station.waitForDone("1000000000000001");
        QCOMPARE(done["result"].toString(), QString("ok"));
        QCOMPARE(done["port"].toString(), path("ttyB"));
        QCOMPARE(done["image_sha256"].toString(), sha256(img));
        QCOMPARE(first.finish(), 0); // it received the image intact and left the bus
        QCOMPARE(slurp("b1.bin"), fixture::padded(img));

        // A device on the port that was not there at start.
        Program second(KELVRA_DEVSIM_BIN, {"--link", path("ttyA"), "--out", path("a.bin"), "--uid",
                                           "2000000000000002", "--restart-ms", "200"});
        QCOMPARE(station.waitForDone("2000000000000002")["result"].toString(), QString("ok"));
        // It restarts into its bootloader and announces itself again: not flashed again.
        const QJsonObject skipped =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "skipped"; });
        QCOMPARE(skipped["uid"].toString(), QString("2000000000000002"));
        QCOMPARE(slurp("a.bin"), fixture::padded(img));

        // Another device at the path the first one left.
        Program third(KELVRA_DEVSIM_BIN, {"--link", path("ttyB"), "--once", "--out", path("b3.bin"),
                                          "--uid", "3000000000000003"});
        QCOMPARE(station.waitForDone("3000000000000003")["result"].toString(), QString("ok"));
        QCOMPARE(third.finish(), 0);
        QCOMPARE(slurp("b3.bin"), fixture::padded(img));

        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.seen.last(), (QJsonObject{{"event", "station"},
                                                   {"devices", 3},
                                                   {"ok", 3},
                                                   {"not_ok", 0},
                                                   {"attempts", 3},
                                                   {"failed", 0},
                                                   {"not_ok_devices", QJsonArray()},
                                                   {"unwritten", 0},
                                                   {"spooled", 0},
                                                   {"lost", 0}}));

        // The records, read back with plain SQL.
        {
            QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "come-and-go");
            sql.setDatabaseName(db);
            QVERIFY(sql.open());
            const auto got =
                rows(sql, "SELECT port, uid, device_version, image_path, image_sha256, "
                          "image_bytes, result, detail, blocks FROM flashes ORDER BY id");
            const QVariantList common{"1.2",         imagePath, sha256(img), img.size(), "ok",
                                      "Download OK", 7};
            QCOMPARE(got.size(), 3);
            QCOMPARE(got[0], QVariantList({path("ttyB"), "1000000000000001"}) + common);
            QCOMPARE(got[1], QVariantList({path("ttyA"), "2000000000000002"}) + common);
            QCOMPARE(got[2], QVariantList({path("ttyB"), "3000000000000003"}) + common);
            const auto times =
                rows(sql, "SELECT started_at, finished_at, station, seconds FROM flashes");
            for (const auto &t : times) {
                QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                             .match(t[0].toString())
                             .hasMatch(),
                         qPrintable(t[0].toString()));
                QVERIFY(t[1].toString() >= t[0].toString());
                QVERIFY(!t[2].toString().isEmpty());
                QVERIFY(t[3].toDouble() > 0);
            }
        }
        QSqlDatabase::removeDatabase("come-and-go");
    }

    // Endings other than ok are recorded with their results; --count stops the station.
    void cancelAndRestartAreRecorded()
    {
        const QString db = path("endings.db");
        Program canceling(KELVRA_DEVSIM_BIN, {"--link", path("ttyC"), "--once", "--cancel-after",
                                              "2", "--uid", "C000000000000000"});
        Program restarting(KELVRA_DEVSIM_BIN,
                           {"--link", path("ttyR"), "--once", "--reset-after", "2", "--uid",
                            "D000000000000000", "--out", path("r.bin")});
        QTRY_VERIFY(QFileInfo::exists(path("ttyC")) && QFileInfo::exists(path("ttyR")));
        Program station(KELVRA_FLASH_BIN, {"--station", "-p", path("ttyC"), "-p", path("ttyR"),
                                           "--record", db, "--count", "3", imagePath});
        QCOMPARE(station.finish(20000), 1);
        QCOMPARE(slurp("r.bin"), fixture::padded(img)); // flashed again after its restart
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "endings");
        sql.setDatabaseName(db);
        QVERIFY(sql.open());
        QCOMPARE(rows(sql, "SELECT uid, result, detail FROM flashes ORDER BY uid, id"),
                 (QList<QVariantList>{
                     {"C000000000000000", "canceled", "DOWNLOAD CANCELED"},
                     {"D000000000000000", "restarted", "the device restarted during the download"},
                     {"D000000000000000", "ok", "Download OK"}}));
        QVERIFY(station.out.contains(path("ttyC") + " C000000000000000 1.2 canceled "));
        // Devices by their last ending: D passed at its second attempt, C never did.
        QVERIFY2(station.out.endsWith("station: 2 devices, 1 ok, 1 not ok (3 attempts)\n"
                                      "not ok: C000000000000000 " +
                                      path("ttyC") + " canceled (DOWNLOAD CANCELED)\n"),
                 qPrintable(station.out));
        sql = {};
        QSqlDatabase::removeDatabase("endings");
    }

    // A board pulled after two blocks and another put on the same line without a hang-up;
    // the new board's UID holds a request byte. The first ends failed, the second is flashed
    // byte-exact.
    void boardSwappedMidDownload_data()
    {
        QTest::addColumn<QString>("otherUid");
        QTest::newRow("ACK in the UID") << "B000000000060001";
        QTest::newRow("NAK in the UID") << "B000000000150001";
        QTest::newRow("CAN in the UID") << "B000000000180001";
    }
    void boardSwappedMidDownload()
    {
        QFETCH(QString, otherUid);
        QFile::remove(path("swapped.bin"));
        Program dev(KELVRA_DEVSIM_BIN,
                    {"--link", path("ttySw"), "--once", "--out", path("swapped.bin"), "--uid",
                     "A000000000000001", "--swap-after", "2", "--swap-uid", otherUid});
        QTRY_VERIFY(QFileInfo::exists(path("ttySw")));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "-t", "5", "-p", path("ttySw"), imagePath});
        const QJsonObject first = station.waitForDone("A000000000000001");
        QCOMPARE(first["result"].toString(), QString("failed"));
        QCOMPARE(first["message"].toString(),
                 QString("another device announced itself during the download"));
        QCOMPARE(first["blocks"].toInt(), 2);
        QCOMPARE(station.waitForDone(otherUid)["result"].toString(), QString("ok"));
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp("swapped.bin"), fixture::padded(img));
    }

    // After "ok" the board runs its firmware, which talks on the line (ETX and ACK bytes among
    // its output): no phantom device, nothing sent into it; the bootloader that comes after it
    // is recognised (and skipped, flashed already).
    void firmwareChatterIsNoDevice()
    {
        QFile::remove(path("chatter.bin"));
        Program dev(KELVRA_DEVSIM_BIN,
                    {"--link", path("ttyCh"), "--out", path("chatter.bin"), "--chatter",
                     "--restart-ms", "1500", "--uid", "C100000000000001"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyCh")));
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", path("ttyCh"), imagePath});
        QCOMPARE(station.waitForDone("C100000000000001")["result"].toString(), QString("ok"));
        const QJsonObject skipped =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "skipped"; });
        QCOMPARE(skipped["uid"].toString(), QString("C100000000000001"));
        for (const QJsonObject &o : std::as_const(station.seen))
            QVERIFY2(o["event"] != "done" || o["uid"] == "C100000000000001",
                     qPrintable(station.out));
        QTRY_COMPARE(slurp("chatter.bin"), fixture::padded(img));
        dev.proc.terminate();
        QVERIFY(dev.proc.waitForFinished(3000));
        const QString said = QString::fromLocal8Bit(dev.proc.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression("firmware: (\\d+) lines of output, (\\d+) bytes from the host")
                .match(said);
        QVERIFY2(m.hasMatch(), qPrintable(said));
        QVERIFY(m.captured(1).toInt() > 20);
        QCOMPARE(m.captured(2).toInt(), 0);
    }

    // A bootloader whose repeated announcement crosses the station's answer and arming: the
    // rest of the repeat is identity, not requests; the device gets the image from its first
    // block (a UID byte of 0x06 would otherwise pull one nobody reads).
    void repeatAcrossTheArming_data()
    {
        QTest::addColumn<int>("cut");
        for (int cut : {1, 2, 6, 9})
            QTest::addRow("repeat cut after %d bytes", cut) << cut;
    }
    void repeatAcrossTheArming()
    {
        QFETCH(int, cut);
        const QString out = path("repeat-%1.bin").arg(cut);
        const QString port = path("ttyRp%1").arg(cut);
        Program dev(KELVRA_DEVSIM_BIN,
                    {"--link", port, "--once", "--out", out, "--uid", "A000000000060001",
                     "--repeat-announcement", QString::number(cut)});
        QTRY_VERIFY(QFileInfo::exists(port));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "--count", "1", "-t", "5", "-p", port, imagePath});
        QCOMPARE(station.waitForDone("A000000000060001")["result"].toString(), QString("ok"));
        QCOMPARE(station.finish(), 0);
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp(out.section('/', -1)), fixture::padded(img));
    }

    // Several fixtures in one simulator, each board swapped mid-download: every new board has
    // a UID of its own, so each old board fails as swapped (not as restarted) and each new one
    // is flashed.
    void boardsSwappedOnSeveralFixtures()
    {
        Program sim(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("ttyFx"), "--uid",
                                        "7000000000000000", "--swap-after", "1"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyFx1")));
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "--count", "4", "-t", "5", "-p",
                                           path("ttyFx0"), "-p", path("ttyFx1"), imagePath});
        QCOMPARE(station.finish(20000), 1); // the boards pulled mid-download never passed
        QMap<QString, QString> results;
        for (const QJsonObject &o : std::as_const(station.seen))
            if (o["event"] == "done")
                results.insert(o["uid"].toString(), o["result"].toString());
        QCOMPARE(results, (QMap<QString, QString>{{"7000000000000000", "failed"},
                                                  {"7000000000000001", "failed"},
                                                  {"7000000000000002", "ok"},
                                                  {"7000000000000003", "ok"}}));
    }

    // A running firmware that prints one line twice, a line that happens to start with ETX,
    // then talks on (ACK bytes among its output): taken for a device, it is still no
    // bootloader. Nothing but answers to its "announcement" is sent, and no ending is ok.
    void firmwarePrintingOneLineTwice()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", pty.path, imagePath});
        QVERIFY(station.waitForError("waiting for devices"));
        QTest::qWait(300); // the line is open
        QByteArray got;
        auto send = [&](const QByteArray &bytes, int waitMs) {
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
            QTest::qWait(waitMs);
            char buf[8192];
            for (ssize_t n; (n = ::read(pty.master, buf, sizeof buf)) > 0;)
                got.append(buf, n);
        };
        const QByteArray banner("\x03KELVRA FW 2.0 \r\n", 17);
        send(banner, 10);
        send(banner, 50);
        for (int i = 0; i < 20; ++i)
            send(QByteArray::fromHex("fffe06") + char(0x10 + i % 5) + char(0x64), 50);
        QVERIFY2(got.count(kelvra::ctl::ETX) == got.size(), got.toHex().constData());
        QVERIFY(!got.isEmpty()); // it was heard: its "announcement" was answered
        station.signal(SIGTERM);
        station.finish();
        for (const QJsonObject &o : std::as_const(station.seen))
            QVERIFY2(o["event"] != "done" || o["result"] != "ok", qPrintable(station.out));
    }

    // A board flashed, back in its bootloader and skipped, then another board put on the
    // fixture without a hang-up: the new one is flashed.
    void nextBoardAfterASkip()
    {
        QFile::remove(path("next.bin"));
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyNx"), "--out", path("next.bin"),
                                        "--restart-ms", "200", "--uid", "5000000000000001",
                                        "--swap-idle-ms", "500", "--swap-uid", "5000000000000002"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyNx")));
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", path("ttyNx"), imagePath});
        QCOMPARE(station.waitForDone("5000000000000001")["result"].toString(), QString("ok"));
        QCOMPARE(
            station.waitFor([](const QJsonObject &o) { return o["event"] == "skipped"; })["uid"]
                .toString(),
            QString("5000000000000001"));
        QFile::remove(path("next.bin"));
        QCOMPARE(station.waitForDone("5000000000000002", 10000)["result"].toString(),
                 QString("ok"));
        QTRY_COMPARE(slurp("next.bin"), fixture::padded(img)); // written once the EOT is in
    }

    // How often a station said its image could not be used.
    static int unusableImageNotes(const Program &station)
    {
        int said = 0;
        for (const QJsonObject &o : std::as_const(station.seen))
            said += o["event"] == "image" && !o["usable"].toBool();
        return said;
    }

    // The image gone while devices come: none is started and none is recorded (a line of
    // devices must not fill the store with "no such file"), the station says so once, and
    // with the image back the device's next announcement is flashed.
    void imageGoneStartsNoDevice()
    {
        const QString fw = fixture::writeFile(dir, "flaky.kvx", img);
        const QString db = path("flaky.db");
        QFile::remove(path("flaky.bin"));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "-p", path("ttyFl"), "--record", db, fw});
        // The image is checked at start: it goes away only once the station runs.
        QVERIFY(station.waitForError("waiting for devices"));
        QVERIFY(QFile::rename(fw, fw + ".away"));
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyFl"), "--once", "--out",
                                        path("flaky.bin"), "--uid", "F100000000000001"});
        const QJsonObject gone =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "image"; });
        QCOMPARE(gone["usable"].toBool(true), false);
        QVERIFY2(gone["message"].toString().endsWith(fw + ": no such file"),
                 qPrintable(gone["message"].toString()));
        // The device announces itself over and over meanwhile: nothing ends, nothing more is said.
        QVERIFY(station
                    .waitFor(
                        [](const QJsonObject &o) {
                            return o["event"] == "done" || o["event"] == "image";
                        },
                        2000)
                    .isEmpty());
        QVERIFY(QFile::rename(fw + ".away", fw));
        QCOMPARE(station.waitForDone("F100000000000001", 15000)["result"].toString(),
                 QString("ok"));
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp("flaky.bin"), fixture::padded(img));
        QCOMPARE(unusableImageNotes(station), 1);
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        // One attempt, the ok one: the announcements without an image left no record.
        QCOMPARE(station.seen.last()["attempts"].toInt(), 1);
        QCOMPARE(station.seen.last()["failed"].toInt(), 0);
        QCOMPARE(station.seen.last()["unwritten"].toInt(), 0);
        {
            QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "image-gone");
            sql.setDatabaseName(db);
            QVERIFY(sql.open());
            QCOMPARE(rows(sql, "SELECT result FROM flashes"),
                     QList<QVariantList>{QVariantList{"ok"}});
        }
        QSqlDatabase::removeDatabase("image-gone");
    }

    // An image still being written (a copy from a slow share, a tool writing as it goes) is
    // not flashed until it has been left alone for a while; a change while a device is
    // flashed turns its ending into a failure that says so.
    void imageBeingWrittenIsNotFlashed()
    {
        const QByteArray whole = fixture::patternImage(40000);
        const QString fw = path("growing.kvx");
        QFile out(fw);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(whole.left(16384)), qint64(16384));
        QVERIFY(out.flush());
        QFile::remove(path("growing.bin"));
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", path("ttyGr"), fw});
        QVERIFY(station.waitForError("still being written"));
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyGr"), "--once", "--out",
                                        path("growing.bin"), "--uid", "6700000000000001"});
        // The writer pauses in the middle, and writes on in parts: the device is not flashed
        // with what is there so far.
        QVERIFY(station.waitFor([](const QJsonObject &o) { return o["event"] == "done"; }, 1000)
                    .isEmpty());
        for (int at = 16384; at < 32768; at += 4096) {
            QCOMPARE(out.write(whole.sliced(at, 4096)), qint64(4096));
            QVERIFY(out.flush());
            QVERIFY(station.waitFor([](const QJsonObject &o) { return o["event"] == "done"; }, 700)
                        .isEmpty());
        }
        QCOMPARE(out.write(whole.sliced(32768)), qint64(whole.size() - 32768));
        out.close();
        const QJsonObject done = station.waitForDone("6700000000000001", 20000);
        QCOMPARE(done["result"].toString(), QString("ok"));
        QCOMPARE(done["bytes"].toInteger(), qint64(whole.size()));
        QCOMPARE(done["image_sha256"].toString(), sha256(whole));
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp("growing.bin"), fixture::padded(whole));
        // Said once for as long as the file was being written, however often it changed.
        QCOMPARE(unusableImageNotes(station), 1);
    }

    // Two slots naming one device (its link and another link to it) that comes only after the
    // start, when the names could not be compared: the first slot to open it flashes it, the
    // other leaves it alone and says why, naming both ports.
    void oneDeviceUnderTwoNamesAfterStart()
    {
        QFile::remove(path("late"));
        QFile::remove(path("late-too"));
        QFile::remove(path("late.bin"));
        QVERIFY(QFile::link(path("late"), path("late-too"))); // nothing behind it yet
        Program station(KELVRA_FLASH_BIN, {"--station", "--json", "-p", path("late"), "-p",
                                           path("late-too"), imagePath});
        QVERIFY(station.waitForError("waiting for devices"));
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("late"), "--once", "--out", path("late.bin"),
                                        "--uid", "5100000000000001"});
        QJsonObject note;
        QJsonObject done;
        station.waitFor([&](const QJsonObject &o) {
            if (o["event"] == "note" && o["message"].toString().contains("the same device"))
                note = o;
            if (o["event"] == "done")
                done = o;
            return !note.isEmpty() && !done.isEmpty();
        });
        QVERIFY2(!note.isEmpty(), qPrintable(station.out));
        QCOMPARE(done["result"].toString(), QString("ok"));
        QCOMPARE(done["uid"].toString(), QString("5100000000000001"));
        // The slot that flashed it has it; the other one said so.
        const bool firstHasIt = done["port"].toString() == path("late");
        const QString left = firstHasIt ? path("late-too") : path("late");
        QCOMPARE(note["port"].toString(), left);
        QCOMPARE(note["message"].toString(),
                 QString("ports %1 and %2 are the same device: slot %3 has it open, so slot %4 "
                         "leaves it alone")
                     .arg(done["port"].toString(), left, firstHasIt ? "1" : "2",
                          firstHasIt ? "2" : "1"));
        QCOMPARE(dev.finish(), 0);
        QCOMPARE(slurp("late.bin"), fixture::padded(img));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.seen.last()["devices"].toInt(), 1);
    }

    // A device that cancels every download gets --attempts of them, then one note, and is
    // left alone (answered, not flashed). The rule itself, case by case, is test_ledger's;
    // this is what only the program shows: the option reaching it, the note on the JSON
    // stream, and the port not arming the device again while it keeps announcing itself.
    void attemptsPerDevice()
    {
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyAt"), "--cancel-after", "1",
                                        "--restart-ms", "100", "--uid", "AA00000000000001"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyAt")));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "--attempts", "2", "-p", path("ttyAt"), imagePath});
        const QJsonObject note =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "note"; });
        QCOMPARE(
            note["message"].toString(),
            QString("UID AA00000000000001 failed 2 times; not trying again: take it off the line"));
        QTest::qWait(3000); // the device would have been flashed several more times by now
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 1);
        int dones = 0, notes = 0;
        for (const QJsonObject &o : std::as_const(station.seen)) {
            if (o["event"] == "done") {
                ++dones;
                QCOMPARE(o["result"].toString(), QString("canceled"));
            }
            notes += o["event"] == "note";
        }
        QCOMPARE(dones, 2);
        QCOMPARE(notes, 1);
    }

    // A signal mid-download: the download is recorded as interrupted and the station is gone
    // within two seconds.
    void signalMidDownload()
    {
        const QString db = path("interrupted.db");
        Program paced(KELVRA_DEVSIM_BIN,
                      {"--link", path("ttyP"), "--pace", "--uid", "E000000000000000"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyP")));
        const QString big = fixture::writeFile(dir, "big.kvx", fixture::patternImage(200 * 1024));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "-p", path("ttyP"), "--record", db, big});
        QTest::qWait(1500); // well into the download: 200 KiB take 18 s at 115200 baud
        QCOMPARE(station.proc.state(), QProcess::Running);
        QElapsedTimer clock;
        clock.start();
        station.signal(SIGTERM);
        QCOMPARE(station.finish(5000), 1);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(station.out.contains(R"("result":"interrupted")"));
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "interrupted");
        sql.setDatabaseName(db);
        QVERIFY(sql.open());
        const auto got = rows(sql, "SELECT uid, result, blocks FROM flashes");
        QCOMPARE(got.size(), 1);
        QCOMPARE(got[0][0].toString(), QString("E000000000000000"));
        QCOMPARE(got[0][1].toString(), QString("interrupted"));
        QVERIFY(got[0][2].toInt() > 0 && got[0][2].toInt() < 200);
        sql = {};
        QSqlDatabase::removeDatabase("interrupted");
    }

    // Two stations on one machine write one SQLite file at the same time.
    void twoStationsShareOneSqliteFile()
    {
        const QString db = path("shared.db");
        QCOMPARE(twoStationsAtOnce(db, "ttySA", "ttySB", 4), (std::pair{0, 0}));
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "shared");
        sql.setDatabaseName(db);
        QVERIFY(sql.open());
        QCOMPARE(rows(sql, "SELECT station, COUNT(DISTINCT uid), COUNT(*) FROM flashes GROUP BY "
                           "station ORDER BY station"),
                 (QList<QVariantList>{{"station-a", 4, 4}, {"station-b", 4, 4}}));
        sql = {};
        QSqlDatabase::removeDatabase("shared");

        // What a line supervisor sees without a database client.
        Program report(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(report.finish(), 0);
        QVERIFY2(report.out.contains(sha256(img) + "  ok           8"), qPrintable(report.out));
        QVERIFY(report.out.contains("last 8 flashes"));
    }

    // A store that cannot be used at start ends the run before any port is opened, and says
    // why without the password.
    void unusableStoreAtStart_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("shown");
        QTest::newRow("PostgreSQL, nothing listening")
            << QString("postgresql://line:s3cret@127.0.0.1:%1/db").arg(freeLoopbackPort())
            << "record store postgresql://line:***@127.0.0.1:";
        QTest::newRow("SQLite in a missing folder")
            << "/nonexistent-kelvra/records.db"
            << "record store /nonexistent-kelvra/records.db (QSQLITE)";
    }
    void unusableStoreAtStart()
    {
        QFETCH(QString, dest);
        QFETCH(QString, shown);
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyU"), "--out", path("u.bin"), "--once"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyU")));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyU"), "--record", dest, imagePath});
        QCOMPARE(station.finish(), 3);
        QVERIFY2(station.err.startsWith("kelvra-flash: " + shown), qPrintable(station.err));
        QVERIFY(!station.err.contains("s3cret"));
        QCOMPARE(station.out, QString());
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(path("u.bin"))); // the device was never flashed
    }

    // Waiting for ports that are not there costs nothing.
    void idleStationUsesNoCpu()
    {
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyNONE0"), "-p", path("ttyNONE1"), imagePath});
        auto cpuSeconds = [&] {
            QFile stat(QString("/proc/%1/stat").arg(station.proc.processId()));
            if (!stat.open(QIODevice::ReadOnly))
                return -1.0;
            const QList<QByteArray> f = stat.readAll().split(')').last().split(' ');
            return (f[12].toDouble() + f[13].toDouble()) / double(::sysconf(_SC_CLK_TCK));
        };
        QTest::qWait(500);
        const double before = cpuSeconds();
        QTest::qWait(1500);
        const double used = cpuSeconds() - before;
        QVERIFY(before >= 0);
        QVERIFY2(used < 0.05, qPrintable(QString("%1 s of CPU in 1.5 s").arg(used)));
        station.signal(SIGINT);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.out, QString("station: 0 devices, 0 ok, 0 not ok (0 attempts)\n"));
    }

    // Many ports under a low limit on open files (a desktop's soft limit is 1024; two
    // descriptors a port): the station lifts it to the hard limit and flashes every device,
    // and holds one inotify instance however many ports it watches (the kernel allows a user
    // 128 in all by default). Out of descriptors for good, an open says so instead of blaming
    // a lock held by another program.
    void manyPortsUnderALowFileLimit()
    {
        rlimit files{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 256)
            QSKIP("the hard limit on open files is too low to lift");
        constexpr int Ports = 40;
        // Devices that stay on the line after their download: every port is held open at once.
        Program sim(KELVRA_DEVSIM_BIN, {"--count", QString::number(Ports), "--link", path("ttyM")});
        QTRY_VERIFY(QFileInfo::exists(path("ttyM%1").arg(Ports - 1)));
        QStringList ports;
        for (int i = 0; i < Ports; ++i)
            ports << "-p" << path("ttyM%1").arg(i);
        // The limit is set by the shell, which then becomes the station (same process).
        const QString underLimit = QStringLiteral("ulimit -S -n %1 && exec \"$0\" \"$@\"");
        Program station("sh",
                        QStringList{"-c", underLimit.arg(Ports + 8), KELVRA_FLASH_BIN, "--station",
                                    "--json", "--count", QString::number(Ports), "-t", "10"} +
                            ports + QStringList{imagePath});
        QVERIFY(
            !station.waitFor([](const QJsonObject &o) { return o["event"] == "done"; }).isEmpty());
        const QDir fds(QString("/proc/%1/fd").arg(station.proc.processId()));
        int inotify = 0;
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target,
                                         sizeof target - 1);
            inotify += n > 0 && QByteArray(target, int(n)) == "anon_inode:inotify";
        }
        QVERIFY2(inotify <= 1, qPrintable(QString("%1 inotify instances").arg(inotify)));
        QCOMPARE(station.finish(30000), 0);
        QVERIFY(station.out.contains(QString(R"("ok":%1)").arg(Ports)));

        Program starved("sh",
                        QStringList{"-c", QStringLiteral("ulimit -n 16 && exec \"$0\" \"$@\""),
                                    KELVRA_FLASH_BIN, "-t", "1"} +
                            ports.mid(0, 2 * 12) + QStringList{imagePath});
        QVERIFY(starved.finish() != 0);
        QVERIFY2(starved.err.contains("Too many open files"), qPrintable(starved.err));
        QVERIFY(!starved.err.contains("another program"));
    }

    // A real PostgreSQL server shared by two stations, and going away mid-run.
    void postgres()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));

        QCOMPARE(twoStationsAtOnce(server.url(), "ttyPA", "ttyPB", 3), (std::pair{0, 0}));
        {
            QSqlDatabase sql = server.connect("pg-check");
            QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
            QCOMPARE(rows(sql, "SELECT COUNT(*), COUNT(DISTINCT uid), COUNT(DISTINCT id), "
                               "MIN(result), MAX(result) FROM flashes"),
                     (QList<QVariantList>{{6, 6, 6, "ok", "ok"}}));
            QCOMPARE(
                rows(sql,
                     "SELECT station, COUNT(*) FROM flashes GROUP BY station ORDER BY station"),
                (QList<QVariantList>{{"station-a", 3}, {"station-b", 3}}));
        }
        QSqlDatabase::removeDatabase("pg-check");

        // The server goes away: the record waits, and at the end goes to the spool.
        const QString spool = path("spool.jsonl");
        Program first(KELVRA_DEVSIM_BIN,
                      {"--link", path("ttyG1"), "--once", "--uid", "F100000000000000"});
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "-p", path("ttyG1"), "-p", path("ttyG2"),
                         "--record", server.url(), "--spool", spool, imagePath});
        QCOMPARE(station.waitForDone("F100000000000000")["result"].toString(), QString("ok"));
        QTest::qWait(300); // written
        QVERIFY2(server.stop(), qPrintable(server.problem));
        Program second(KELVRA_DEVSIM_BIN,
                       {"--link", path("ttyG2"), "--once", "--uid", "F200000000000000"});
        QCOMPARE(station.waitForDone("F200000000000000")["result"].toString(), QString("ok"));
        QTest::qWait(500); // a write or two fails
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.seen.last()["spooled"].toInt(), 1);
        QFile f(spool);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 2); // one record and the final newline
        const QJsonObject spooled = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(spooled["uid"].toString(), QString("F200000000000000"));
        QCOMPARE(spooled["result"].toString(), QString("ok"));
        QCOMPARE(spooled["image_sha256"].toString(), sha256(img));

        QVERIFY2(server.restart(), qPrintable(server.problem));
        {
            QSqlDatabase sql = server.connect("pg-after");
            QCOMPARE(rows(sql, "SELECT uid FROM flashes WHERE uid LIKE 'F%'"),
                     (QList<QVariantList>{{"F100000000000000"}}));
        }
        QSqlDatabase::removeDatabase("pg-after");
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "test_station.moc"
