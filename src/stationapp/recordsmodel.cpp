/*
 * Feeds Qt table views from a RecordStore, with one model for single records and one for
 * per-device summaries. The records model holds row ids and reads the rows behind them in pages
 * from inside data(), so painting or measuring cells can run a query; its ids and cached pages
 * must change together. The device model holds its whole result. Sorting differs accordingly: the
 * first only notes the order and signals, and its owner must call load() to see it, while the
 * second reorders its rows at once. Both loads work inside a model reset and leave no rows when
 * the read fails.
 */
#include "recordsmodel.h"

#include "transfer/outcome.h"

#include <QBrush>

#include <QColor>
#include <algorithm>

namespace kelvra
{

namespace
{

// Page numbers and the slice of ids read in record() both come from this size: row 437 lies in
// page 2, which covers rows 400 to 599, at place 37.
constexpr int PageRows = 200;
constexpr int PagesKept = 16; // a few screens up and down

QString shortHash(const QString &sha)
{
    return sha.left(8);
}

} // namespace

RecordsModel::RecordsModel(QObject *parent) : QAbstractTableModel(parent)
{
    // record() inserts pages at QCache's default cost of 1, so the limit counts pages: 16 of 200
    // rows, at most 3200 rows held.
    pages.setMaxCost(PagesKept);
}

// `from` is used at once and must not be null; it is kept for the page reads that follow. The
// order last given to sort() is applied here and outlives both load() and clear().
bool RecordsModel::load(RecordStore *from, const RecordFilter &filter, QString *error)
{
    beginResetModel();
    store = from;
    current = filter;
    // Pages are numbered by place in `ids`; old ones would not match the new ids and would leave
    // cells blank.
    pages.clear();
    failed.clear();
    std::optional<QList<qint64>> read = store->recordIds(filter, error, sorted);
    ids = read ? std::move(*read) : QList<qint64>();
    endResetModel();
    return read.has_value();
}

void RecordsModel::sort(int column, Qt::SortOrder order)
{
    RecordOrder next;
    next.descending = order == Qt::DescendingOrder;
    switch (Column(column)) {
    case Finished:
        next.key = RecordOrder::Key::Finished;
        break;
    case Station:
        next.key = RecordOrder::Key::Station;
        break;
    case Port:
        next.key = RecordOrder::Key::Port;
        break;
    case Uid:
        next.key = RecordOrder::Key::Uid;
        break;
    case Serial:
        next.key = RecordOrder::Key::Serial;
        break;
    case Version:
        next.key = RecordOrder::Key::Version;
        break;
    case Result:
        next.key = RecordOrder::Key::Result;
        break;
    case Seconds:
        next.key = RecordOrder::Key::Seconds;
        break;
    case Detail:
        next.key = RecordOrder::Key::Detail;
        break;
    case Image:
        next.key = RecordOrder::Key::Image;
        break;
    case Blocks:
        next.key = RecordOrder::Key::Blocks;
        break;
    case Naks:
        next.key = RecordOrder::Key::Naks;
        break;
    case ColumnCount:
        return;
    }
    // An unchanged order sends no signal, so asking for it again costs no new read of the store.
    if (next.key == sorted.key && next.descending == sorted.descending)
        return;
    sorted = next;
    Q_EMIT orderChanged();
}

// The caller vouches that these rows belong above row 0; nothing here compares them with the
// current order. Ids are looked up by a linear scan, so this suits small batches.
void RecordsModel::prepend(const QList<qint64> &newer)
{
    QList<qint64> added;
    for (qint64 id : newer) {
        if (!ids.contains(id))
            added.append(id);
    }
    // With nothing to add, the last row below would be -1, which is no valid range for
    // beginInsertRows().
    if (added.isEmpty())
        return;
    // Both ends are inclusive: three added ids become rows 0 to 2. This has to come before `ids`
    // changes.
    beginInsertRows({}, 0, int(added.size()) - 1);
    ids = added + ids;
    pages.clear(); // every row moved: the pages are numbered anew
    // Views may ask for data as soon as this signals, so ids and pages must agree by now.
    endInsertRows();
}

// The store can be dropped because the ids go with it: with no rows, data() returns before
// record() would use the null pointer.
void RecordsModel::clear()
{
    beginResetModel();
    store = nullptr;
    current = {};
    ids.clear();
    pages.clear();
    failed.clear();
    endResetModel();
}

int RecordsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(ids.size());
}

int RecordsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Gives the row's record, reading its page if it is not cached, or null when the page has no row
// with that id. The pointer leads into the cache: use it before another page is read, since an
// insert may evict its page. `row` must be within `ids`.
const StoredRecord *RecordsModel::record(int row) const
{
    const int page = row / PageRows;
    QList<StoredRecord> *rows = pages.object(page);
    if (!rows) {
        QString why;
        // mid() stops at the end of the list: with 450 ids, page 2 asks for the last 50.
        std::optional<QList<StoredRecord>> read =
            store->recordsById(ids.mid(qsizetype(page) * PageRows, PageRows), &why);
        // Follows the latest read, not the page asked for: a later page that reads well empties
        // it, and a cache hit leaves it alone.
        failed = read ? QString() : why;
        // The empty page of a failed read stays until it is evicted or load(), prepend() or
        // clear() empties the cache.
        rows = new QList<StoredRecord>(read ? std::move(*read) : QList<StoredRecord>());
        pages.insert(page, rows);
    }
    // Rows deleted since the ids were read are missing from the page: find the row by its id.
    const int at = row % PageRows;
    const qint64 id = ids.at(row);
    // Hits at once when the page matches the ids place for place. If the row for place 3 is gone
    // and the rest moved up, the one for place 4 sits at 3 and the scan below finds it.
    if (at < rows->size() && rows->at(at).id == id)
        return &rows->at(at);
    for (const StoredRecord &r : std::as_const(*rows)) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

QVariant RecordsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= ids.size())
        return {};
    // Views ask for many roles per cell; those not served are turned away before record(), so they
    // cause no page read.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole &&
        role != Qt::TextAlignmentRole)
        return {};
    if (role == Qt::TextAlignmentRole) {
        const bool number =
            index.column() == Seconds || index.column() == Blocks || index.column() == Naks;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    const StoredRecord *stored = record(index.row());
    // The row keeps its place in the table, with blank cells, when its record is gone or its page
    // could not be read.
    if (!stored)
        return {};
    const FlashRecord &r = stored->record;
    if (role == Qt::ForegroundRole) {
        // The result is in words too; the colour only helps the eye down the column.
        if (index.column() == Result && r.result != resultWord(Outcome::Result::Ok))
            return QBrush(QColor(0xb0, 0x00, 0x20));
        return {};
    }
    if (role == Qt::ToolTipRole) {
        switch (Column(index.column())) {
        case Image:
            // The two-argument arg() fills both places in one pass, so a "%2" inside the path is
            // left as it is.
            return QStringLiteral("%1\n%2").arg(r.imagePath, r.imageSha256);
        case Serial:
            if (r.serial.isEmpty())
                return {};
            return tr("%1 of pool %2").arg(r.serial, r.serialPool);
        case Station:
        case Port:
        case Uid:
        case Version:
        case Detail:
            // The whole text of a cell that may be cut.
            return data(index, Qt::DisplayRole);
        case Finished:
        case Result:
        case Seconds:
        case Blocks:
        case Naks:
        case ColumnCount:
            return {};
        }
        return {};
    }
    switch (Column(index.column())) {
    case Finished:
        return r.finishedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case Station:
        return r.station;
    case Port:
        return r.port;
    case Uid:
        return r.uid;
    case Serial:
        return r.serial;
    case Version:
        return r.deviceVersion;
    case Result:
        return r.result;
    case Seconds:
        return QString::number(r.seconds, 'f', 1);
    case Detail:
        return r.detail;
    case Image:
        return shortHash(r.imageSha256);
    case Blocks:
        return r.blocks;
    case Naks:
        return r.naks;
    case ColumnCount:
        break;
    }
    return {};
}

QVariant RecordsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (Column(section)) {
    case Finished:
        return tr("Finished");
    case Station:
        return tr("Station");
    case Port:
        return tr("Port");
    case Uid:
        return tr("UID");
    case Serial:
        return tr("Serial");
    case Version:
        return tr("Version");
    case Result:
        return tr("Result");
    case Seconds:
        return tr("Seconds");
    case Detail:
        return tr("Detail");
    case Image:
        return tr("Image");
    case Blocks:
        return tr("Blocks");
    case Naks:
        return tr("NAKs");
    case ColumnCount:
        break;
    }
    return {};
}

DevicesModel::DevicesModel(QObject *parent) : QAbstractTableModel(parent) {}

