#include "recordsview.h"

#include "hourchart.h"
#include "process/process.h"
#include "records/recordcsv.h"
#include "records/serialstore.h"
#include "recordsmodel.h"
#include "transfer/outcome.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace kelvra
{

namespace
{

// Long enough to take a UID typed at speed as one filter, short enough to feel immediate.
constexpr int SettleMs = 150;
// New records are read at most this often: a busy line writes several a second, and each
// read of a large store takes the window's thread for a moment.
constexpr int RefreshMs = 1000;
// A shown view looks for new records this often by itself: stations in other processes and
// on other PCs write without telling it. Asking costs one look at the largest row id.
constexpr int PollMs = 3000;
// After a failed read, tries again this often, or four times as long as the failed read
// took (a server that does not answer holds the window's thread until its time-out).
constexpr int RetryMaxMs = 60000;
// Rows this far below the largest id read are read again with what is new: on a server
// several stations insert at once, and a row can become visible after a larger id did.
constexpr qint64 LateRows = 32;

// The results a station records, as the filter offers them (a port that never opened is
// no ending, so "open-failed" is not among them).
const QStringList Results = {
    resultWord(Outcome::Result::Ok),          resultWord(Outcome::Result::Failed),
    resultWord(Outcome::Result::Canceled),    resultWord(Outcome::Result::Restarted),
    resultWord(Outcome::Result::Lost),        resultWord(Outcome::Result::Timeout),
    resultWord(Outcome::Result::Interrupted), resultWord(Outcome::Result::Aborted),
    resultWord(Outcome::Result::GivenUp)};

// The result filter's item for every result but ok.
constexpr int NotOkRole = Qt::UserRole + 1;
// Widest a column is made to fit its text; wider text is cut, whole in the tooltip.
constexpr int FitMaxChars = 40;
// Rows a column is measured over to fit it: what a screen shows, and no more than the model's
// first page.
constexpr int FitRows = 100;

// "44 records: 41 ok, 2 timeout, 1 canceled": ok first, then the most frequent.
QString countsText(const QMap<QString, qint64> &counts)
{
    qint64 total = 0;
    QList<std::pair<QString, qint64>> parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        total += it.value();
        parts.append({it.key(), it.value()});
    }
    std::stable_sort(parts.begin(), parts.end(), [](const auto &a, const auto &b) {
        const bool aOk = a.first == resultWord(Outcome::Result::Ok);
        const bool bOk = b.first == resultWord(Outcome::Result::Ok);
        return aOk != bOk ? aOk : a.second > b.second;
    });
    QStringList shown;
    for (const auto &[result, n] : parts)
        shown << QStringLiteral("%1 %2").arg(n).arg(result);
    const QString head =
        RecordsView::tr("%n records", nullptr, int(std::min<qint64>(total, INT_MAX)));
    return shown.isEmpty() ? head : head + QStringLiteral(": ") + shown.join(QStringLiteral(", "));
}

QDateEdit *dayEditor(QWidget *parent)
{
    auto *edit = new QDateEdit(QDate::currentDate(), parent);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    edit->setCalendarPopup(true);
    return edit;
}

} // namespace

RecordsView::RecordsView(RecordStore *store, QWidget *parent) : QWidget(parent), store(store)
{
    build();
    reload();
}

RecordsView::RecordsView(const QString &destination, QWidget *parent) : QWidget(parent)
{
    build();
    DestinationProblem problem;
    const std::optional<RecordDestination> parsed = RecordDestination::parse(destination, &problem);
    openProblem = process::recordOptionProblem(problem);
    if (parsed)
        ownStore = std::make_unique<RecordStore>(*parsed);
    reload();
}

RecordsView::~RecordsView() = default;

