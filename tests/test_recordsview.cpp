// The records view and the reads under it: filtered reads of SQLite and PostgreSQL stores, the
// CSV bytes, and the view itself offscreen, read through QAccessible as a screen reader would.
// The tests run in a time zone half an hour off the hour, so that a day taken as UTC instead of
// the reader's own shows.
#include "programfixture.h"
#include "records/recordcsv.h"
#include "records/recordstore.h"
#include "records/serialstore.h"
#include "stationapp/hourchart.h"
#include "stationapp/recordsmodel.h"
#include "stationapp/recordsview.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTableView>
#include <QTest>
#include <QTimeZone>
#include <QToolTip>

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

// A shift of devices flashed more than once, over four local days and two stations, in the
// order they ended: A passed after a time-out the day before, B never passed (its last attempt
// aborted by the operator), C passed and then failed, D (flashed 00:15 here, still the 9th in
// UTC) was interrupted, E passed.
QList<FlashRecord> shift()
{
    auto at = [](const char *uid, const char *station, const char *result, const char *finished,
                 const char *detail) {
        FlashRecord r = record(uid, station, result, finished);
        r.detail = detail;
        return r;
    };
    return {
        at("0000000000000A01", "line-1", "timeout", "2026-12-08 23:30", "no answer"),
        at("0000000000000A01", "line-2", "ok", "2026-12-09 09:00", "Download OK"),
        at("00000000000000B2", "line-1", "canceled", "2026-12-09 10:00", "canceled by the device"),
        at("00000000000000B2", "line-1", "lost", "2026-12-09 11:00", "connection lost"),
        at("1234567890123456", "line-2", "ok", "2026-12-09 12:00", "Download OK"),
        at("0000000000000D04", "line-1", "interrupted", "2026-12-10 00:15", "interrupted"),
        at("00000000000000B2", "line-2", "aborted", "2026-12-10 08:00", "aborted by the operator"),
        at("1234567890123456", "line-2", "failed", "2026-12-10 09:00", "failed 3 times"),
        at("0000000000000E05", "line-1", "ok", "2026-12-11 10:00", "Download OK"),
    };
}

// A device as a case expects it: "B2 3 never aborted line-1,line-2 aborted by the operator".
QString deviceText(const DeviceSummary &d)
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
        .arg(d.uid.right(2))
        .arg(d.attempts)
        .arg(d.passed() ? "yes" : "never", d.lastResult, d.stations.join(','), d.lastDetail);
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

// A number of the pool "board" by its position: SN1000 on.
QString boardNumber(qint64 position)
{
    return QStringLiteral("SN%1").arg(1000 + position);
}

// A line that gives each device a number of the pool "board" (1000 numbers): one voided ahead
// of its turn, 15 leased to line-1, seven of them given; five devices flashed ok with theirs
// (one after a time-out), two given and not flashed yet, and a device that failed before it
// was given one. The numbers are given out of time order, so that their order is not the
// records'.
bool fillSerials(const RecordDestination &dest)
{
    RecordStore store(dest);
    SerialStore serials(store);
    QString error;
    QString stored;
    const auto fail = [&error] {
        qWarning("%s", qPrintable(error));
        return false;
    };
    if (!store.open(&error) ||
        !serials.definePool("board", "range SN1000..SN1999", 1000, &stored, &error) ||
        !serials.voidNumber("board", boardNumber(500), 500, "line-1", &error) ||
        serials.lease("board", "line-1", 15, boardNumber, &error).value_or(QStringList()).size() !=
            15)
        return fail();
    const QList<std::pair<QString, int>> given = {{"0000000000005E01", 4}, {"0000000000005E02", 1},
                                                  {"0000000000005E03", 6}, {"0000000000005E04", 0},
                                                  {"0000000000005E05", 2}, {"0000000000005E06", 3},
                                                  {"0000000000005E07", 5}};
    for (const auto &[uid, position] : given) {
        QString value = boardNumber(position);
        if (serials.give("board", &value, "line-1", uid, "line-1", &error) !=
            SerialStore::Give::Given)
            return fail();
    }
    const auto numbered = [](const char *uid, const char *result, const char *finished,
                             int position) {
        FlashRecord r = record(uid, "line-1", result, finished);
        if (position >= 0) {
            r.serialPool = QStringLiteral("board");
            r.serial = boardNumber(position);
            r.sentSha256 = QString(64, QLatin1Char('b'));
        }
        return r;
    };
    for (const FlashRecord &r : {numbered("0000000000005E01", "timeout", "2026-12-16 08:00", 4),
                                 numbered("0000000000005E01", "ok", "2026-12-16 08:10", 4),
                                 numbered("0000000000005E02", "ok", "2026-12-16 08:20", 1),
                                 numbered("0000000000005E03", "ok", "2026-12-16 08:30", 6),
                                 numbered("0000000000005E04", "ok", "2026-12-16 08:40", 0),
                                 numbered("0000000000005E05", "ok", "2026-12-16 08:50", 2),
                                 numbered("0000000000005E08", "failed", "2026-12-16 09:00", -1)}) {
        if (store.insert(r, &error) != RecordStore::Insert::New)
            return fail();
    }
    return true;
}

