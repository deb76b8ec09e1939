#pragma once

#include "station/stationcore.h"

#include <QElapsedTimer>
#include <QWidget>

namespace kelvra
{

// One slot of the station as the operator sees it from two metres: its label in the largest
// type, the state word next (both grow with the tile), then the device, the reason and what to
// do next, which wrap and, where the tile is too small for them, are cut short with the whole
// text in the tooltip and the accessible description. State in words and colour, never colour
// alone; its whole state is its accessible name, so a screen reader reads the station too.
class SlotTile : public QWidget
{
    Q_OBJECT

public:
    explicit SlotTile(QWidget *parent = nullptr);

    void setView(const SlotView &view);
    const SlotView &view() const { return current; }
    // A stopped station's tiles are dimmed (their words and colours stay readable).
    void setDimmed(bool dimmed);
    bool isDimmed() const { return dimmed; }

    // "OK", "FAILED", "flashing 45%": the word read first (brief, for a low tile: "45%").
    static QString stateWord(const SlotView &view, bool brief = false);
    // The device, the reason and the next step, after the word; may be empty.
    static QString detailText(const SlotView &view);
    // What the operator does about a download that did not end OK, in words; empty for none.
    static QString nextStep(const SlotView &view);
    // "OK, 0123456789ABCDEF V1.2, 4.6 s" and the like: the state in words.
    static QString stateText(const SlotView &view);
    // "Slot 3, ttyUSB2: " followed by stateText().
    static QString accessibleText(const SlotView &view);
    static QColor stateColor(SlotView::State state, bool dimmed = false);
    // Black or white, whichever reads better on `fill`.
    static QColor textColor(const QColor &fill);
    // WCAG 2.x contrast ratio of two colours (1 to 21).
    static double contrastRatio(const QColor &a, const QColor &b);

    // The sizes the tile's words are drawn at, for its size now, and whether the label and the
    // state word are drawn whole (beside or under the label, or leading the text below it).
    struct TextSizes {
        int labelPx = 0;
        int wordPx = 0;
        int detailPx = 0; // 0: no room for any
        int detailLines = 0;
        bool labelWhole = false;
        bool wordWhole = false;
    };
    TextSizes textSizes() const;

    // A download's progress alone repaints a tile at most this often; a change of state at once.
    static constexpr int ProgressRepaintMs = 250;

    // Lower than this, the state word goes beside the label.
    static constexpr int CompactBelow = 56;

    QSize sizeHint() const override { return {220, 130}; }
    // Small enough for 128 slots on a 1366×768 screen without scrolling.
    QSize minimumSizeHint() const override { return {96, 40}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Layout;
    Layout layOut() const;

    SlotView current;
    QElapsedTimer sinceShown; // since the state was last shown
    quint64 shownChangeCount = 0;
    bool dimmed = false;
};

} // namespace kelvra
