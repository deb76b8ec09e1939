// The records view and the reads under it: filtered reads of SQLite and PostgreSQL stores, the
// CSV bytes, and the view itself offscreen, read through QAccessible as a screen reader would.
// The tests run in a time zone half an hour off the hour, so that a day taken as UTC instead of
// the reader's own shows.
#include "programfixture.h"
#include "records/recordcsv.h"
#include "records/recordstore.h"
#include "stationapp/hourchart.h"
#include "stationapp/recordsmodel.h"
#include "stationapp/recordsview.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QTimeZone>

#include <ctime>

using namespace kelvra;
using namespace fixture;

namespace
{

const QString Sha = QString(64, QLatin1Char('a'));

QDateTime local(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm"));
}

FlashRecord record(const QString &uid, const QString &station, const QString &result,
                   const QString &finished)
{
    FlashRecord r;
    r.finishedAt = local(finished).toUTC();
    r.startedAt = r.finishedAt.addSecs(-5);
    r.station = station;
    r.port = QStringLiteral("ttyUSB0");
    r.uid = uid;
    r.deviceVersion = QStringLiteral("1.2");
    r.imagePath = QStringLiteral("/srv/fw.kvx");
    r.imageSha256 = Sha;
    r.imageBytes = 3077;
    r.result = result;
    r.detail = result;
    r.blocks = 4;
    r.seconds = 5;
    return r;
}

// A small line's records over four days, in local time (UTC+05:30): B is on the 16th here
// and on the 15th in UTC, G on the 17th here and on the 16th in UTC. Made once the time
// zone is set.
QList<FlashRecord> line()
{
    return {
        record("0000000000000A01", "line-1", "ok", "2026-12-15 23:30"),
        record("0000000000000B02", "line-1", "timeout", "2026-12-16 00:30"),
        record("00000000000C0A03", "line-2", "ok", "2026-12-16 10:05"),
        record("0000000000000D04", "line-2", "ok", "2026-12-16 10:40"),
        record("0000000000000A05", "line-1", "canceled", "2026-12-16 10:50"),
        record("0000000000000F06", "line-1", "ok", "2026-12-16 14:00"),
        record("0000000000000A07", "line-2", "failed", "2026-12-17 05:00"),
        record("00000000000000AB", "Prüf, 3", "ok", "2026-12-18 09:00"),
    };
}

bool fill(const RecordDestination &dest, const QList<FlashRecord> &records)
{
    RecordStore store(dest);
    QString error;
    if (!store.open(&error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    for (const FlashRecord &r : records) {
        if (store.insert(r, &error) != RecordStore::Insert::New) {
            qWarning("%s", qPrintable(error));
            return false;
        }
    }
    return true;
}

RecordDestination destination(const QString &text)
{
    QString error;
    const std::optional<RecordDestination> d = RecordDestination::parse(text, &error);
    if (!d)
        qWarning("%s", qPrintable(error));
    return d.value_or(RecordDestination{});
}

QString accessible(QWidget *w, QAccessible::Text t)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(t) : QString();
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

} // namespace

class TestRecordsView : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    PostgresServer pg;
    QString lineDb;

    QString path(const QString &name) const { return dir.filePath(name); }

    QString storeText(const QString &driver) const
    {
        return driver == "postgresql" ? pg.url() : lineDb;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("TZ", "Asia/Kolkata");
        ::tzset();
        QCOMPARE(QDateTime(QDate(2026, 12, 16), QTime(12, 0)).offsetFromUtc(), 5 * 3600 + 1800);
        lineDb = path("line.db");
        QVERIFY(fill(destination(lineDb), line()));
        QVERIFY2(pg.start(), qPrintable(pg.problem));
        QVERIFY(fill(destination(pg.url()), line()));
    }

    // Every filter on both databases: the records newest first, and the counts per result of
    // exactly those records. Text that looks like SQL or a LIKE pattern finds nothing.
    void filters_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QDate>("since");
        QTest::addColumn<QDate>("until");
        QTest::addColumn<QStringList>("uids"); // the last digits of each, newest first
        const QDate d16(2026, 12, 16);
        for (const QString driver : {"sqlite", "postgresql"}) {
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(driver + ": " + name)) << driver;
            };
            row("everything") << ""
                              << ""
                              << "" << QDate() << QDate()
                              << QStringList{"AB", "07", "06", "05", "04", "03", "02", "01"};
            row("UID part in lower case")
                << "a0"
                << ""
                << "" << QDate() << QDate() << QStringList{"07", "05", "03", "01"};
            row("UID that is a LIKE pattern") << "%"
                                              << ""
                                              << "" << QDate() << QDate() << QStringList{};
            row("UID with an underscore") << "A_0"
                                          << ""
                                          << "" << QDate() << QDate() << QStringList{};
            row("UID that is SQL") << "' OR '1'='1"
                                   << ""
                                   << "" << QDate() << QDate() << QStringList{};
            row("result") << ""
                          << "ok"
                          << "" << QDate() << QDate() << QStringList{"AB", "06", "04", "03", "01"};
            row("station") << ""
                           << ""
                           << "line-2" << QDate() << QDate() << QStringList{"07", "04", "03"};
            row("station with a comma and umlaut")
                << ""
                << ""
                << "Prüf, 3" << QDate() << QDate() << QStringList{"AB"};
            row("since a local day")
                << ""
                << ""
                << "" << d16 << QDate() << QStringList{"AB", "07", "06", "05", "04", "03", "02"};
            row("until a local day")
                << ""
                << ""
                << "" << QDate() << d16 << QStringList{"06", "05", "04", "03", "02", "01"};
            row("one local day") << ""
                                 << ""
                                 << "" << d16 << d16 << QStringList{"06", "05", "04", "03", "02"};
            row("station and day") << ""
                                   << ""
                                   << "line-1" << d16 << d16 << QStringList{"06", "05", "02"};
            row("everything at once") << "A05"
                                      << "canceled"
                                      << "line-1" << d16 << d16 << QStringList{"05"};
            row("nothing matches") << ""
                                   << "lost"
                                   << "" << QDate() << QDate() << QStringList{};
        }
    }
    void filters()
    {
        QFETCH(QString, driver);
        QFETCH(QString, uid);
        QFETCH(QString, result);
        QFETCH(QString, station);
        QFETCH(QDate, since);
        QFETCH(QDate, until);
        QFETCH(QStringList, uids);
        RecordStore store(destination(storeText(driver)));
        QString error;
        QVERIFY2(store.open(&error, RecordStore::Access::ReadOnly), qPrintable(error));
        const RecordFilter filter{uid, result, station, since, until};

        const std::optional<QList<qint64>> ids = store.recordIds(filter, &error);
        QVERIFY2(ids, qPrintable(error));
        const std::optional<QList<StoredRecord>> rows = store.recordsById(*ids, &error);
        QVERIFY2(rows, qPrintable(error));
        QStringList got;
        QMap<QString, qint64> expectedCounts;
        for (const StoredRecord &r : *rows) {
            got << r.record.uid.right(2);
            ++expectedCounts[r.record.result];
        }
        QCOMPARE(got, uids);

        // The same rows one at a time, as the export reads them.
        QStringList visited;
        QVERIFY2(store.forEachRecord(
                     filter,
                     [&](const StoredRecord &r) {
                         visited << r.record.uid.right(2);
                         return true;
                     },
                     &error),
                 qPrintable(error));
        QCOMPARE(visited, uids);

        const std::optional<QMap<QString, qint64>> counts = store.countByResult(filter, &error);
        QVERIFY2(counts, qPrintable(error));
        QCOMPARE(*counts, expectedCounts);
    }

    // A day's records per local hour; the UID and station filters apply, results do not.
    void hours_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("description");
        for (const QString driver : {"sqlite", "postgresql"}) {
            QTest::newRow(qPrintable(driver + ": every station"))
                << driver << ""
                << "Records on 2026-12-16: 3 OK, 2 failed; busiest hour 10:00 with 3";
            QTest::newRow(qPrintable(driver + ": line-1"))
                << driver << "line-1"
                << "Records on 2026-12-16: 1 OK, 2 failed; busiest hour 00:00 with 1";
        }
    }
    void hours()
    {
        QFETCH(QString, driver);
        QFETCH(QString, station);
        QFETCH(QString, description);
        RecordStore store(destination(storeText(driver)));
        QString error;
        RecordFilter filter;
        filter.station = station;
        filter.result = "ok"; // not applied: the chart shows both bars
        const std::optional<HourCounts> hours =
            store.countByHour(QDate(2026, 12, 16), filter, &error);
        QVERIFY2(hours, qPrintable(error));
        std::array<int, 24> ok{};
        std::array<int, 24> failed{};
        failed[0] = 1; // B, 00:30 here, still the 15th in UTC
        if (station.isEmpty())
            ok[10] = 2;
        failed[10] = 1;
        ok[14] = 1;
        QCOMPARE(hours->ok, ok);
        QCOMPARE(hours->failed, failed);
        QCOMPARE(HourChart::describe(*hours), description);
    }

    // A reader outlives a restart of the server: the next refresh connects again.
    void readerAfterAServerRestart()
    {
        RecordStore store(destination(pg.url()));
        QString error;
        QVERIFY2(store.open(&error, RecordStore::Access::ReadOnly), qPrintable(error));
        QVERIFY2(store.recordIds({}, &error), qPrintable(error));
        QVERIFY2(pg.stop(), qPrintable(pg.problem));
        QVERIFY2(pg.restart(), qPrintable(pg.problem));
        QVERIFY2(store.reread(&error), qPrintable(error));
        const std::optional<QList<qint64>> ids = store.recordIds({}, &error);
        QVERIFY2(ids, qPrintable(error));
        QCOMPARE(ids->size(), line().size());
    }

    // The export's bytes, exactly: quotes, commas, CR, LF and non-ASCII text in fields, CRLF
    // after every row, newest first, the header in table order.
    void csvBytes()
    {
        const QString db = path("tricky.db");
        FlashRecord first;
        first.startedAt = QDateTime::fromString("2026-12-16T08:00:00.000Z", Qt::ISODateWithMs);
        first.finishedAt = QDateTime::fromString("2026-12-16T08:00:01.250Z", Qt::ISODateWithMs);
        first.station = "line, 1";
        first.port = "/dev/ttyUSB0";
        first.uid = "0123456789ABCDEF";
        first.deviceVersion = "1.2";
        first.imagePath = "/srv/fw \"new\".kvx";
        first.imageSha256 = Sha;
        first.imageBytes = 3077;
        first.result = "canceled";
        first.detail = "canceled by the device\r\nsecond line";
        first.blocks = 2;
        first.naks = 1;
        first.seconds = 1.25;
        FlashRecord second = first;
        second.startedAt = first.startedAt.addSecs(3600);
        second.finishedAt = second.startedAt.addMSecs(500);
        second.station = "Prüfplatz Ω";
        second.port = "ttyACM0";
        second.uid = "FEDCBA9876543210";
        second.deviceVersion = "";
        second.imagePath = "/srv/fw.kvx";
        second.result = "ok";
        second.detail = "line one\nline two";
        second.blocks = 3;
        second.naks = 0;
        second.seconds = 0.5;
        QVERIFY(fill(destination(db), {first, second}));

        RecordStore store(destination(db));
        QString error;
        const QString out = path("tricky.csv");
        QCOMPARE(csv::exportRecords(store, {}, out, &error), std::optional<qint64>(2));
        const QByteArray sha = Sha.toLatin1();
        const QByteArray expected =
            "id,started_at,finished_at,station,port,uid,device_version,image_path,image_sha256,"
            "image_bytes,"
            "result,detail,blocks,naks,seconds\r\n"
            "2,2026-12-16T09:00:00.000Z,2026-12-16T09:00:00.500Z,Prüfplatz "
            "Ω,ttyACM0,FEDCBA9876543210,,/srv/fw.kvx," +
            sha +
            ",3077,ok,\"line one\nline two\",3,0,0.5\r\n"
            "1,2026-12-16T08:00:00.000Z,2026-12-16T08:00:01.250Z,\"line, "
            "1\",/dev/ttyUSB0,0123456789ABCDEF,1.2,"
            "\"/srv/fw \"\"new\"\".kvx\"," +
            sha + ",3077,canceled,\"canceled by the device\r\nsecond line\",2,1,1.25\r\n";
        QCOMPARE(fileBytes(out), expected);
        // Nothing but the file itself is left in the folder.
        QCOMPARE(QDir(dir.path()).entryList({"tricky.csv*"}, QDir::Files),
                 QStringList{"tricky.csv"});
    }

    // Reading never creates: a missing file stays missing, reading a file leaves nothing
    // beside it (no log or shared memory that a station of another user could not write), and
    // a database without the table keeps having none.
    void readingCreatesNothing()
    {
        const QString missing = path("missing.db");
        RecordStore none(destination(missing));
        QString error;
        QVERIFY(!none.recordIds({}, &error));
        QVERIFY2(error.contains(missing + " does not exist"), qPrintable(error));
        QVERIFY(!QFileInfo::exists(missing));

        QTemporaryDir folder;
        const QString db = folder.filePath("quiet.db");
        QVERIFY(fill(destination(db), line()));
        const QStringList before = QDir(folder.path()).entryList(QDir::Files);
        QCOMPARE(before, QStringList{"quiet.db"});
        {
            RecordStore store(destination(db));
            QVERIFY2(store.open(&error, RecordStore::Access::ReadOnly), qPrintable(error));
            QVERIFY(store.recordIds({"a0", "", "", QDate(2026, 12, 16), {}}, &error));
            QVERIFY(store.countByResult({}, &error));
            QVERIFY(store.countByHour(QDate(2026, 12, 16), {}, &error));
            QVERIFY(store.stations(&error));
            QVERIFY(store.reread(&error));
            QVERIFY(store.forEachRecord(
                {}, [](const StoredRecord &) { return true; }, &error));
            QCOMPARE(QDir(folder.path()).entryList(QDir::Files), before);
        }
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), before);

        // A PostgreSQL database without the table is said to hold none, and still has none.
        {
            QSqlDatabase admin = pg.connect("admin");
            QVERIFY2(QSqlQuery(admin).exec("CREATE DATABASE empty"),
                     qPrintable(admin.lastError().text()));
            RecordStore empty(destination(QString(pg.url()).replace("/line", "/empty")));
            QVERIFY(!empty.countByResult({}, &error));
            QVERIFY2(error.contains("holds no records"), qPrintable(error));
            admin.close();
            admin.setDatabaseName("empty");
            QVERIFY(admin.open());
            QVERIFY(!admin.tables().contains("flashes"));
            admin.close();
        }
        QSqlDatabase::removeDatabase("admin");
    }

    // The view as the quality engineer uses it: filters change the rows and the counts, the
    // chart tells its day, the export writes what is shown, and a refresh shows records a
    // station wrote after the view opened the file.
    void viewFiltersCountsChartAndExport()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath("view.db");
        QVERIFY(fill(destination(db), line())); // closed again: nobody has the file open

        RecordsView view(db);
        view.resize(1000, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *table = view.findChild<QTableView *>("tableViewRecords");
        auto *counts = view.findChild<QLabel *>("labelCounts");
        auto *uid = view.findChild<QLineEdit *>("lineEditUid");
        auto *result = view.findChild<QComboBox *>("comboBoxResult");
        auto *station = view.findChild<QComboBox *>("comboBoxStation");
        auto *since = view.findChild<QDateEdit *>("dateEditSince");
        auto *until = view.findChild<QDateEdit *>("dateEditUntil");
        auto *day = view.findChild<QDateEdit *>("dateEditDay");
        auto *chart = view.findChild<HourChart *>("hourChart");
        auto *exportButton = view.findChild<QPushButton *>("pushButtonExport");
        auto *status = view.findChild<QLabel *>("labelStatus");
        QVERIFY(table && counts && uid && result && station && since && until && day && chart &&
                exportButton && status);

        QCOMPARE(table->model()->rowCount(), 8);
        QCOMPARE(accessible(counts, QAccessible::Description),
                 QString("8 records: 5 ok, 1 canceled, 1 failed, 1 timeout"));
        QCOMPARE(accessible(table, QAccessible::Description), QString("8 records, newest first"));
        QCOMPARE(table->model()->index(0, RecordsModel::Uid).data().toString(),
                 QString("00000000000000AB"));
        QCOMPARE(table->model()->index(0, RecordsModel::Finished).data().toString(),
                 QString("2026-12-18 09:00:00"));
        // The chart opens on the newest record's day.
        QCOMPARE(accessible(chart, QAccessible::Description),
                 QString("Records on 2026-12-18: 1 OK, 0 failed; busiest hour 09:00 with 1"));
        QCOMPARE(station->count(), 4); // any, and the three stations

        QTest::keyClicks(uid, "a0");
        QTRY_COMPARE(table->model()->rowCount(), 4);
        QCOMPARE(accessible(counts, QAccessible::Description),
                 QString("4 records: 2 ok, 1 canceled, 1 failed"));
        QCOMPARE(table->model()->index(0, RecordsModel::Uid).data().toString(),
                 QString("0000000000000A07"));
        result->setCurrentIndex(result->findData("ok"));
        QTRY_COMPARE(accessible(counts, QAccessible::Description), QString("2 records: 2 ok"));
        QCOMPARE(table->model()->rowCount(), 2);

        uid->clear();
        result->setCurrentIndex(0);
        station->setCurrentIndex(station->findData("line-1"));
        since->setDate(QDate(2026, 12, 15)); // picking a day turns its bound on
        since->setDate(QDate(2026, 12, 16));
        view.findChild<QCheckBox *>("checkBoxUntil")->setChecked(true);
        until->setDate(QDate(2026, 12, 16));
        QTRY_COMPARE(accessible(counts, QAccessible::Description),
                     QString("3 records: 1 ok, 1 canceled, 1 timeout"));
        QCOMPARE(table->model()->rowCount(), 3);

        day->setDate(QDate(2026, 12, 16));
        QTRY_COMPARE(accessible(chart, QAccessible::Description),
                     QString("Records on 2026-12-16: 1 OK, 2 failed; busiest hour 00:00 with 1"));

        // Export through the button and its file dialog: the rows shown, nothing else.
        const QString out = folder.filePath("line-1.csv");
        exportButton->click();
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = view.findChild<QFileDialog *>("fileDialogExport")));
        dialog->selectFile(out);
        static_cast<QDialog *>(dialog)->accept(); // as the Save button does
        QTRY_VERIFY(QFileInfo::exists(out));
        QCOMPARE(accessible(status, QAccessible::Description),
                 QString("Exported 3 records to %1").arg(out));
        QByteArray expected = csv::header();
        {
            RecordStore store(destination(db));
            QString error;
            const std::optional<QList<qint64>> ids = store.recordIds(
                {"", "", "line-1", QDate(2026, 12, 16), QDate(2026, 12, 16)}, &error);
            QVERIFY(ids);
            for (const StoredRecord &r :
                 store.recordsById(*ids, &error).value_or(QList<StoredRecord>{}))
                expected += csv::row(r);
        }
        QCOMPARE(expected.count("\r\n"), 4);
        QCOMPARE(fileBytes(out), expected);

        // A station starts writing into the file the view read while no one had it open.
        station->setCurrentIndex(0); // the days stay set
        QTRY_COMPARE(table->model()->rowCount(), 5);
        RecordStore writer(destination(db));
        QString error;
        QVERIFY2(writer.open(&error), qPrintable(error));
        QCOMPARE(
            writer.insert(record("0000000000000E08", "line-3", "ok", "2026-12-16 11:00"), &error),
            RecordStore::Insert::New);
        view.refresh();
        QTRY_COMPARE(table->model()->rowCount(), 6);
        QCOMPARE(station->count(), 5); // line-3 is offered now
        QTRY_COMPARE(accessible(chart, QAccessible::Description),
                     QString("Records on 2026-12-16: 4 OK, 2 failed; busiest hour 10:00 with 3"));
        QCOMPARE(accessible(counts, QAccessible::Description),
                 QString("6 records: 4 ok, 1 canceled, 1 timeout"));

        // A record that ended earlier than those shown (a spool of another station imported)
        // takes its place in time, not the top.
        QCOMPARE(writer.insert(record("0000000000000C09", "line-3", "failed", "2026-12-16 09:00"),
                               &error),
                 RecordStore::Insert::New);
        view.refresh();
        QTRY_COMPARE(table->model()->rowCount(), 7);
        QStringList shown;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            shown << table->model()->index(row, RecordsModel::Uid).data().toString().right(2);
        QCOMPARE(shown, (QStringList{"06", "08", "05", "04", "03", "09", "02"}));
        QCOMPARE(accessible(counts, QAccessible::Description),
                 QString("7 records: 4 ok, 1 canceled, 1 failed, 1 timeout"));
    }

    // A busy line calls refresh() for every record, closer together than the view waits to
    // coalesce them: the view still reads the store, at a bounded rate, and a hidden view not
    // at all until it is shown.
    void refreshesOfABusyLine()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath("busy.db");
        QVERIFY(fill(destination(db), line()));
        RecordsView view(db);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy reloaded(&view, &RecordsView::reloaded);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3000) { // a record every 50 ms
            view.refresh();
            QTest::qWait(50);
        }
        QVERIFY2(reloaded.size() >= 2, qPrintable(QString::number(reloaded.size())));
        QVERIFY2(reloaded.size() <= 6, qPrintable(QString::number(reloaded.size())));

        view.hide();
        reloaded.clear();
        view.refresh();
        QTest::qWait(1500); // what the view must not do: nothing to wait for but time
        QCOMPARE(reloaded.size(), 0);
        view.show();
        QTRY_COMPARE(reloaded.size(), 1);
    }

    // A station in another process writes (`kelvra-station --records DEST` beside a running
    // line): the view shows the new records within seconds without being told, reading only
    // those (rows put on top, no reading of the whole table again).
    void followsTheStoreUntold_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void followsTheStoreUntold()
    {
        QFETCH(QString, driver);
        QTemporaryDir folder;
        QString dest = folder.filePath("followed.db");
        if (driver == "sqlite")
            QVERIFY(fill(destination(dest), line()));
        else
            dest = pg.url();
        // The server's records as the other tests know them, whatever happens here.
        const auto restore = qScopeGuard([&] {
            if (driver != "postgresql")
                return;
            {
                QSqlDatabase db = pg.connect("cleanup");
                QSqlQuery q(db);
                if (!q.exec("DELETE FROM flashes WHERE uid LIKE 'FEED%'"))
                    qWarning("the test's records stay on the server");
            }
            QSqlDatabase::removeDatabase("cleanup");
        });
        RecordsView view(dest);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const int before = view.model()->rowCount();
        QCOMPARE(before, line().size());
        QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(view.model(), &QAbstractItemModel::rowsInserted);

        // Written as a station writes them, each its own row, newest last.
        QList<FlashRecord> more;
        for (int i = 1; i <= 3; ++i)
            more << record(QStringLiteral("FEED00000000000%1").arg(i), "line-9", "ok",
                           QStringLiteral("2026-12-19 08:0%1").arg(i));
        QVERIFY(fill(destination(dest), more));
        QTRY_COMPARE_WITH_TIMEOUT(view.model()->rowCount(), before + 3, 15000);
        QCOMPARE(resets.size(), 0);
        QVERIFY(inserted.size() >= 1);
        QCOMPARE(view.model()->index(0, RecordsModel::Uid).data().toString(),
                 QString("FEED000000000003"));
        auto *counts = view.findChild<QLabel *>("labelCounts");
        QTRY_VERIFY2(accessible(counts, QAccessible::Description).startsWith("11 records: 8 ok"),
                     qPrintable(accessible(counts, QAccessible::Description)));
        QVERIFY(view.findChild<QComboBox *>("comboBoxStation")->findData("line-9") > 0);
    }

    // The server goes away while the view is shown and comes back: the view says it cannot
    // read, and tries again by itself; once a read succeeds, the records and every filter
    // are back, without waiting for a station to end a device.
    void retriesAfterAReadError()
    {
        RecordsView view(pg.url());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.model()->rowCount(), line().size());
        auto *status = view.findChild<QLabel *>("labelStatus");
        auto *uid = view.findChild<QLineEdit *>("lineEditUid");
        auto *exporter = view.findChild<QPushButton *>("pushButtonExport");
        QVERIFY2(pg.stop(), qPrintable(pg.problem));
        view.refresh(); // a device ended meanwhile: the read fails
        QTRY_VERIFY_WITH_TIMEOUT(
            accessible(status, QAccessible::Description).startsWith("Cannot read the records"),
            15000);
        QVERIFY(!uid->isEnabled() && !exporter->isEnabled());
        QCOMPARE(view.model()->rowCount(), 0);
        // Nor bars of a read that is gone beside the empty table.
        auto *chart = view.findChild<HourChart *>("hourChart");
        QVERIFY2(accessible(chart, QAccessible::Description).endsWith(": none"),
                 qPrintable(accessible(chart, QAccessible::Description)));
        const bool back = pg.restart();
        QVERIFY2(back, qPrintable(pg.problem));
        QTRY_VERIFY_WITH_TIMEOUT(uid->isEnabled(), 20000);
        QVERIFY(exporter->isEnabled());
        QCOMPARE(accessible(status, QAccessible::Description), QString());
        QCOMPARE(view.model()->rowCount(), line().size());
    }

    // A destination that cannot be read is said in the view, which offers nothing to do on it.
    void viewOfAnUnreadableStore()
    {
        const QString missing = path("nowhere/line.db");
        RecordsView view(missing);
        auto *status = view.findChild<QLabel *>("labelStatus");
        QVERIFY(status);
        QVERIFY2(
            accessible(status, QAccessible::Description)
                .startsWith("Cannot read the records: record store " + missing + " (QSQLITE): "),
            qPrintable(accessible(status, QAccessible::Description)));
        QVERIFY(!view.findChild<QPushButton *>("pushButtonExport")->isEnabled());
        QVERIFY(!QFileInfo::exists(path("nowhere")));
    }
};

QTEST_MAIN(TestRecordsView)
#include "test_recordsview.moc"
