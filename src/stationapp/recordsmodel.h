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
        Serial,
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

    // Reads the ids again from `store` under `filter`, in the order sorted by. The store must
    // outlive the model or the next call; false, with `error` saying why, leaves the model
    // empty.
    bool load(RecordStore *store, const RecordFilter &filter, QString *error);
    // The order the rows are read in (a header clicked): the view reads them again.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    const RecordOrder &order() const { return sorted; }
    // Newest first, the order new records are put on top in.
    bool newestFirst() const
    {
        return sorted.key == RecordOrder::Key::Finished && sorted.descending;
    }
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

Q_SIGNALS:
    // sort() chose another order: the rows must be read again.
    void orderChanged();

private:
    const StoredRecord *record(int row) const;

    RecordStore *store = nullptr;
    RecordFilter current;
    RecordOrder sorted;
    QList<qint64> ids;
    // Pages read, by page number; a page that could not be read is kept empty, so a database
    // that went away is not asked again for every cell.
    mutable QCache<int, QList<StoredRecord>> pages;
    mutable QString failed;
};

// One row per device (UID) over the records a filter selects: whether it passed, its
// attempts, and how and where its latest attempt ended. Sorted by any column: the rows are
// few (a device each) and held.
class DevicesModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        Uid,
        Passed,
        Attempts,
        LastResult,
        LastFinished,
        LastDetail,
        Stations,
        ColumnCount
    };

    explicit DevicesModel(QObject *parent = nullptr);

    bool load(RecordStore *store, const RecordFilter &filter, QString *error);
    void clear();
    const QList<DeviceSummary> &devices() const { return rows; }
    int neverPassed() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    void sortRows();

    QList<DeviceSummary> rows;
    int sortColumn = LastFinished;
    Qt::SortOrder sortOrder = Qt::DescendingOrder;
};

} // namespace kelvra