// A SQLite table from before serial numbers, with two records.
bool makeTableBeforeNumbers(const QString &file)
{
    bool made = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "table-before-numbers");
        db.setDatabaseName(file);
        QSqlQuery q(db);
        made = db.open() &&
               q.exec("CREATE TABLE flashes (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at "
                      "TEXT NOT NULL, finished_at TEXT NOT NULL, station TEXT NOT NULL, port "
                      "TEXT NOT NULL, uid TEXT NOT NULL, device_version TEXT NOT NULL, "
                      "image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, image_bytes BIGINT "
                      "NOT NULL, result TEXT NOT NULL, detail TEXT NOT NULL, blocks INTEGER NOT "
                      "NULL, naks INTEGER NOT NULL, seconds DOUBLE PRECISION NOT NULL, "
                      "record_key TEXT, arrived_at TEXT, placed_at TEXT)");
        for (const char *row :
             {"('2026-12-01T08:00:00.000Z', '2026-12-01T08:00:01.000Z', 'line-0', 'ttyUSB0', "
              "'00000000000000D0', '1.2', '/srv/fw.kvx', 'aa', 3077, 'ok', 'ok', 4, 0, 1.5)",
              "('2026-12-01T09:00:00.000Z', '2026-12-01T09:00:01.000Z', 'line-0', 'ttyUSB0', "
              "'00000000000000D1', '1.2', '/srv/fw.kvx', 'aa', 3077, 'failed', 'failed', 4, 0, "
              "1.5)"}) {
            made = made && q.exec(QStringLiteral("INSERT INTO flashes (started_at, finished_at, "
                                                 "station, port, uid, device_version, "
                                                 "image_path, image_sha256, image_bytes, result, "
                                                 "detail, blocks, naks, seconds) VALUES ") +
                                  row);
        }
        if (!made)
            qWarning("%s", qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase("table-before-numbers");
    return made;
}

// Each row of the records table as "UID's last two characters:serial".
QStringList serialRows(const QTableView *table)
{
    QStringList rows;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        rows << table->model()->index(row, RecordsModel::Uid).data().toString().right(2) + ":" +
                    table->model()->index(row, RecordsModel::Serial).data().toString();
    return rows;
}

} // namespace

