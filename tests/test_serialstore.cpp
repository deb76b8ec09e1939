// Serial numbers in the record store, on a SQLite file and on a real PostgreSQL server: no
// number is ever handed out twice, whoever asks at the same moment, and a device keeps the
// number it was given.
#include "programfixture.h"

#include "records/recordcsv.h"
#include "records/serialstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <QUrl>

#include <barrier>
#include <memory>
#include <tuple>

using namespace fixture;
using namespace kelvra;

namespace
{

// Passed to lease() as the function that turns a pool position into a number, so a test can work
// out what it should get: position 0 is SN1000 and position 5 is SN1005.
QString valueAt(qint64 position)
{
    return QStringLiteral("SN%1").arg(1000 + position);
}

// A text that does not parse is logged here, since the caller gets a default-constructed
// destination and no error of its own.
RecordDestination destination(const QString &text)
{
    QString error;
    const std::optional<RecordDestination> d = RecordDestination::parse(text, &error);
    if (!d)
        qWarning() << error;
    return d.value_or(RecordDestination{});
}

// Apart from the five arguments everything is fixed, so two calls with the same arguments make
// equal records, and a difference between two records comes from what the test passed in.
FlashRecord record(const QString &uid, const QString &result, const QString &pool,
                   const QString &serial, qint64 sequence)
{
    FlashRecord r;
    // A fixed UTC time keeps the record independent of the clock and time zone of the machine
    // running the test.
    r.startedAt = QDateTime(QDate(2026, 12, 16), QTime(8, 0), QTimeZone::utc());
    r.finishedAt = r.startedAt.addSecs(2);
    r.station = QStringLiteral("line-1");
    r.port = QStringLiteral("ttyUSB0");
    r.uid = uid;
    r.deviceVersion = QStringLiteral("1.2");
    r.imagePath = QStringLiteral("/srv/fw.kvx");
    r.imageSha256 = QString(64, QLatin1Char('a'));
    r.imageBytes = 3077;
    r.result = result;
    r.detail = result;
    r.blocks = 4;
    r.seconds = 1.5;
    r.run = QStringLiteral("run-serials");
    r.sequence = sequence;
    r.serialPool = pool;
    r.serial = serial;
    // The hash of what was sent differs from the image's hash, 'b' against 'a', so swapping the
    // two fields would show. Without a number it stays empty, which recordFieldsRoundTrip() needs
    // to get a JSON line with none of the three serial keys.
    r.sentSha256 = serial.isEmpty() ? QString() : QString(64, QLatin1Char('b'));
    return r;
}

} // namespace

