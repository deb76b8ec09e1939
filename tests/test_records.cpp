// Station records under a line's faults: a database that is busy, slow or gone, a station
// that is killed or loses its terminal, a disk that is full. Every device that ended must
// have exactly one row once the store is back, and nothing may be lost without a word.
#include "enginefixture.h"
#include "programfixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>

#include <memory>
#include <sys/stat.h>

using namespace fixture;

namespace
{

QStringList withImage(QStringList args, const QString &image)
{
    return args << image;
}

// One record as a spool line, as a station writes it.
QByteArray spoolLine(const QString &uid, const QString &at, const QString &result,
                     const QString &sha, const QString &detail = {})
{
    return QJsonDocument(QJsonObject{{"started_at", at},
                                     {"finished_at", at},
                                     {"station", "line-2"},
                                     {"port", "ttyUSB0"},
                                     {"uid", uid},
                                     {"device_version", "1.2"},
                                     {"image_path", "/srv/fw.kvx"},
                                     {"image_sha256", sha},
                                     {"image_bytes", 3077},
                                     {"result", result},
                                     {"detail", detail.isEmpty() ? result : detail},
                                     {"blocks", 4},
                                     {"naks", 0},
                                     {"seconds", 1.5}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

QByteArray fileBytes(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestRecords : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(3 * 1024 + 5);
    QString imagePath;
    PostgresServer pg;
    QSqlDatabase sql; // the test's own view of the PostgreSQL database

    QString path(const QString &name) const { return dir.filePath(name); }

    // A station's PostgreSQL address; the application name is passed through to the server.
    QString pgUrl(const QString &app) const { return pg.url() + "?application_name=" + app; }

    // The station has opened its store and serves signals.
    static bool started(Program &station) { return station.waitForError("waiting for devices"); }

    int pgRows(const QString &uid)
    {
        return rows(sql, "SELECT COUNT(*) FROM flashes WHERE uid = '" + uid + "'")
            .value(0)
            .value(0)
            .toInt();
    }

    static qint64 fileSize(const QString &file) { return QFileInfo(file).size(); }

    // A store of either kind for one test: a SQLite file, or a database of its own on the
    // test's PostgreSQL server (made afresh).
    QString store(const QString &kind, const QString &name)
    {
        if (kind == "sqlite") {
            QFile::remove(path(name + ".db"));
            return path(name + ".db");
        }
        QSqlQuery q(sql);
        if (!q.exec("DROP DATABASE IF EXISTS " + name) || !q.exec("CREATE DATABASE " + name))
            qWarning() << q.lastError().text();
        return QString(pg.url()).replace("/line", "/" + name);
    }

    // Rows of a store, read with plain SQL.
    QList<QVariantList> storeRows(const QString &dest, const QString &query)
    {
        QList<QVariantList> got;
        {
            QSqlDatabase db;
            if (dest.startsWith("postgresql://")) {
                const QUrl url(dest);
                db = QSqlDatabase::addDatabase("QPSQL", "store-rows");
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
            } else {
                db = QSqlDatabase::addDatabase("QSQLITE", "store-rows");
                db.setDatabaseName(dest);
            }
            if (db.open())
                got = rows(db, query);
            else
                qWarning() << db.lastError().text();
        }
        QSqlDatabase::removeDatabase("store-rows");
        return got;
    }

    static QProcessEnvironment wallClock(const QString &hook)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!hook.isEmpty())
            env.insert("KELVRA_TEST_HOOK_WALL_CLOCK", hook);
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
        QVERIFY2(pg.start(), qPrintable(pg.problem));
        sql = pg.connect("records-check");
        QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
        // The table, as a station creates it.
        Program create(KELVRA_FLASH_BIN, {"--record", pg.url(), "--import", "/dev/null"});
        QCOMPARE(create.finish(), 0);
    }

    // A test that failed with the server stopped does not take the next ones with it.
    void init()
    {
        if (!pg.isRunning())
            QVERIFY2(pg.restart(), qPrintable(pg.problem));
        if (!sql.isOpen() || !QSqlQuery(sql).exec("SELECT 1")) {
            sql.close();
            QVERIFY(sql.open());
        }
    }

    void cleanupTestCase()
    {
        sql = {};
        QSqlDatabase::removeDatabase("records-check");
    }

    // SQLite held busy by another writer for longer than its busy timeout, then freed: the
    // record is written by a later try, and nothing goes to the spool.
    void busyStoreIsRetried()
    {
        const QString db = path("busy.db");
        const QString spool = path("busy-spool.jsonl");
        Program station(KELVRA_FLASH_BIN, withImage({"--station", "--json", "-p", path("ttyBusy"),
                                                     "--record", db, "--spool", spool},
                                                    imagePath));
        QTRY_VERIFY(QFileInfo::exists(db));
        QTest::qWait(300); // the station's first connection is made
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "busy-holder");
        holder.setDatabaseName(db);
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        QVERIFY2(lock.exec("BEGIN EXCLUSIVE"), qPrintable(lock.lastError().text()));

        Program device(KELVRA_DEVSIM_BIN,
                       {"--link", path("ttyBusy"), "--once", "--uid", "B0B0000000000001"});
        QCOMPARE(station.waitForDone("B0B0000000000001")["result"].toString(), QString("ok"));
        QTest::qWait(11000); // past the station's 10 s wait for the lock: that write failed
        QVERIFY(lock.exec("ROLLBACK"));
        QTRY_COMPARE_WITH_TIMEOUT(rows(holder, "SELECT uid FROM flashes"),
                                  (QList<QVariantList>{{"B0B0000000000001"}}), 15000);
        // The operator was told the records waited, and that they are in now.
        const QJsonObject away =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "records"; });
        QVERIFY2(away["message"].toString().startsWith(
                     "the database does not take records (record store "),
                 qPrintable(away["message"].toString()));
        const QJsonObject back =
            station.waitFor([](const QJsonObject &o) { return o["event"] == "records"; });
        QCOMPARE(back["message"].toString(),
                 QString("the database takes records again: 1 written that waited"));
        lock = QSqlQuery();
        holder.close();
        holder = {};
        QSqlDatabase::removeDatabase("busy-holder");

        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.seen.last()["unwritten"].toInt(), 0);
        QVERIFY(!QFileInfo::exists(spool));
    }

    // A stop asked for while the store makes the station wait at start (a SQLite file that
    // another writer holds) ends it within the two seconds a signal is given, not when the
    // store gives up.
    void stopWhileTheStoreOpens()
    {
        const QString db = path("held-at-start.db");
        Program create(KELVRA_FLASH_BIN, {"--record", db, "--import", "/dev/null"});
        QCOMPARE(create.finish(), 0);
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "start-holder");
        holder.setDatabaseName(db);
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        QVERIFY2(lock.exec("BEGIN EXCLUSIVE"), qPrintable(lock.lastError().text()));
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyNone"), "--record", db, imagePath});
        // Waiting for the store: the file is open, and the stop asked for now finds it there.
        const QDir fds(QString("/proc/%1/fd").arg(station.proc.processId()));
        QTRY_VERIFY(([&] {
            for (const QString &fd :
                 fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
                char target[4096] = {};
                const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(),
                                             target, sizeof target - 1);
                if (n > 0 && QFile::decodeName(QByteArray(target, int(n))) ==
                                 QFileInfo(db).absoluteFilePath())
                    return true;
            }
            return false;
        }()));
        QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(station.err.contains("stopped while the record store was being opened"),
                 qPrintable(station.err));
        QVERIFY(lock.exec("ROLLBACK"));
        lock = QSqlQuery();
        holder.close();
        holder = {};
        QSqlDatabase::removeDatabase("start-holder");
    }

    // The station ends, with the store away, by a closed terminal or a kill: the records it
    // reported are on disk, and the next start writes each of them once.
    void journalOutlivesTheStation_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QString>("uid");
        QTest::newRow("terminal closed (SIGHUP)") << int(SIGHUP) << "AB00000000000001";
        QTest::newRow("killed (SIGKILL)") << int(SIGKILL) << "AB00000000000002";
    }
    void journalOutlivesTheStation()
    {
        QFETCH(int, sig);
        QFETCH(QString, uid);
        const QString app = "journal-" + QString::number(sig);
        const QString port = path("ttyJ" + QString::number(sig));
        const QStringList args{"--station", "--json",   "-p",      port,
                               "--record",  pgUrl(app), "--spool", path("journal-spool.jsonl"),
                               imagePath};
        {
            Program station(KELVRA_FLASH_BIN, args);
            QVERIFY(started(station));
            QVERIFY2(pg.stop(), qPrintable(pg.problem));
            Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            station.signal(sig);
            const int status = station.finish();
            if (sig == SIGHUP) {
                QCOMPARE(status, 0); // ended as on SIGTERM, with its summary
                QCOMPARE(station.seen.last()["unwritten"].toInt(), 1);
                QVERIFY2(station.err.contains("kept in the journal"), qPrintable(station.err));
            } else {
                QCOMPARE(status, -1);
            }
        }
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        sql.close();
        QVERIFY(sql.open());
        QCOMPARE(pgRows(uid), 0);

        // The next start, with no device at all, writes what the journal holds.
        Program again(KELVRA_FLASH_BIN, args);
        QTRY_COMPARE_WITH_TIMEOUT(pgRows(uid), 1, 15000);
        again.signal(SIGTERM);
        QCOMPARE(again.finish(), 0);
        QVERIFY2(again.err.contains("1 records of an earlier run"), qPrintable(again.err));
        const auto journals = QDir(path("state/kelvra-flash")).entryInfoList(QDir::Files);
        QVERIFY(!journals.isEmpty());
        for (const QFileInfo &journal : journals)
            QCOMPARE(journal.size(), 0); // everything in it is in the store
        QCOMPARE(pgRows(uid), 1);
    }

    // The store is away at exit and the spool cannot be written: what is in the journal is
    // safe. A journal that cannot be written (a full disk: here a limit on file sizes) stops
    // the station from flashing more boards, and what reached no disk at all is printed whole
    // and counted lost, with a status of its own.
    void spoolThatCannotBeWritten_data()
    {
        QTest::addColumn<bool>("journalFull");
        QTest::addColumn<QString>("uid");
        QTest::newRow("journal fine") << false << "DF00000000000001";
        QTest::newRow("journal full too") << true << "DF00000000000002";
    }
    void spoolThatCannotBeWritten()
    {
        QFETCH(bool, journalFull);
        QFETCH(QString, uid);
        const QString app = "full-" + uid;
        const QString port = path("ttyF" + uid);
        const QString second = path("ttyG" + uid);
        const QString journal = path("journal-" + uid + ".jsonl");
        const QStringList args{"--station", "--json",   "-p",       port,      "-p",
                               second,      "--record", pgUrl(app), "--spool", "/dev/full",
                               "--journal", journal,    imagePath};
        // A journal at its size limit (1 KiB, set by the shell, which then becomes the station)
        // takes no more record: what it holds are notes of records committed long ago.
        if (journalFull) {
            QFile full(journal);
            QVERIFY(full.open(QIODevice::WriteOnly));
            const QUrl url(pg.url());
            full.write(QJsonDocument(QJsonObject{{"kelvra_journal", 1},
                                                 {"store", QString("postgresql://%1:%2%3")
                                                               .arg(url.host())
                                                               .arg(url.port())
                                                               .arg(url.path())}})
                           .toJson(QJsonDocument::Compact) +
                       '\n');
            const QByteArray note =
                R"({"committed":"line-9|ttyUSB9|0000000000000000|2026-01-01T00:00:00.000Z"})"
                "\n";
            while (full.size() + note.size() <= 1024)
                full.write(note);
        }
        Program station(
            "sh",
            QStringList{"-c",
                        QString("ulimit -f %1 && exec \"$0\" \"$@\"").arg(journalFull ? 1 : 1024),
                        KELVRA_FLASH_BIN} +
                args);
        QVERIFY(started(station));
        QVERIFY2(pg.stop(), qPrintable(pg.problem));
        Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
        QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
        if (journalFull) {
            // The next board is answered, not flashed, while its record could not be kept.
            const QString out = path("refused-" + uid + ".bin");
            Program next(KELVRA_DEVSIM_BIN,
                         {"--link", second, "--out", out, "--uid", "DF000000000000FF"});
            const QJsonObject refused =
                station.waitFor([](const QJsonObject &o) { return o["event"] == "note"; });
            QVERIFY2(refused["message"].toString().endsWith(
                         "endings cannot be kept on disk; not flashing until they can"),
                     qPrintable(refused["message"].toString()));
            QTest::qWait(1000);
            QVERIFY(!QFileInfo::exists(out));
        }
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), journalFull ? 6 : 0);
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        sql.close();
        QVERIFY(sql.open());

        const QJsonObject summary = station.seen.last();
        QCOMPARE(summary["spooled"].toInt(), 0);
        QVERIFY2(station.err.contains("spool /dev/full: No space left on device"),
                 qPrintable(station.err));
        if (!journalFull) {
            QCOMPARE(summary["lost"].toInt(), 0);
            QVERIFY(station.err.contains("1 records kept in the journal " + journal));
            QVERIFY(fileSize(journal) > 0);
        } else {
            QCOMPARE(summary["lost"].toInt(), 1);
            QVERIFY2(station.err.contains("1 records LOST"), qPrintable(station.err));
            QCOMPARE(summary["devices"].toInt(), 1);
            // The record itself, whole, for whoever reads the log.
            const QString line = station.err.split('\n').filter("\"uid\":\"" + uid + "\"").value(0);
            const QJsonObject printed = QJsonDocument::fromJson(line.toUtf8()).object();
            QCOMPARE(printed["result"].toString(), QString("ok"));
            QCOMPARE(printed["image_sha256"].toString(), sha256(img));
        }
    }

    // The disk under the journal fills up while a board is flashed, with the store away: the
    // board's record still reaches the journal (space was set aside when its flash began),
    // the next board is not flashed while there is no room, and after a kill every record
    // that was reported reaches the store once.
    void journalDiskFillsUp()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        const QString small = path("small");
        QVERIFY(QDir().mkpath(small));
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", small}) != 0)
            QSKIP("no tmpfs can be mounted here");
        const auto unmount = qScopeGuard([&] { QProcess::execute("umount", {small}); });
        const QString app = "room";
        const QStringList args{"--station", "--json",
                               "-p",        path("ttyRoom0"),
                               "-p",        path("ttyRoom1"),
                               "--record",  pgUrl(app),
                               "--journal", small + "/journal.jsonl",
                               "--spool",   path("room-spool.jsonl"),
                               imagePath};
        auto station = std::make_unique<Program>(KELVRA_FLASH_BIN, args);
        QVERIFY(started(*station));
        QVERIFY2(pg.stop(), qPrintable(pg.problem));
        Program first(KELVRA_DEVSIM_BIN, {"--link", path("ttyRoom0"), "--once", "--flash-ms", "400",
                                          "--uid", "F0F0000000000001"});
        // Its flash has begun once the station has set space aside in the journal for it.
        const QByteArray journalFile = QFile::encodeName(small + "/journal.jsonl");
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     struct stat st {
                                     };
                                     return ::stat(journalFile.constData(), &st) == 0 &&
                                            st.st_blocks * 512 >= 256 * 1024;
                                 }()),
                                 10000);
        {
            QFile filler(small + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (filler.write(QByteArray(4096, 'x')) == 4096) {
            }
        }
        QCOMPARE(station->waitForDone("F0F0000000000001")["result"].toString(), QString("ok"));
        // The next board waits for room.
        Program second(KELVRA_DEVSIM_BIN,
                       {"--link", path("ttyRoom1"), "--once", "--uid", "F0F0000000000002"});
        const QJsonObject refused =
            station->waitFor([](const QJsonObject &o) { return o["event"] == "note"; });
        QVERIFY2(refused["message"].toString().endsWith(
                     "No space left on device: endings cannot be kept on disk; "
                     "not flashing until they can"),
                 qPrintable(refused["message"].toString()));
        QTest::qWait(1000);
        station->proc.kill();
        station->finish();
        QVERIFY2(!station->err.contains("held in memory"),
                 qPrintable(station->err)); // the first record was kept
        for (const QJsonObject &o : std::as_const(station->seen))
            QVERIFY2(o["event"] != "done" || o["uid"] != "F0F0000000000002",
                     "flashed with no room for its record");

        QFile::remove(small + "/filler");
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        sql.close();
        QVERIFY(sql.open());
        station = std::make_unique<Program>(KELVRA_FLASH_BIN, args);
        QCOMPARE(station->waitForDone("F0F0000000000002")["result"].toString(), QString("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(pgRows("F0F0000000000001") + pgRows("F0F0000000000002"), 2,
                                  15000);
        station->signal(SIGTERM);
        QCOMPARE(station->finish(), 0);
        QCOMPARE(pgRows("F0F0000000000001"), 1);
        QCOMPARE(pgRows("F0F0000000000002"), 1);
    }

    // An insert slower than the station's wait at exit commits after the station has gone:
    // the spool and the journal hold the record as well, and writing either again adds no row.
    void slowInsertIsStoredOnce()
    {
        const QString app = "slow";
        const QString uid = "5100000000000001";
        const QString port = path("ttySlow");
        const QString spool = path("slow-spool.jsonl");
        const QString journal = path("slow-journal.jsonl");
        const QStringList args{"--station", "--json", "-p",        port,    "--record", pgUrl(app),
                               "--spool",   spool,    "--journal", journal, imagePath};
        QSqlQuery q(sql);
        QVERIFY2(q.exec("CREATE OR REPLACE FUNCTION slow_insert() RETURNS trigger AS "
                        "$$ BEGIN PERFORM pg_sleep(4); RETURN NEW; END $$ LANGUAGE plpgsql"),
                 qPrintable(q.lastError().text()));
        {
            Program station(KELVRA_FLASH_BIN, args);
            QVERIFY(started(station));
            QVERIFY(q.exec("CREATE TRIGGER slow BEFORE INSERT ON flashes FOR EACH ROW EXECUTE "
                           "FUNCTION slow_insert()"));
            Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            QTest::qWait(300); // the insert is under way
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
            QCOMPARE(station.seen.last()["spooled"].toInt(), 1);
            QVERIFY2(
                station.err.contains(
                    "1 records are not in the database yet (the database did not answer in time)"),
                qPrintable(station.err));
        }
        QTRY_COMPARE_WITH_TIMEOUT(pgRows(uid), 1, 10000); // the abandoned insert committed
        QVERIFY(q.exec("DROP TRIGGER slow ON flashes"));

        Program import(KELVRA_FLASH_BIN, {"--record", pg.url(), "--import", spool});
        QCOMPARE(import.finish(), 0);
        QCOMPARE(import.out, spool + ": 1 records, 0 new, 1 already recorded\n");
        Program replay(KELVRA_FLASH_BIN, args);
        QTRY_COMPARE_WITH_TIMEOUT(fileSize(journal), 0, 10000);
        replay.signal(SIGTERM);
        QCOMPARE(replay.finish(), 0);
        QCOMPARE(pgRows(uid), 1);
    }

    // libpq's own connection options reach it; one it does not know is refused by name.
    void connectionOptions_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("TLS required, server without") << "sslmode=require" << 3 << "SSL";
        QTest::newRow("unknown option")
            << "sslmod=require" << 2 << "\"sslmod\" is not a PostgreSQL connection option";
        QTest::newRow("the host twice")
            << "host=elsewhere" << 2 << "give the host in the address itself";
    }
    void connectionOptions()
    {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QString, error);
        Program station(KELVRA_FLASH_BIN, {"--station", "-p", path("ttyNone"), "--record",
                                           pg.url() + "?" + query, imagePath});
        QCOMPARE(station.finish(), status);
        QVERIFY2(station.err.contains(error), qPrintable(station.err));
    }

    // A station's login needs no more than to read and add rows to a table its owner made,
    // and says nothing about objects that are there already.
    void leastPrivilegeStation()
    {
        QSqlQuery q(sql);
        QVERIFY(q.exec("DROP ROLE IF EXISTS station"));
        QVERIFY(q.exec("CREATE ROLE station LOGIN"));
        QVERIFY(q.exec("GRANT SELECT, INSERT ON flashes TO station"));
        const QString url = pg.url().replace("kelvra@", "station@") + "?application_name=least";
        const QString port = path("ttyLeast");
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "-p", port, "--record", url, imagePath});
        QVERIFY(started(station));
        Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", "1EA5700000000001"});
        QCOMPARE(station.waitForDone("1EA5700000000001")["result"].toString(), QString("ok"));
        QTRY_COMPARE(pgRows("1EA5700000000001"), 1);
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QVERIFY2(!station.err.contains("NOTICE"), qPrintable(station.err));
        QVERIFY(q.exec("REVOKE ALL ON flashes FROM station"));
    }

    // A password given on the command line is not readable in the process list.
    void passwordHiddenFromProcessList()
    {
        const QString url =
            pg.url().replace("kelvra@", "kelvra:s3cretpw@") + "?application_name=pw";
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyNone"), "--record", url, imagePath});
        QVERIFY(started(station)); // the password reached libpq before it was blanked
        // The application name given as an option reached the server too.
        QCOMPARE(rows(sql, "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'pw'")
                     .value(0)
                     .value(0)
                     .toInt(),
                 1);
        QFile cmdline(QString("/proc/%1/cmdline").arg(station.proc.processId()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        const QByteArray shown = cmdline.readAll();
        QVERIFY2(!shown.contains("s3cretpw"), shown.constData());
        QVERIFY2(shown.contains("postgresql://kelvra:********@127.0.0.1:"), shown.constData());
        station.signal(SIGTERM);
        const int status = station.finish();
        QVERIFY2(status == 0, qPrintable(QString("%1 %2 %3 %4")
                                             .arg(status)
                                             .arg(station.proc.exitStatus())
                                             .arg(station.proc.exitCode())
                                             .arg(station.err)));
    }

    // Reports read and never write: a read-only role reads them, and a mistyped file is an
    // error instead of a new empty database.
    void reportsOnlyRead()
    {
        QSqlQuery q(sql);
        QVERIFY(q.exec("DROP ROLE IF EXISTS reader"));
        QVERIFY(q.exec("CREATE ROLE reader LOGIN"));
        QVERIFY(q.exec("GRANT SELECT ON flashes TO reader"));
        const QString readerUrl = pg.url().replace("kelvra@", "reader@");
        Program report(KELVRA_FLASH_BIN, {"--record", readerUrl, "--report"});
        QCOMPARE(report.finish(), 0);
        QVERIFY2(report.out.startsWith("image sha256"), qPrintable(report.err));

        const QString missing = path("mistyped.db");
        Program typo(KELVRA_FLASH_BIN, {"--record", missing, "--report"});
        QCOMPARE(typo.finish(), 3);
        QVERIFY2(typo.err.contains(missing + " does not exist"), qPrintable(typo.err));
        QVERIFY(!QFileInfo::exists(missing));

        // A SQLite file no station has open: read as it is, with nothing left behind (a log
        // owned by the reader would keep a station of another user from writing).
        const QString db = path("read-only.db");
        Program create(KELVRA_FLASH_BIN, {"--record", db, "--import", "/dev/null"});
        QCOMPARE(create.finish(), 0);
        QVERIFY(!QFileInfo::exists(db + "-wal"));
        Program plain(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(plain.finish(), 0);
        QVERIFY2(plain.out.startsWith("image sha256"), qPrintable(plain.err));
        QVERIFY(!QFileInfo::exists(db + "-wal"));
        QVERIFY(!QFileInfo::exists(db + "-shm"));

        Program notDb(KELVRA_FLASH_BIN, {"--record", imagePath, "--report"});
        QCOMPARE(notDb.finish(), 3);
        QVERIFY2(notDb.err.contains("file is not a database"), qPrintable(notDb.err));
    }

    // A spool from another station goes in once; the report counts devices by their latest
    // record and names those not ok.
    void importThenReport()
    {
        const QString sha = sha256(img);
        auto record = [&](const QString &uid, const QString &started, const QString &result) {
            return spoolLine(uid, started, result, sha).chopped(1);
        };
        QFile spool(path("line-2.jsonl"));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        // X failed, then passed; Y never passed; Z passed; a line cut short; a journal's note.
        spool.write(
            record("0000000000000A01", "2026-12-01T08:00:00.000Z", "canceled") + '\n' +
            record("0000000000000B02", "2026-12-01T08:01:00.000Z", "timeout") + '\n' +
            record("0000000000000A01", "2026-12-01T08:02:00.000Z", "ok") + '\n' +
            record("0000000000000C03", "2026-12-01T08:03:00.000Z", "ok") + '\n' +
            "{\"committed\":\"line-2|ttyUSB0|0000000000000C03|2026-12-01T08:03:00.000Z\"}\n" +
            record("0000000000000D04", "2026-12-01T08:04:00.000Z", "ok").left(40) + '\n');
        spool.close();
        const QString db = path("imported.db");
        Program first(KELVRA_FLASH_BIN, {"--record", db, "--import", spool.fileName()});
        QCOMPARE(first.finish(), 0);
        QCOMPARE(first.out,
                 spool.fileName() + ": 4 records, 4 new, 0 already recorded, 1 lines unreadable\n");
        QVERIFY2(first.err.contains(spool.fileName() + ":6: not a record"), qPrintable(first.err));
        Program second(KELVRA_FLASH_BIN, {"--record", db, "--import", spool.fileName()});
        QCOMPARE(second.finish(), 0);
        QVERIFY2(second.out.startsWith(spool.fileName() + ": 4 records, 0 new, 4 already recorded"),
                 qPrintable(second.out));

        // Not a spool at all: said, and a failure.
        Program garbage(KELVRA_FLASH_BIN, {"--record", db, "--import", imagePath});
        QCOMPARE(garbage.finish(), 2);
        QVERIFY2(garbage.err.contains("no record in it"), qPrintable(garbage.err));

        Program report(KELVRA_FLASH_BIN, {"--record", db, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        const QJsonObject o = QJsonDocument::fromJson(report.out.toUtf8()).object();
        QJsonArray expected;
        for (const auto &[result, devices, attempts] :
             {std::tuple{"canceled", 0, 1}, std::tuple{"ok", 2, 2}, std::tuple{"timeout", 1, 1}})
            expected.append(QJsonObject{{"image_sha256", sha},
                                        {"result", result},
                                        {"devices", devices},
                                        {"attempts", attempts}});
        QCOMPARE(o["counts"].toArray(), expected);
        const QJsonArray notOk = o["not_ok"].toArray();
        QCOMPARE(notOk.size(), 1);
        QCOMPARE(notOk[0]["uid"].toString(), QString("0000000000000B02"));
        QCOMPARE(notOk[0]["result"].toString(), QString("timeout"));

        Program text(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(text.finish(), 0);
        QVERIFY2(text.out.contains(sha + "  ok           2        2\n"), qPrintable(text.out));
        QVERIFY(text.out.contains("\n1 devices whose latest record is not ok"));
    }

    // Records for the CSV export: three days, one detail that needs quoting.
    QString exportDb()
    {
        const QString db = path("export.db");
        if (QFileInfo::exists(db))
            return db;
        const QString sha = sha256(img);
        QFile spool(path("export.jsonl"));
        if (!spool.open(QIODevice::WriteOnly))
            return {};
        spool.write(spoolLine("0000000000000A01", "2026-12-01T08:00:00.000Z", "canceled", sha) +
                    spoolLine("0000000000000B02", "2026-12-02T08:01:00.000Z", "timeout", sha,
                              "no answer, \"twice\"") +
                    spoolLine("0000000000000A03", "2026-12-03T08:02:00.000Z", "ok", sha));
        spool.close();
        Program import(KELVRA_FLASH_BIN, {"--record", db, "--import", spool.fileName()});
        return import.finish() == 0 ? db : QString();
    }

    static QByteArray csv_header()
    {
        return "id,started_at,finished_at,station,port,uid,device_version,image_path,"
               "image_sha256,image_bytes,result,detail,blocks,naks,seconds,serial_pool,serial,"
               "sent_sha256\r\n";
    }

    static QProcessEnvironment inUtc()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        return env;
    }

    // The records as CSV without a window: chosen by day and UID, onto standard output or into
    // a file, byte for byte.
    void exportCsv()
    {
        const QString db = exportDb();
        QVERIFY(!db.isEmpty());
        const QByteArray sha = sha256(img).toLatin1();
        const QByteArray header =
            "id,started_at,finished_at,station,port,uid,device_version,image_path,"
            "image_sha256,image_bytes,result,detail,blocks,naks,seconds,serial_pool,serial,"
            "sent_sha256\r\n";
        const QByteArray a03 =
            "3,2026-12-03T08:02:00.000Z,2026-12-03T08:02:00.000Z,line-2,ttyUSB0,0000000000000A03,"
            "1.2,/srv/fw.kvx," +
            sha + ",3077,ok,ok,4,0,1.5,,,\r\n";
        const QByteArray b02 =
            "2,2026-12-02T08:01:00.000Z,2026-12-02T08:01:00.000Z,line-2,ttyUSB0,0000000000000B02,"
            "1.2,/srv/fw.kvx," +
            sha + ",3077,timeout,\"no answer, \"\"twice\"\"\",4,0,1.5,,,\r\n";

        Program out(KELVRA_FLASH_BIN,
                    {"--record", db, "--export-csv", "-", "--since", "2026-12-02", "--uid", "a0"},
                    inUtc());
        out.proc.setReadChannel(QProcess::StandardOutput);
        QVERIFY(out.proc.waitForFinished(10000));
        QCOMPARE(out.proc.exitCode(), 0);
        QCOMPARE(out.proc.readAllStandardOutput(), header + a03);

        const QString file = path("export.csv");
        Program toFile(KELVRA_FLASH_BIN,
                       {"--record", db, "--export-csv", file, "--since", "2026-12-02"}, inUtc());
        QCOMPARE(toFile.finish(), 0);
        QCOMPARE(toFile.out, file + ": 2 records\n");
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), header + a03 + b02);

        // Up to a day, the whole day included; by result, or every result but ok.
        const QByteArray a01 =
            "1,2026-12-01T08:00:00.000Z,2026-12-01T08:00:00.000Z,line-2,ttyUSB0,0000000000000A01,"
            "1.2,/srv/fw.kvx," +
            sha + ",3077,canceled,canceled,4,0,1.5,,,\r\n";
        const auto exported = [&](const QStringList &extra) {
            Program csv(KELVRA_FLASH_BIN, QStringList{"--record", db, "--export-csv", "-"} + extra,
                        inUtc());
            csv.proc.setReadChannel(QProcess::StandardOutput);
            csv.proc.waitForFinished(10000);
            return csv.proc.exitCode() == 0 ? csv.proc.readAllStandardOutput()
                                            : "exit " + QByteArray::number(csv.proc.exitCode());
        };
        QCOMPARE(exported({"--until", "2026-12-02"}), header + b02 + a01);
        QCOMPARE(exported({"--until", "2026-12-02", "--result", "not-ok"}), header + b02 + a01);
        QCOMPARE(exported({"--result", "not-ok"}), header + b02 + a01);
        QCOMPARE(
            exported({"--result", "timeout", "--since", "2026-12-02", "--until", "2026-12-02"}),
            header + b02);
        QCOMPARE(exported({"--result", "ok"}), header + a03);
        // The plain form is the default, by name too; the spreadsheet form is another.
        QCOMPARE(exported({"--csv-form", "plain"}), header + a03 + b02 + a01);
        const QByteArray sheet = exported({"--csv-form", "spreadsheet", "--result", "ok"});
        QVERIFY2(sheet.startsWith("\xEF\xBB\xBFid,started_local,finished_local,"),
                 sheet.constData());
        QVERIFY2(sheet.contains("\r\n3,2026-12-03 08:02:00,2026-12-03 08:02:00,line-2,ttyUSB0,"
                                "\"=\"\"0000000000000A03\"\"\",\"=\"\"1.2\"\"\","),
                 sheet.constData());
    }

    // A device's attempts over days, on both databases: --report with --since, --until, --uid
    // or --result says per device (UID) how many attempts, whether one passed, and how and
    // where its latest ended, in JSON and as text. Days are the tool's local ones (UTC+05:30
    // here), --until's day included.
    void reportPerDevice_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("devices"); // uid's end, attempts, passed, last, stations
        QTest::addColumn<QString>("firstLine");
        const QString a = "01 2 true ok line-1,line-2";
        const QString b = "B2 3 false aborted line-1,line-2";
        const QString d = "04 1 false interrupted line-1";
        const QString e = "05 1 true ok line-1";
        for (const QString kind : {"sqlite", "postgresql"}) {
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(kind + ": " + name)) << kind;
            };
            // D ended 00:15 on the 10th here, the 9th in UTC: not in the 9th.
            row("one local day") << QStringList{"--since", "2026-12-09", "--until", "2026-12-09"}
                                 << QStringList{"B2 2 false lost line-1", "01 1 true ok line-2"}
                                 << "2 devices, 1 never passed (2026-12-09 to 2026-12-09, local "
                                    "days)";
            row("from a day on") << QStringList{"--since", "2026-12-10"}
                                 << QStringList{e, "B2 1 false aborted line-2", d}
                                 << "3 devices, 2 never passed (2026-12-10 to the last, local "
                                    "days)";
            row("every day") << QStringList{"--until", "2026-12-31"} << QStringList{e, b, d, a}
                             << "4 devices, 2 never passed (the first record to 2026-12-31, "
                                "local days)";
            row("one device") << QStringList{"--uid", "b2"} << QStringList{b}
                              << "1 device, 1 never passed (the first record to the last, "
                                 "local days)";
            row("never passed") << QStringList{"--result", "not-ok", "--until", "2026-12-10"}
                                << QStringList{b, d}
                                << "2 devices, 2 never passed (the first record to 2026-12-10, "
                                   "local days)";
            row("latest attempt ok") << QStringList{"--result", "ok"} << QStringList{e, a}
                                     << "2 devices, 0 never passed (the first record to the "
                                        "last, local days)";
            row("none") << QStringList{"--since", "2026-12-12"} << QStringList{}
                        << "0 devices, 0 never passed (2026-12-12 to the last, local days)";
        }
    }
    void reportPerDevice()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QFETCH(QStringList, devices);
        QFETCH(QString, firstLine);
        static QMap<QString, QString> stores; // made once per kind
        if (!stores.contains(kind)) {
            const QString dest = store(kind, "shift");
            const QString sha = sha256(img);
            QFile spool(path("shift.jsonl"));
            QVERIFY(spool.open(QIODevice::WriteOnly));
            for (const auto &[uid, at, result, station] :
                 {std::tuple{"0000000000000A01", "2026-12-08T18:00:00.000Z", "timeout", "line-1"},
                  std::tuple{"0000000000000A01", "2026-12-09T03:30:00.000Z", "ok", "line-2"},
                  std::tuple{"00000000000000B2", "2026-12-09T04:30:00.000Z", "canceled", "line-1"},
                  std::tuple{"00000000000000B2", "2026-12-09T05:30:00.000Z", "lost", "line-1"},
                  std::tuple{"0000000000000D04", "2026-12-09T18:45:00.000Z", "interrupted",
                             "line-1"},
                  std::tuple{"00000000000000B2", "2026-12-10T02:30:00.000Z", "aborted", "line-2"},
                  std::tuple{"0000000000000E05", "2026-12-11T04:30:00.000Z", "ok", "line-1"}}) {
                QJsonObject o = QJsonDocument::fromJson(
                                    spoolLine(uid, at, result, sha, result + QString(" ..")))
                                    .object();
                o["station"] = station;
                spool.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
            }
            spool.close();
            Program import(KELVRA_FLASH_BIN, {"--record", dest, "--import", spool.fileName()});
            QCOMPARE(import.finish(), 0);
            stores.insert(kind, dest);
        }
        QProcessEnvironment india = QProcessEnvironment::systemEnvironment();
        india.insert("TZ", "Asia/Kolkata");

        Program json(KELVRA_FLASH_BIN,
                     QStringList{"--record", stores[kind], "--report", "--json"} + args, india);
        QCOMPARE(json.finish(), 0);
        const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
        QCOMPARE(o["event"].toString(), QString("devices"));
        QStringList got;
        int never = 0;
        for (const QJsonValue v : o["devices"].toArray()) {
            QStringList stations;
            for (const QJsonValue st : v["stations"].toArray())
                stations << st.toString();
            got << QString("%1 %2 %3 %4 %5")
                       .arg(v["uid"].toString().right(2))
                       .arg(v["attempts"].toInteger())
                       .arg(v["passed"].toBool() ? "true" : "false", v["last_result"].toString(),
                            stations.join(','));
            QCOMPARE(v["last_detail"].toString(), v["last_result"].toString() + " ..");
            never += v["passed"].toBool() ? 0 : 1;
        }
        QCOMPARE(got, devices);
        QCOMPARE(o["never_passed"].toInt(), never);

        Program text(KELVRA_FLASH_BIN, QStringList{"--record", stores[kind], "--report"} + args,
                     india);
        QCOMPARE(text.finish(), 0);
        const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), firstLine);
        QCOMPARE(lines.size(), devices.isEmpty() ? 1 : 2 + int(devices.size()));
        for (int i = 0; i < devices.size(); ++i) {
            const QStringList parts = devices[i].split(' ');
            const QString uid = o["devices"][i]["uid"].toString();
            // uid, passed, attempts, when the last ended (local), its result, stations, detail
            QVERIFY2(
                lines[2 + i].startsWith(uid + "  " + (parts[2] == "true" ? "yes   " : "never ")),
                qPrintable(lines[2 + i]));
            QVERIFY2(lines[2 + i].endsWith("  " + parts[3] + " " +
                                           QString(11 - parts[3].size(), ' ') + " " + parts[4] +
                                           "  " + parts[3] + " .."),
                     qPrintable(lines[2 + i]));
        }
    }

    // What cannot be done is said, and leaves no file that looks like an export.
    void exportCsvErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString db = "DB";
        const QString out = path("refused.csv");
        QTest::newRow("a day that does not exist")
            << QStringList{"--record", db, "--export-csv", out, "--since", "2026-13-01"} << 2
            << "--since wants a day as YYYY-MM-DD, got '2026-13-01'";
        QTest::newRow("a day in another form")
            << QStringList{"--record", db, "--export-csv", out, "--since", "16.12.2026"} << 2
            << "--since wants a day as YYYY-MM-DD, got '16.12.2026'";
        QTest::newRow("a UID that is not hex")
            << QStringList{"--record", db, "--export-csv", out, "--uid", "0A0'--"} << 2
            << "--uid wants 1 to 16 hex digits of a UID, got '0A0'--'";
        QTest::newRow("--since alone") << QStringList{"--record", db, "--since", "2026-12-01"} << 2
                                       << "--since is for --export-csv";
        QTest::newRow("--until alone") << QStringList{"--record", db, "--until", "2026-12-01"} << 2
                                       << "--until is for --export-csv or --report";
        QTest::newRow("--until before --since")
            << QStringList{"--record", db,           "--export-csv", out,
                           "--since",  "2026-12-02", "--until",      "2026-12-01"}
            << 2 << "--until 2026-12-01 is before --since 2026-12-02";
        QTest::newRow("--until in another form")
            << QStringList{"--record", db, "--export-csv", out, "--until", "1.12.2026"} << 2
            << "--until wants a day as YYYY-MM-DD, got '1.12.2026'";
        QTest::newRow("a result that is no word")
            << QStringList{"--record", db, "--export-csv", out, "--result", "ok' OR 1=1"} << 2
            << "or not-ok, got 'ok' OR 1=1'";
        QTest::newRow("a result misspelt")
            << QStringList{"--record", db, "--export-csv", out, "--result", "cancelled"} << 2
            << "--result wants a result word (ok, canceled, restarted, failed, timeout, lost, "
               "interrupted, open-failed, aborted, given-up) or not-ok, got 'cancelled'";
        // A slip of the file name: the store, or the image, given as the export's file.
        QTest::newRow("onto the record store")
            << QStringList{"--record", db, "--export-csv", db} << 3
            << " is not a CSV export of records: not replaced";
        QTest::newRow("onto the image") << QStringList{"--record", db, "--export-csv", "IMAGE"} << 3
                                        << " is not a CSV export of records: not replaced";
        QTest::newRow("a form there is none of")
            << QStringList{"--record", db, "--export-csv", out, "--csv-form", "excel"} << 2
            << "--csv-form wants plain or spreadsheet, got 'excel'";
        QTest::newRow("--csv-form plain, and safe")
            << QStringList{"--record",   db,      "--export-csv",      out,
                           "--csv-form", "plain", "--spreadsheet-safe"}
            << 2
            << "--spreadsheet-safe is no plain form: give one of --spreadsheet-safe and "
               "--csv-form plain";
        QTest::newRow("--csv-form alone") << QStringList{"--record", db, "--csv-form", "plain"} << 2
                                          << "--csv-form is for --export-csv";
        QTest::newRow("a report's day in another form")
            << QStringList{"--record", db, "--report", "--since", "yesterday"} << 2
            << "--since wants a day as YYYY-MM-DD, got 'yesterday'";
        QTest::newRow("no --record") << QStringList{"--export-csv", out} << 2
                                     << "--export-csv reads the records of --record DEST";
        QTest::newRow("with --report")
            << QStringList{"--record", db, "--export-csv", out, "--report"} << 2
            << "--export-csv is a run of its own";
        QTest::newRow("no such database")
            << QStringList{"--record", path("missing.db"), "--export-csv", out} << 3
            << path("missing.db") + " does not exist";
        QTest::newRow("not a database") << QStringList{"--record", "IMAGE", "--export-csv", out}
                                        << 3 << "file is not a database";
        QTest::newRow("the file's folder is missing")
            << QStringList{"--record", db, "--export-csv", path("no/such/x.csv")} << 3
            << "cannot write " + path("no/such/x.csv");
        QTest::newRow("the file outgrows a size limit")
            << QStringList{"LIMIT", "--record", db, "--export-csv", out} << 3
            << "cannot write " + out + ": ";
    }
    void exportCsvErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QString db = exportDb();
        QVERIFY(!db.isEmpty());
        args.replaceInStrings(QRegularExpression("^DB$"), db);
        args.replaceInStrings(QRegularExpression("^IMAGE$"), imagePath);
        const QStringList before = QDir(dir.path()).entryList(QDir::Files);
        const auto bytesOf = [](const QString &file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
        };
        const QByteArray storeBefore = bytesOf(db);
        const QByteArray imageBefore = bytesOf(imagePath);
        // Under a limit on file sizes (512 bytes, set by the shell that then becomes the tool)
        // the header goes in and the rows do not.
        const bool limited = args.removeAll("LIMIT") > 0;
        Program run(limited ? "sh" : KELVRA_FLASH_BIN,
                    limited
                        ? QStringList{"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", KELVRA_FLASH_BIN} +
                              args
                        : args);
        QCOMPARE(run.finish(), status);
        QVERIFY2(run.err.contains(error), qPrintable(run.err));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before); // not even a temporary file
        QVERIFY(bytesOf(db) == storeBefore);
        QVERIFY(bytesOf(imagePath) == imageBefore);
    }

    // A store that cannot be opened says what is wrong with the path.
    void storePathProblemsAreNamed_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("problem");
        QTest::newRow("missing folder")
            << path("no/such/line.db") << "the folder " + path("no/such") + " does not exist";
        QTest::newRow("a folder") << dir.path()
                                  << dir.path() + " is a folder; give a database file in it";
        QTest::newRow("a file as folder")
            << imagePath + "/line.db" << imagePath + " is not a folder";
    }
    void storePathProblemsAreNamed()
    {
        QFETCH(QString, dest);
        QFETCH(QString, problem);
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyNone"), "--record", dest, imagePath});
        QCOMPARE(station.finish(), 3);
        QVERIFY2(station.err.contains(problem), qPrintable(station.err));
    }
    // Files given to --journal by mistake are refused by name before any port is opened, and
    // left byte for byte as they were.
    void journalGivenAFileThatIsNone_data()
    {
        QTest::addColumn<QString>("journal");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("said");
        const QString notes = path("notes.txt");
        const QString db = path("slip.db");
        QTest::newRow("a technician's notes")
            << notes << path("slip-notes.db") << notes + " is not a journal";
        QTest::newRow("the record database itself")
            << db << db
            << "journal " + db + " is the record database " + db +
                   " itself; it is left as it is: give --journal a file of its own";
        QTest::newRow("another record database")
            << db << path("slip-other.db") << db + " is not a journal";
        // A spool names no store, as journals of old did; its records carry this version's run.
        const QString spool = path("slip-run-spool.jsonl");
        QTest::newRow("a spool of this version") << spool << path("slip-spool-store.db")
                                                 << spool + " is a spool of records, not a journal";
    }
    void journalGivenAFileThatIsNone()
    {
        QFETCH(QString, journal);
        QFETCH(QString, record);
        QFETCH(QString, said);
        if (!QFileInfo::exists(path("notes.txt")))
            QVERIFY(!fixture::writeFile(dir, "notes.txt",
                                        "slot 3: fixture pin bent\nslot 1 ok\ncall Anna re cable\n")
                         .isEmpty());
        if (!QFileInfo::exists(path("slip.db"))) {
            QFile spool(path("slip-spool.jsonl"));
            QVERIFY(spool.open(QIODevice::WriteOnly));
            spool.write(
                spoolLine("5119000000000001", "2026-12-01T08:00:00.000Z", "ok", sha256(img)));
            spool.close();
            Program create(KELVRA_FLASH_BIN,
                           {"--record", path("slip.db"), "--import", spool.fileName()});
            QCOMPARE(create.finish(), 0);
        }
        if (!QFileInfo::exists(path("slip-run-spool.jsonl"))) {
            QJsonObject record =
                QJsonDocument::fromJson(
                    spoolLine("5119000000000002", "2026-12-01T08:00:00.000Z", "ok", sha256(img)))
                    .object();
            record["run"] = "3f2a4a0e-1c44-4ad5-9d4e-5d0c3b1a2b3c";
            record["sequence"] = 1;
            QVERIFY(!fixture::writeFile(dir, "slip-run-spool.jsonl",
                                        QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n')
                         .isEmpty());
        }
        const QByteArray before = fileBytes(journal);
        QVERIFY(!before.isEmpty());
        const QString port = path("ttySlip");
        Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--out", path("slip.bin"), "--once"});
        QTRY_VERIFY(QFileInfo::exists(port));
        Program station(KELVRA_FLASH_BIN, {"--station", "-p", port, "--record", record, "--journal",
                                           journal, imagePath});
        QCOMPARE(station.finish(), 3);
        QVERIFY2(station.err.startsWith("kelvra-flash: " + said), qPrintable(station.err));
        QVERIFY2(station.err.contains("it is left as it is"), qPrintable(station.err));
        QCOMPARE(station.out, QString());
        QCOMPARE(fileBytes(journal), before);
        QVERIFY(!QFileInfo::exists(journal + ".unreadable"));
        if (record != journal)
            QVERIFY(!QFileInfo::exists(record)); // refused before the store was opened
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(path("slip.bin"))); // the device was never flashed
    }

    // A record left in a journal for one store is not written into another given the same
    // journal: that station is refused, naming the store (without a password), and the next
    // start with the right store writes it there.
    void journalOfAnotherStore()
    {
        const QString uid = "A570000000000001";
        const QString port = path("ttyOther");
        const QString journal = path("other-store.jsonl");
        QUrl withPassword(pgUrl("other-store"));
        withPassword.setPassword("s3cret");
        {
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "-p", port, "--record", withPassword.toString(),
                             "--journal", journal, imagePath});
            QVERIFY(started(station));
            QVERIFY2(pg.stop(), qPrintable(pg.problem));
            Program device(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            station.proc.kill();
            station.finish();
        }
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        sql.close();
        QVERIFY(sql.open());
        const QByteArray kept = fileBytes(journal);
        QVERIFY(kept.contains(uid.toLatin1()));

        const QString other = path("other-store.db");
        Program wrong(KELVRA_FLASH_BIN, {"--station", "-p", port, "--record", other, "--journal",
                                         journal, imagePath});
        QCOMPARE(wrong.finish(), 3);
        const QUrl url(pg.url());
        const QString store =
            QString("postgresql://%1:%2%3").arg(url.host()).arg(url.port()).arg(url.path());
        QVERIFY2(wrong.err.startsWith("kelvra-flash: journal " + journal +
                                      " belongs to the record store " + store +
                                      ", not to this one (1 records in it wait for that store)"),
                 qPrintable(wrong.err));
        QVERIFY(!wrong.err.contains("s3cret"));
        QCOMPARE(fileBytes(journal), kept);
        QVERIFY(!QFileInfo::exists(other));
        QCOMPARE(pgRows(uid), 0);

        Program right(KELVRA_FLASH_BIN, {"--station", "-p", port, "--record", pgUrl("other-store"),
                                         "--journal", journal, imagePath});
        QTRY_COMPARE_WITH_TIMEOUT(pgRows(uid), 1, 15000);
        right.signal(SIGTERM);
        QCOMPARE(right.finish(), 0);
        QCOMPARE(fileSize(journal), 0);
    }

    // What an earlier run left in a journal is written, and nothing of it is lost: a journal
    // from before journals named their store is taken when every line of it is one of a
    // journal, and a line a power cut left unfinished is kept aside, not emptied away.
    void journalLeftByAnEarlierRun_data()
    {
        QTest::addColumn<bool>("named");
        QTest::addColumn<QString>("said");
        QTest::newRow("written before journals named their store")
            << false << "was written by an earlier version";
        QTest::newRow("a line cut short") << true << "1 lines that hold no record";
    }
    void journalLeftByAnEarlierRun()
    {
        QFETCH(bool, named);
        QFETCH(QString, said);
        const QString tag = named ? "named" : "unnamed";
        const QString db = path("earlier-" + tag + ".db");
        const QString journal = path("earlier-" + tag + ".jsonl");
        const QString uid = named ? "EA00000000000002" : "EA00000000000001";
        const QByteArray cut =
            spoolLine("EA000000000000FF", "2026-12-01T09:00:00.000Z", "ok", sha256(img)).left(60);
        QByteArray lines;
        if (named)
            lines +=
                QJsonDocument(QJsonObject{{"kelvra_journal", 1},
                                          {"store", "sqlite:" + QFileInfo(db).absoluteFilePath()}})
                    .toJson(QJsonDocument::Compact) +
                '\n';
        lines += spoolLine(uid, "2026-12-01T08:00:00.000Z", "ok", sha256(img));
        lines += "{\"committed\":\"line-2|ttyUSB0|0000000000000C03|2026-12-01T08:03:00.000Z\"}\n";
        if (named)
            lines += cut;
        QVERIFY(!fixture::writeFile(dir, QFileInfo(journal).fileName(), lines).isEmpty());

        Program station(KELVRA_FLASH_BIN, {"--station", "-p", path("ttyEarlier"), "--record", db,
                                           "--journal", journal, imagePath});
        QVERIFY(started(station));
        QVERIFY2(station.err.contains(said), qPrintable(station.err));
        QVERIFY2(station.err.contains("1 records of an earlier run"), qPrintable(station.err));
        QTRY_COMPARE(fileSize(journal), 0); // everything in it is in the store
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "earlier-" + tag);
        check.setDatabaseName(db);
        QVERIFY(check.open());
        QCOMPARE(rows(check, "SELECT uid FROM flashes"), (QList<QVariantList>{{uid}}));
        check = {};
        QSqlDatabase::removeDatabase("earlier-" + tag);
        if (named) {
            QVERIFY2(station.err.contains("kept aside in " + journal + ".unreadable"),
                     qPrintable(station.err));
            QCOMPARE(fileBytes(journal + ".unreadable"), cut + '\n');
        } else {
            QVERIFY(!QFileInfo::exists(journal + ".unreadable"));
        }
    }

    // The SQLite file removed while the station runs (a clean-up script): the records that
    // come after are not reported as stored into a file nobody finds; the station says so at
    // once, keeps them in the journal and the spool, makes no new empty database in its
    // place, and the next start writes them. With `rm line.db*` taking a journal named after
    // the database as well, and the spool not writable, they are printed and counted lost.
    void sqliteFileRemovedMidRun_data()
    {
        QTest::addColumn<QString>("journalName");
        QTest::addColumn<bool>("spoolWritable");
        QTest::newRow("the database") << "removed-journal.jsonl" << true;
        QTest::newRow("the database and its journal, no spool")
            << "removed-all.db.journal" << false;
    }
    void sqliteFileRemovedMidRun()
    {
        QFETCH(QString, journalName);
        QFETCH(bool, spoolWritable);
        const QString tag = spoolWritable ? "removed" : "removed-all";
        const QString db = path(tag + ".db");
        const QString journal = path(journalName);
        const QString spool = spoolWritable ? path("removed-spool.jsonl") : "/dev/full";
        const QString uid = spoolWritable ? "DE1E000000000002" : "DE1E000000000012";
        const QStringList args{"--station", "--json",
                               "-p",        path("ttyRm0" + tag),
                               "-p",        path("ttyRm1" + tag),
                               "--record",  db,
                               "--journal", journal,
                               "--spool",   spool,
                               imagePath};
        auto station = std::make_unique<Program>(KELVRA_FLASH_BIN, args);
        QVERIFY(started(*station));
        Program first(KELVRA_DEVSIM_BIN,
                      {"--link", path("ttyRm0" + tag), "--once", "--uid", "DE1E000000000001"});
        QCOMPARE(station->waitForDone("DE1E000000000001")["result"].toString(), QString("ok"));
        QTRY_COMPARE(fileSize(journal), 0); // in the store
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(db + suffix);
        if (!spoolWritable)
            QFile::remove(journal);

        Program second(KELVRA_DEVSIM_BIN, {"--link", path("ttyRm1" + tag), "--once", "--uid", uid});
        QCOMPARE(station->waitForDone(uid)["result"].toString(), QString("ok"));
        const QJsonObject told =
            station->waitFor([](const QJsonObject &o) { return o["event"] == "records"; });
        QVERIFY2(told["message"].toString().contains("the database file is gone"),
                 qPrintable(station->out));
        QVERIFY2(told["message"].toString().contains("journal " + journal),
                 qPrintable(told["message"].toString()));
        station->signal(SIGTERM);
        const int status = station->finish();
        const QJsonObject summary = station->seen.last();
        QCOMPARE(summary["unwritten"].toInt(), 1);
        QVERIFY(!QFileInfo::exists(db));
        if (!spoolWritable) {
            QCOMPARE(status, 6);
            QCOMPARE(summary["lost"].toInt(), 1);
            QVERIFY2(station->err.contains("journal " + journal + " was removed"),
                     qPrintable(station->err));
            QVERIFY2(!station->err.contains("kept in the journal"), qPrintable(station->err));
            QVERIFY2(station->err.contains("1 records LOST"), qPrintable(station->err));
            QVERIFY(station->err.contains("\"uid\":\"" + uid + "\"")); // printed whole
            QVERIFY(!QFileInfo::exists(journal));
            return;
        }
        QCOMPARE(status, 0);
        QCOMPARE(summary["spooled"].toInt(), 1);
        QCOMPARE(summary["lost"].toInt(), 0);
        QVERIFY2(station->err.contains("1 records kept in the journal " + journal),
                 qPrintable(station->err));
        QVERIFY(fileBytes(journal).contains(uid.toLatin1()));
        QVERIFY(fileBytes(spool).contains(uid.toLatin1()));

        // The next start makes the database anew and writes what waited.
        station = std::make_unique<Program>(KELVRA_FLASH_BIN, args);
        QVERIFY(started(*station));
        QTRY_COMPARE(fileSize(journal), 0);
        station->signal(SIGTERM);
        QCOMPARE(station->finish(), 0);
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "removed");
        check.setDatabaseName(db);
        QVERIFY(check.open());
        QCOMPARE(rows(check, "SELECT uid FROM flashes"), (QList<QVariantList>{{uid}}));
        check = {};
        QSqlDatabase::removeDatabase("removed");
    }

    // Records name every board and station: under the usual umask (022) the database, its
    // log files, the journal, its folders and the spool are the user's alone.
    void recordFilesAreTheUsersAlone()
    {
        const QString folder = path("private");
        QVERIFY(QDir().mkpath(folder));
        const QString db = folder + "/line.db";
        const QString spool = folder + "/spool.jsonl";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", folder + "/state/of/user");
        const QStringList args{"--station",      "--json",   "-p", path("ttyPriv0"), "-p",
                               path("ttyPriv1"), "--record", db,   "--spool",        spool,
                               imagePath};
        Program station(
            "sh", QStringList{"-c", "umask 022 && exec \"$0\" \"$@\"", KELVRA_FLASH_BIN} + args,
            env);
        QVERIFY(started(station));
        Program first(KELVRA_DEVSIM_BIN,
                      {"--link", path("ttyPriv0"), "--once", "--uid", "0600000000000001"});
        QCOMPARE(station.waitForDone("0600000000000001")["result"].toString(), QString("ok"));
        const QFileInfoList journals =
            QDir(folder + "/state/of/user/kelvra-flash").entryInfoList(QDir::Files);
        QCOMPARE(journals.size(), 1);
        QTRY_COMPARE(fileSize(journals[0].filePath()), 0); // in the store
        auto mode = [](const QString &file) {
            struct stat st {
            };
            return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? int(st.st_mode & 0777)
                                                                         : -1;
        };
        for (const QString &file : {db, db + "-wal", db + "-shm", journals[0].filePath()})
            QVERIFY2(mode(file) == 0600, qPrintable(file + QString(": %1").arg(mode(file), 0, 8)));
        for (const char *made :
             {"/state", "/state/of", "/state/of/user", "/state/of/user/kelvra-flash"})
            QVERIFY2(mode(folder + made) == 0700,
                     qPrintable(QString(made) + QString(": %1").arg(mode(folder + made), 0, 8)));
        // The store goes; the next record waits, and at the end is spooled.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(db + suffix);
        Program second(KELVRA_DEVSIM_BIN,
                       {"--link", path("ttyPriv1"), "--once", "--uid", "0600000000000002"});
        QCOMPARE(station.waitForDone("0600000000000002")["result"].toString(), QString("ok"));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(station.seen.last()["spooled"].toInt(), 1);
        QCOMPARE(mode(spool), 0600);
    }

    // Two stations whose clocks disagree (one ten minutes ahead; or the second one's clock
    // stepped back by NTP) flash the same board one after the other: the report and the
    // export go by when the endings really happened (the store's clock), and the station
    // whose clock is off is named at its start and in the report.
    void clocksThatDisagree_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("firstClock");
        QTest::addColumn<QString>("secondClock");
        for (const char *kind : {"sqlite", "postgresql"}) {
            QTest::addRow("%s, first station 10 min ahead", kind) << QString(kind) << "+600"
                                                                  << "";
            QTest::addRow("%s, second station stepped back 10 min", kind) << QString(kind) << ""
                                                                          << "-600";
        }
    }
    void clocksThatDisagree()
    {
        QFETCH(QString, kind);
        QFETCH(QString, firstClock);
        QFETCH(QString, secondClock);
        const QString dest =
            store(kind, "clocks_" + kind + (firstClock.isEmpty() ? "_stepped" : "_ahead"));
        const QString uid = "C10C000000000001";
        const auto flash = [&](const QString &name, const QString &clock,
                               const QStringList &device) {
            const QString port = path("ttyClock-" + name);
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "-p", port, "--record", dest, "--station-name",
                             name, "--journal", path("clock-journal-" + name + ".jsonl"),
                             imagePath},
                            wallClock(clock));
            if (!started(station))
                return QString();
            Program board(KELVRA_DEVSIM_BIN,
                          QStringList{"--link", port, "--once", "--uid", uid} + device);
            const QString result = station.waitForDone(uid)["result"].toString();
            station.signal(SIGTERM);
            station.finish();
            if (station.seen.last()["unwritten"].toInt() != 0)
                return QString("unwritten");
            if (!clock.isEmpty() && !station.err.contains(QRegularExpression(
                                        QString("this station's clock is (599|600|601)\\.\\d s %1 "
                                                "the record store's")
                                            .arg(clock.startsWith('+') ? "ahead of" : "behind"))))
                return "not said at start: " + station.err;
            if (clock.isEmpty() && station.err.contains("this station's clock"))
                return "said of a clock that is right: " + station.err;
            return result;
        };
        QCOMPARE(flash("line-1", firstClock, {}), QString("ok"));
        QCOMPARE(flash("line-2", secondClock, {"--cancel-after", "1"}), QString("canceled"));

        Program report(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        const QJsonObject o = QJsonDocument::fromJson(report.out.toUtf8()).object();
        const QJsonArray notOk = o["not_ok"].toArray();
        QCOMPARE(notOk.size(), 1);
        QCOMPARE(notOk[0]["uid"].toString(), uid);
        QCOMPARE(notOk[0]["result"].toString(), QString("canceled"));
        const QJsonArray clocks = o["clocks"].toArray();
        QCOMPARE(clocks.size(), 1);
        const QString off = firstClock.isEmpty() ? "line-2" : "line-1";
        QCOMPARE(clocks[0]["station"].toString(), off);
        QVERIFY2(qAbs(qAbs(clocks[0]["ahead_seconds"].toDouble()) - 600) < 5,
                 qPrintable(report.out));
        QCOMPARE(clocks[0]["ahead_seconds"].toDouble() > 0, firstClock == "+600");

        Program text(KELVRA_FLASH_BIN, {"--record", dest, "--report"});
        QCOMPARE(text.finish(), 0);
        QVERIFY2(text.out.contains("\n1 devices whose latest record is not ok"),
                 qPrintable(text.out));
        QVERIFY2(text.out.contains(QRegularExpression("\n" + off + " (599|60\\d)\\.\\d s " +
                                                      (firstClock.isEmpty() ? "behind" : "ahead") +
                                                      "\n")),
                 qPrintable(text.out));

        // Newest first: the ending that came last.
        Program csv(KELVRA_FLASH_BIN, {"--record", dest, "--export-csv", "-"});
        csv.proc.setReadChannel(QProcess::StandardOutput);
        QVERIFY(csv.proc.waitForFinished(10000));
        const QList<QByteArray> lines = csv.proc.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), 4); // header, two rows, nothing after the last CRLF
        QVERIFY2(lines[1].contains(",line-2,") && lines[1].contains(",canceled,"),
                 lines[1].constData());
        QVERIFY2(lines[2].contains(",line-1,") && lines[2].contains(",ok,"), lines[2].constData());
        // Each row carries its arrival on the store's clock, beside the station's times.
        const auto arrived =
            storeRows(dest, "SELECT station, arrived_at, placed_at FROM flashes ORDER BY id");
        QCOMPARE(arrived.size(), 2);
        QVERIFY(arrived[1][1].toString() > arrived[0][1].toString());
    }

    // A record whose wait is unknown (a spool imported, a journal replayed at a later start)
    // keeps its station's time and is placed by it, not by its late arrival: a failure of
    // an hour ago imported now does not hide the board's later success.
    void replayedRecordIsPlacedByItsTime_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void replayedRecordIsPlacedByItsTime()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "replayed_" + kind);
        const QString uid = "4E91A00000000001";
        const QString port = path("ttyReplay-" + kind);
        {
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "-p", port, "--record", dest, imagePath});
            QVERIFY(started(station));
            Program board(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
        }
        const QString hourAgo =
            QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODateWithMs);
        QFile spool(path("replayed-" + kind + ".jsonl"));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        spool.write(spoolLine(uid, hourAgo, "timeout", sha256(img)));
        spool.close();
        Program import(KELVRA_FLASH_BIN, {"--record", dest, "--import", spool.fileName()});
        QCOMPARE(import.finish(), 0);
        Program report(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        const QJsonObject o = QJsonDocument::fromJson(report.out.toUtf8()).object();
        QCOMPARE(o["not_ok"].toArray().size(), 0);
        QCOMPARE(o["clocks"].toArray().size(), 0); // its station's clock is not taken for off
        const auto placed =
            storeRows(dest, "SELECT result, placed_at, arrived_at FROM flashes ORDER BY id");
        QCOMPARE(placed.size(), 2);
        QCOMPARE(placed[1][0].toString(), QString("timeout"));
        QCOMPARE(placed[1][1].toString(), hourAgo);
        QVERIFY(placed[1][2].toString() > placed[0][2].toString());
    }

    // A station ten minutes ahead records a failure while the database is away; another
    // station passes the board a little later; the first one's next start writes the failure
    // from its journal: placed by its own time less the offset measured at that start, it
    // stays before the success instead of arriving after it.
    void journalReplayIsPlacedByTheStationsOffset()
    {
        const QString dest = store("postgresql", "replay_offset");
        const QString uid = "0FF5E70000000001";
        const QString journal = path("offset-journal.jsonl");
        const QStringList ahead{"--station",
                                "--json",
                                "-p",
                                path("ttyOffset1"),
                                "--record",
                                dest,
                                "--station-name",
                                "line-1",
                                "--journal",
                                journal,
                                "--spool",
                                path("offset-spool.jsonl"),
                                imagePath};
        {
            Program station(KELVRA_FLASH_BIN, ahead, wallClock("+600"));
            QVERIFY(started(station));
            QVERIFY2(pg.stop(), qPrintable(pg.problem));
            Program board(KELVRA_DEVSIM_BIN, {"--link", path("ttyOffset1"), "--once", "--uid", uid,
                                              "--cancel-after", "1"});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("canceled"));
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 1);
            QVERIFY2(station.err.contains("1 records kept in the journal"),
                     qPrintable(station.err));
        }
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        sql.close();
        QVERIFY(sql.open());
        {
            Program station(KELVRA_FLASH_BIN,
                            {"--station", "--json", "-p", path("ttyOffset2"), "--record", dest,
                             "--station-name", "line-2", "--journal",
                             path("offset-journal-2.jsonl"), imagePath});
            QVERIFY(started(station));
            Program board(KELVRA_DEVSIM_BIN,
                          {"--link", path("ttyOffset2"), "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
        }
        {
            Program station(KELVRA_FLASH_BIN, ahead, wallClock("+600"));
            QVERIFY(started(station));
            QTRY_COMPARE_WITH_TIMEOUT(fileSize(journal), 0, 15000);
            station.signal(SIGTERM);
            QCOMPARE(station.finish(), 0);
        }
        QCOMPARE(storeRows(dest, "SELECT station, result FROM flashes ORDER BY id"),
                 (QList<QVariantList>{{"line-2", "ok"}, {"line-1", "canceled"}}));
        Program report(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        QCOMPARE(QJsonDocument::fromJson(report.out.toUtf8()).object()["not_ok"].toArray().size(),
                 0);
    }

    // A table from before arrival times gets its columns in place: its rows stay, and keep
    // ordering by their station's time.
    void oldTableIsMigrated_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void oldTableIsMigrated()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "old_" + kind);
        const QString sha = sha256(img);
        {
            QSqlDatabase db = kind == "sqlite" ? QSqlDatabase::addDatabase("QSQLITE", "old-table")
                                               : QSqlDatabase::addDatabase("QPSQL", "old-table");
            if (kind == "sqlite") {
                db.setDatabaseName(dest);
            } else {
                const QUrl url(dest);
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
            }
            QVERIFY(db.open());
            QSqlQuery q(db);
            // As the table was made before: the ok row written after the later failure (an
            // old spool imported late), so only the times say which is the latest.
            QVERIFY2(
                q.exec(
                    QString("CREATE TABLE flashes (id %1, started_at TEXT NOT NULL, finished_at "
                            "TEXT NOT NULL, "
                            "station TEXT NOT NULL, port TEXT NOT NULL, uid TEXT NOT NULL, "
                            "device_version TEXT NOT NULL, image_path TEXT NOT NULL, "
                            "image_sha256 TEXT NOT NULL, image_bytes BIGINT NOT NULL, "
                            "result TEXT NOT NULL, detail TEXT NOT NULL, blocks INTEGER NOT NULL, "
                            "naks INTEGER NOT NULL, seconds DOUBLE PRECISION NOT NULL, record_key "
                            "TEXT)")
                        .arg(kind == "sqlite"
                                 ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                 : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")),
                qPrintable(q.lastError().text()));
            QVERIFY(q.exec("CREATE UNIQUE INDEX flashes_record_key ON flashes (record_key)"));
            for (const auto &[at, result] : {std::pair{"2026-12-01T08:05:00.000Z", "failed"},
                                             std::pair{"2026-12-01T08:00:00.000Z", "ok"}})
                QVERIFY2(
                    q.exec(
                        QString(
                            "INSERT INTO flashes (started_at, finished_at, station, port, uid, "
                            "device_version, image_path, image_sha256, image_bytes, result, "
                            "detail, blocks, "
                            "naks, seconds, record_key) VALUES ('%1', '%1', 'line-0', 'ttyUSB0', "
                            "'01D0000000000001', '1.2', '/srv/fw.kvx', '%2', 3077, '%3', '%3', 4, "
                            "0, 1.5, "
                            "'line-0|ttyUSB0|01D0000000000001|%1')")
                            .arg(at, sha, result)),
                    qPrintable(q.lastError().text()));
        }
        QSqlDatabase::removeDatabase("old-table");

        Program station(KELVRA_FLASH_BIN,
                        {"--station", "-p", path("ttyNone"), "--record", dest, imagePath});
        QVERIFY(started(station));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(
            storeRows(dest,
                      "SELECT result, COALESCE(arrived_at, 'none'), COALESCE(placed_at, 'none') "
                      "FROM flashes ORDER BY id"),
            (QList<QVariantList>{{"failed", "none", "none"}, {"ok", "none", "none"}}));
        Program report(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        const QJsonArray notOk =
            QJsonDocument::fromJson(report.out.toUtf8()).object()["not_ok"].toArray();
        QCOMPARE(notOk.size(), 1);
        QCOMPARE(notOk[0]["result"].toString(), QString("failed"));
    }

    // A wall clock held still (a frozen VM clock, an NTP step back, a PC without a real-time
    // clock after a restart): two endings of one board on one port in the same millisecond are
    // two records, and the latest is the one that came last.
    void endingsInOneMillisecond_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void endingsInOneMillisecond()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "frozen_" + kind);
        const QString uid = "F202E00000000001";
        const QString port = path("ttyFrozen-" + kind);
        const QString journal = path("frozen-" + kind + ".jsonl");
        Program station(KELVRA_FLASH_BIN,
                        {"--station", "--json", "--again", "-p", port, "--record", dest,
                         "--journal", journal, imagePath},
                        wallClock("@2026-12-01T08:00:00.000Z"));
        QVERIFY(started(station));
        {
            Program board(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", uid});
            QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("ok"));
            QCOMPARE(board.finish(), 0);
        }
        Program again(KELVRA_DEVSIM_BIN,
                      {"--link", port, "--once", "--uid", uid, "--cancel-after", "1"});
        QCOMPARE(station.waitForDone(uid)["result"].toString(), QString("canceled"));
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 1);
        QCOMPARE(station.seen.last()["unwritten"].toInt(), 0);
        QCOMPARE(storeRows(dest, "SELECT result, started_at, finished_at FROM flashes ORDER BY id"),
                 (QList<QVariantList>{
                     {"ok", "2026-12-01T08:00:00.000Z", "2026-12-01T08:00:00.000Z"},
                     {"canceled", "2026-12-01T08:00:00.000Z", "2026-12-01T08:00:00.000Z"}}));
        QCOMPARE(fileSize(journal), 0); // each was committed, under its own key

        Program report(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(report.finish(), 0);
        const QJsonArray notOk =
            QJsonDocument::fromJson(report.out.toUtf8()).object()["not_ok"].toArray();
        QCOMPARE(notOk.size(), 1);
        QCOMPARE(notOk[0]["result"].toString(), QString("canceled"));
    }

    // Records of versions whose key came from the clock: two different ones under one key are
    // both kept, and said; the same one written again is not doubled.
    void sameKeyDifferentRecord()
    {
        const QString db = path("same-key.db");
        const QString sha = sha256(img);
        QFile spool(path("same-key.jsonl"));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        spool.write(spoolLine("5A3E000000000001", "2026-12-01T08:00:00.000Z", "ok", sha) +
                    spoolLine("5A3E000000000001", "2026-12-01T08:00:00.000Z", "canceled", sha));
        spool.close();
        for (int round = 0; round < 2; ++round) {
            Program import(KELVRA_FLASH_BIN, {"--record", db, "--import", spool.fileName()});
            QCOMPARE(import.finish(), 0);
            if (round == 0) {
                QCOMPARE(import.out, spool.fileName() + ": 2 records, 2 new, 0 already recorded\n");
                QVERIFY2(import.err.contains(spool.fileName() +
                                             ":2: another record in the database has this "
                                             "record's key"),
                         qPrintable(import.err));
            } else {
                QCOMPARE(import.out, spool.fileName() + ": 2 records, 0 new, 2 already recorded\n");
                QVERIFY2(import.err.isEmpty(), qPrintable(import.err));
            }
        }
        QCOMPARE(storeRows(db, "SELECT result FROM flashes ORDER BY id"),
                 (QList<QVariantList>{{"ok"}, {"canceled"}}));
    }

    // Text of a profile or a device goes into reports and exports: the report's lines escape
    // control characters, and the spreadsheet-safe export turns formulas into text while the
    // plain one stays as it is, byte for byte.
    void hostileTextInReportsAndExports()
    {
        const QString db = path("hostile.db");
        const QString sha = sha256(img);
        QFile spool(path("hostile.jsonl"));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        const QStringList details{"=1+1", "+1",  "-1",  "@SUM(A1)",
                                  "\tx",  "\rx", "a=b", "\x1b]0;owned\x07\x1b[2J"};
        for (int i = 0; i < details.size(); ++i) {
            QJsonObject o =
                QJsonDocument::fromJson(
                    spoolLine(QString("0000000000000E%1").arg(i, 2, 10, QChar('0')),
                              QString("2026-12-01T08:%1:00.000Z").arg(i, 2, 10, QChar('0')),
                              "failed", sha, details[i]))
                    .object();
            o["station"] = "=HYPERLINK(\"http://x\",\"y\")";
            spool.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        }
        spool.close();
        Program import(KELVRA_FLASH_BIN, {"--record", db, "--import", spool.fileName()});
        QCOMPARE(import.finish(), 0);

        Program report(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(report.finish(), 0);
        for (const QChar c : std::as_const(report.out))
            QVERIFY2(c == '\n' || c.category() != QChar::Other_Control, qPrintable(report.out));
        QVERIFY2(report.out.contains("\\x1b]0;owned\\x07\\x1b[2J"), qPrintable(report.out));
        QVERIFY2(report.out.contains(" \\x09x\n") && report.out.contains(" \\x0dx\n"),
                 qPrintable(report.out));
        // The same per device: its detail is escaped too.
        Program devices(KELVRA_FLASH_BIN, {"--record", db, "--report", "--since", "2026-12-01"});
        QCOMPARE(devices.finish(), 0);
        for (const QChar c : std::as_const(devices.out))
            QVERIFY2(c == '\n' || c.category() != QChar::Other_Control, qPrintable(devices.out));
        QVERIFY2(devices.out.contains("  \\x1b]0;owned\\x07\\x1b[2J\n"), qPrintable(devices.out));

        const auto exported = [&](const QStringList &extra) {
            Program csv(KELVRA_FLASH_BIN, QStringList{"--record", db, "--export-csv", "-"} + extra,
                        inUtc());
            csv.proc.setReadChannel(QProcess::StandardOutput);
            csv.proc.waitForFinished(10000);
            return csv.proc.readAllStandardOutput();
        };
        const QByteArray plain = exported({});
        const QByteArray safe = exported({"--spreadsheet-safe"});
        const QByteArray station = "\"=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        const QByteArray safeStation = "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        const QList<QByteArray> plainDetails{"=1+1", "+1",      "-1",  "@SUM(A1)",
                                             "\tx",  "\"\rx\"", "a=b", "\x1b]0;owned\x07\x1b[2J"};
        const QList<QByteArray> safeDetails{"'=1+1", "'+1",      "'-1", "'@SUM(A1)",
                                            "'\tx",  "\"'\rx\"", "a=b", "\x1b]0;owned\x07\x1b[2J"};
        QByteArray expectPlain = csv_header();
        QByteArray expectSafe = csv_header();
        for (int i = int(details.size()) - 1; i >= 0; --i) {
            const QByteArray at =
                QString("2026-12-01T08:%1:00.000Z").arg(i, 2, 10, QChar('0')).toLatin1();
            const QByteArray head = QByteArray::number(i + 1) + ',' + at + ',' + at + ',';
            const QByteArray tail = ",ttyUSB0,0000000000000E" +
                                    QByteArray::number(i).rightJustified(2, '0') +
                                    ",1.2,/srv/fw.kvx," + sha.toLatin1() + ",3077,failed,";
            expectPlain += head + station + tail + plainDetails[i] + ",4,0,1.5,,,\r\n";
            expectSafe += head + safeStation + tail + safeDetails[i] + ",4,0,1.5,,,\r\n";
        }
        QCOMPARE(plain, expectPlain);
        QCOMPARE(safe, expectSafe);
    }

    // A port's name (as a profile gives it) and a device's words reach the station's terminal
    // with their control characters escaped.
    void hostileTextOnTheStationsTerminal()
    {
        const QString port = path("tty\x1b[2J\x1b]0;owned\x07");
        Program station(KELVRA_FLASH_BIN, {"--station", "-p", port, "--count", "1", imagePath});
        QVERIFY(started(station));
        Program board(KELVRA_DEVSIM_BIN, {"--link", port, "--once", "--uid", "E5C0000000000001",
                                          "--cancel-after", "1"});
        QCOMPARE(station.finish(20000), 1);
        const QString shown = path("tty\\x1b[2J\\x1b]0;owned\\x07");
        QVERIFY2(station.out.contains(shown + " E5C0000000000001 1.2 canceled "),
                 qPrintable(station.out));
        QVERIFY2(station.out.contains("not ok: E5C0000000000001 " + shown + " canceled"),
                 qPrintable(station.out));
        QVERIFY2(station.err.contains(shown + ": "), qPrintable(station.err));
        QVERIFY2(!station.out.contains(QChar(0x1b)) && !station.err.contains(QChar(0x1b)),
                 qPrintable(station.out + station.err));
    }

    // Passwords given on the command line, in the address or among its options, are not
    // readable in the process list of either program that takes a record store.
    void secretsHiddenFromProcessList_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("query");
        for (const char *program : {KELVRA_FLASH_BIN, KELVRA_STATION_BIN}) {
            const QString name = QFileInfo(program).fileName();
            QTest::addRow("%s, sslpassword", qPrintable(name)) << program << "sslpassword=s3cretpw";
            QTest::addRow("%s, sslpassword spelt with %%-escapes", qPrintable(name))
                << program << "ssl%70assword=s3cretpw";
        }
    }
    void secretsHiddenFromProcessList()
    {
        QFETCH(QString, program);
        QFETCH(QString, query);
        const QString app =
            "secret" + QString::number(qHash(QString(QTest::currentDataTag())) % 100000);
        const QString url = pg.url() + "?application_name=" + app + "&" + query;
        const bool station = program == KELVRA_STATION_BIN;
        Program run(program, station ? QStringList{"--records", url}
                                     : QStringList{"--station", "-p", path("ttyNone"), "--record",
                                                   url, imagePath});
        // Connected: the secret reached libpq before it was blanked.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(sql,
                 "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = '" + app + "'")
                .value(0)
                .value(0)
                .toInt(),
            1, 20000);
        QFile cmdline(QString("/proc/%1/cmdline").arg(run.proc.processId()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        const QByteArray shown = cmdline.readAll();
        QVERIFY2(!shown.contains("s3cretpw"), shown.constData());
        QVERIFY2(shown.contains("application_name=" + app.toLatin1() + "&"), shown.constData());
        run.signal(SIGTERM);
        run.finish();
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "test_records.moc"