void RecordsView::build()
{
    records = new RecordsModel(this);
    pending = new QTimer(this);
    pending->setSingleShot(true);
    pending->setInterval(SettleMs);
    connect(pending, &QTimer::timeout, this, &RecordsView::reload);
    refreshTimer = new QTimer(this);
    refreshTimer->setSingleShot(true);
    connect(refreshTimer, &QTimer::timeout, this, [this] {
        if (isVisible()) // hidden since: it reads when shown again
            readNew();
    });
    lastReload.start();

    uidEdit = new QLineEdit(this);
    uidEdit->setObjectName(QStringLiteral("lineEditUid"));
    uidEdit->setPlaceholderText(tr("part of a UID"));
    uidEdit->setClearButtonEnabled(true);
    uidEdit->setAccessibleName(tr("UID contains"));
    serialEdit = new QLineEdit(this);
    serialEdit->setObjectName(QStringLiteral("lineEditSerial"));
    serialEdit->setPlaceholderText(tr("a serial number"));
    serialEdit->setClearButtonEnabled(true);
    serialEdit->setAccessibleName(tr("Serial number"));
    serialEdit->setToolTip(tr("The records of this serial number exactly, as the device got it"));
    resultBox = new QComboBox(this);
    resultBox->setObjectName(QStringLiteral("comboBoxResult"));
    resultBox->addItem(tr("any result"), QString());
    resultBox->addItem(tr("not OK (any)"), QString());
    resultBox->setItemData(1, true, NotOkRole);
    resultBox->setItemData(1, tr("Every result other than ok"), Qt::ToolTipRole);
    for (const QString &result : Results)
        resultBox->addItem(result, result);
    resultBox->setAccessibleName(tr("Result"));
    stationBox = new QComboBox(this);
    stationBox->setObjectName(QStringLiteral("comboBoxStation"));
    stationBox->addItem(tr("any station"), QString());
    stationBox->setAccessibleName(tr("Station"));
    sinceCheck = new QCheckBox(tr("&From"), this);
    sinceCheck->setObjectName(QStringLiteral("checkBoxSince"));
    sinceCheck->setAccessibleName(tr("From a day on"));
    sinceEdit = dayEditor(this);
    sinceEdit->setObjectName(QStringLiteral("dateEditSince"));
    sinceEdit->setAccessibleName(tr("First day"));
    untilCheck = new QCheckBox(tr("&To"), this);
    untilCheck->setObjectName(QStringLiteral("checkBoxUntil"));
    untilCheck->setAccessibleName(tr("Up to a day"));
    untilEdit = dayEditor(this);
    untilEdit->setObjectName(QStringLiteral("dateEditUntil"));
    untilEdit->setAccessibleName(tr("Last day"));
    perDeviceCheck = new QCheckBox(tr("One row per de&vice"), this);
    perDeviceCheck->setObjectName(QStringLiteral("checkBoxPerDevice"));
    perDeviceCheck->setToolTip(
        tr("Each device (UID) once over the records chosen: its attempts, whether one passed, "
           "and how and where its latest attempt ended. The result chosen is that of the latest "
           "attempt; \"not OK (any)\" keeps the devices that never passed."));

    auto *filters = new QHBoxLayout;
    auto addLabelled = [&](const QString &text, QWidget *field) {
        auto *label = new QLabel(text, this);
        label->setBuddy(field);
        filters->addWidget(label);
        filters->addWidget(field);
    };
    addLabelled(tr("&UID"), uidEdit);
    addLabelled(tr("Se&rial"), serialEdit);
    addLabelled(tr("&Result"), resultBox);
    addLabelled(tr("&Station"), stationBox);
    filters->addWidget(sinceCheck);
    filters->addWidget(sinceEdit);
    filters->addWidget(untilCheck);
    filters->addWidget(untilEdit);
    filters->addWidget(perDeviceCheck);
    filters->addStretch(1);

    countsLabel = new QLabel(this);
    countsLabel->setObjectName(QStringLiteral("labelCounts"));
    countsLabel->setAccessibleName(tr("Record counts"));
    countsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    poolsLabel = new QLabel(this);
    poolsLabel->setObjectName(QStringLiteral("labelSerialPools"));
    poolsLabel->setAccessibleName(tr("Serial pools"));
    poolsLabel->setTextFormat(Qt::PlainText); // pool names are the stations' words
    poolsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    poolsLabel->hide();

    deviceRows = new DevicesModel(this);
    // A table each: each keeps its columns and its order while the other is shown.
    const auto makeTable = [this](QAbstractItemModel *model, int newest) {
        auto *view = new QTableView(this);
        view->setModel(model);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setAlternatingRowColors(true);
        view->setWordWrap(false);
        // Fixed row heights: the view never measures the rows it does not show.
        view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
        view->verticalHeader()->hide();
        // Widths fit the first rows (a page, read anyway), not every row of a large store.
        view->horizontalHeader()->setResizeContentsPrecision(FitRows);
        view->horizontalHeader()->setSortIndicator(newest, Qt::DescendingOrder);
        view->setSortingEnabled(true);
        return view;
    };
    table = makeTable(records, RecordsModel::Finished);
    table->setObjectName(QStringLiteral("tableViewRecords"));
    table->setAccessibleName(tr("Records"));
    deviceTable = makeTable(deviceRows, DevicesModel::LastFinished);
    deviceTable->setObjectName(QStringLiteral("tableViewDevices"));
    deviceTable->setAccessibleName(tr("Devices"));
    tables = new QStackedWidget(this);
    tables->addWidget(table);
    tables->addWidget(deviceTable);
    connect(records, &RecordsModel::orderChanged, this, &RecordsView::reload);
    // Sorted in memory: only the description changes.
    connect(deviceRows, &QAbstractItemModel::modelReset, this, &RecordsView::showCounts);

    dayEdit = dayEditor(this);
    dayEdit->setObjectName(QStringLiteral("dateEditDay"));
    dayEdit->setAccessibleName(tr("Day of the chart"));
    chart = new HourChart(this);
    chart->setObjectName(QStringLiteral("hourChart"));
    auto *dayLabel = new QLabel(tr("Records per hour on &day"), this);
    dayLabel->setBuddy(dayEdit);
    auto *dayRow = new QHBoxLayout;
    dayRow->addWidget(dayLabel);
    dayRow->addWidget(dayEdit);
    dayRow->addStretch(1);

    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("labelStatus"));
    statusLabel->setAccessibleName(tr("Status"));
    statusLabel->setWordWrap(true);
    exportButton = new QPushButton(tr("&Export CSV…"), this);
    exportButton->setObjectName(QStringLiteral("pushButtonExport"));
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(statusLabel, 1);
    bottom->addWidget(exportButton);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(countsLabel);
    layout->addWidget(poolsLabel);
    layout->addWidget(tables, 1);
    layout->addLayout(dayRow);
    layout->addWidget(chart);
    layout->addLayout(bottom);

    for (QLineEdit *edit : {uidEdit, serialEdit})
        connect(edit, &QLineEdit::textChanged, pending, qOverload<>(&QTimer::start));
    connect(resultBox, &QComboBox::currentIndexChanged, pending, qOverload<>(&QTimer::start));
    connect(stationBox, &QComboBox::currentIndexChanged, pending, qOverload<>(&QTimer::start));
    for (QCheckBox *check : {sinceCheck, untilCheck})
        connect(check, &QCheckBox::toggled, pending, qOverload<>(&QTimer::start));
    for (QDateEdit *edit : {sinceEdit, untilEdit})
        connect(edit, &QDateEdit::dateChanged, this, [this, edit] {
            // A day picked means that day counts.
            QCheckBox *check = edit == sinceEdit ? sinceCheck : untilCheck;
            if (!check->isChecked())
                check->setChecked(true);
            pending->start();
        });
    connect(perDeviceCheck, &QCheckBox::toggled, this, [this] {
        showMode();
        reload();
    });
    connect(dayEdit, &QDateEdit::dateChanged, this, [this] {
        dayChosen = true;
        pending->start();
    });
    connect(exportButton, &QPushButton::clicked, this, &RecordsView::chooseExportFile);
}

