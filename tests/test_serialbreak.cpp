// Serial numbers handled as a line handles them: files copied between stations, pools written
// in hex, the store away. Each case is one a station got wrong once.
#include "enginefixture.h"
#include "programfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>

using namespace fixture;

namespace
{
constexpr int Offset = 0x100;
} // namespace

class TestSerialBreak : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(6 * 1024 + 77);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }

    // The image a simulated board received. The board writes it once the download has ended on
    // its side, which may come after the station said "ok": waited for, a little.
    QByteArray received(const QString &name) const
    {
        if (!QTest::qWaitFor([&] { return QFileInfo(path(name)).size() >= img.size(); }, 10000))
            qWarning("%s: no whole image after 10 s", qPrintable(name));
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll().left(img.size()) : QByteArray();
    }

    // The le32 number in a received image; -1 when the rest of it is not the station's image.
    qint64 numberIn(const QByteArray &got) const
    {
        if (got.size() != img.size() || got.left(Offset) != img.left(Offset) ||
            got.mid(Offset + 4) != img.mid(Offset + 4))
            return -1;
        return qFromLittleEndian<quint32>(got.constData() + Offset);
    }

    static bool waitForPort(const QString &port)
    {
        return QTest::qWaitFor([&] { return QFileInfo::exists(port); }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }

    // Two stations on one machine whose leases are one file's lines: a station set up by
    // copying a working one's folder, or two journals whose names differ only in their
    // extension (the lease is named after the journal without it). With the store away both
    // would give the same leased numbers. The first station flashes; the second refuses the
    // lease that is not its own, or gives its board a number of its own.
    void sharedLeaseDuringOutage_data()
    {
        QTest::addColumn<QString>("journalA");
        QTest::addColumn<QString>("journalB");
        QTest::addColumn<bool>("copy");
        QTest::newRow("lease copied to another station") << "a/journal.jsonl"
                                                         << "b/journal.jsonl" << true;
        QTest::newRow("journals named alike") << "s/line.jsonl"
                                              << "s/line.log" << false;
    }
    void sharedLeaseDuringOutage()
    {
        QFETCH(QString, journalA);
        QFETCH(QString, journalB);
        QFETCH(bool, copy);
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString poolText = "pool=cp,offset=0x100,format=le32,range=1-1000,lease=4";
        const QString tag = copy ? "c" : "s";
        for (const QString &j : {journalA, journalB})
            QVERIFY(QDir().mkpath(QFileInfo(path(j)).absolutePath()));
        auto station = [&](const QString &journal, const QString &port, const QString &name) {
            return std::make_unique<Program>(
                KELVRA_FLASH_BIN,
                QStringList{"--station", "--json", "--record", server.url(), "--journal",
                            path(journal), "--spool", path(journal + ".spool"), "--station-name",
                            name, "--serial", poolText, "--count", "1", "-p", port, imagePath});
        };
        {
            // Station A's first board: A holds a lease now.
            Program first(KELVRA_DEVSIM_BIN, {"--link", path("tty0" + tag), "--once", "--uid",
                                              "C000000000000000", "--out", path(tag + "0.bin")});
            QVERIFY(waitForPort(path("tty0" + tag)));
            auto a = station(journalA, path("tty0" + tag), "a");
            QCOMPARE(a->finish(30000), 0);
            QCOMPARE(numberIn(received(tag + "0.bin")), 1);
        }
        if (copy)
            QVERIFY(QFile::copy(path("a/journal.serials.jsonl"), path("b/journal.serials.jsonl")));

        auto a = station(journalA, path("ttyA" + tag), "a");
        QVERIFY(a->waitForError("waiting for devices", 20000));
        auto b = station(journalB, path("ttyB" + tag), "b");
        const bool bRuns = b->waitForError("waiting for devices", 20000);
        QVERIFY2(server.stop(), qPrintable(server.problem));
        Program devA(KELVRA_DEVSIM_BIN, {"--link", path("ttyA" + tag), "--once", "--uid",
                                         "CA00000000000000", "--out", path(tag + "a.bin")});
        Program devB(KELVRA_DEVSIM_BIN, {"--link", path("ttyB" + tag), "--once", "--uid",
                                         "CB00000000000000", "--out", path(tag + "b.bin")});
        QCOMPARE(a->waitForDone("CA00000000000000", 30000)["result"].toString(), QString("ok"));
        const qint64 na = numberIn(received(tag + "a.bin"));
        QVERIFY(na > 1);
        if (!bRuns)
            return; // B refused its lease at start: nothing given twice
        const QJsonObject doneB = b->waitForDone("CB00000000000000", 30000);
        if (doneB.isEmpty())
            return; // B waits rather than give a number it cannot be sure of
        const qint64 nb = numberIn(received(tag + "b.bin"));
        QVERIFY2(na != nb, qPrintable(QString("both boards got %1").arg(na)));
    }

    // A board numbered at one station comes to another while the store is away: the second
    // station cannot know its number, and once the store is back the board's two numbers must
    // not both stand as given to it, nor its number be lost.
    void numberedBoardDuringOutage()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString poolText = "pool=nb,offset=0x100,format=le32,range=1-1000,lease=4";
        QVERIFY(QDir().mkpath(path("na")) && QDir().mkpath(path("nb")));
        auto station = [&](const QString &folder, const QString &port, const QString &name) {
            return std::make_unique<Program>(
                KELVRA_FLASH_BIN,
                QStringList{"--station", "--json", "--record", server.url(), "--journal",
                            path(folder + "/journal.jsonl"), "--spool",
                            path(folder + "/spool.jsonl"), "--station-name", name, "--serial",
                            poolText, "-p", port, imagePath});
        };
        qint64 first = -1;
        {
            Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyNB"), "--once", "--uid",
                                            "D000000000000000", "--out", path("nb1.bin")});
            QVERIFY(waitForPort(path("ttyNB")));
            auto b = station("nb", path("ttyNB"), "b");
            QCOMPARE(b->waitForDone("D000000000000000")["result"].toString(), QString("ok"));
            b->signal(SIGTERM);
            QCOMPARE(b->finish(), 0);
            first = numberIn(received("nb1.bin"));
            QVERIFY(first >= 1);
        }
        auto a = station("na", path("ttyNA"), "a");
        QVERIFY(a->waitForError("waiting for devices", 20000));
        QVERIFY2(server.stop(), qPrintable(server.problem));
        Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyNA"), "--once", "--uid",
                                        "D000000000000000", "--out", path("nb2.bin")});
        QCOMPARE(a->waitForDone("D000000000000000", 20000)["result"].toString(), QString("ok"));
        const qint64 second = numberIn(received("nb2.bin"));
        QVERIFY(second >= 1);
        QVERIFY2(server.restart(), qPrintable(server.problem));
        QSqlDatabase sql = server.connect("pg-nb");
        QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
        // The outage's record reaches the store.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(sql, "SELECT COUNT(*) FROM flashes WHERE uid = 'D000000000000000'"),
            (QList<QVariantList>{{2}}), 30000);
        // The station tells the store who got its lease's number: the board carries it, so it
        // stays the board's (no one else's), and the operator is told the board has two; the
        // number the store gave is the one it gets back when flashed again.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(sql, QString("SELECT uid, offline FROM serials WHERE value = '%1'").arg(second)),
            (QList<QVariantList>{{"D000000000000000", 1}}), 30000);
        const QString told = QString("but the store had given it %1").arg(first);
        bool said = false;
        for (const QJsonObject &o : std::as_const(a->seen))
            said = said || o["message"].toString().contains(told);
        QVERIFY(said || !a->waitFor([&](const QJsonObject &o) {
                              return o["message"].toString().contains(told);
                          }).isEmpty());
        a->signal(SIGTERM);
        a->finish();
        QCOMPARE(rows(sql, "SELECT value FROM serials WHERE uid = 'D000000000000000' AND state "
                           "IN ('reserved', 'used') ORDER BY offline, id LIMIT 1"),
                 (QList<QVariantList>{{QString::number(first)}}));
        sql = {};
        QSqlDatabase::removeDatabase("pg-nb");
    }

    // A number voided by hand that is none of the pool's (a typo in a MAC address, a number
    // past the range): refused, naming it, and the pool's use is as it was. Voided, the
    // number the scrapped board really has would stay live while the operator believes it
    // retired, and the report would count a number the pool never had.
    void voidOfNoneOfThePool_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<QString>("value");
        QTest::newRow("past the range") << "pool=r,offset=0x100,format=le32,range=1-4"
                                        << "9";
        QTest::newRow("not in the list")
            << "pool=m,offset=0x100,format=bytes,width=6,list=" + path("void-macs.txt")
            << "00:1A:2B:00:00:09";
    }
    void voidOfNoneOfThePool()
    {
        QFETCH(QString, poolText);
        QFETCH(QString, value);
        QFile list(path("void-macs.txt"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("00:1A:2B:00:00:01\n00:1A:2B:00:00:02\n00:1A:2B:00:00:03\n00:1A:2B:00:00:04\n");
        list.close();
        const QString db = path(QString("void-%1.db").arg(QTest::currentDataTag()[0]));
        {
            // A station defines the pool in the store.
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--record", db, "--journal", db + ".journal", "--serial",
                             poolText + ",lease=1", "-p", path("ttyNONE"), imagePath});
            QVERIFY(station.waitForError("waiting for devices", 20000));
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
        }
        Program before(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(before.finish(), 0);
        QVERIFY2(before.out.contains(", 3 left"), qPrintable(before.out));

        Program voiding(KELVRA_FLASH_BIN, {"--record", db, "--serial-void", value});
        QCOMPARE(voiding.finish(), 2);
        QVERIFY2(voiding.err.contains(value), qPrintable(voiding.err));
        QVERIFY2(!voiding.out.contains("void now"), qPrintable(voiding.out));

        Program after(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(after.finish(), 0);
        QVERIFY2(after.out.contains(", 0 void, 3 left"), qPrintable(after.out));
    }

    // The store stopped under a station whose lease is used up: the operator reads why no
    // board is flashed, once per cause, in the station's words: the store is away (not that
    // it has no pool), said without a doubled prefix or the database driver's own warnings.
    void messagesWithStoreAway()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString poolText = "pool=ex,offset=0x100,format=le32,range=1-1000,lease=1";
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--record", server.url(), "--journal", path("ex.jsonl"),
                         "--spool", path("ex.spool"), "--serial", poolText, "-p", path("ttyE0"),
                         "-p", path("ttyE1"), imagePath});
        QVERIFY(station.waitForError("waiting for devices", 20000));
        QVERIFY2(server.stop(), qPrintable(server.problem));
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("ttyE"), "--once",
                                            "--uid", "EE00000000000000", "--out", path("e.bin")});
        QVERIFY(station.waitForError("lease of serial numbers is used up", 30000));
        station.signal(SIGTERM);
        station.finish();
        QVERIFY2(!station.err.contains("serial numbers: serial numbers:"), qPrintable(station.err));
        QVERIFY2(!station.err.contains("the store defines none"), qPrintable(station.err));
        QVERIFY2(!station.err.contains("QSqlQuery"), qPrintable(station.err));
    }

    // A board written its number in hex: the engineer looks the board up by the number as
    // --serial-void takes it (0x10 is the pool's 16) and finds its record.
    void hexNumberLookedUp_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::newRow("as stored") << "16";
        QTest::newRow("in 0x hex, as --serial-void takes it") << "0x10";
    }
    void hexNumberLookedUp()
    {
        QFETCH(QString, asked);
        const QString db = path("hex.db");
        if (!QFileInfo::exists(db)) {
            Program dev(KELVRA_DEVSIM_BIN, {"--link", path("ttyH"), "--once", "--uid",
                                            "1100000000000000", "--out", path("h.bin")});
            QVERIFY(waitForPort(path("ttyH")));
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "--record", db, "--journal", db + ".journal",
                             "--serial", "pool=h,offset=0x100,format=hex,width=4,range=0x10-0x20",
                             "--count", "1", "-p", path("ttyH"), imagePath});
            QCOMPARE(station.finish(30000), 0);
            QCOMPARE(received("h.bin").mid(Offset, 4), QByteArray("0010"));
        }
        Program voidCheck(KELVRA_FLASH_BIN, {"--record", db, "--serial-void", "0x11"});
        QCOMPARE(voidCheck.finish(), 0); // 0x11 is a number of this pool for --serial-void
        Program csv(KELVRA_FLASH_BIN,
                    {"--record", db, "--export-csv", "-", "--serial-number", asked});
        QCOMPARE(csv.finish(), 0);
        QCOMPARE(csv.out.count("1100000000000000"), 1);
    }

    // The station's database emptied under it (the file deleted by a clean-up, an older copy
    // put back): the station's own lease file still says which numbers it gave to whom, and
    // none of them is given to another board.
    void storeEmptiedUnderLease_data()
    {
        QTest::addColumn<bool>("restoreCopy");
        QTest::newRow("database deleted") << false;
        QTest::newRow("copy from before the first board put back") << true;
    }
    void storeEmptiedUnderLease()
    {
        QFETCH(bool, restoreCopy);
        const QString tag = restoreCopy ? "r" : "d";
        const QString db = path("emptied-" + tag + ".db");
        const QString journal = path("emptied-" + tag + ".jsonl");
        const QString poolText = "pool=e,offset=0x100,format=le32,range=1-100,lease=4";
        auto flash = [&](const QString &uid, const QString &name) {
            Program dev(KELVRA_DEVSIM_BIN, {"--link", path(name), "--once", "--uid", uid, "--out",
                                            path(name + ".bin")});
            if (!waitForPort(path(name)))
                return qint64(-2);
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "--record", db, "--journal", journal,
                             "--serial", poolText, "--count", "1", "-p", path(name), imagePath});
            station.finish(30000);
            return numberIn(received(name + ".bin"));
        };
        if (restoreCopy) {
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--record", db, "--journal", journal, "--serial",
                             poolText, "-p", path("ttyNONE"), imagePath});
            QVERIFY(station.waitForError("waiting for devices", 20000));
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
            QVERIFY(QFile::copy(db, db + ".copy"));
        }
        const qint64 first = flash("AA00000000000000", "ttyEA" + tag);
        QVERIFY(first >= 1);
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(db + QLatin1String(suffix));
        if (restoreCopy)
            QVERIFY(QFile::rename(db + ".copy", db));
        const qint64 second = flash("BB00000000000000", "ttyEB" + tag);
        QVERIFY2(second != first, qPrintable(QString("both boards got %1").arg(first)));
    }

    // --serial-void with a mistyped database path: refused as --export-csv and --report refuse
    // a store no station recorded in, and no stray file is left where the typo pointed.
    void voidInMissingStore()
    {
        const QString db = path("no-such-line.db");
        Program voiding(KELVRA_FLASH_BIN, {"--record", db, "--serial-void", "5"});
        QVERIFY(voiding.finish() != 0);
        QVERIFY2(voiding.err.contains("does not exist"), qPrintable(voiding.err));
        QVERIFY(!QFileInfo::exists(db));
    }
};

QTEST_GUILESS_MAIN(TestSerialBreak)
#include "test_serialbreak.moc"