class TestRecordsView : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    PostgresServer pg;
    QString lineDb;
    QString shiftDb;
    QString shiftPg;
    QString serialsDb;
    QString serialsPg;

    QString path(const QString &name) const { return dir.filePath(name); }

    QString storeText(const QString &driver) const
    {
        return driver == "postgresql" ? pg.url() : lineDb;
    }
    // Exports through the button and its file dialog, with the dialog's `form`-th file type.
    static void exportThroughDialog(RecordsView &view, const QString &file, int form)
    {
        view.findChild<QPushButton *>("pushButtonExport")->click();
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = view.findChild<QFileDialog *>("fileDialogExport")));
        QCOMPARE(dialog->nameFilters().size(), 2);
        QVERIFY2(dialog->nameFilters().at(1).startsWith("CSV for a spreadsheet: UTF-8 with BOM"),
                 qPrintable(dialog->nameFilters().at(1)));
        dialog->selectNameFilter(dialog->nameFilters().at(form));
        dialog->selectFile(file);
        static_cast<QDialog *>(dialog)->accept(); // as the Save button does
        QTRY_VERIFY(QFileInfo::exists(file));
        QTRY_VERIFY(!view.findChild<QFileDialog *>("fileDialogExport"));
    }
    QString shiftText(const QString &driver) const
    {
        return driver == "postgresql" ? shiftPg : shiftDb;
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
        shiftDb = path("shift.db");
        QVERIFY(fill(destination(shiftDb), shift()));
        {
            QSqlDatabase admin = pg.connect("admin-shift");
            QVERIFY2(QSqlQuery(admin).exec("CREATE DATABASE shift"),
                     qPrintable(admin.lastError().text()));
        }
        QSqlDatabase::removeDatabase("admin-shift");
        shiftPg = QString(pg.url()).replace("/line", "/shift");
        QVERIFY(fill(destination(shiftPg), shift()));
        serialsDb = path("serials.db");
        QVERIFY(fillSerials(destination(serialsDb)));
        {
            QSqlDatabase admin = pg.connect("admin-serials");
            QVERIFY2(QSqlQuery(admin).exec("CREATE DATABASE serials"),
                     qPrintable(admin.lastError().text()));
        }
        QSqlDatabase::removeDatabase("admin-serials");
        serialsPg = QString(pg.url()).replace("/line", "/serials");
        QVERIFY(fillSerials(destination(serialsPg)));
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
            row("not OK (any)") << ""
                                << "(not ok)"
                                << "" << QDate() << QDate() << QStringList{"07", "05", "02"};
            row("not OK on a local day") << ""
                                         << "(not ok)"
                                         << "" << d16 << d16 << QStringList{"05", "02"};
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
        RecordFilter filter{uid, result, station, since, until};
        if (result == "(not ok)") {
            filter.result.clear();
            filter.notOk = true;
        }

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

    // A day's records per local hour, under every filter but the days (the day is the chart's).
    void hours_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("description");
        for (const QString driver : {"sqlite", "postgresql"}) {
            QTest::newRow(qPrintable(driver + ": every station"))
                << driver << ""
                << ""
                << "Records on 2026-12-16: 3 OK, 2 not OK; busiest hour 10:00 with 3. "
                   "00:00–01:00: 1 not OK; 10:00–11:00: 2 OK, 1 not OK; 14:00–15:00: 1 OK";
            QTest::newRow(qPrintable(driver + ": line-1"))
                << driver << "line-1"
                << ""
                << "Records on 2026-12-16: 1 OK, 2 not OK; busiest hour 00:00 with 1. "
                   "00:00–01:00: 1 not OK; 10:00–11:00: 1 not OK; 14:00–15:00: 1 OK";
            QTest::newRow(qPrintable(driver + ": ok"))
                << driver << ""
                << "ok"
                << "Records on 2026-12-16: 3 OK, 0 not OK; busiest hour 10:00 with 2. "
                   "10:00–11:00: 2 OK; 14:00–15:00: 1 OK";
            QTest::newRow(qPrintable(driver + ": not OK (any)"))
                << driver << ""
                << "(not ok)"
                << "Records on 2026-12-16: 0 OK, 2 not OK; busiest hour 00:00 with 1. "
                   "00:00–01:00: 1 not OK; 10:00–11:00: 1 not OK";
            QTest::newRow(qPrintable(driver + ": timeout on line-2"))
                << driver << "line-2"
                << "timeout"
                << "Records on 2026-12-16: none";
        }
    }
    void hours()
    {
        QFETCH(QString, driver);
        QFETCH(QString, station);
        QFETCH(QString, result);
        QFETCH(QString, description);
        RecordStore store(destination(storeText(driver)));
        QString error;
        RecordFilter filter;
        filter.station = station;
        filter.notOk = result == "(not ok)";
        filter.result = filter.notOk ? QString() : result;
        filter.since = QDate(2026, 12, 17); // not applied: the day is the chart's
        const std::optional<HourCounts> hours =
            store.countByHour(QDate(2026, 12, 16), filter, &error);
        QVERIFY2(hours, qPrintable(error));
        std::array<int, 24> ok{};
        std::array<int, 24> failed{};
        const bool okShown = result.isEmpty() || result == "ok";
        const bool notOkShown = result.isEmpty() || result == "(not ok)";
        if (notOkShown)
            failed[0] = 1; // B, 00:30 here, still the 15th in UTC
        if (okShown && station.isEmpty())
            ok[10] = 2;
        if (notOkShown && station != "line-2")
            failed[10] = 1;
        if (okShown && station != "line-2")
            ok[14] = 1;
        QCOMPARE(hours->ok, ok);
        QCOMPARE(hours->failed, failed);
        QCOMPARE(HourChart::describe(*hours), description);
    }

    // Per device over the records a filter selects, on both databases: attempts, whether one
    // passed, how and where the latest ended; the result applies to the device (its latest
    // attempt; not OK: no attempt passed in the days chosen). Latest attempt first.
    void devices_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QDate>("since");
        QTest::addColumn<QDate>("until");
        QTest::addColumn<QStringList>("devices");
        const QDate day9(2026, 12, 9);
        const QDate day10(2026, 12, 10);
        const QString a = "01 2 yes ok line-1,line-2 Download OK";
        const QString b = "B2 3 never aborted line-1,line-2 aborted by the operator";
        const QString c = "56 2 yes failed line-2 failed 3 times";
        const QString d = "04 1 never interrupted line-1 interrupted";
        const QString e = "05 1 yes ok line-1 Download OK";
        for (const QString driver : {"sqlite", "postgresql"}) {
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(driver + ": " + name)) << driver;
            };
            row("every device") << ""
                                << ""
                                << "" << QDate() << QDate() << QStringList{e, c, b, d, a};
            // D ended at 00:15 on the 10th here: the 9th in UTC, and not in this day.
            row("one local day") << ""
                                 << ""
                                 << "" << day9 << day9
                                 << QStringList{"56 1 yes ok line-2 Download OK",
                                                "B2 2 never lost line-1 connection lost",
                                                "01 1 yes ok line-2 Download OK"};
            row("never passed") << ""
                                << "(not ok)"
                                << "" << QDate() << QDate() << QStringList{b, d};
            row("never passed up to a day")
                << ""
                << "(not ok)"
                << "" << QDate() << day9 << QStringList{"B2 2 never lost line-1 connection lost"};
            // C passed on the 9th, not on the 10th: from the 10th on it never passed.
            row("never passed from a day on")
                << ""
                << "(not ok)"
                << "" << day10 << QDate()
                << QStringList{"56 1 never failed line-2 failed 3 times",
                               "B2 1 never aborted line-2 aborted by the operator", d};
            row("latest attempt ok") << ""
                                     << "ok"
                                     << "" << QDate() << QDate() << QStringList{e, a};
            row("latest attempt aborted") << ""
                                          << "aborted"
                                          << "" << QDate() << QDate() << QStringList{b};
            row("a station's attempts")
                << ""
                << ""
                << "line-2" << QDate() << QDate()
                << QStringList{c, "B2 1 never aborted line-2 aborted by the operator",
                               "01 1 yes ok line-2 Download OK"};
            row("UID part") << "b2"
                            << ""
                            << "" << QDate() << QDate() << QStringList{b};
            row("UID that is SQL") << "' OR '1'='1"
                                   << ""
                                   << "" << QDate() << QDate() << QStringList{};
            row("no such result") << ""
                                  << "restarted"
                                  << "" << QDate() << QDate() << QStringList{};
        }
    }
    void devices()
    {
        QFETCH(QString, driver);
        QFETCH(QString, uid);
        QFETCH(QString, result);
        QFETCH(QString, station);
        QFETCH(QDate, since);
        QFETCH(QDate, until);
        QFETCH(QStringList, devices);
        RecordStore store(destination(shiftText(driver)));
        QString error;
        RecordFilter filter{uid, result, station, since, until};
        if (result == "(not ok)") {
            filter.result.clear();
            filter.notOk = true;
        }
        const std::optional<QList<DeviceSummary>> got = store.devices(filter, &error);
        QVERIFY2(got, qPrintable(error));
        QStringList shown;
        for (const DeviceSummary &d : *got)
            shown << deviceText(d);
        QCOMPARE(shown, devices);
    }

    // A station that gives a device up records that after the attempts it gave up on: per
    // device, the attempts stay the downloads and the reason stays the last one's.
    void givenUpIsNoAttempt()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath("given-up.db");
        QList<FlashRecord> records;
        for (const char *at : {"2026-12-10 09:00", "2026-12-10 09:01", "2026-12-10 09:02"}) {
            records << record("00000000000000C3", "line-1", "canceled", at);
            records.last().detail = "canceled by the device";
        }
        records << record("00000000000000C3", "line-1", "given-up", "2026-12-10 09:03");
        records.last().detail = "failed 3 times in this run; not flashed again";
        QVERIFY(fill(destination(db), records));
        RecordStore store(destination(db));
        QString error;
        const QString c3 = "C3 3 never canceled line-1 canceled by the device";
        // The result filter, "not OK (any)" as "(not ok)", and the devices it lets through.
        const QList<std::pair<QString, QStringList>> cases = {
            {"", {c3}}, {"(not ok)", {c3}}, {"canceled", {c3}}, {"given-up", {c3}}, {"ok", {}},
        };
        for (const auto &[result, devices] : cases) {
            RecordFilter filter;
            filter.notOk = result == "(not ok)";
            if (!filter.notOk)
                filter.result = result;
            const std::optional<QList<DeviceSummary>> got = store.devices(filter, &error);
            QVERIFY2(got, qPrintable(error));
            QStringList shown;
            for (const DeviceSummary &d : *got)
                shown << deviceText(d);
            QVERIFY2(shown == devices, qPrintable(result + ": " + shown.join(" / ")));
        }

        // The report counts and lists downloads: the give-up is not the device's latest.
        fixture::Program report(KELVRA_FLASH_BIN, {"--record", db, "--report"});
        QCOMPARE(report.finish(), 0);
        QVERIFY2(!report.out.contains("given-up"), qPrintable(report.out));
        QVERIFY2(report.out.contains("canceled by the device"), qPrintable(report.out));
    }

    // Reads in any column's order, the newest first among equal values, on both databases.
    void order_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("descending");
        QTest::addColumn<QStringList>("uids");
        for (const QString driver : {"sqlite", "postgresql"}) {
            QTest::newRow(qPrintable(driver + ": finished, oldest first"))
                << driver << int(RecordOrder::Key::Finished) << false
                << QStringList{"01", "02", "03", "04", "05", "06", "07", "AB"};
            QTest::newRow(qPrintable(driver + ": result"))
                << driver << int(RecordOrder::Key::Result) << false
                << QStringList{"05", "07", "AB", "06", "04", "03", "01", "02"};
            QTest::newRow(qPrintable(driver + ": UID, descending"))
                << driver << int(RecordOrder::Key::Uid) << true
                << QStringList{"03", "06", "04", "02", "07", "05", "01", "AB"};
        }
    }
    void order()
    {
        QFETCH(QString, driver);
        QFETCH(int, key);
        QFETCH(bool, descending);
        QFETCH(QStringList, uids);
        RecordStore store(destination(storeText(driver)));
        QString error;
        const std::optional<QList<qint64>> ids =
            store.recordIds({}, &error, {RecordOrder::Key(key), descending});
        QVERIFY2(ids, qPrintable(error));
        QStringList got;
        for (const StoredRecord &r :
             store.recordsById(*ids, &error).value_or(QList<StoredRecord>{}))
            got << r.record.uid.right(2);
        QCOMPARE(got, uids);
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
            "result,detail,blocks,naks,seconds,serial_pool,serial,sent_sha256\r\n"
            "2,2026-12-16T09:00:00.000Z,2026-12-16T09:00:00.500Z,Prüfplatz "
            "Ω,ttyACM0,FEDCBA9876543210,,/srv/fw.kvx," +
            sha +
            ",3077,ok,\"line one\nline two\",3,0,0.5,,,\r\n"
            "1,2026-12-16T08:00:00.000Z,2026-12-16T08:00:01.250Z,\"line, "
            "1\",/dev/ttyUSB0,0123456789ABCDEF,1.2,"
            "\"/srv/fw \"\"new\"\".kvx\"," +
            sha + ",3077,canceled,\"canceled by the device\r\nsecond line\",2,1,1.25,,,\r\n";
        QCOMPARE(fileBytes(out), expected);
        // Nothing but the file itself is left in the folder.
        QCOMPARE(QDir(dir.path()).entryList({"tricky.csv*"}, QDir::Files),
                 QStringList{"tricky.csv"});

        // The same records for a spreadsheet: a byte order mark, local times it reads as dates
        // (UTC+05:30 here), the UID, the version ("1.10" is no 1.1) and the hash as formulas
        // giving their text.
        const QString sheet = path("tricky-sheet.csv");
        QCOMPARE(csv::exportRecords(store, {}, sheet, &error, csv::Form::Spreadsheet),
                 std::optional<qint64>(2));
        const QByteArray expectedSheet =
            "\xEF\xBB\xBF"
            "id,started_local,finished_local,station,port,uid,device_version,image_path,"
            "image_sha256,image_bytes,result,detail,blocks,naks,seconds,serial_pool,serial,"
            "sent_sha256\r\n"
            "2,2026-12-16 14:30:00,2026-12-16 14:30:00,Prüfplatz Ω,ttyACM0,"
            "\"=\"\"FEDCBA9876543210\"\"\",,/srv/fw.kvx,\"=\"\"" +
            sha +
            "\"\"\",3077,ok,\"line one\nline two\",3,0,0.5,,,\r\n"
            "1,2026-12-16 13:30:00,2026-12-16 13:30:01,\"line, 1\",/dev/ttyUSB0,"
            "\"=\"\"0123456789ABCDEF\"\"\",\"=\"\"1.2\"\"\",\"/srv/fw \"\"new\"\".kvx\",\"=\"\"" +
            sha + "\"\"\",3077,canceled,\"canceled by the device\r\nsecond line\",2,1,1.25,,,\r\n";
        QCOMPARE(fileBytes(sheet), expectedSheet);

        // Text from a device or a profile that a spreadsheet would run as a formula begins with
        // a ' (OWASP's list: = + - @, tab, CR), and a UID with quotes in it cannot end the
        // formula's string: its quotes are doubled in the formula, then again in the CSV.
        const QString hostileDb = path("hostile-sheet.db");
        FlashRecord hostile = first;
        hostile.station = "=HYPERLINK(1)";
        hostile.port = "-p";
        hostile.uid = "0\"&A1&\"";
        hostile.deviceVersion = "+1";
        hostile.imagePath = "\tx";
        hostile.result = "failed";
        hostile.detail = "@SUM(A1)";
        FlashRecord digits = first;
        digits.startedAt = first.startedAt.addSecs(60);
        digits.finishedAt = first.finishedAt.addSecs(60);
        digits.station = "line-1";
        digits.uid = "0123456789012345"; // all digits: a number would lose the 0 and the 5
        digits.detail = "\rcr";
        QVERIFY(fill(destination(hostileDb), {hostile, digits}));
        RecordStore hostileStore(destination(hostileDb));
        const QString hostileOut = path("hostile-sheet.csv");
        QCOMPARE(csv::exportRecords(hostileStore, {}, hostileOut, &error, csv::Form::Spreadsheet),
                 std::optional<qint64>(2));
        const QByteArray expectedHostile =
            "\xEF\xBB\xBF"
            "id,started_local,finished_local,station,port,uid,device_version,image_path,"
            "image_sha256,image_bytes,result,detail,blocks,naks,seconds,serial_pool,serial,"
            "sent_sha256\r\n"
            "2,2026-12-16 13:31:00,2026-12-16 13:31:01,line-1,/dev/ttyUSB0,"
            "\"=\"\"0123456789012345\"\"\",\"=\"\"1.2\"\"\",\"/srv/fw \"\"new\"\".kvx\",\"=\"\"" +
            sha +
            "\"\"\",3077,canceled,\"'\rcr\",2,1,1.25,,,\r\n"
            "1,2026-12-16 13:30:00,2026-12-16 13:30:01,'=HYPERLINK(1),'-p,"
            "\"=\"\"0\"\"\"\"&A1&\"\"\"\"\"\"\",\"=\"\"+1\"\"\",'\tx,\"=\"\"" +
            sha + "\"\"\",3077,failed,'@SUM(A1),2,1,1.25,,,\r\n";
        QCOMPARE(fileBytes(hostileOut), expectedHostile);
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
                 QString("Records on 2026-12-18: 1 OK, 0 not OK; busiest hour 09:00 with 1. "
                         "09:00–10:00: 1 OK"));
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
                     QString("Records on 2026-12-16: 1 OK, 2 not OK; busiest hour 00:00 with 1. "
                             "00:00–01:00: 1 not OK; 10:00–11:00: 1 not OK; 14:00–15:00: 1 OK"));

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
                     QString("Records on 2026-12-16: 4 OK, 2 not OK; busiest hour 10:00 with 3. "
                             "00:00–01:00: 1 not OK; 10:00–11:00: 2 OK, 1 not OK; 11:00–12:00: "
                             "1 OK; 14:00–15:00: 1 OK"));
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

    // The quality engineer's questions in the view: every record that is not OK at once, the
    // devices that never passed, any column's order by a click on its header, columns wide
    // enough for their text, and a chart that follows every filter and tells each hour's counts.
    // What is read is what a screen reader reads.
    void viewNotOkDevicesSortAndChart()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath("quality.db");
        QList<FlashRecord> records = shift();
        records[5].port = "/dev/ttyUSB10"; // D's: longer than the others
        QVERIFY(fill(destination(db), records));

        RecordsView view(db);
        view.resize(1366, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *table = view.findChild<QTableView *>("tableViewRecords");
        auto *counts = view.findChild<QLabel *>("labelCounts");
        auto *result = view.findChild<QComboBox *>("comboBoxResult");
        auto *perDevice = view.findChild<QCheckBox *>("checkBoxPerDevice");
        auto *day = view.findChild<QDateEdit *>("dateEditDay");
        auto *chart = view.findChild<HourChart *>("hourChart");
        auto *devices = view.findChild<QTableView *>("tableViewDevices");
        QVERIFY(table && devices && counts && result && perDevice && day && chart);
        QVERIFY(table->isVisible() && !devices->isVisible());
        // A row as a screen reader reads its cells.
        const auto rowText = [&](int row, QTableView *of = nullptr) {
            QStringList cells;
            QAccessibleInterface *tableAccess =
                QAccessible::queryAccessibleInterface(of ? of : table);
            QAccessibleTableInterface *cellsOf = tableAccess->tableInterface();
            // The cells read before were of the rows then: a platform's accessibility is told
            // of each reset by the view and drops them, which offscreen has none to do.
            QAccessibleTableModelChangeEvent reset(of ? of : table,
                                                   QAccessibleTableModelChangeEvent::ModelReset);
            cellsOf->modelChange(&reset);
            for (int column = 0; column < cellsOf->columnCount(); ++column) {
                QAccessibleInterface *cell = cellsOf->cellAt(row, column);
                cells << (cell ? cell->text(QAccessible::Name) : QString("(none)"));
            }
            return cells.join(" | ");
        };
        const auto clickHeader = [&](int section, QTableView *of) {
            QHeaderView *header = of->horizontalHeader();
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, {},
                QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                       header->height() / 2));
        };
        QCOMPARE(table->model()->rowCount(), 9);

        // The port's whole text shows, and the spare width goes to the detail, not to NAKs.
        const QFontMetrics fm = table->fontMetrics();
        QVERIFY2(table->columnWidth(RecordsModel::Port) >= fm.horizontalAdvance("/dev/ttyUSB10"),
                 qPrintable(QString::number(table->columnWidth(RecordsModel::Port))));
        QVERIFY2(table->columnWidth(RecordsModel::Naks) <= fm.horizontalAdvance("NAKs") * 3,
                 qPrintable(QString::number(table->columnWidth(RecordsModel::Naks))));
        QVERIFY(table->columnWidth(RecordsModel::Uid) >= fm.horizontalAdvance("1234567890123456"));
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(RecordsModel::Detail),
                 QHeaderView::Stretch);
        QVERIFY(!table->horizontalHeader()->stretchLastSection());

        // Not OK (any): every result but ok, the operator's "aborted" among them.
        const int notOk = result->findText("not OK (any)");
        QVERIFY(notOk > 0);
        result->setCurrentIndex(notOk);
        QTRY_COMPARE(accessible(counts, QAccessible::Description),
                     QString("6 records: 1 aborted, 1 canceled, 1 failed, 1 interrupted, 1 lost, "
                             "1 timeout"));
        QCOMPARE(table->model()->rowCount(), 6);

        // The chart follows the result filter too, and says each hour's count.
        day->setDate(QDate(2026, 12, 9));
        QTRY_COMPARE(accessible(chart, QAccessible::Description),
                     QString("Records on 2026-12-09: 0 OK, 2 not OK; busiest hour 10:00 with 1. "
                             "10:00–11:00: 1 not OK; 11:00–12:00: 1 not OK"));
        result->setCurrentIndex(0);
        QTRY_COMPARE(accessible(chart, QAccessible::Description),
                     QString("Records on 2026-12-09: 2 OK, 2 not OK; busiest hour 09:00 with 1. "
                             "09:00–10:00: 1 OK; 10:00–11:00: 1 not OK; 11:00–12:00: 1 not OK; "
                             "12:00–13:00: 1 OK"));
        // Hovering an hour's bars tells their counts.
        int x = 0;
        while (x < chart->width() && chart->hourAt(QPoint(x, chart->height() / 2)) != 10)
            ++x;
        QVERIFY(x < chart->width());
        const QPoint at(x + 2, chart->height() / 2);
        QHelpEvent hover(QEvent::ToolTip, at, chart->mapToGlobal(at));
        QApplication::sendEvent(chart, &hover);
        QTRY_COMPARE(QToolTip::text(), QString("10:00–11:00: 1 not OK"));
        QToolTip::hideText();

        // One row per device: the devices that never passed, and why.
        result->setCurrentIndex(notOk);
        perDevice->setChecked(true);
        QTRY_COMPARE(accessible(counts, QAccessible::Description),
                     QString("2 devices, 2 never passed; 6 records: 1 aborted, 1 canceled, "
                             "1 failed, 1 interrupted, 1 lost, 1 timeout"));
        QTRY_VERIFY(devices->isVisible() && !table->isVisible());
        QCOMPARE(devices->model(), view.devicesModel());
        QCOMPARE(rowText(0, devices),
                 QString("00000000000000B2 | never | 3 | aborted | 2026-12-10 08:00:00 "
                         "| aborted by the operator | line-1, line-2"));
        QCOMPARE(rowText(1, devices), QString("0000000000000D04 | never | 1 | interrupted | "
                                              "2026-12-10 00:15:00 | interrupted | line-1"));
        QCOMPARE(accessible(devices, QAccessible::Description),
                 QString("2 devices, by Last attempt, descending"));
        result->setCurrentIndex(0);
        QTRY_COMPARE(devices->model()->rowCount(), 5);
        QVERIFY2(accessible(counts, QAccessible::Description)
                     .startsWith("5 devices, 2 never passed; 9 records: 3 ok"),
                 qPrintable(accessible(counts, QAccessible::Description)));

        // A click on a header sorts by it; among equals the latest attempt stays first.
        clickHeader(DevicesModel::Attempts, devices);
        QTRY_COMPARE(accessible(devices, QAccessible::Description),
                     QString("5 devices, by Attempts, ascending"));
        QStringList uids;
        for (int row = 0; row < 5; ++row)
            uids << rowText(row, devices).left(16).right(2);
        QCOMPARE(uids, (QStringList{"05", "04", "56", "01", "B2"}));

        // The records too, in the store's order: a click on UID, another turns it round.
        perDevice->setChecked(false);
        QTRY_VERIFY(table->isVisible());
        QTRY_COMPARE(accessible(table, QAccessible::Description),
                     QString("9 records, newest first"));
        clickHeader(RecordsModel::Uid, table);
        QTRY_COMPARE(accessible(table, QAccessible::Description),
                     QString("9 records, by UID, ascending"));
        QVERIFY2(rowText(0).startsWith("2026-12-10 08:00:00 | line-2 | ttyUSB0 | 00000000000000B2"),
                 qPrintable(rowText(0)));
        QVERIFY2(rowText(8).startsWith("2026-12-09 12:00:00 | line-2 | ttyUSB0 | 1234567890123456"),
                 qPrintable(rowText(8)));
        clickHeader(RecordsModel::Uid, table);
        QTRY_COMPARE(accessible(table, QAccessible::Description),
                     QString("9 records, by UID, descending"));
        QVERIFY2(rowText(0).startsWith("2026-12-10 09:00:00 | line-2 | ttyUSB0 | 1234567890123456"),
                 qPrintable(rowText(0)));

        // A record written meanwhile takes its place in the order chosen, not the top.
        RecordStore writer(destination(db));
        QString error;
        QVERIFY2(writer.open(&error), qPrintable(error));
        QCOMPARE(
            writer.insert(record("0000000000000000", "line-1", "ok", "2026-12-11 11:00"), &error),
            RecordStore::Insert::New);
        view.refresh();
        QTRY_COMPARE(table->model()->rowCount(), 10);
        QVERIFY2(rowText(9).contains("| 0000000000000000 |"), qPrintable(rowText(9)));

        // The export dialog offers the spreadsheet form, saying what it is.
        exportThroughDialog(view, folder.filePath("sheet.csv"), 1);
        QVERIFY(
            fileBytes(folder.filePath("sheet.csv")).startsWith("\xEF\xBB\xBFid,started_local,"));
        exportThroughDialog(view, folder.filePath("plain.csv"), 0);
        QVERIFY(fileBytes(folder.filePath("plain.csv")).startsWith(csv::header()));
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
    // Each record's serial number in a column of its own, sorted by it (records without one
    // first, the newest first among equal numbers), the records of one number exactly (and
    // exported so), and each pool's use, read again when a station leases more without a
    // record written; on both databases.
    void viewSerialNumbers_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void viewSerialNumbers()
    {
        QFETCH(QString, driver);
        const QString dest = driver == "postgresql" ? serialsPg : serialsDb;
        RecordsView view(dest);
        view.resize(1200, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *table = view.findChild<QTableView *>("tableViewRecords");
        auto *counts = view.findChild<QLabel *>("labelCounts");
        auto *serial = view.findChild<QLineEdit *>("lineEditSerial");
        auto *pools = view.findChild<QLabel *>("labelSerialPools");
        auto *status = view.findChild<QLabel *>("labelStatus");
        QVERIFY(table && counts && serial && pools && status);
        QCOMPARE(accessible(serial, QAccessible::Name), QString("Serial number"));
        QCOMPARE(serial->placeholderText(), QString("a serial number"));
        QVERIFY(serial->isClearButtonEnabled());

        QTRY_COMPARE(table->model()->rowCount(), 7);
        QCOMPARE(table->model()->headerData(RecordsModel::Serial, Qt::Horizontal).toString(),
                 QString("Serial"));
        QCOMPARE(serialRows(table), (QStringList{"08:", "05:SN1002", "04:SN1000", "03:SN1006",
                                                 "02:SN1001", "01:SN1004", "01:SN1004"}));
        QCOMPARE(table->model()->index(1, RecordsModel::Serial).data(Qt::ToolTipRole).toString(),
                 QString("SN1002 of pool board"));

        table->sortByColumn(RecordsModel::Serial, Qt::AscendingOrder);
        QTRY_COMPARE(serialRows(table), (QStringList{"08:", "04:SN1000", "02:SN1001", "05:SN1002",
                                                     "01:SN1004", "01:SN1004", "03:SN1006"}));
        // Of a device's two records with its number, the later first.
        QCOMPARE(table->model()->index(4, RecordsModel::Result).data().toString(), QString("ok"));
        QCOMPARE(accessible(table, QAccessible::Description),
                 QString("7 records, by Serial, ascending"));
        table->sortByColumn(RecordsModel::Serial, Qt::DescendingOrder);
        QTRY_COMPARE(serialRows(table),
                     (QStringList{"03:SN1006", "01:SN1004", "01:SN1004", "05:SN1002", "02:SN1001",
                                  "04:SN1000", "08:"}));
        QVERIFY2(accessible(status, QAccessible::Description).isEmpty(),
                 qPrintable(accessible(status, QAccessible::Description)));

        const QString use = "Serial pool board: 1000 numbers, 5 used, 2 reserved, %1 leased, 1 "
                            "void, %2 left (%3% handed out)";
        QVERIFY(pools->isVisible());
        QCOMPARE(accessible(pools, QAccessible::Description), use.arg(8).arg(984).arg(1));
        QCOMPARE(pools->text(), use.arg(8).arg(984).arg(1));

        QTest::keyClicks(serial, "SN1004");
        QTRY_COMPARE(serialRows(table), (QStringList{"01:SN1004", "01:SN1004"}));
        QCOMPARE(accessible(counts, QAccessible::Description),
                 QString("2 records: 1 ok, 1 timeout"));
        QCOMPARE(view.filter().serial, QString("SN1004"));
        const QString out = path("serial-" + driver + ".csv");
        QVERIFY(view.exportCsv(out));
        QCOMPARE(accessible(status, QAccessible::Description),
                 QString("Exported 2 records to %1").arg(out));
        const QList<QByteArray> lines = fileBytes(out).split('\n');
        QCOMPARE(lines.size(), 4); // the header, two rows, and nothing after the last CRLF
        QVERIFY2(lines.at(1).contains(",board,SN1004,") && lines.at(2).contains(",board,SN1004,"),
                 fileBytes(out).constData());

        // As stored: another number, one not in the store, a part of one.
        serial->clear();
        QTest::keyClicks(serial, " SN1001 ");
        QTRY_COMPARE(serialRows(table), QStringList{"02:SN1001"});
        for (const char *none : {"SN9999", "SN100"}) {
            serial->clear();
            QTest::keyClicks(serial, none);
            QTRY_COMPARE(accessible(counts, QAccessible::Description), QString("0 records"));
            QCOMPARE(table->model()->rowCount(), 0);
        }
        serial->clear();
        QTRY_COMPARE(table->model()->rowCount(), 7);

        // Another station leases numbers: no record is written, and the use is read again (by
        // the look for new records, which the newest first takes).
        table->sortByColumn(RecordsModel::Finished, Qt::DescendingOrder);
        QTRY_VERIFY(view.model()->newestFirst());
        RecordStore writer(destination(dest));
        SerialStore serials(writer);
        QString error;
        QVERIFY2(writer.open(&error), qPrintable(error));
        QCOMPARE(serials.lease("board", "line-2", 5, boardNumber, &error),
                 std::optional<QStringList>({boardNumber(15), boardNumber(16), boardNumber(17),
                                             boardNumber(18), boardNumber(19)}));
        view.refresh();
        QTRY_COMPARE(accessible(pools, QAccessible::Description), use.arg(13).arg(979).arg(2));
        QCOMPARE(table->model()->rowCount(), 7);
    }

    // A store without pools shows no pool line, and no problem: one whose records have the
    // serial columns, and a table from before them, which is read (and sorted by the serial
    // column, and filtered by a number) as it is.
    void viewWithoutPools()
    {
        const QString old = path("before-numbers.db");
        QVERIFY(makeTableBeforeNumbers(old));
        for (const QString &dest : {lineDb, old}) {
            RecordsView view(dest);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            auto *table = view.findChild<QTableView *>("tableViewRecords");
            auto *pools = view.findChild<QLabel *>("labelSerialPools");
            auto *status = view.findChild<QLabel *>("labelStatus");
            auto *counts = view.findChild<QLabel *>("labelCounts");
            QVERIFY(table && pools && status && counts);
            const int rows = dest == old ? 2 : int(line().size());
            QTRY_COMPARE(table->model()->rowCount(), rows);
            QVERIFY(!pools->isVisible());
            QVERIFY(pools->text().isEmpty());
            table->sortByColumn(RecordsModel::Serial, Qt::AscendingOrder);
            QTRY_COMPARE(accessible(table, QAccessible::Description),
                         QString("%1 records, by Serial, ascending").arg(rows));
            QCOMPARE(table->model()->rowCount(), rows);
            QCOMPARE(table->model()->index(0, RecordsModel::Serial).data().toString(), QString());
            QVERIFY2(accessible(status, QAccessible::Description).isEmpty(),
                     qPrintable(accessible(status, QAccessible::Description)));
            view.findChild<QLineEdit *>("lineEditSerial")->setText("SN1000");
            QTRY_COMPARE(accessible(counts, QAccessible::Description), QString("0 records"));
            QVERIFY2(accessible(status, QAccessible::Description).isEmpty(),
                     qPrintable(accessible(status, QAccessible::Description)));
            QVERIFY(!pools->isVisible());
        }
        // Read as it was: still without the serial columns.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "before-numbers-check");
        db.setDatabaseName(old);
        QVERIFY(db.open());
        QVERIFY(!db.record("flashes").contains("serial"));
        db.close();
        db = {};
        QSqlDatabase::removeDatabase("before-numbers-check");
    }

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