RecordFilter RecordsView::filter() const
{
    RecordFilter f;
    f.uid = uidEdit->text().trimmed();
    f.serial = serialEdit->text().trimmed(); // numbers are stored trimmed
    f.notOk = resultBox->currentData(NotOkRole).toBool();
    f.result = f.notOk ? QString() : resultBox->currentData().toString();
    f.station = stationBox->currentData().toString();
    if (sinceCheck->isChecked())
        f.since = sinceEdit->date();
    if (untilCheck->isChecked())
        f.until = untilEdit->date();
    return f;
}

bool RecordsView::perDevice() const
{
    return perDeviceCheck->isChecked();
}

void RecordsView::showMode()
{
    tables->setCurrentWidget(perDevice() ? deviceTable : table);
}

void RecordsView::fitColumns(QTableView *view, int detail)
{
    QHeaderView *header = view->horizontalHeader();
    const int most = FitMaxChars * view->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    header->setStretchLastSection(false);
    for (int column = 0; column < view->model()->columnCount(); ++column) {
        if (column == detail) {
            header->setSectionResizeMode(column, QHeaderView::Stretch);
            continue;
        }
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        view->resizeColumnToContents(column);
        if (view->columnWidth(column) > most)
            view->setColumnWidth(column, most);
    }
}

