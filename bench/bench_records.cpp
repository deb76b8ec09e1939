// The records view over a large store: how long a reader waits for the table, a filter, a
// jump to the oldest record and an export, and what the process holds. Prints its figures.
//   bench_records [ROWS]   (default 100000; offscreen unless QT_QPA_PLATFORM says otherwise)
#include "records/recordcsv.h"
#include "records/recordstore.h"
#include "stationapp/recordsmodel.h"
#include "stationapp/recordsview.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace kelvra;

namespace
{

// The kernel's high-water mark of this process's resident memory, or -1 if the status file or its
// VmHWM line can't be read. It doesn't fall when memory is freed, so two readings show only growth
// beyond the earlier peak.
long peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The rows in one transaction through plain SQL: a station's own inserts commit one by one,
// which would take the benchmark's time to fill the table rather than to read it.
bool fill(const QString &path, int rows)
{
    QString error;
    {
        // The path names a new file, so opening the store has to come first: the INSERT below
        // needs its flashes table. The scope ends the store before the plain connection writes.
        RecordStore store(*RecordDestination::parse(path, &error));
        if (!store.open(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return false;
        }
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
    db.setDatabaseName(path);
    if (!db.open())
        return false;
    {
        // The query must be gone before removeDatabase() below, which expects no query or handle
        // still using the connection; hence this scope, and the empty handle assigned to db after
        // it.
        QSqlQuery q(db);
        db.transaction();
        q.prepare(QStringLiteral(
            "INSERT INTO flashes (started_at, finished_at, station, port, uid, device_version, "
            "image_path, "
            "image_sha256, image_bytes, result, detail, blocks, naks, seconds, record_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-30);
        const QString sha(64, QLatin1Char('c'));
        for (int i = 0; i < rows; ++i) {
            // Rows are 25 s apart from 30 days ago: the default 100000 span about 28.9 days and so
            // end in the past. Above 103680 rows the last ones would lie in the future.
            const QDateTime at = start.addSecs(i * 25);
            // Sixteen upper-case hex digits, different for each row: row 0 gives 0000001000000000
            // and row 2154 (0x86A) gives 000000100000086A, which holds the text main() filters by.
            const QString uid = QStringLiteral("%1")
                                    .arg(0x1000000000ULL + quint64(i), 16, 16, QLatin1Char('0'))
                                    .toUpper();
            const QString station = QStringLiteral("line-%1").arg(i % 4);
            const QString result = i % 37 == 0 ? QStringLiteral("timeout") : QStringLiteral("ok");
            // Bound by position, so these 15 values must keep the order of the column list above.
            // result stands twice, for result and detail; the row number keeps record_key unique.
            for (const QVariant &v : QVariantList{
                     FlashRecord::timeText(at.addSecs(-5)), FlashRecord::timeText(at), station,
                     QStringLiteral("ttyUSB%1").arg(i % 8), uid, QStringLiteral("1.2"),
                     QStringLiteral("/srv/fw.kvx"), sha, 61440, result, result, 60, 0, 4.6,
                     QStringLiteral("%1|%2").arg(station).arg(i)})
                q.addBindValue(v);
            if (!q.exec())
                return false;
        }
        db.commit();
    }
    db.close();
    db = {};
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must be set before the QApplication is constructed, which is when Qt picks its platform
    // plugin.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    // Declared before the view, so it is destroyed after it: the directory with the database is
    // removed only once the view is gone.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("line.db"));
    QElapsedTimer clock;
    clock.start();
    if (!fill(db, rows))
        return 1;
    std::printf("records view over %d records (SQLite file of %.1f MiB, filled in %.1f s)\n", rows,
                QFileInfo(db).size() / 1048576.0, clock.elapsed() / 1000.0);
    // Read after the fill, so the peak that filling reached is already in this figure and not put
    // down to the view.
    const long before = peakKiB();

    clock.restart();
    RecordsView view(db);
    view.resize(1200, 800);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return 1;
    auto *table = view.findChild<QTableView *>();
    // repaint() paints at once where update() would only queue it, so the painting falls within
    // the measured time here and in the jumps below.
    table->viewport()->repaint();
    std::printf("  open and show:                %6lld ms (%d rows)\n", clock.elapsed(),
                table->model()->rowCount());

    QSignalSpy reloaded(&view, &RecordsView::reloaded);
    auto *uid = view.findChild<QLineEdit *>(QStringLiteral("lineEditUid"));
    // A first filter, not reported, so that the measured one changes a view that has already been
    // filtered once.
    uid->setText(QStringLiteral("10000"));
    reloaded.wait(10000);
    clock.restart(); // the filter's own time, without the pause that waits for typing to settle
    reloaded.clear();
    uid->setText(QStringLiteral("86A"));
    reloaded.wait(10000);
    const qint64 filtered = clock.elapsed();
    std::printf("  a UID filter:                  %6lld ms (%d rows; 150 ms of it wait for typing "
                "to settle)\n",
                filtered, table->model()->rowCount());
    // Back to the whole table before the scrolling, which would otherwise run over the filtered
    // rows only.
    uid->clear();
    reloaded.wait(10000);

    clock.restart();
    table->scrollToBottom();
    table->viewport()->repaint();
    std::printf("  jump to the oldest and paint:  %6lld ms\n", clock.elapsed());
    clock.restart();
    for (int i = 0; i < 50; ++i) {
        // Even steps from the top: with a maximum of 1000 the positions are 0, 20, 40 and so on up
        // to 980. The maximum is read anew on each pass, so the steps follow the table if its
        // length changes.
        table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() * i / 50);
        table->viewport()->repaint();
    }
    std::printf("  50 jumps through the table:    %6lld ms\n", clock.elapsed());

    // A station writes one more record, and the view is told.
    {
        QString error;
        RecordStore writer(*RecordDestination::parse(db, &error));
        FlashRecord r;
        // Finished now, while the default fill ends about a day ago, so this record is the newest
        // in the table.
        r.finishedAt = QDateTime::currentDateTimeUtc();
        r.startedAt = r.finishedAt.addSecs(-5);
        r.station = QStringLiteral("line-0");
        r.uid = QStringLiteral("00000020000000001");
        r.result = QStringLiteral("ok");
        // Anything but New would leave the refresh below with no added row to show, so the run
        // ends here.
        if (writer.insert(r, &error) != RecordStore::Insert::New)
            return 1;
    }
    QTest::qWait(1100); // refreshes are served at most once a second: this one at once
    clock.restart();
    // Called directly, as the view lives in this thread. The reload is awaited in the event loop
    // that wait() runs, for 10 s at most.
    QMetaObject::invokeMethod(&view, "refresh");
    reloaded.clear();
    reloaded.wait(10000);
    std::printf(
        "  refresh after a new record:    %6lld ms (%d rows; 150 ms of it coalesce close calls)\n",
        clock.elapsed(), table->model()->rowCount());

    const QString csv = dir.filePath(QStringLiteral("all.csv"));
    clock.restart();
    if (!view.exportCsv(csv))
        return 1;
    std::printf("  export of every row as CSV:    %6lld ms (%.1f MiB)\n", clock.elapsed(),
                QFileInfo(csv).size() / 1048576.0);
    // The second reading comes after the export, so it covers the filters, jumps, refresh and
    // export together.
    std::printf("  peak memory: %ld KiB before the view, %ld KiB after\n", before, peakKiB());
    return 0;
}
