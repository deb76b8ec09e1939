#pragma once

#include "telemetry/kelvra_structs.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QTimer>

#include <deque>
#include <vector>

namespace kelvra
{

// Each source's four channels' alarm thresholds with the time each last changed: row
// source * Channels + channel. A changed row is highlighted for HighlightMs; a frame that
// repeats the values changes nothing. A channel nothing was received for yet says so.
class ThresholdModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int Channels = 4;
    static constexpr int HighlightMs = 1500;
    enum Column {
        PortColumn,
        ChannelColumn,
        ValueColumn,
        GreatColumn,
        AlarmColumn,
        ChangedColumn,
        ColumnCount
    };

    explicit ThresholdModel(QObject *parent = nullptr);

    // The sources' labels, one per port; more may be added later (a clear() goes back to one
    // source without a label).
    void setSources(const QStringList &labels);
    int sourceCount() const { return int(labels.size()); }
    void update(int source, const Threshold &t, qint64 utcMs);
    void update(const Threshold &t, qint64 utcMs) { update(0, t, utcMs); }
    void clear();
    bool isHighlighted(int row) const;
    bool isKnown(int row) const { return rows[size_t(row)].known; }
    Threshold threshold(int row) const { return rows[size_t(row)].value; }
    qint64 changedMs(int row) const { return rows[size_t(row)].changedMs; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void fade();

    struct Row {
        bool known = false;
        Threshold value{};
        qint64 changedMs = 0;
        qint64 highlightUntil = 0; // steady clock, ms
    };
    QString rowName(int row) const;

    QStringList labels{QString()};
    std::vector<Row> rows = std::vector<Row>(Channels);
    QTimer fadeTimer;
};

// One user-data frame as the log shows it; `dropped` marks a frame announcing more bytes than
// the decoder holds (only its length is known).
struct UserDataRow {
    QString port; // the source's label
    qint64 utcMs = 0;
    int length = 0;
    QByteArray data;
    bool dropped = false;
};

// The user-data log, newest last, capped: the oldest rows go once the cap is reached, and are
// counted.
class UserDataModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int DefaultCap = 10'000;
    enum Column { PortColumn, TimeColumn, LengthColumn, HexColumn, AsciiColumn, ColumnCount };

    explicit UserDataModel(QObject *parent = nullptr);

    void setCap(int rows);
    int cap() const { return limit; }
    void append(const QList<UserDataRow> &newRows);
    void clear();
    qint64 dropped() const { return droppedRows; }
    const UserDataRow &row(int i) const { return rows[size_t(i)]; }
    // The row as text for the clipboard: the columns separated by tabs, the port first when
    // it is shown.
    QString rowText(int i) const;
    void setPortShown(bool shown) { portShown = shown; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

Q_SIGNALS:
    void droppedChanged(qint64 dropped);

private:
    void trim();

    std::deque<UserDataRow> rows;
    int limit = DefaultCap;
    qint64 droppedRows = 0;
    bool portShown = false;
};

// "48 65 6C 6C 6F" and "Hello": the bytes in hex, and as printable ASCII with a dot for others.
QString hexText(const QByteArray &bytes);
QString asciiText(const QByteArray &bytes);

} // namespace kelvra