void RecordsView::refresh()
{
    stationsStale = true;
    newRecords = true;
    if (!isVisible())
        return;
    // Brought forward from the next look, never put off: restarting the timer on every call
    // would put the read off for as long as the calls come.
    const int due = int(std::max<qint64>(SettleMs, RefreshMs - lastReload.elapsed()));
    if (!refreshTimer->isActive() || refreshTimer->remainingTime() > due)
        refreshTimer->start(due);
}

void RecordsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (newRecords || lastReload.elapsed() >= PollMs)
        refreshTimer->start(0); // what came while the view was hidden
    else if (!refreshTimer->isActive())
        refreshTimer->start(int(PollMs - lastReload.elapsed()));
}

void RecordsView::scheduleLook()
{
    if (!isVisible())
        return; // shown again: showEvent looks
    const qint64 took = lastReload.elapsed();
    refreshTimer->start(readProblem ? int(std::clamp<qint64>(4 * took, PollMs, RetryMaxMs))
                                    : PollMs);
}

void RecordsView::showStatus(const QString &text, bool problem)
{
    statusLabel->setText(text);
    statusLabel->setAccessibleDescription(text);
    statusLabel->setStyleSheet(problem ? QStringLiteral("color: #b00020") : QString());
}

bool RecordsView::beginRead(QString *problem)
{
    refreshTimer->stop();
    newRecords = false;
    lastReload.restart();
    if (readable(problem))
        return true;
    scheduleLook();
    Q_EMIT reloaded();
    return false;
}

bool RecordsView::readable(QString *problem)
{
    if (!store && ownStore && ownStore->open(problem, RecordStore::Access::ReadOnly))
        store = ownStore.get();
    const bool ok = store && store->reread(problem);
    for (QWidget *w : std::initializer_list<QWidget *>{uidEdit, serialEdit, resultBox, stationBox,
                                                       sinceCheck, sinceEdit, untilCheck, untilEdit,
                                                       perDeviceCheck, dayEdit, exportButton})
        w->setEnabled(ok);
    if (!ok) {
        const QString why = problem->isEmpty() ? openProblem : *problem;
        records->clear();
        deviceRows->clear();
        HourCounts none; // no bars of a read that is gone beside an empty table
        none.day = dayEdit->date();
        chart->setCounts(none);
        counts.reset();
        countsLabel->clear();
        countsLabel->setAccessibleDescription(QString());
        poolsLabel->clear();
        poolsLabel->setAccessibleDescription(QString());
        poolsLabel->hide();
        showStatus(tr("Cannot read the records: %1").arg(why), true);
        readProblem = true;
    }
    return ok;
}

void RecordsView::addStations(const QStringList &names, bool replace)
{
    const QString chosen = stationBox->currentData().toString();
    QStringList all = names;
    for (int i = 1; !replace && i < stationBox->count(); ++i)
        all << stationBox->itemData(i).toString();
    // A station chosen that has no records (any more) stays chosen, not silently dropped.
    if (!chosen.isEmpty())
        all << chosen;
    all.sort();
    all.removeDuplicates();
    const QSignalBlocker quiet(stationBox);
    while (stationBox->count() > 1)
        stationBox->removeItem(1);
    for (const QString &name : std::as_const(all))
        stationBox->addItem(name, name);
    stationBox->setCurrentIndex(std::max(0, stationBox->findData(chosen)));
}

