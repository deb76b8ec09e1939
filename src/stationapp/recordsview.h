#pragma once

#include "records/recordcsv.h"
#include "records/recordstore.h"

#include <QElapsedTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTimer;

namespace kelvra
{

class DevicesModel;
class HourChart;
class RecordsModel;

// The record store for quality: every record, newest first, filtered by UID, serial number,
// result, station and days; the counts per result under the filter; each serial pool's use; a
// day's records per hour; and the filtered rows exported as CSV. It only reads.
class RecordsView : public QWidget
{
    Q_OBJECT

public:
    // A store opened read-only by the caller, which outlives the view and is used on the
    // view's thread. refresh() opens it again when it reads a SQLite file as it was.
    explicit RecordsView(RecordStore *store, QWidget *parent = nullptr);
    // A destination as --record takes it; the view opens it read-only and says so when it
    // cannot (and tries again on refresh()).
    explicit RecordsView(const QString &destination, QWidget *parent = nullptr);
    ~RecordsView() override;

    RecordFilter filter() const;
    RecordsModel *model() const { return records; }
    DevicesModel *devicesModel() const { return deviceRows; }
    // One row per device instead of one per attempt.
    bool perDevice() const;
    // Writes the records the filter selects into `file` as CSV in `form`; what happened is
    // shown below the table. The "Export CSV…" button asks for the file and the form and
    // calls this.
    bool exportCsv(const QString &file, csv::Form form = csv::Form::Plain);

public Q_SLOTS:
    // Reads the store again (new records were written): soon, and at most once a second however
    // often it is called; a hidden view reads when it is shown. A shown view also looks for
    // new records every few seconds by itself, and after a failed read tries again (its
    // filters come back once a read succeeds).
    void refresh();

Q_SIGNALS:
    // The table, the counts and the chart show the store as read now.
    void reloaded();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void reload();
    void readNew();
    // Opens the store when the view owns it and it is not open; says why when it cannot be read.
    bool readable(QString *problem);
    // What every read does first; false when the store cannot be read (said, and done).
    bool beginRead(QString *problem);
    void addStations(const QStringList &names, bool replace);
    void showCounts();
    // Each serial pool's use, read now; no line for a store without pools.
    void showPools(QString *problem);
    void showHours(const QDateTime &newestShown, QString *problem);
    void finishRead(const QString &problem);
    // The next look at the store: soon after a failed read, else in a few seconds.
    void scheduleLook();
    void showStatus(const QString &text, bool problem);
    void chooseExportFile();
    void showMode();
    // Columns as wide as what they show (of the first rows), the detail taking the rest.
    static void fitColumns(QTableView *view, int detail);

    std::unique_ptr<RecordStore> ownStore;
    RecordStore *store = nullptr;
    QString openProblem; // why the destination given could not be read

    RecordsModel *records = nullptr;
    DevicesModel *deviceRows = nullptr;
    QCheckBox *perDeviceCheck = nullptr;
    QTableView *deviceTable = nullptr;
    QStackedWidget *tables = nullptr;
    bool fitRecords = true; // the columns are fitted to the first rows read
    bool fitDevices = true;
    QLineEdit *uidEdit = nullptr;
    QLineEdit *serialEdit = nullptr;
    QComboBox *resultBox = nullptr;
    QComboBox *stationBox = nullptr;
    QCheckBox *sinceCheck = nullptr;
    QDateEdit *sinceEdit = nullptr;
    QCheckBox *untilCheck = nullptr;
    QDateEdit *untilEdit = nullptr;
    QLabel *countsLabel = nullptr;
    QLabel *poolsLabel = nullptr;
    QTableView *table = nullptr;
    QDateEdit *dayEdit = nullptr;
    HourChart *chart = nullptr;
    QPushButton *exportButton = nullptr;
    QLabel *statusLabel = nullptr;
    QTimer *pending = nullptr;      // coalesces filter edits into one read
    QTimer *refreshTimer = nullptr; // the next look for new records
    QElapsedTimer lastReload;
    bool newRecords = false;  // refresh() was called since the last read
    bool readProblem = false; // the status line shows why the store could not be read
    bool dayChosen = false;
    bool stationsStale = true; // the station list is read again on the next load
    qint64 seenId = -1;        // the last row id read; -1: read everything again
    QDateTime newest;          // when the newest record shown ended
    std::optional<QMap<QString, qint64>>
        counts; // per result, of the rows shown    // until the user picks a day, the chart shows
                // the newest record's
};

} // namespace kelvra
