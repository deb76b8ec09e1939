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

    QByteArray received(const QString &name) const
    {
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

    // A station's lease file copied beside another station's journal (a station set up by
    // copying a working one's folder): with the store away both would give the same leased
    // numbers. The copy must not be taken for a lease of its own, or the two boards must
    // still get numbers of their own.
    void copiedLeaseDuringOutage()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString spec = "pool=cp,offset=0x100,format=le32,range=1-1000,lease=4";
        const QString journalA = path("a/journal.jsonl");
        const QString journalB = path("b/journal.jsonl");
        QVERIFY(QDir().mkpath(path("a")) && QDir().mkpath(path("b")));
        auto station = [&](const QString &journal, const QString &port, const QString &name) {
            return std::make_unique<Program>(
                KELVRA_FLASH_BIN,
                QStringList{"--station", "--json", "--record", server.url(), "--journal", journal,
                            "--spool", journal + ".spool", "--station-name", name, "--serial", spec,
                            "--count", "1", "-p", port, imagePath});
        };
        {
            // Station A's first board: A holds a lease now.
            Program first(KELVRA_DEVSIM_BIN, {"--link", path("ttyC0"), "--once", "--uid",
                                              "C000000000000000", "--out", path("c0.bin")});
            QVERIFY(waitForPort(path("ttyC0")));
            auto a = station(journalA, path("ttyC0"), "a");
            QCOMPARE(a->finish(30000), 0);
            QCOMPARE(numberIn(received("c0.bin")), 1);
        }
        QVERIFY(QFile::copy(path("a/journal.serials.jsonl"), path("b/journal.serials.jsonl")));

        auto a = station(journalA, path("ttyCA"), "a");
        auto b = station(journalB, path("ttyCB"), "b");
        QVERIFY(a->waitForError("waiting for devices", 20000));
        QVERIFY(b->waitForError("waiting for devices", 20000));
        QVERIFY2(server.stop(), qPrintable(server.problem));
        Program devA(KELVRA_DEVSIM_BIN, {"--link", path("ttyCA"), "--once", "--uid",
                                         "CA00000000000000", "--out", path("ca.bin")});
        Program devB(KELVRA_DEVSIM_BIN, {"--link", path("ttyCB"), "--once", "--uid",
                                         "CB00000000000000", "--out", path("cb.bin")});
        // Each station flashes its board with a number, or (better) B refuses to.
        a->finish(40000);
        b->finish(40000);
        const qint64 na = numberIn(received("ca.bin"));
        const qint64 nb = numberIn(received("cb.bin"));
        qInfo("A gave %lld, B gave %lld", na, nb);
        if (na >= 0 && nb >= 0)
            QVERIFY2(na != nb, qPrintable(QString("both boards got %1").arg(na)));
    }

    // A board numbered at one station comes to another while the store is away: the second
    // station cannot know its number, and once the store is back the board's two numbers must
    // not both stand as given to it, nor its number be lost.
    void numberedBoardDuringOutage()
    {
        PostgresServer server;
        QVERIFY2(server.start(), qPrintable(server.problem));
        const QString spec = "pool=nb,offset=0x100,format=le32,range=1-1000,lease=4";
        QVERIFY(QDir().mkpath(path("na")) && QDir().mkpath(path("nb")));
        auto station = [&](const QString &folder, const QString &port, const QString &name) {
            return std::make_unique<Program>(
                KELVRA_FLASH_BIN,
                QStringList{"--station", "--json", "--record", server.url(), "--journal",
                            path(folder + "/journal.jsonl"), "--spool",
                            path(folder + "/spool.jsonl"), "--station-name", name, "--serial", spec,
                            "-p", port, imagePath});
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
        a->signal(SIGTERM);
        a->finish();
        // One board, one number: the store does not hold two live ones for it.
        QCOMPARE(rows(sql, "SELECT uid, COUNT(*) FROM serials WHERE uid IS NOT NULL AND state "
                           "<> 'void' GROUP BY pool, uid HAVING COUNT(*) > 1"),
                 QList<QVariantList>{});
        // Words of the database driver are none of the operator's business.
        QVERIFY2(!a->err.contains("QSqlQuery"), qPrintable(a->err));
        sql = {};
        QSqlDatabase::removeDatabase("pg-nb");
    }
};

QTEST_GUILESS_MAIN(TestSerialBreak)
#include "test_serialbreak.moc"