void RecordsView::showCounts()
{
    QString text = counts ? countsText(*counts) : QString();
    if (counts && perDevice())
        text = tr("%n devices, %1 never passed", nullptr, deviceRows->rowCount())
                   .arg(deviceRows->neverPassed()) +
               QStringLiteral("; ") + text;
    countsLabel->setText(text);
    countsLabel->setAccessibleDescription(text);
    const auto order = [](const QTableView *view) {
        const QHeaderView *header = view->horizontalHeader();
        const QString by =
            view->model()->headerData(header->sortIndicatorSection(), Qt::Horizontal).toString();
        return header->sortIndicatorOrder() == Qt::AscendingOrder ? tr("by %1, ascending").arg(by)
                                                                  : tr("by %1, descending").arg(by);
    };
    deviceTable->setAccessibleDescription(
        tr("%n devices, %1", nullptr, deviceRows->rowCount()).arg(order(deviceTable)));
    if (records->newestFirst())
        table->setAccessibleDescription(
            tr("%n records, newest first", nullptr, records->rowCount()));
    else
        table->setAccessibleDescription(
            tr("%n records, %1", nullptr, records->rowCount()).arg(order(table)));
    exportButton->setAccessibleDescription(
        tr("Writes the %n records the filter selects into a CSV file, plain or for a "
           "spreadsheet",
           nullptr, records->rowCount()));
}

void RecordsView::showPools(QString *problem)
{
    SerialStore serials(*store);
    QString why;
    QStringList lines;
    const std::optional<QStringList> names = serials.pools(&why);
    for (const QString &pool : names.value_or(QStringList())) {
        const std::optional<SerialUse> use = serials.use(pool, &why);
        if (!use)
            break;
        lines << tr("Serial pool %1: %2 numbers, %3 used, %4 reserved, %5 leased, %6 void, %7 "
                    "left (%8% handed out)")
                     .arg(pool)
                     .arg(use->size)
                     .arg(use->used)
                     .arg(use->reserved)
                     .arg(use->leased)
                     .arg(use->voided)
                     .arg(use->left)
                     .arg(use->takenPercent());
    }
    if (!why.isEmpty()) {
        // The last use read stays: it is still the best there is while the store is away.
        *problem = why;
        return;
    }
    const QString text = lines.join(QLatin1Char('\n'));
    poolsLabel->setText(text);
    poolsLabel->setAccessibleDescription(text);
    poolsLabel->setVisible(!text.isEmpty());
}

void RecordsView::showHours(const QDateTime &newestShown, QString *problem)
{
    if (!dayChosen && newestShown.isValid()) {
        // The chart shows the day of the newest record, the day a reader most likely wants,
        // until the reader picks one.
        const QSignalBlocker quiet(dayEdit);
        dayEdit->setDate(newestShown.toLocalTime().date());
    }
    if (const std::optional<HourCounts> hours =
            store->countByHour(dayEdit->date(), records->filter(), problem))
        chart->setCounts(*hours);
}

void RecordsView::finishRead(const QString &problem)
{
    if (!problem.isEmpty())
        showStatus(tr("Cannot read the records: %1").arg(problem), true);
    else if (readProblem)
        showStatus(QString(), false); // the problem shown before is gone
    readProblem = !problem.isEmpty();
    scheduleLook();
    Q_EMIT reloaded();
}

void RecordsView::reload()
{
    pending->stop();
    QString problem;
    if (!beginRead(&problem))
        return;
    // Read first: a row added while the rest is read is read again next time, and left out
    // then as one already shown, rather than missed.
    const std::optional<qint64> last = store->lastId(&problem);
    if (stationsStale) {
        if (const std::optional<QStringList> names = store->stations(&problem)) {
            addStations(*names, true);
            stationsStale = false;
        }
    }

    // Where the reader was stays in sight.
    const qint64 topId = records->idAt(table->rowAt(0));
    const qint64 currentId = records->idAt(table->currentIndex().row());
    const RecordFilter f = filter();
    const bool loaded = last && records->load(store, f, &problem) &&
                        (!perDevice() || deviceRows->load(store, f, &problem));
    seenId = loaded ? *last : -1;
    if (loaded) {
        if (const int row = records->rowOf(currentId); row >= 0)
            table->setCurrentIndex(records->index(row, 0));
        if (const int row = records->rowOf(topId); row > 0)
            table->scrollTo(records->index(row, 0), QAbstractItemView::PositionAtTop);
    }
    counts = loaded ? store->countByResult(f, &problem) : std::nullopt;
    showCounts();
    newest = {};
    if (counts && records->rowCount() > 0) {
        const std::optional<QList<StoredRecord>> first =
            store->recordsById({records->idAt(0)}, &problem);
        if (first && !first->isEmpty())
            newest = first->first().record.finishedAt;
    }
    if (counts)
        showHours(newest, &problem);
    if (counts)
        showPools(&problem);
    // Once each, with rows to measure: later the reader's widths stay.
    if (fitRecords && records->rowCount() > 0) {
        fitColumns(table, RecordsModel::Detail);
        fitRecords = false;
    }
    if (fitDevices && deviceRows->rowCount() > 0) {
        fitColumns(deviceTable, DevicesModel::LastDetail);
        fitDevices = false;
    }
    finishRead(problem);
}

