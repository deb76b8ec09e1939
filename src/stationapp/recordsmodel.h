#pragma once

#include "records/recordstore.h"

#include <QAbstractTableModel>
#include <QCache>
#include <QList>

namespace kelvra
{

// The records a filter selects, newest first, for a table view. It holds only their row ids;
// the rows themselves are read a page at a time when the view shows them, and a few pages are
// kept, so a table of any size costs the ids and what is on screen.
class RecordsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        Finished,
        Station,
        Port,
        Uid,
        Version,
        Result,
        Seconds,
        Detail,
        Image,
        Blocks,
        Naks,
        ColumnCount
    };

    explicit RecordsModel(QObject *parent = nullptr);

    // Reads the ids again from `store` under `filter`. The store must outlive the model or
    // the next call; false, with `error` saying why, leaves the model empty.
    bool load(RecordStore *store, const RecordFilter &filter, QString *error);
    // Records newer than every row shown (newest first), put on top; ids shown already are
    // left out.
    void prepend(const QList<qint64> &newer);
    // No rows (no store to read).
    void clear();
    const RecordFilter &filter() const { return current; }
    // The row of a record id, -1 when the filter does not select it.
    int rowOf(qint64 id) const { return int(ids.indexOf(id)); }
    qint64 idAt(int row) const { return ids.value(row, -1); }
    // Why the last page could not be read; empty when it could.
    QString pageError() const { return failed; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    const StoredRecord *record(int row) const;

    RecordStore *store = nullptr;
    RecordFilter current;
    QList<qint64> ids;
    // Pages read, by page number; a page that could not be read is kept empty, so a database
    // that went away is not asked again for every cell.
    mutable QCache<int, QList<StoredRecord>> pages;
    mutable QString failed;
};

} // namespace kelvra