// Most tests here are data-driven and run once per kind of store. Each makes its store afresh
// through store(), works on it through RecordStore and SerialStore, and where the state on disk
// matters reads it back with plain SQL, so that the classes under test do not vouch for
// themselves.
class TestSerialStore : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Declared before sql, so it is destroyed after it: members go in reverse order, and the
    // server object outlives the connection made from it.
    PostgresServer pg;
    QSqlDatabase sql; // the test's own connection to the server

    QString path(const QString &name) const { return dir.filePath(name); }

    // A store of either kind for one test: a SQLite file, or a database of its own on the
    // test's server (made afresh).
    QString store(const QString &kind, const QString &name)
    {
        // SQLite can keep part of its data in files beside the database, so those go as well; one
        // left over from an earlier test could otherwise be taken for part of the new database.
        if (kind == "sqlite") {
            for (const QString &suffix : sqliteFileSuffixes())
                QFile::remove(path(name + ".db" + suffix));
            return path(name + ".db");
        }
        // PostgreSQL refuses to drop a database that still has connections, so stores opened on an
        // earlier database of the same name must be closed by now. The six rows of
        // recordMarksUsed() per kind share one name and rely on this. Names are joined into the
        // statement because identifiers cannot be bound as parameters; keep them plain lower case,
        // as unquoted names are folded to it.
        QSqlQuery q(sql);
        // A failed DROP skips the CREATE, so the error printed belongs to the statement that
        // failed first.
        if (!q.exec("DROP DATABASE IF EXISTS " + name) || !q.exec("CREATE DATABASE " + name))
            qWarning() << q.lastError().text();
        // The server's URL names the database "line"; swapping that part gives the test's own, for
        // example /give_postgresql. The explicit QString is a copy, because replace() changes the
        // string it is called on.
        return QString(pg.url()).replace("/line", "/" + name);
    }

    // Rows of a store, read with plain SQL.
    QList<QVariantList> storeRows(const QString &dest, const QString &query)
    {
        // A database that cannot be opened gives a warning and an empty list. Callers expect at
        // least one row, even from a COUNT, so their comparison then fails instead of passing by
        // accident.
        QList<QVariantList> got;
        {
            // The handle lives in a block of its own because Qt wants no QSqlDatabase object left
            // on a connection when removeDatabase() is called for it.
            QSqlDatabase db;
            if (dest.startsWith("postgresql://")) {
                const QUrl url(dest);
                db = QSqlDatabase::addDatabase("QPSQL", "store-rows");
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.userName());
                // The URL's path is "/give_postgresql" or the like; mid(1) drops the slash to
                // leave the database name.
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
        // The connection name is the same for each call, so it has to be free again before the
        // next one.
        QSqlDatabase::removeDatabase("store-rows");
        return got;
    }

    // Shared by the _data slots, which only forward to it. It is a plain static method and not a
    // slot, so Qt Test does not run it as a test.
    static void byDriver()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

private Q_SLOTS:
    // A failure here keeps Qt Test from running the test functions at all, so the SQLite rows need
    // a working PostgreSQL server too.
    void initTestCase()
    {
        QVERIFY2(pg.start(), qPrintable(pg.problem));
        sql = pg.connect("serials-check");
        QVERIFY2(sql.isOpen(), qPrintable(sql.lastError().text()));
    }

    // The member is the last handle on the connection and must be emptied before the connection is
    // removed, or Qt warns that it is still in use.
    void cleanupTestCase()
    {
        sql.close();
        sql = {};
        QSqlDatabase::removeDatabase("serials-check");
    }

    // A store that never had pools is left as it is; a pool is defined once, and another
    // definition under its name is refused with the one the store keeps.
    void definePool_data() { byDriver(); }
    // The order matters: the questions to a store without pools come first, because the first
    // definePool() brings the tables whose absence is checked.
    void definePool()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "define_" + kind);
        RecordStore records(destination(dest));
        QString error;
        QVERIFY2(records.open(&error), qPrintable(error));
        SerialStore serials(records);
        // In these answers an empty value inside the optional means "nothing there", while an
        // optional without a value means the store failed. A store without pool tables has to give
        // the first, not the second.
        QCOMPARE(serials.pools(&error), std::optional<QStringList>(QStringList{}));
        QCOMPARE(serials.definitionOf("boards", &error), std::optional<QString>(QString()));
        QCOMPARE(serials.numberOf("boards", "0123456789ABCDEF", &error),
                 std::optional<QString>(QString()));
        // The two databases list their tables in different catalogs.
        const QString tables =
            kind == "sqlite" ? "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'serial%'"
                             : "SELECT COUNT(*) FROM pg_tables WHERE tablename LIKE 'serial%'";
        // The three questions above must not have created tables on the way.
        QCOMPARE(storeRows(dest, tables), (QList<QVariantList>{{0}}));

        // Filled beforehand, so that finding it empty after a successful definePool() proves the
        // call cleared it.
        QString stored = "untouched";
        QVERIFY2(serials.definePool("boards", "range 1000..1999", 1000, &stored, &error),
                 qPrintable(error));
        QVERIFY(stored.isEmpty());
        // The same definition again is accepted, as when a station starts a second time with the
        // same settings.
        QVERIFY2(serials.definePool("boards", "range 1000..1999", 1000, &stored, &error),
                 qPrintable(error));
        QVERIFY2(serials.definePool("macs", "list macs.txt", 3, &stored, &error),
                 qPrintable(error));
        // Also filled beforehand. A pool defined differently is reported by false, the kept
        // definition in stored and an empty error, which lets a caller tell a mismatch from a
        // store that failed.
        error = "untouched";
        QVERIFY(!serials.definePool("boards", "range 5000..5999", 1000, &stored, &error));
        QCOMPARE(stored, QString("range 1000..1999"));
        QVERIFY(error.isEmpty());
        QCOMPARE(serials.definitionOf("boards", &error),
                 std::optional<QString>("range 1000..1999"));
        QCOMPARE(serials.pools(&error), std::optional<QStringList>({"boards", "macs"}));

        // Another connection (another station) sees them, reading only.
        RecordStore reader(destination(dest));
        // No open() comes before this, so the first question has to open the store by itself.
        SerialStore readSerials(reader);
        QCOMPARE(readSerials.pools(&error), std::optional<QStringList>({"boards", "macs"}));
    }

    // Positions in order, a number voided before its turn passed over (and no longer counted
    // as ahead once its turn has gone by), fewer than asked when the pool runs out, then none.
    void leaseInOrderToTheEnd_data() { byDriver(); }
    // Follows a pool of 7 from its first lease to its end. Position 2 is voided at the start; A
    // then gets 0 and 1, B gets 3 and 4, and A gets 5 and 6.
    void leaseInOrderToTheEnd()
    {
        QFETCH(QString, kind);
        RecordStore records(destination(store(kind, "lease_" + kind)));
        SerialStore serials(records);
        QString error;
        QString stored;
        QVERIFY2(serials.definePool("boards", "range", 7, &stored, &error), qPrintable(error));
        // The number has no entry yet, as no lease has reached position 2. voidNumber() returns
        // the entry as it was before the call, so the state checked below is empty and not "void".
        const std::optional<SerialEntry> before =
            serials.voidNumber("boards", valueAt(2), -1, "line-1", &error);
        QVERIFY2(before, qPrintable(error));
        QVERIFY(before->state.isEmpty());
        std::optional<SerialUse> use = serials.use("boards", &error);
        QVERIFY2(use, qPrintable(error));
        QCOMPARE(use->size, 7);
        QCOMPARE(use->voided, 1);
        // Size 7 less the one number voided ahead of its turn.
        QCOMPARE(use->left, 6);

        QCOMPARE(serials.lease("boards", "A", 2, valueAt, &error),
                 std::optional<QStringList>({valueAt(0), valueAt(1)}));
        // Position 2 would be next but is void, so the lease steps over it and still returns the
        // full two numbers.
        QCOMPARE(serials.lease("boards", "B", 2, valueAt, &error),
                 std::optional<QStringList>({valueAt(3), valueAt(4)}));
        use = serials.use("boards", &error);
        QVERIFY2(use, qPrintable(error));
        QCOMPARE(use->leased, 4);
        QCOMPARE(use->voided, 1);
        // Leasing has gone past position 4, so 7 - 5 = 2 are left. The void at position 2 is
        // behind that point now; taking it off a second time would give 1.
        QCOMPARE(use->left, 2); // positions 5 and 6
        // 5 of 7 positions are gone, 71.4 percent, which comes out as 71.
        QCOMPARE(use->takenPercent(), 71);
        QCOMPARE(serials.entry("boards", valueAt(2), &error)->state, QString("void"));

        // Five asked for, two left: a short lease is a success and not an error.
        QCOMPARE(serials.lease("boards", "A", 5, valueAt, &error),
                 std::optional<QStringList>({valueAt(5), valueAt(6)}));
        // An empty list says the pool is used up. It has to stay distinct from the optional
        // without a value that an unknown pool gives further down.
        QCOMPARE(serials.lease("boards", "A", 1, valueAt, &error),
                 std::optional<QStringList>(QStringList{}));
        // Numbers from separate leases of one holder come back together in position order, without
        // B's 3 and 4.
        QCOMPARE(serials.leased("boards", "A", &error),
                 std::optional<QStringList>({valueAt(0), valueAt(1), valueAt(5), valueAt(6)}));
        use = serials.use("boards", &error);
        QCOMPARE(use->left, 0);
        QCOMPARE(use->takenPercent(), 100);

        // A pool nobody defined is an error that names the pool, so a misspelt name does not look
        // like a pool that ran out.
        QVERIFY(!serials.lease("nothing", "A", 1, valueAt, &error));
        QVERIFY2(error.contains("nothing"), qPrintable(error));
    }

    // A device gets one number and keeps it; a number not the holder's is not given.
    void giveAndSettle_data() { byDriver(); }
    // One long story on a single pool, where later steps build on earlier ones. A holds SN1000 to
    // SN1003 and B holds SN1004; U1 gets SN1000, U3 gets SN1001, U1 gets SN1002 as well, and then
    // SN1003 and SN1000 are voided. The counts at the end depend on all of these steps.
    void giveAndSettle()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "give_" + kind);
        RecordStore records(destination(dest));
        SerialStore serials(records);
        QString error;
        QString stored;
        QVERIFY2(serials.definePool("boards", "range", 100, &stored, &error), qPrintable(error));
        const std::optional<QStringList> a = serials.lease("boards", "A", 4, valueAt, &error);
        QVERIFY2(a && a->size() == 4, qPrintable(error));
        QVERIFY(serials.lease("boards", "B", 1, valueAt, &error));

        // give() takes the number offered through this pointer and may replace it with the one the
        // device already has, so the caller must use what the variable holds afterwards.
        QString value = a->at(0);
        QCOMPARE(serials.give("boards", &value, "A", "U1", "line-1", &error),
                 std::optional(SerialStore::Give::Given));
        QCOMPARE(value, a->at(0));
        std::optional<SerialEntry> e = serials.entry("boards", a->at(0), &error);
        QVERIFY2(e, qPrintable(error));
        QCOMPARE(e->state, QString("reserved"));
        QCOMPARE(e->uid, QString("U1"));
        QCOMPARE(e->station, QString("line-1"));
        QCOMPARE(e->holder, QString("A"));
        QVERIFY(!e->offline);

        // Flashed again (any station): the same number, the one offered stays leased.
        value = a->at(1);
        // SN1001 is offered, but U1 has SN1000: the answer is HadOne and value is changed to
        // SN1000.
        QCOMPARE(serials.give("boards", &value, "A", "U1", "line-2", &error),
                 std::optional(SerialStore::Give::HadOne));
        QCOMPARE(value, a->at(0));
        QCOMPARE(serials.entry("boards", a->at(1), &error)->state, QString("leased"));

        // Another holder's number, one never leased, one given already.
        for (const QString &notHeld : {valueAt(4), QString("SN9999"), a->at(0)}) {
            // Set again on each pass, because give() may write to it.
            value = notHeld;
            QCOMPARE(serials.give("boards", &value, "A", "U2", "line-1", &error),
                     std::optional(SerialStore::Give::NotHeld));
        }
        // The number is still leased, but to A: the holder's name has to match as well as the
        // state.
        value = a->at(1);
        QCOMPARE(serials.give("boards", &value, "B", "U2", "line-1", &error),
                 std::optional(SerialStore::Give::NotHeld));
        // The four refusals above must leave nothing behind for U2.
        QCOMPARE(serials.numberOf("boards", "U2", &error), std::optional<QString>(QString()));

        // Given while the store was away, told later, and told again (the answer lost).
        QVERIFY2(serials.settle("boards", a->at(1), "A", "U3", "line-1", &error),
                 qPrintable(error));
        // Repeating the same report must succeed, since a station that lost the answer cannot know
        // whether the first one arrived.
        QVERIFY2(serials.settle("boards", a->at(1), "A", "U3", "line-1", &error),
                 qPrintable(error));
        e = serials.entry("boards", a->at(1), &error);
        QCOMPARE(e->state, QString("reserved"));
        QCOMPARE(e->uid, QString("U3"));
        QVERIFY(e->offline);
        // SN1001 is U3's by now, so it is refused for U4. False with an empty error means the
        // store answered no; a failure of the store would fill the error.
        QVERIFY(!serials.settle("boards", a->at(1), "A", "U4", "line-1", &error));
        QVERIFY(error.isEmpty());
        // SN1004 is in B's lease, so A cannot settle it.
        QVERIFY(!serials.settle("boards", valueAt(4), "A", "U4", "line-1", &error));
        QVERIFY(error.isEmpty());
        // A device that had a number and was given another from a lease keeps both; the one
        // handed out first is its number.
        QVERIFY2(serials.settle("boards", a->at(2), "A", "U1", "line-1", &error),
                 qPrintable(error));
        QCOMPARE(serials.numberOf("boards", "U1", &error), std::optional<QString>(a->at(0)));
        // Of A's four numbers three went to devices, two to U1 and one to U3, so SN1003 is the one
        // still leased.
        QCOMPARE(serials.leased("boards", "A", &error),
                 std::optional<QStringList>(QStringList{a->at(3)}));

        // Voided: no longer the device's, never given again.
        const std::optional<SerialEntry> was =
            serials.voidNumber("boards", a->at(3), 3, "line-1", &error);
        QVERIFY2(was, qPrintable(error));
        // As with a number not yet leased, the entry returned tells the state before voiding.
        QCOMPARE(was->state, QString("leased"));
        value = a->at(3);
        QCOMPARE(serials.give("boards", &value, "A", "U5", "line-1", &error),
                 std::optional(SerialStore::Give::NotHeld));
        // With SN1000 void, U1's number becomes SN1002, the other one it holds. The voided entry
        // keeps its UID, so it can still be told which device had it.
        QVERIFY(serials.voidNumber("boards", a->at(0), -1, "line-1", &error));
        QCOMPARE(serials.numberOf("boards", "U1", &error), std::optional<QString>(a->at(2)));
        e = serials.entry("boards", a->at(0), &error);
        QCOMPARE(e->state, QString("void"));
        QCOMPARE(e->uid, QString("U1"));

        const std::optional<SerialUse> use = serials.use("boards", &error);
        QVERIFY2(use, qPrintable(error));
        // Reserved are SN1001 and SN1002, leased is SN1004, and void are SN1000 and SN1003. That
        // is 5 of 100, which leaves 95.
        QCOMPARE(use->reserved, 2);
        QCOMPARE(use->leased, 1);
        QCOMPARE(use->voided, 2);
        QCOMPARE(use->left, 95);
    }

    // An ok record marks the device's number used, in the row's own transaction; anything
    // else leaves the number as it is, and a record written again changes nothing twice.
    void recordMarksUsed_data()
    {
        // "before" is the number's state when D1's record arrives, and the last three columns are
        // what the store must show right after it. In "other" the number belongs to D2, so a
        // record from D1 that names it must not mark it used.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("before"); // reserved, leased, void, other
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<bool>("offline");
        for (const QString kind : {"sqlite", "postgresql"}) {
            // Returns a pointer because QTestData cannot be copied and a lambda with a deduced
            // return type would drop the reference; the rows below dereference it to add their
            // columns.
            const auto row = [&](const char *name) {
                return &(QTest::newRow(qPrintable(kind + ": " + name)) << kind);
            };
            *row("reserved, ok") << "reserved"
                                 << "ok"
                                 << "used"
                                 << "D1" << false;
            *row("reserved, failed") << "reserved"
                                     << "failed"
                                     << "reserved"
                                     << "D1" << false;
            // Which lease it came from is its station's to tell (settle, below).
            *row("given from the lease, ok") << "leased"
                                             << "ok"
                                             << "leased"
                                             << "" << false;
            *row("given from the lease, canceled") << "leased"
                                                   << "canceled"
                                                   << "leased"
                                                   << "" << false;
            *row("void, ok") << "void"
                             << "ok"
                             << "void"
                             << "D1" << false;
            *row("another device's, ok") << "other"
                                         << "ok"
                                         << "reserved"
                                         << "D2" << false;
        }
    }
    // Brings one number into the state "before" asks for, inserts D1's record naming it, inserts
    // the record a second time, and for a number still in its lease lets the station settle it at
    // the end.
    void recordMarksUsed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, before);
        QFETCH(QString, result);
        QFETCH(QString, state);
        QFETCH(QString, uid);
        QFETCH(bool, offline);
        const QString dest = store(kind, "mark_" + kind);
        RecordStore records(destination(dest));
        SerialStore serials(records);
        QString error;
        QString stored;
        QVERIFY2(serials.definePool("boards", "range", 10, &stored, &error), qPrintable(error));
        const std::optional<QStringList> leased = serials.lease("boards", "H", 1, valueAt, &error);
        QVERIFY2(leased && leased->size() == 1, qPrintable(error));
        QString value = leased->at(0);
        // A number that is to stay leased is not given to anyone, which is why those rows expect
        // an empty UID.
        if (before != "leased")
            QCOMPARE(serials.give("boards", &value, "H", before == "other" ? "D2" : "D1", "line-1",
                                  &error),
                     std::optional(SerialStore::Give::Given));
        // Voided after it was given, so the entry still names D1.
        if (before == "void")
            QVERIFY2(serials.voidNumber("boards", value, 0, "line-1", &error), qPrintable(error));

        const FlashRecord r = record("D1", result, "boards", value, 1);
        QCOMPARE(records.insert(r, &error), RecordStore::Insert::New);
        // A failed check inside the lambda leaves just the lambda: the test is marked as failed
        // but runs on.
        const auto check = [&] {
            const std::optional<SerialEntry> e = serials.entry("boards", value, &error);
            QVERIFY2(e, qPrintable(error));
            QCOMPARE(e->state, state);
            QCOMPARE(e->uid, uid);
            QCOMPARE(e->offline, offline);
        };
        check();
        // A missing time is turned into the text 'none', so it can be compared like any other
        // value.
        const QList<QVariantList> usedAt =
            storeRows(dest, "SELECT COALESCE(used_at, 'none') FROM serials");
        QCOMPARE(usedAt.size(), 1);
        // The time of use is set exactly when the state is "used"; in the other rows it has to
        // stay empty.
        QCOMPARE(usedAt[0][0].toString() == "none", state != "used");

        // The journal replayed: the row is there, the number as it was.
        QCOMPARE(records.insert(r, &error), RecordStore::Insert::AlreadyThere);
        check();
        // The time must be the first one: a second insert that stamped the number again would
        // change it even though the state looked right.
        QCOMPARE(storeRows(dest, "SELECT COALESCE(used_at, 'none') FROM serials"), usedAt);

        // The record's number is read back and selects it.
        RecordFilter filter;
        // Each row has one record, so finding exactly one also shows that the second insert added
        // none.
        filter.serial = value;
        QList<StoredRecord> found;
        QVERIFY2(records.forEachRecord(
                     filter,
                     [&](const StoredRecord &s) {
                         found << s;
                         return true;
                     },
                     &error),
                 qPrintable(error));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0].record.serialPool, QString("boards"));
        QCOMPARE(found[0].record.serial, value);
        QCOMPARE(found[0].record.sentSha256, r.sentSha256);

        // Its station tells the store who got a number from its lease: an ok record already
        // there makes it used at once; any other ending leaves it reserved for the device.
        if (before == "leased") {
            QVERIFY2(serials.settle("boards", value, "H", "D1", "line-1", &error),
                     qPrintable(error));
            const std::optional<SerialEntry> e = serials.entry("boards", value, &error);
            QVERIFY2(e, qPrintable(error));
            // The order is the reverse of the usual one: the record came first and the number is
            // tied to its device afterwards. settle() therefore has to look for an ok record by
            // itself, or the number would stay reserved for good.
            QCOMPARE(e->state, QString(result == "ok" ? "used" : "reserved"));
            QCOMPARE(e->uid, QString("D1"));
            QCOMPARE(e->offline, true);
        }
    }

    // Stations leasing from one pool at once, each on its own connection: every number once,
    // none skipped.
    void concurrentLeases_data() { byDriver(); }
    void concurrentLeases()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "concurrent_" + kind);
        {
            // The pool is defined before a thread starts, so the threads compete for leases and
            // not over creating the tables.
            RecordStore records(destination(dest));
            SerialStore serials(records);
            QString error;
            QString stored;
            QVERIFY2(serials.definePool("boards", "range", 100000, &stored, &error),
                     qPrintable(error));
        }
        constexpr int Threads = 3;
        constexpr int Leases = 60;
        // Each thread writes at its own index, and the test reads the lists once the threads have
        // ended.
        QList<QStringList> got(Threads);
        QStringList errors(Threads);
        // Holds the threads until all three have opened their store, so that the leases overlap
        // instead of running one after the other.
        std::barrier start(Threads);
        QList<QThread *> threads;
        for (int t = 0; t < Threads; ++t) {
            threads << QThread::create([&, t] {
                // Made inside the thread because a Qt SQL connection may be used only by the
                // thread that created it.
                RecordStore records(destination(dest));
                SerialStore serials(records);
                QString error;
                if (!records.open(&error)) {
                    errors[t] = error;
                    // Leaves the barrier for good, so the other threads do not wait for one that
                    // will not come.
                    start.arrive_and_drop();
                    return;
                }
                start.arrive_and_wait();
                for (int i = 0; i < Leases; ++i) {
                    // The sizes go 1, 2, 3 and round again, so leases of different lengths meet.
                    // Per thread that is 60 * 2 = 120 numbers, 360 in all, far from the pool's
                    // end.
                    const std::optional<QStringList> values = serials.lease(
                        "boards", QStringLiteral("station-%1").arg(t), 1 + i % 3, valueAt, &error);
                    if (!values) {
                        errors[t] = error;
                        return;
                    }
                    got[t] += *values;
                }
            });
            threads.last()->start();
        }
        for (QThread *thread : std::as_const(threads)) {
            // Four minutes at most per thread, so that a deadlock in the store fails the test
            // instead of hanging it.
            QVERIFY(thread->wait(240000));
            delete thread;
        }
        for (const QString &e : std::as_const(errors))
            QVERIFY2(e.isEmpty(), qPrintable(e));
        QStringList all;
        for (const QStringList &values : std::as_const(got)) {
            QCOMPARE(values.size(), Leases * 2); // 1, 2, 3, 1, 2, 3 …
            all += values;
        }
        const QSet<QString> distinct(all.cbegin(), all.cend());
        QCOMPARE(distinct.size(), all.size());
        QSet<QString> expected;
        // The 360 numbers must be exactly SN1000 to SN1359: being distinct rules out a number
        // given twice, and matching this set rules out a gap.
        for (qint64 p = 0; p < all.size(); ++p)
            expected.insert(valueAt(p));
        QCOMPARE(distinct, expected);
        // Each station's numbers are its own in the store as well.
        RecordStore records(destination(dest));
        SerialStore serials(records);
        QString error;
        // The lists are compared in order too, so the numbers of one station must have come to it
        // in rising position.
        for (int t = 0; t < Threads; ++t)
            QCOMPARE(serials.leased("boards", QStringLiteral("station-%1").arg(t), &error),
                     std::optional<QStringList>(got[t]));
    }

    // Two stations give a device a number at the same moment: it gets one, both say which.
    void concurrentGiveToOneDevice_data() { byDriver(); }
    // Both stations hold 40 numbers of their own, SN1000 to SN1039 and SN1040 to SN1079. For D0
    // one offers SN1000 and the other SN1040 at the same moment; whichever comes second must end
    // up with the first one's number.
    void concurrentGiveToOneDevice()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "give_once_" + kind);
        constexpr int Devices = 40;
        QList<QStringList> leased(2);
        {
            RecordStore records(destination(dest));
            SerialStore serials(records);
            QString error;
            QString stored;
            QVERIFY2(serials.definePool("boards", "range", 1000, &stored, &error),
                     qPrintable(error));
            for (int t = 0; t < 2; ++t) {
                const std::optional<QStringList> values = serials.lease(
                    "boards", QStringLiteral("station-%1").arg(t), Devices, valueAt, &error);
                QVERIFY2(values && values->size() == Devices, qPrintable(error));
                leased[t] = *values;
            }
        }
        // Per device, each station's answer and the number it ended with.
        QList<QList<std::pair<SerialStore::Give, QString>>> answers(2);
        QStringList errors(2);
        std::barrier round(2);
        QList<QThread *> threads;
        for (int t = 0; t < 2; ++t) {
            threads << QThread::create([&, t] {
                RecordStore records(destination(dest));
                SerialStore serials(records);
                QString error;
                const bool opened = records.open(&error);
                for (int d = 0; d < Devices; ++d) {
                    // A thread that failed keeps coming here for the remaining devices and skips
                    // the work, because leaving the loop would block the other one at the barrier.
                    round.arrive_and_wait(); // both ask for the same device together
                    if (!opened || !errors[t].isEmpty())
                        continue;
                    QString value = leased[t][d];
                    const std::optional<SerialStore::Give> given =
                        serials.give("boards", &value, QStringLiteral("station-%1").arg(t),
                                     QStringLiteral("D%1").arg(d), "line", &error);
                    if (!given)
                        errors[t] = error;
                    else
                        answers[t].append({*given, value});
                }
                // Set after the loop, as a store that did not open is already skipped by its own
                // flag in there.
                if (!opened)
                    errors[t] = error;
            });
            threads.last()->start();
        }
        for (QThread *thread : std::as_const(threads)) {
            QVERIFY(thread->wait(240000));
            delete thread;
        }
        for (const QString &e : std::as_const(errors))
            QVERIFY2(e.isEmpty(), qPrintable(e));
        for (int d = 0; d < Devices; ++d) {
            const auto [first, firstValue] = answers[0][d];
            const auto [second, secondValue] = answers[1][d];
            QCOMPARE(firstValue, secondValue);
            // A set of two different answers means one of each: two Given would be two numbers for
            // one device, two HadOne would mean nobody gave it.
            QCOMPARE(QSet({first, second}),
                     QSet({SerialStore::Give::Given, SerialStore::Give::HadOne}));
        }
        // 40 rows for 40 devices: the number offered by the station that came second must not be
        // reserved as well.
        QCOMPARE(storeRows(dest, "SELECT COUNT(*), COUNT(DISTINCT uid) FROM serials "
                                 "WHERE state = 'reserved'"),
                 (QList<QVariantList>{{Devices, Devices}}));
    }

    // The record's new fields in a journal's JSON and in the CSV; a line written before them
    // still reads.
    void recordFieldsRoundTrip()
    {
        // The leading zeros show that the number travels as text; read as an integer it would come
        // back as 123.
        const FlashRecord with = record("D1", "ok", "boards", "000123", 7);
        const QJsonObject json = QJsonDocument::fromJson(with.jsonLine()).object();
        QCOMPARE(json["serial_pool"].toString(), QString("boards"));
        QCOMPARE(json["serial"].toString(), QString("000123"));
        QCOMPARE(json["sent_sha256"].toString(), with.sentSha256);
        QString error;
        const std::optional<FlashRecord> back = FlashRecord::fromJson(json, &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(back->serialPool, with.serialPool);
        QCOMPARE(back->serial, with.serial);
        QCOMPARE(back->sentSha256, with.sentSha256);

        // Without a number the three keys are left out of the line, so it looks like one written
        // before they existed and can stand in for it.
        const FlashRecord without = record("D1", "ok", "", "", 8);
        const QJsonObject old = QJsonDocument::fromJson(without.jsonLine()).object();
        for (const char *key : {"serial_pool", "serial", "sent_sha256"})
            QVERIFY2(!old.contains(key), key);
        const std::optional<FlashRecord> oldBack = FlashRecord::fromJson(old, &error);
        QVERIFY2(oldBack, qPrintable(error));
        QVERIFY(oldBack->serial.isEmpty() && oldBack->serialPool.isEmpty());

        // A number written as a JSON number is refused and not converted, as its leading zeros
        // would be lost already; the error names the key.
        QJsonObject wrong = json;
        wrong["serial"] = 123;
        QVERIFY(!FlashRecord::fromJson(wrong, &error));
        QVERIFY2(error.contains("serial"), qPrintable(error));

        const StoredRecord stored{5, with};
        // The new columns come after the older ones, so a reader that goes by column position
        // still finds those where they were.
        QVERIFY(
            csv::header(csv::Form::Plain).endsWith(",seconds,serial_pool,serial,sent_sha256\r\n"));
        QVERIFY(csv::row(stored, csv::Form::Plain)
                    .endsWith(",1.5,boards,000123," + with.sentSha256.toLatin1() + "\r\n"));
        // A spreadsheet keeps the number as printed: 000123, not 123.
        QVERIFY(csv::row(stored, csv::Form::Spreadsheet)
                    .endsWith(",1.5,boards,\"=\"\"000123\"\"\",\"=\"\"" +
                              with.sentSha256.toLatin1() + "\"\"\"\r\n"));
        // Empty fields stay empty in this form as well, with no formula around an empty text.
        QVERIFY(csv::row({6, without}, csv::Form::Spreadsheet).endsWith(",1.5,,,\r\n"));
    }

    // kelvra-flash finds the records of a number and shows each pool's use; a store without
    // pools reports as before.
    void flashReportsNumbers_data() { byDriver(); }
    // Builds a small store through the classes and then checks what the program prints about it:
    // one ok record, one failed record and one voided number in a pool of 10.
    void flashReportsNumbers()
    {
        QFETCH(QString, kind);
        const QString dest = store(kind, "report_" + kind);
        {
            RecordStore records(destination(dest));
            SerialStore serials(records);
            QString error;
            QString stored;
            QVERIFY2(records.insert(record("D0", "ok", "", "", 1), &error) ==
                         RecordStore::Insert::New,
                     qPrintable(error));
            Program before(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
            QCOMPARE(before.finish(), 0);
            // The key is left out of the JSON altogether, not written as an empty list.
            QVERIFY2(!before.out.contains("serial_pools"), qPrintable(before.out));

            QVERIFY2(serials.definePool("boards", "range", 10, &stored, &error), qPrintable(error));
            const std::optional<QStringList> leased =
                serials.lease("boards", "H", 3, valueAt, &error);
            QVERIFY2(leased && leased->size() == 3, qPrintable(error));
            for (const auto &[uid, result, sequence] :
                 {std::tuple{"D1", "ok", 2}, std::tuple{"D2", "failed", 3}}) {
                // Sequence 2 gives position 0, SN1000 for D1, and sequence 3 gives position 1,
                // SN1001 for D2.
                QString value = valueAt(sequence - 2);
                QCOMPARE(serials.give("boards", &value, "H", uid, "line-1", &error),
                         std::optional(SerialStore::Give::Given));
                QCOMPARE(records.insert(record(uid, result, "boards", value, sequence), &error),
                         RecordStore::Insert::New);
            }
            QVERIFY(serials.voidNumber("boards", valueAt(2), 2, "line-1", &error));
        }

        Program csv(KELVRA_FLASH_BIN,
                    {"--record", dest, "--export-csv", "-", "--serial-number", valueAt(1)});
        QCOMPARE(csv.finish(), 0);
        const QStringList lines = csv.out.split("\r\n", Qt::SkipEmptyParts);
        // The header and D2's record. That record is a failed one, so the search goes by the
        // number and not by the result.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].endsWith(",serial_pool,serial,sent_sha256"), qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(",D2,") && lines[1].contains(",boards,SN1001,"),
                 qPrintable(lines[1]));

        Program devices(KELVRA_FLASH_BIN,
                        {"--record", dest, "--report", "--serial-number", "SN1000", "--json"});
        QCOMPARE(devices.finish(), 0);
        const QJsonObject found = QJsonDocument::fromJson(devices.out.toUtf8()).object();
        QCOMPARE(found["serial"].toString(), QString("SN1000"));
        const QJsonArray list = found["devices"].toArray();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0]["uid"].toString(), QString("D1"));

        Program json(KELVRA_FLASH_BIN, {"--record", dest, "--report", "--json"});
        QCOMPARE(json.finish(), 0);
        // D1's ok record made SN1000 used, D2's failed one left SN1001 reserved, and SN1002 is
        // void: 10 - 3 = 7 left, and 30% handed out in the text report below.
        QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).object()["serial_pools"].toArray(),
                 QJsonArray({QJsonObject{{"pool", "boards"},
                                         {"size", 10},
                                         {"used", 1},
                                         {"reserved", 1},
                                         {"leased", 0},
                                         {"void", 1},
                                         {"left", 7}}}));
        Program text(KELVRA_FLASH_BIN, {"--record", dest, "--report"});
        QCOMPARE(text.finish(), 0);
        QVERIFY2(text.out.contains("\npool boards: 10 numbers, 1 used, 1 reserved, 0 leased, "
                                   "1 void, 7 left (30% handed out)\n"),
                 qPrintable(text.out));

        // The option just narrows an export or a report, so without either it is refused with exit
        // status 2.
        Program alone(KELVRA_FLASH_BIN, {"--record", dest, "--serial-number", "SN1000"});
        QCOMPARE(alone.finish(), 2);
        QVERIFY2(alone.err.contains("--serial-number is for --export-csv or --report"),
                 qPrintable(alone.err));
    }

    // A table from before numbers is read as it is (no number in its rows, none found by one),
    // and gets the columns when a station writes to it.
    void tableBeforeNumbers()
    {
        const QString dest = store("sqlite", "before_numbers");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old-table");
            db.setDatabaseName(dest);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // This layout has neither serial_pool, serial nor sent_sha256.
            QVERIFY2(q.exec("CREATE TABLE flashes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "started_at TEXT NOT NULL, finished_at TEXT NOT NULL, "
                            "station TEXT NOT NULL, port TEXT NOT NULL, uid TEXT NOT NULL, "
                            "device_version TEXT NOT NULL, image_path TEXT NOT NULL, "
                            "image_sha256 TEXT NOT NULL, image_bytes BIGINT NOT NULL, "
                            "result TEXT NOT NULL, detail TEXT NOT NULL, blocks INTEGER NOT "
                            "NULL, naks INTEGER NOT NULL, seconds DOUBLE PRECISION NOT NULL, "
                            "record_key TEXT, arrived_at TEXT, placed_at TEXT)"),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.exec("INSERT INTO flashes (started_at, finished_at, station, port, uid, "
                           "device_version, image_path, image_sha256, image_bytes, result, "
                           "detail, blocks, naks, seconds) VALUES ('2026-12-01T08:00:00.000Z', "
                           "'2026-12-01T08:00:01.000Z', 'line-0', 'ttyUSB0', 'D0', '1.2', "
                           "'/srv/fw.kvx', 'aa', 3077, 'ok', 'ok', 4, 0, 1.5)"));
        }
        QSqlDatabase::removeDatabase("old-table");
        // A new store object for each call, so that it meets the table as it is at that moment. A
        // failure is put into the list, where the comparison shows its text.
        const auto read = [&](const QString &serial) {
            RecordStore reader(destination(dest));
            RecordFilter filter;
            filter.serial = serial;
            QString error;
            QStringList uids;
            if (!reader.forEachRecord(
                    filter,
                    [&](const StoredRecord &s) {
                        uids << s.record.uid + ":" + s.record.serial;
                        return true;
                    },
                    &error))
                uids << "error: " + error;
            return uids;
        };
        // An empty filter selects all rows; "D0:" is the UID followed by an empty number.
        QCOMPARE(read({}), QStringList{"D0:"});
        // Searching by a number in a table without that column has to find nothing rather than
        // fail.
        QCOMPARE(read("SN1000"), QStringList{});
        QCOMPARE(storeRows(dest, "SELECT COUNT(*) FROM pragma_table_info('flashes') "
                                 "WHERE name = 'serial'"),
                 (QList<QVariantList>{{0}}));

        RecordStore writer(destination(dest));
        QString error;
        QCOMPARE(writer.insert(record("D1", "ok", "boards", "SN1000", 1), &error),
                 RecordStore::Insert::New);
        QCOMPARE(read("SN1000"), QStringList{"D1:SN1000"});
        // The old row is still there and readable beside the new one after the columns were added.
        QCOMPARE(read({}).size(), 2);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSerialStore)
#include "test_serialstore.moc"