// What a refresh reads: only the rows added since the last read, put on top. Rows that
// belong further down (an import of an older station's records) take a full read.
void RecordsView::readNew()
{
    // New rows go on top only of the attempts newest first; anything else is read again.
    if (seenId < 0 || readProblem || pending->isActive() || perDevice() || !records->newestFirst())
        return reload();
    QString problem;
    if (!beginRead(&problem))
        return;
    const std::optional<qint64> last = store->lastId(&problem);
    if (!last || *last < seenId)
        return reload(); // a store that is not the one read before
    // Numbers are leased and voided without a record written.
    showPools(&problem);
    if (*last == seenId)
        return finishRead(problem);
    const qint64 from = std::max<qint64>(0, seenId - LateRows);
    std::optional<QList<StoredRecord>> added =
        store->recordsAdded(from, *last, records->filter(), &problem);
    const std::optional<QStringList> names = store->stations(&problem, from);
    if (!added || !names)
        return reload();
    // The rows read again below the last id are shown already, but for one that came late.
    added->removeIf([this](const StoredRecord &r) { return records->rowOf(r.id) >= 0; });
    if (!added->isEmpty() && newest.isValid() && added->last().record.finishedAt < newest)
        return reload();
    seenId = *last;
    addStations(*names, false);
    stationsStale = false;
    QList<qint64> ids;
    for (const StoredRecord &r : std::as_const(*added)) {
        ids.append(r.id);
        if (counts)
            ++(*counts)[r.record.result];
    }
    const qint64 topId = records->idAt(table->rowAt(0));
    records->prepend(ids);
    if (const int row = records->rowOf(topId); row > 0)
        table->scrollTo(records->index(row, 0), QAbstractItemView::PositionAtTop);
    if (!added->isEmpty())
        newest = added->first().record.finishedAt;
    showCounts();
    showHours(newest, &problem);
    finishRead(problem);
}

bool RecordsView::exportCsv(const QString &file, csv::Form form)
{
    if (!store) {
        showStatus(tr("Nothing exported: the records cannot be read"), true);
        return false;
    }
    QString problem;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor); // a large store takes a moment
    const std::optional<qint64> rows =
        csv::exportRecords(*store, records->filter(), file, &problem, form);
    QGuiApplication::restoreOverrideCursor();
    if (!rows) {
        showStatus(tr("Nothing exported: %1").arg(problem), true);
        return false;
    }
    showStatus(
        tr("Exported %n records to %1", nullptr, int(std::min<qint64>(*rows, INT_MAX))).arg(file),
        false);
    return true;
}

void RecordsView::chooseExportFile()
{
    // Opened, not exec()ed: no second event loop runs while the user chooses.
    auto *dialog = new QFileDialog(this, tr("Export records as CSV"));
    dialog->setObjectName(QStringLiteral("fileDialogExport"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // The form is chosen with the file's type, each saying what it is.
    const QString plain = tr("CSV for scripts: RFC 4180, UTC times, fields as stored (*.csv)");
    const QString sheet = tr("CSV for a spreadsheet: UTF-8 with BOM, UIDs and hashes as text, "
                             "local times, formulas neutralised (*.csv)");
    dialog->setNameFilters({plain, sheet});
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(
        QStringLiteral("records-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
    connect(dialog, &QFileDialog::fileSelected, this, [this, dialog, sheet](const QString &file) {
        exportCsv(file, dialog->selectedNameFilter() == sheet ? csv::Form::Spreadsheet
                                                              : csv::Form::Plain);
    });
    dialog->open();
}

} // namespace kelvra
