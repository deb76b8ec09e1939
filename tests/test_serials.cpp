// Serial numbers through whole stations: kelvra-flash --station --serial against kelvra-devsim
// devices that write what they received (--out), with the numbers handed out by a SQLite file
// or a real PostgreSQL server the test starts, stopped and restarted under a running line.
#include "enginefixture.h"
#include "programfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>

using namespace fixture;

namespace
{
constexpr int Offset = 0x100;
} // namespace

class TestSerials : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(6 * 1024 + 77);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }

    QByteArray slurp(const QString &file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // What the device received (whole blocks: the image's own bytes first).
    QByteArray received(const QString &name) const { return slurp(path(name)).left(img.size()); }

    // The le32 number in a received image; -1 when the rest of it is not the station's image.
    qint64 numberIn(const QByteArray &got) const
    {
        if (got.size() != img.size() || got.left(Offset) != img.left(Offset) ||
            got.mid(Offset + 4) != img.mid(Offset + 4))
            return -1;
        return qFromLittleEndian<quint32>(got.constData() + Offset);
    }

    // A station flashing the devices on ports prefix0 … prefix(n-1).
    QStringList stationArgs(const QString &dest, const QString &prefix, int n,
                            const QString &serial, const QStringList &extra = {}) const
    {
        QStringList list{"--station", "--json", "--record", dest, "--serial", serial};
        list += extra;
        for (int i = 0; i < n; ++i) {
            const QString port = path(prefix + QString::number(i));
            if (!QTest::qWaitFor([&] { return QFileInfo::exists(port); }, 10000))
                qWarning("%s did not appear", qPrintable(port)); // the station will say so
            list << "-p" << port;
        }
        return list << imagePath;
    }

    // The event `want` picks, seen already or still to come.
    static bool sawOrWaitFor(Program &p, const std::function<bool(const QJsonObject &)> &want,
                             int ms = 20000)
    {
        for (const QJsonObject &o : std::as_const(p.seen))
            if (want(o))
                return true;
        return !p.waitFor(want, ms).isEmpty();
    }

    static QList<QJsonObject> events(const Program &p, const QString &event)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &o : p.seen)
            if (o["event"] == event)
                out << o;
        return out;
    }

    // Values given to more than one UID, and UIDs holding more than one number given with
    // the store at hand: both must be none.
    static void checkNoneTwice(QSqlDatabase db)
    {
        QCOMPARE(rows(db, "SELECT pool, value FROM serials WHERE uid IS NOT NULL GROUP BY pool, "
                          "value HAVING COUNT(DISTINCT uid) > 1"),
                 QList<QVariantList>{});
        QCOMPARE(rows(db, "SELECT pool, COUNT(*) FROM (SELECT pool, value FROM serials) s GROUP "
                          "BY pool, value HAVING COUNT(*) > 1"),
                 QList<QVariantList>{});
        // Every ok record's number is the one the store has for its UID.
        QCOMPARE(rows(db, "SELECT f.uid, f.serial FROM flashes f WHERE f.result = 'ok' AND "
                          "f.serial IS NOT NULL AND f.serial <> '' AND NOT EXISTS (SELECT 1 FROM "
                          "serials s WHERE s.pool = f.serial_pool AND s.value = f.serial AND "
                          "s.uid = f.uid)"),
                 QList<QVariantList>{});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Journals and leases of the stations under test stay in the test's folder.
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }

    // Each device gets its own number in the bytes it receives, and the record says which,
    // beside the hash of what was sent; a device flashed again keeps its number; a number
    // voided is never given, whether it was handed out or not yet.
    void eachDeviceItsOwnNumber()
    {
        const QString db = path("one.db");
        const QString poolText = "pool=board,offset=0x100,format=le32,range=1000-1999,lease=8";
        QMap<QString, qint64> numberOf; // UID -> number
        {
            Program devices(KELVRA_DEVSIM_BIN,
                            {"--count", "4", "--link", path("ttyN"), "--once", "--uid",
                             "A000000000000000", "--out", path("n.bin")});
            Program station(KELVRA_FLASH_BIN,
                            stationArgs(db, "ttyN", 4, poolText, {"--count", "4"}));
            QCOMPARE(station.finish(30000), 0);
            const QList<QJsonObject> given = events(station, "serial");
            QCOMPARE(given.size(), 4);
            for (const QJsonObject &o : given) {
                QCOMPARE(o["pool"].toString(), QString("board"));
                QCOMPARE(o["again"].toBool(), false);
                numberOf.insert(o["uid"].toString(), o["serial"].toString().toLongLong());
            }
            const QList<QJsonObject> done = events(station, "done");
            QCOMPARE(done.size(), 4);
            for (const QJsonObject &o : done)
                QCOMPARE(o["serial"].toString().toLongLong(), numberOf.value(o["uid"].toString()));
        }
        QCOMPARE(QSet<qint64>(numberOf.cbegin(), numberOf.cend()),
                 (QSet<qint64>{1000, 1001, 1002, 1003}));
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "one");
        sql.setDatabaseName(db);
        QVERIFY(sql.open());
        for (int i = 0; i < 4; ++i) {
            const QByteArray got = received(QString("n.bin%1").arg(i));
            const qint64 n = numberIn(got);
            const QString uid = QString("A00000000000000%1").arg(i);
            QCOMPARE(n, numberOf.value(uid));
            QCOMPARE(rows(sql, QString("SELECT serial_pool, serial, image_sha256, sent_sha256, "
                                       "result FROM flashes WHERE uid = '%1'")
                                   .arg(uid)),
                     (QList<QVariantList>{
                         {"board", QString::number(n), sha256(img), sha256(got), "ok"}}));
        }
        checkNoneTwice(sql);

        // The same boards again, in a new run: the numbers they have.
        {
            Program devices(KELVRA_DEVSIM_BIN,
                            {"--count", "4", "--link", path("ttyR"), "--once", "--uid",
                             "A000000000000000", "--out", path("r.bin")});
            Program station(KELVRA_FLASH_BIN,
                            stationArgs(db, "ttyR", 4, poolText, {"--count", "4"}));
            QCOMPARE(station.finish(30000), 0);
            for (const QJsonObject &o : events(station, "serial")) {
                QCOMPARE(o["again"].toBool(), true);
                QCOMPARE(o["serial"].toString().toLongLong(), numberOf.value(o["uid"].toString()));
            }
            for (int i = 0; i < 4; ++i)
                QCOMPARE(numberIn(received(QString("r.bin%1").arg(i))),
                         numberOf.value(QString("A00000000000000%1").arg(i)));
        }

        // A scrapped board's number, one this station holds in its lease, and one not handed
        // out yet: none of them is given again.
        for (const char *value : {"1000", "1004", "1010"}) {
            Program voiding(KELVRA_FLASH_BIN, {"--record", db, "--serial-void", value});
            QCOMPARE(voiding.finish(), 0);
            QVERIFY2(voiding.out.contains("is void now"), qPrintable(voiding.out));
        }
        Program again(KELVRA_FLASH_BIN, {"--record", db, "--serial-void", "1000"});
        QCOMPARE(again.finish(), 0);
        QVERIFY2(again.out.contains("void already"), qPrintable(again.out));
        {
            // Board A…0 (its number voided) and two new ones.
            Program scrapped(KELVRA_DEVSIM_BIN, {"--link", path("ttyV0"), "--once", "--uid",
                                                 "A000000000000000", "--out", path("v.bin0")});
            Program fresh(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("ttyW"), "--once",
                                              "--uid", "F000000000000000", "--out", path("w.bin")});
            QStringList args = stationArgs(db, "ttyW", 2, poolText, {"--count", "3"});
            args.insert(args.size() - 1, "-p");
            args.insert(args.size() - 1, path("ttyV0"));
            QTRY_VERIFY(QFileInfo::exists(path("ttyV0")));
            Program station(KELVRA_FLASH_BIN, args);
            QCOMPARE(station.finish(30000), 0);
            QSet<qint64> got;
            for (const char *file : {"v.bin0", "w.bin0", "w.bin1"})
                got << numberIn(received(file));
            QCOMPARE(got.size(), 3);
            for (qint64 n : {1000, 1001, 1002, 1003, 1004, 1010, -1})
                QVERIFY2(!got.contains(n), qPrintable(QString::number(n)));
        }
        checkNoneTwice(sql);
        QCOMPARE(rows(sql, "SELECT state, uid FROM serials WHERE value = '1000'"),
                 (QList<QVariantList>{{"void", "A000000000000000"}}));

        // The report shows the pool's use; records filter by number.
        Program report(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(report.finish(), 0);
        QVERIFY2(report.out.contains("pool board"), qPrintable(report.out));
        Program csv(KELVRA_FLASH_BIN, {"--record", db, "--export-csv", "-", "--serial-number",
                                       QString::number(numberOf.value("A000000000000001"))});
        QCOMPARE(csv.finish(), 0);
        QCOMPARE(csv.out.count("A000000000000001"), 2); // flashed twice with it
        QCOMPARE(csv.out.count("\r\n"), 3);             // the header and those two
        sql = {};
        QSqlDatabase::removeDatabase("one");
    }

    // A pool near its end says so; once empty no board is flashed and the station says why.
    void poolRunsOut()
    {
        const QString db = path("tiny.db");
        const QString poolText = "pool=tiny,offset=256,format=le32,range=1-3,warn=60,lease=1";
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "4", "--link", path("ttyT"), "--once",
                                            "--uid", "C000000000000000", "--out", path("t.bin")});
        Program station(KELVRA_FLASH_BIN, stationArgs(db, "ttyT", 4, poolText));
        for (int i = 0; i < 3; ++i)
            QVERIFY(!station.waitFor([](const QJsonObject &o) { return o["event"] == "done"; })
                         .isEmpty());
        QVERIFY(sawOrWaitFor(station, [](const QJsonObject &o) {
            return o["event"] == "serials" && o["message"].toString().contains("tiny is used up");
        }));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QVERIFY2(station.out.contains("nears its end"), qPrintable(station.out));
        QSet<qint64> got;
        int flashed = 0;
        QString waiting; // the board no number was left for
        for (int i = 0; i < 4; ++i) {
            const QByteArray bytes = received(QString("t.bin%1").arg(i));
            if (bytes.isEmpty()) {
                waiting = path(QString("ttyT%1").arg(i));
                continue;
            }
            ++flashed;
            got << numberIn(bytes);
        }
        QCOMPARE(flashed, 3);
        QCOMPARE(got, (QSet<qint64>{1, 2, 3}));

        // The line gets more numbers: the range goes on past its end, and the waiting board is
        // flashed with the next one, none of the first three again.
        QVERIFY(!waiting.isEmpty());
        Program wider(KELVRA_FLASH_BIN, {"--station", "--json", "--record", db, "--serial",
                                         QString(poolText).replace("range=1-3", "range=1-5"),
                                         "--count", "1", "-p", waiting, imagePath});
        QCOMPARE(wider.finish(30000), 0);
        QVERIFY2(wider.err.contains("serial pool tiny goes on to 5 now (it ended at 3)"),
                 qPrintable(wider.err));
        QCOMPARE(events(wider, "serial").size(), 1);
        const qint64 next = events(wider, "serial").first()["serial"].toString().toLongLong();
        QVERIFY2(next == 4 || next == 5, qPrintable(QString::number(next)));
    }

    // A list pool: every line once, and after a restart the next lines, not the first again.
    void listLinesUsedOnce()
    {
        const QString db = path("list.db");
        QFile list(path("macs.txt"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("# MAC addresses for the line\n00:1A:2B:00:00:01\n00-1a-2b-00-00-02\n"
                   "001A2B000003\n\n00:1A:2B:00:00:04\n00:1A:2B:00:00:05\n");
        list.close();
        const QString poolText =
            "pool=mac,offset=0x100,format=bytes,width=6,list=" + path("macs.txt") + ",lease=1";
        QSet<QByteArray> seen;
        for (const char *run : {"ttyL", "ttyK"}) {
            Program devices(KELVRA_DEVSIM_BIN,
                            {"--count", "2", "--link", path(run), "--once", "--uid",
                             QString(run) == "ttyL" ? "D000000000000000" : "D100000000000000",
                             "--out", path(QString(run) + ".bin")});
            Program station(KELVRA_FLASH_BIN, stationArgs(db, run, 2, poolText, {"--count", "2"}));
            QCOMPARE(station.finish(30000), 0);
            for (int i = 0; i < 2; ++i) {
                const QByteArray got = received(QString(run) + QString(".bin%1").arg(i));
                QCOMPARE(got.size(), img.size());
                seen << got.mid(Offset, 6).toHex().toUpper();
            }
        }
        QCOMPARE(seen, (QSet<QByteArray>{"001A2B000001", "001A2B000002", "001A2B000003",
                                         "001A2B000004"}));
    }

    // What cannot work is refused before any device is touched, naming what is wrong.
    void refusedAtStart_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("past the image's end")
            << "pool=big,offset=6220,format=le32,range=1-9" << 2 << "does not fit";
        QTest::newRow("range too large for the format")
            << "pool=small,offset=0,format=le16,range=1-70000" << 2 << "65535";
        QTest::newRow("unknown key")
            << "pool=x,offset=0,format=le32,range=1-9,colour=red" << 2 << "colour";
        QTest::newRow("the store's pool holds other numbers")
            << "pool=board,offset=0x100,format=le32,range=1001-2999" << 2
            << "serial pool board holds the range 1000-1999 in the record store, and this "
               "station is set up for the range 1001-2999";
        QTest::newRow("a range that shrinks")
            << "pool=board,offset=0x100,format=le32,range=1000-1500" << 2
            << "set up for the range 1000-1500";
    }
    void refusedAtStart()
    {
        QFETCH(QString, poolText);
        QFETCH(int, status);
        QFETCH(QString, said);
        const QString db = path("refused.db");
        {
            // The pool "board" as another station set it up.
            Program first(KELVRA_FLASH_BIN, {"--station", "--record", db, "--serial",
                                             "pool=board,offset=0x100,format=le32,range=1000-1999",
                                             "--count", "1", "-p", path("ttyNONE"), imagePath});
            QVERIFY(first.waitForError("waiting for devices")); // the pool is defined
            first.signal(SIGTERM);
            QCOMPARE(first.finish(), 0);
        }
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyX"), "--out", path("x.bin"), "--once"});
        QTRY_VERIFY(QFileInfo::exists(path("ttyX")));
        Program station(KELVRA_FLASH_BIN, {"--station", "--record", db, "--serial", poolText, "-p",
                                           path("ttyX"), imagePath});
        QCOMPARE(station.finish(), status);
        QVERIFY2(station.err.contains(said), qPrintable(station.err));
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(path("x.bin"))); // the device was never flashed
    }

    // A station killed mid-download: its board keeps the number it was given, and nobody
    // else gets it.
    void killedMidFlash()
    {
        const QString db = path("killed.db");
        const QString poolText = "pool=k,offset=0x100,format=le32,range=500-599";
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("ttyK1"), "--pace", "--uid",
                                           "E100000000000000", "--out", path("k1.bin")});
        QTRY_VERIFY(QFileInfo::exists(path("ttyK1")));
        qint64 first = -1;
        {
            Program station(KELVRA_FLASH_BIN, {"--station", "--json", "--record", db, "--serial",
                                               poolText, "-p", path("ttyK1"), imagePath});
            const QJsonObject given =
                station.waitFor([](const QJsonObject &o) { return o["event"] == "serial"; });
            QVERIFY(!given.isEmpty());
            first = given["serial"].toString().toLongLong();
            QTest::qWait(200); // mid-download: the line is paced, the image takes 0.6 s
            station.signal(SIGKILL);
            station.finish();
        }
        // Another board first, then the killed one back.
        Program other(KELVRA_DEVSIM_BIN, {"--link", path("ttyK2"), "--once", "--uid",
                                          "E200000000000000", "--out", path("k2.bin")});
        QTRY_VERIFY(QFileInfo::exists(path("ttyK2")));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "--record", db, "--serial", poolText, "-p",
                         path("ttyK2"), "-p", path("ttyK1"), imagePath});
        QCOMPARE(station.waitForDone("E200000000000000")["result"].toString(), QString("ok"));
        QCOMPARE(station.waitForDone("E100000000000000", 30000)["result"].toString(),
                 QString("ok"));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(numberIn(received("k1.bin")), first);
        const qint64 second = numberIn(received("k2.bin"));
        QVERIFY(second >= 500 && second != first);
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "killed");
        sql.setDatabaseName(db);
        QVERIFY(sql.open());
        checkNoneTwice(sql);
        sql = {};
        QSqlDatabase::removeDatabase("killed");
    }

    // Two stations on one PostgreSQL, 300 devices each at once: 600 numbers, none twice, each
    // in the image its device received and in its one record.
    void twoStationsOnPostgres()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        constexpr int N = 300;
        const QString poolText = "pool=line,offset=0x100,format=le32,range=100000-199999";
        Program devicesA(KELVRA_DEVSIM_BIN,
                         {"--count", QString::number(N), "--link", path("ttyPA"), "--once", "--uid",
                          "A500000000000000", "--out", path("pa.bin")});
        Program devicesB(KELVRA_DEVSIM_BIN,
                         {"--count", QString::number(N), "--link", path("ttyPB"), "--once", "--uid",
                          "B500000000000000", "--out", path("pb.bin")});
        Program stationA(KELVRA_FLASH_BIN,
                         stationArgs(server.url(), "ttyPA", N, poolText, {"--station-name", "a"}));
        Program stationB(KELVRA_FLASH_BIN,
                         stationArgs(server.url(), "ttyPB", N, poolText, {"--station-name", "b"}));
        // Both read as they go (a station whose output nobody reads blocks on it, and its
        // devices go unanswered) until every device of each ended ok: a board the line's load
        // made fail once is flashed again, as on a line.
        QElapsedTimer clock;
        clock.start();
        QSet<QString> okA;
        QSet<QString> okB;
        const auto collect = [](QSet<QString> *ok) {
            return [ok](const QJsonObject &o) {
                if (o["event"] == "done" && o["result"] == "ok")
                    ok->insert(o["uid"].toString());
                return false;
            };
        };
        // Under the sanitizers on a loaded machine, boards time out and are flashed again for
        // minutes: the time allowed is for that, a passing run takes well under one.
        while ((okA.size() < N || okB.size() < N) && clock.elapsed() < 480000 &&
               stationA.proc.state() == QProcess::Running &&
               stationB.proc.state() == QProcess::Running) {
            stationA.waitFor(collect(&okA), 0);
            stationB.waitFor(collect(&okB), 0);
        }
        stationA.signal(SIGTERM);
        stationB.signal(SIGTERM);
        const int a = stationA.finish(20000);
        const int b = stationB.finish(20000);
        for (const Program *station : {&stationA, &stationB})
            for (const QJsonObject &o : events(*station, "done"))
                if (o["result"] != "ok")
                    qWarning("%s %s: %s %s", qPrintable(o["port"].toString()),
                             qPrintable(o["uid"].toString()), qPrintable(o["result"].toString()),
                             qPrintable(o["message"].toString()));
        if (a != 0 || b != 0) // what went wrong, and with which devices
            qWarning("%s\n%s\n%s\n%s", qPrintable(stationA.err), qPrintable(stationB.err),
                     qPrintable(stationA.out.section('\n', -2)),
                     qPrintable(stationB.out.section('\n', -2)));
        QCOMPARE(a, 0);
        QCOMPARE(b, 0);
        QSet<qint64> numbers;
        QSqlDatabase sql = server.connect("pg-serials");
        QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
        QMap<QString, QString> recorded; // UID -> number, from the records
        for (const QVariantList &r :
             rows(sql, "SELECT uid, serial FROM flashes WHERE result = 'ok'"))
            recorded.insert(r[0].toString(), r[1].toString());
        QCOMPARE(recorded.size(), 2 * N);
        for (const QString &prefix : {QString("pa.bin"), QString("pb.bin")}) {
            for (int i = 0; i < N; ++i) {
                const qint64 n = numberIn(received(prefix + QString::number(i)));
                QVERIFY2(n >= 100000, qPrintable(prefix + QString::number(i)));
                numbers << n;
                const QString uid = QString("%1%2")
                                        .arg(prefix == "pa.bin" ? "A5" : "B5")
                                        .arg(i, 14, 16, QLatin1Char('0'))
                                        .toUpper();
                QCOMPARE(recorded.value(uid), QString::number(n));
            }
        }
        QCOMPARE(numbers.size(), 2 * N);
        checkNoneTwice(sql);
        sql = {};
        QSqlDatabase::removeDatabase("pg-serials");
    }

    // The store stopped mid-run: the lease carries the line, its numbers go to no one else,
    // and once the store is back it knows who got them.
    void storeAwayMidRun()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString poolText = "pool=out,offset=0x100,format=le32,range=1-1000,lease=4";
        QStringList ports;
        for (int i = 0; i < 5; ++i)
            ports << "-p" << path(QString("ttyO%1").arg(i));
        Program station(KELVRA_FLASH_BIN,
                        QStringList{"--station", "--json", "--record", server.url(), "--serial",
                                    poolText, "--spool", path("out-spool.jsonl")} +
                            ports + QStringList{imagePath});
        auto device = [&](int i) {
            return std::make_unique<Program>(
                KELVRA_DEVSIM_BIN, QStringList{"--link", path(QString("ttyO%1").arg(i)), "--once",
                                               "--uid", QString("0F0000000000000%1").arg(i),
                                               "--out", path(QString("o%1.bin").arg(i))});
        };
        std::vector<std::unique_ptr<Program>> devices;
        devices.push_back(device(0));
        QCOMPARE(station.waitForDone("0F00000000000000")["result"].toString(), QString("ok"));
        QVERIFY2(server.stop(), qPrintable(server.problem));
        // The lease held 4 and gave one: three more boards, with the store away.
        for (int i = 1; i <= 3; ++i) {
            devices.push_back(device(i));
            QCOMPARE(station.waitForDone(QString("0F0000000000000%1").arg(i))["result"].toString(),
                     QString("ok"));
        }
        // The lease is used up: the next board waits, and the station says why.
        devices.push_back(device(4));
        QVERIFY(sawOrWaitFor(station, [](const QJsonObject &o) {
            return o["event"] == "serials" &&
                   o["message"].toString().contains("lease of serial numbers is used up");
        }));
        QVERIFY(received("o4.bin").isEmpty());
        QVERIFY2(server.restart(), qPrintable(server.problem));
        const QJsonObject fourth = station.waitForDone("0F00000000000004", 60000);
        if (fourth.isEmpty())
            qWarning("%s", qPrintable(station.out.right(3000)));
        QCOMPARE(fourth["result"].toString(), QString("ok"));
        QSqlDatabase sql = server.connect("pg-outage");
        QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
        // The records of the outage reach the store, and the station tells it who got which
        // number from its lease: every board's number is used.
        QTRY_COMPARE_WITH_TIMEOUT(rows(sql, "SELECT COUNT(*) FROM serials WHERE state = 'used'"),
                                  (QList<QVariantList>{{5}}), 20000);
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QSet<qint64> numbers;
        for (int i = 0; i <= 4; ++i)
            numbers << numberIn(received(QString("o%1.bin").arg(i)));
        QCOMPARE(numbers.size(), 5);
        QVERIFY(!numbers.contains(-1));
        int offline = 0;
        for (const QJsonObject &o : events(station, "serial"))
            offline += o["offline"].toBool();
        QCOMPARE(offline, 3);
        checkNoneTwice(sql);
        QCOMPARE(rows(sql, "SELECT COUNT(*) FROM serials WHERE offline = 1"),
                 (QList<QVariantList>{{3}}));
        sql = {};
        QSqlDatabase::removeDatabase("pg-outage");
    }
};

QTEST_GUILESS_MAIN(TestSerials)
#include "test_serials.moc"