// The store is used during this call only. Sorting before the reset ends lets slots on modelReset
// see the rows in their final order.
bool DevicesModel::load(RecordStore *store, const RecordFilter &filter, QString *error)
{
    beginResetModel();
    std::optional<QList<DeviceSummary>> read = store->devices(filter, error);
    rows = read ? std::move(*read) : QList<DeviceSummary>();
    sortRows();
    endResetModel();
    return read.has_value();
}

void DevicesModel::clear()
{
    beginResetModel();
    rows.clear();
    endResetModel();
}

int DevicesModel::neverPassed() const
{
    return int(std::count_if(rows.cbegin(), rows.cend(),
                             [](const DeviceSummary &d) { return !d.passed(); }));
}

int DevicesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int DevicesModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DevicesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows.size())
        return {};
    const DeviceSummary &d = rows.at(index.row());
    switch (role) {
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::AlignVCenter |
                                   (index.column() == Attempts ? Qt::AlignRight : Qt::AlignLeft));
    // The two columns are judged apart: a device that passed once but ended its latest attempt
    // otherwise is red only under the last result.
    case Qt::ForegroundRole:
        // In words too; the colour only helps the eye down the column.
        if ((index.column() == Passed && !d.passed()) ||
            (index.column() == LastResult && d.lastResult != resultWord(Outcome::Result::Ok)))
            return QBrush(QColor(0xb0, 0x00, 0x20));
        return {};
    case Qt::ToolTipRole:
        if (index.column() == LastDetail || index.column() == Stations)
            return data(index, Qt::DisplayRole);
        return {};
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }
    switch (Column(index.column())) {
    case Uid:
        return d.uid;
    case Passed:
        return d.passed() ? tr("yes") : tr("never");
    case Attempts:
        return d.attempts;
    case LastResult:
        return d.lastResult;
    case LastFinished:
        return d.lastFinished.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case LastDetail:
        return d.lastDetail;
    case Stations:
        return d.stations.join(QStringLiteral(", "));
    case ColumnCount:
        break;
    }
    return {};
}

QVariant DevicesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (Column(section)) {
    case Uid:
        return tr("UID");
    case Passed:
        return tr("Passed");
    case Attempts:
        return tr("Attempts");
    case LastResult:
        return tr("Last result");
    case LastFinished:
        return tr("Last attempt");
    case LastDetail:
        return tr("Last detail");
    case Stations:
        return tr("Stations");
    case ColumnCount:
        break;
    }
    return {};
}

void DevicesModel::sort(int column, Qt::SortOrder order)
{
    // A column outside the table, such as -1, leaves the rows and the remembered order alone.
    if (column < 0 || column >= ColumnCount)
        return;
    // The rows are few: read again as new, rather than each index moved to its new row.
    beginResetModel();
    sortColumn = column;
    sortOrder = order;
    sortRows();
    endResetModel();
}

// Moves rows without telling the views, so it must run inside a model reset, as both callers
// ensure. It sorts in place, so equal rows keep the order they had before the call: the store's
// after a load, the previous sort's after a new choice of column.
void DevicesModel::sortRows()
{
    // The latest attempt first among equals, as the store gives them.
    const auto less = [this](const DeviceSummary &a, const DeviceSummary &b) {
        switch (Column(sortColumn)) {
        case Uid:
            return a.uid < b.uid;
        // False sorts before true, so ascending puts the devices that never passed on top.
        case Passed:
            return a.passed() < b.passed();
        case Attempts:
            return a.attempts < b.attempts;
        case LastResult:
            return a.lastResult < b.lastResult;
        case LastFinished:
            return a.lastFinished < b.lastFinished;
        case LastDetail:
            return a.lastDetail < b.lastDetail;
        case Stations:
            return a.stations < b.stations;
        case ColumnCount:
            break;
        }
        return false;
    };
    // Descending swaps the arguments rather than reversing the sorted list, which would turn ties
    // round: attempts of 2 (A), 1 (B) and 2 (C) become A, C, B. Negating less() would not do
    // either, as stable_sort() needs a strict comparison.
    if (sortOrder == Qt::AscendingOrder)
        std::stable_sort(rows.begin(), rows.end(), less);
    else
        std::stable_sort(
            rows.begin(), rows.end(),
            [&less](const DeviceSummary &a, const DeviceSummary &b) { return less(b, a); });
}

} // namespace kelvra
