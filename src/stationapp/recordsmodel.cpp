#include "recordsmodel.h"

#include "transfer/outcome.h"

#include <QBrush>
#include <QColor>

namespace kelvra
{

namespace
{

constexpr int PageRows = 200;
constexpr int PagesKept = 16; // a few screens up and down

QString shortHash(const QString &sha)
{
    return sha.left(8);
}

} // namespace

RecordsModel::RecordsModel(QObject *parent) : QAbstractTableModel(parent)
{
    pages.setMaxCost(PagesKept);
}

bool RecordsModel::load(RecordStore *from, const RecordFilter &filter, QString *error)
{
    beginResetModel();
    store = from;
    current = filter;
    pages.clear();
    failed.clear();
    std::optional<QList<qint64>> read = store->recordIds(filter, error);
    ids = read ? std::move(*read) : QList<qint64>();
    endResetModel();
    return read.has_value();
}

void RecordsModel::prepend(const QList<qint64> &newer)
{
    QList<qint64> added;
    for (qint64 id : newer) {
        if (!ids.contains(id))
            added.append(id);
    }
    if (added.isEmpty())
        return;
    beginInsertRows({}, 0, int(added.size()) - 1);
    ids = added + ids;
    pages.clear(); // every row moved: the pages are numbered anew
    endInsertRows();
}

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

const StoredRecord *RecordsModel::record(int row) const
{
    const int page = row / PageRows;
    QList<StoredRecord> *rows = pages.object(page);
    if (!rows) {
        QString why;
        std::optional<QList<StoredRecord>> read =
            store->recordsById(ids.mid(qsizetype(page) * PageRows, PageRows), &why);
        failed = read ? QString() : why;
        rows = new QList<StoredRecord>(read ? std::move(*read) : QList<StoredRecord>());
        pages.insert(page, rows);
    }
    // Rows deleted since the ids were read are missing from the page: find the row by its id.
    const int at = row % PageRows;
    const qint64 id = ids.at(row);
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
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole &&
        role != Qt::TextAlignmentRole)
        return {};
    if (role == Qt::TextAlignmentRole) {
        const bool number =
            index.column() == Seconds || index.column() == Blocks || index.column() == Naks;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    const StoredRecord *stored = record(index.row());
    if (!stored)
        return {};
    const FlashRecord &r = stored->record;
    if (role == Qt::ForegroundRole) {
        // The result is in words too; the colour only helps the eye down the column.
        if (index.column() == Result && r.result != resultWord(Outcome::Result::Ok))
            return QBrush(QColor(0xb0, 0x00, 0x20));
        return {};
    }
    if (role == Qt::ToolTipRole && index.column() == Image)
        return QStringLiteral("%1\n%2").arg(r.imagePath, r.imageSha256);
    switch (Column(index.column())) {
    case Finished:
        return r.finishedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case Station:
        return r.station;
    case Port:
        return r.port;
    case Uid:
        return r.uid;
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

} // namespace kelvra
