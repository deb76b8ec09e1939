#pragma once

#include "station/stationcore.h"

#include <QElapsedTimer>
#include <QWidget>

namespace kelvra
{

// One slot of the station as the operator sees it from a step away: its label in large type,
// the state in words and colour (never colour alone), the device and the download's progress.
// Its whole state is its accessible name, so a screen reader reads the station too.
class SlotTile : public QWidget
{
    Q_OBJECT

public:
    explicit SlotTile(QWidget *parent = nullptr);

    void setView(const SlotView &view);
    const SlotView &view() const { return current; }

    // "OK, 0123456789ABCDEF V1.2, 4.6 s" and the like: the state in words.
    static QString stateText(const SlotView &view);
    // "Slot 3, ttyUSB2: " followed by stateText().
    static QString accessibleText(const SlotView &view);
    static QColor stateColor(SlotView::State state);

    // A download's progress alone repaints a tile at most this often; a change of state at once.
    static constexpr int ProgressRepaintMs = 250;

    QSize sizeHint() const override { return {220, 130}; }
    QSize minimumSizeHint() const override { return {120, 72}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SlotView current;
    QElapsedTimer sinceShown; // since the state was last shown
    quint64 shownChangeCount = 0;
};

} // namespace kelvra
