/*
 * Supplies two Qt table models: the latest alarm thresholds by source and channel, and a capped
 * log of user-data frames. Thresholds go through update(), which stamps a changed row with a
 * deadline on a process-wide steady clock. A timer then clears expired highlights and stops itself
 * when none remain. Log rows are appended in batches, and trim() takes the oldest off the front
 * and adds them to the dropped total. Both models announce row changes through Qt's begin/end
 * calls or dataChanged, so attached views stay in step with the containers.
 */
#include "telemetrymodels.h"

#include "telemetrychart.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QElapsedTimer>

namespace kelvra
{

namespace
{
// Milliseconds since the first call, from a monotonic clock: setting the system time neither
// prolongs nor cuts short a highlight.
qint64 steadyMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}
} // namespace

QString hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString asciiText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    // Holds for either signedness of char: bytes from 0x80 up are negative and fail the first
    // test, or positive and fail the second.
    for (char c : bytes)
        text += (c >= 0x20 && c < 0x7f) ? QChar::fromLatin1(c) : QLatin1Char('.');
    return text;
}

ThresholdModel::ThresholdModel(QObject *parent) : QAbstractTableModel(parent)
{
    fadeTimer.setInterval(250);
    connect(&fadeTimer, &QTimer::timeout, this, &ThresholdModel::fade);
}

// Rows are added here but not removed, even for a shorter list, so a source below sourceCount()
// has its four rows. An empty list is ignored.
void ThresholdModel::setSources(const QStringList &names)
{
    if (names.isEmpty())
        return;
    const int before = int(rows.size());
    const int after = int(names.size()) * Channels;
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        // Set before endInsertRows(), because views may read the new rows' labels as soon as the
        // insertion is announced.
        labels = names;
        rows.resize(size_t(after));
        endInsertRows();
    } else {
        labels = names;
    }
    // Rows that were there before need their own signal, as the insertion covers only the new
    // ones. Going from one source to two inserts rows 4 to 7 and refreshes the port of rows 0 to
    // 3.
    if (before > 0)
        Q_EMIT dataChanged(index(0, PortColumn), index(std::min(before, after) - 1, PortColumn));
}

QString ThresholdModel::rowName(int row) const
{
    const QString label = labels.value(row / Channels);
    return label.isEmpty() ? tr("channel %1").arg(row % Channels)
                           : tr("%1 channel %2").arg(label).arg(row % Channels);
}

void ThresholdModel::update(int source, const Threshold &t, qint64 utcMs)
{
    if (t.channel >= Channels || source < 0 || source >= sourceCount())
        return;
    // Source 1, channel 2 lands in row 6; data() and rowName() undo this with / and %.
    const int row = source * Channels + t.channel;
    Row &r = rows[size_t(row)];
    // Without the known test, a first frame whose values equal the defaults would be taken for a
    // repeat and the row would stay "not received yet".
    if (r.known && r.value.value == t.value && r.value.great == t.great && r.value.alarm == t.alarm)
        return;
    r.known = true;
    r.value = t;
    r.changedMs = utcMs;
    // The deadline is on the steady clock, while changedMs keeps the caller's UTC time for
    // display.
    r.highlightUntil = steadyMs() + HighlightMs;
    Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
    if (!fadeTimer.isActive())
        fadeTimer.start();
}

void ThresholdModel::clear()
{
    // A running fadeTimer needs no stop here: the fresh rows have no deadline, so its next tick
    // stops it.
    beginResetModel();
    labels = QStringList{QString()};
    rows.assign(Channels, Row{});
    endResetModel();
}

bool ThresholdModel::isHighlighted(int row) const
{
    return rows[size_t(row)].known && rows[size_t(row)].highlightUntil > steadyMs();
}

// Views don't repaint merely because time passes, so each tick signals the rows whose deadline has
// gone by. With a 250 ms tick, a 1500 ms highlight may stay painted slightly longer.
void ThresholdModel::fade()
{
    bool any = false;
    for (int i = 0; i < int(rows.size()); ++i) {
        if (rows[size_t(i)].highlightUntil == 0)
            continue;
        if (isHighlighted(i)) {
            any = true;
        } else {
            // Zero means no highlight pending, so an expired row is signalled once and skipped on
            // later ticks.
            rows[size_t(i)].highlightUntil = 0;
            Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1));
        }
    }
    if (!any)
        fadeTimer.stop();
}

int ThresholdModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int ThresholdModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ThresholdModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const Row &r = rows[size_t(index.row())];
    if (role == Qt::BackgroundRole)
        return isHighlighted(index.row()) ? QVariant(QBrush(QColor(255, 230, 120))) : QVariant();
    // A screen reader hears what the highlight shows.
    if (role == Qt::AccessibleDescriptionRole) {
        if (!r.known)
            return tr("%1: not received yet").arg(rowName(index.row()));
        return tr("%1: value %2, great %3, alarm %4, changed at %5%6")
            .arg(rowName(index.row()))
            .arg(r.value.value)
            .arg(r.value.great)
            .arg(r.value.alarm)
            .arg(TelemetryChart::timeText(r.changedMs))
            .arg(isHighlighted(index.row()) ? tr(", just now") : QString());
    }
    // Numbers are right-aligned. The value column keeps the default alignment while it holds the
    // "not received yet" text.
    if (role == Qt::TextAlignmentRole)
        return index.column() == ChangedColumn || index.column() == PortColumn ||
                       (!r.known && index.column() == ValueColumn)
                   ? QVariant()
                   : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    // Port and channel follow from the row number alone, so they are answered before the known
    // check and show even for a channel without data.
    if (index.column() == PortColumn)
        return labels.value(index.row() / Channels);
    if (index.column() == ChannelColumn)
        return index.row() % Channels;
    // Thresholds are sent at the device's start and when they change: one that came before
    // the monitor listened is unknown until it changes.
    if (!r.known)
        return index.column() == ValueColumn || role == Qt::AccessibleTextRole
                   ? tr("not received yet")
                   : QVariant();
    switch (index.column()) {
    case PortColumn:
    case ChannelColumn:
        return {};
    case ValueColumn:
        return r.value.value;
    case GreatColumn:
        return r.value.great;
    case AlarmColumn:
        return r.value.alarm;
    case ChangedColumn:
        return TelemetryChart::timeText(r.changedMs);
    }
    return {};
}

QVariant ThresholdModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return {};
    switch (section) {
    case PortColumn:
        return tr("Port");
    case ChannelColumn:
        return tr("Channel");
    case ValueColumn:
        return tr("Value");
    case GreatColumn:
        return tr("Great");
    case AlarmColumn:
        return tr("Alarm");
    case ChangedColumn:
        return tr("Changed");
    }
    return {};
}

UserDataModel::UserDataModel(QObject *parent) : QAbstractTableModel(parent) {}

void UserDataModel::setCap(int cap)
{
    // At least one row is kept, so a cap of zero or less acts as 1.
    limit = std::max(cap, 1);
    trim();
}

// With a cap of 10, 4 rows held and 13 arriving, 3 are skipped, 10 inserted and the 4 oldest
// trimmed, which adds 7 to the dropped count.
void UserDataModel::append(const QList<UserDataRow> &newRows)
{
    if (newRows.isEmpty())
        return;
    // Rows that would go at once are only counted.
    const qsizetype skip = std::max<qsizetype>(0, newRows.size() - limit);
    if (skip > 0) {
        // Counted before trim(), so the total that trim() signals already includes the skipped
        // rows.
        droppedRows += skip;
    }
    const int first = int(rows.size());
    // The last argument is inclusive. The table may exceed its cap between this insertion and
    // trim().
    beginInsertRows({}, first, first + int(newRows.size() - skip) - 1);
    rows.insert(rows.end(), newRows.begin() + skip, newRows.end());
    endInsertRows();
    trim();
    // trim() stays silent when the log was empty before, so skipped rows are reported here;
    // otherwise the same total may be signalled twice.
    if (skip > 0)
        Q_EMIT droppedChanged(droppedRows);
}

void UserDataModel::trim()
{
    // Widened to signed before subtracting: a log below its cap gives a negative excess instead of
    // wrapping around.
    const qint64 excess = qint64(rows.size()) - limit;
    if (excess <= 0)
        return;
    beginRemoveRows({}, 0, int(excess) - 1);
    rows.erase(rows.begin(), rows.begin() + excess);
    endRemoveRows();
    droppedRows += excess;
    Q_EMIT droppedChanged(droppedRows);
}

void UserDataModel::clear()
{
    beginResetModel();
    rows.clear();
    droppedRows = 0;
    endResetModel();
    Q_EMIT droppedChanged(0);
}

QString UserDataModel::rowText(int i) const
{
    QStringList cells;
    // The port is the first column, so starting at the time leaves it out. Tabs and line breaks in
    // the payload can't split the row, as asciiText() turns them into dots.
    for (int c = portShown ? PortColumn : TimeColumn; c < ColumnCount; ++c)
        cells << data(index(i, c), Qt::DisplayRole).toString();
    return cells.join(QLatin1Char('\t'));
}

int UserDataModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int UserDataModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant UserDataModel::data(const QModelIndex &index, int role) const
{
    // The tooltip repeats the cell's text, which lets a long hex dump be read when the column is
    // too narrow.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const UserDataRow &r = rows[size_t(index.row())];
    switch (index.column()) {
    case PortColumn:
        return r.port;
    case TimeColumn:
        return TelemetryChart::timeText(r.utcMs);
    case LengthColumn:
        return r.length;
    case HexColumn:
        return r.dropped ? tr("(dropped: more than 128 bytes)") : hexText(r.data);
    case AsciiColumn:
        return r.dropped ? QString() : asciiText(r.data);
    }
    return {};
}

QVariant UserDataModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation == Qt::Vertical)
        return {};
    switch (section) {
    case PortColumn:
        return tr("Port");
    case TimeColumn:
        return tr("Time");
    case LengthColumn:
        return tr("Length");
    case HexColumn:
        return tr("Hex");
    case AsciiColumn:
        return tr("ASCII");
    }
    return {};
}

} // namespace kelvra
