#pragma once

#include "telemetryseries.h"

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QPen>
#include <QPoint>
#include <QPolygonF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class QPainter;

namespace kelvra
{

// The voltage series of one or more sources against one time axis, drawn with QPainter. The
// view follows the newest points over a chosen span until the user pauses, zooms (wheel, or
// dragging a range) or pans (dragging with the right or middle button, Shift+drag, the arrow
// keys); reset follows again. Each paint reduces the visible points to one minimum and maximum
// per pixel column, so it costs the same for a minute or an hour of a full line. Lines break
// at the series' gaps, which are shaded. Two cursors measure between points (a click, Ctrl+
// click, the keys 1 and 2), and trigger markers show as flagged lines. The owner calls
// dataAdded() from a timer rather than per frame. Its accessible description carries the
// latest values, the gaps in view and the cursors' read-out.
class TelemetryChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 MinSpanMs = 20;
    // Zooming out stops at a year (the store holds 49 days at most).
    static constexpr qint64 MaxSpanMs = qint64(366) * 86'400'000;
    // A press and release at most this far apart is a click, not a dragged range.
    static constexpr int ClickSlop = 3;
    // A loss is live when the source's last point came no longer than this before it was seen.
    static constexpr qint64 LiveLossMs = 60'000;
    static const char *const SeriesNames[TelemetrySeries::Count];

    struct ChartSource {
        const TelemetrySeries *series;
        QString label; // "ttyUSB0": names its traces when there are several sources
    };

    // A legend entry: a click on it hides or shows its channel.
    struct LegendEntry {
        QRect box;
        int source;
        int channel;
        QString text; // "volt1", or "ttyUSB0 volt1" with several sources
    };

    explicit TelemetryChart(QWidget *parent = nullptr);
    // One source without a label.
    explicit TelemetryChart(const TelemetrySeries *series, QWidget *parent = nullptr);

    void setSources(const QList<ChartSource> &sources);
    int sourceCount() const { return int(sourceList.size()); }
    void setSourceVisible(int source, bool visible);
    bool isSourceVisible(int source) const;

    // 0: everything there is.
    void setSpan(qint64 ms);
    qint64 span() const { return spanMs; }
    void setPaused(bool paused);
    bool isPaused() const { return !following; }
    // A channel (volt1, volt2, linkq) of every source.
    void setSeriesVisible(int series, bool visible);
    bool isSeriesVisible(int series) const { return shown[series]; }
    void setAutoY(bool on);
    bool autoY() const { return yAuto; }
    void setFixedY(int lo, int hi);
    void resetView();
    // Shows [t0, t1) and stops following.
    void setView(qint64 t0, qint64 t1);
    // Narrows (factor < 1) or widens the view around a time, which stays where it is.
    void zoom(double factor, qint64 aroundMs);
    void pan(qint64 ms);
    qint64 viewStart() const;
    qint64 viewEnd() const;
    // The y range drawn last (what auto or fixed chose).
    std::pair<double, double> yRange() const { return {yLo, yHi}; }

    // New points (or none at all after a clear): repaints when the view shows them and
    // updates the accessible description.
    void dataAdded();

    // "volt1 -12, volt2 40, linkq 87 at 12:04:31.250" for the point `index` of the first
    // source, or of `source` (visible series).
    QString describe(qint64 index) const;
    QString describe(int source, qint64 index) const;
    // The values under the pointer; with several sources, per source
    // ("ttyUSB0: volt1 3, ... at 12:04:31.250; ttyUSB1: ...").
    QString readout() const { return hoverText; }
    // Moves the read-out to the points nearest the time at `x` (widget coordinates); among
    // points of the same time, to the one nearest `y` when it is given.
    void pointAt(int x, int y = -1);
    // The plot's area inside the widget, or inside `area` when painting there.
    QRect plotRect() const;
    QRect plotRect(const QRect &area) const;
    qint64 timeAtX(double x) const;

    // The lines of a trace as the next paint draws them for the current view and size: one
    // polyline per stretch between gaps (empty when the trace is hidden).
    QList<QPolygonF> polylines(int source, int channel) const;
    // The legend as drawn at the current size (it wraps to more rows when narrow).
    std::vector<LegendEntry> legendEntries() const { return legend(rect()); }
    // What the pointer at `pos` over a gap shows ("connection lost 12:04:31.250 –
    // 12:04:36.100 (4.9 s)", "no data for 4.9 s"); empty elsewhere.
    QString gapToolTip(const QPoint &pos) const;

    // The measuring cursors (0 and 1, shown as "1" and "2"): a cursor sits on the time of the
    // nearest point of the first visible source that has points.
    using QWidget::setCursor;
    void setCursor(int which, qint64 ms);
    void clearCursors();
    std::optional<qint64> cursorTime(int which) const
    {
        return which == 0 || which == 1 ? cursors[size_t(which)] : std::nullopt;
    }
    int activeCursor() const { return active; }
    // "1 12:04:31.250, 2 12:04:33.750, Δt 2.500 s; volt1 3 → 15, Δ +12 (+4.8 /s); ..."; with
    // one cursor its time and values; empty with none.
    QString cursorsText() const { return cursorText; }

    // Trigger times, drawn as flagged lines where in view.
    void setMarkers(const QList<qint64> &ms);
    QList<qint64> markers() const { return markerTimes; }

    // Draws the chart as shown into `area` of a painter (the widget's paint and saveImage).
    void paint(QPainter &painter, const QRect &area) const;
    // The chart as shown, at its size, to a .png or .svg file; an existing file is replaced
    // whole or left as it was.
    bool saveImage(const QString &path, QString *error) const;

    static QColor seriesColor(int series);
    // A source after the first draws in a darker shade of its channel's colour, dashed.
    static QPen tracePen(int source, int channel);
    static QColor cursorColor();
    static QColor markerColor();
    static QString timeText(qint64 ms, bool withMs = true);

Q_SIGNALS:
    void readoutChanged(const QString &text);
    void cursorsChanged(const QString &text);
    void viewChanged();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    enum class Drag { None, Select, Pan };
    struct ViewGap {
        int source;
        qint64 fromMs;
        qint64 toMs; // the view's end for a loss still going on
        bool open;
        TelemetrySeries::Gap::Reason reason;
    };
    // Everything one paint needs, from the view and an area.
    struct Frame {
        QRect area;
        QRect plot;
        qint64 t0 = 0, t1 = 0;
        double yLo = -128, yHi = 127;
        std::vector<std::vector<ChartStretch>> stretches; // per source; empty when hidden
    };

    Frame layout(const QRect &area) const;
    QList<QPolygonF> tracePolylines(const Frame &frame, int source, int channel) const;
    std::vector<LegendEntry> legend(const QRect &area, int *height = nullptr) const;
    std::vector<ViewGap> gapsIn(qint64 t0, qint64 t1) const;
    QString gapText(const ViewGap &gap, bool withMs) const;
    double xOf(qint64 ms, const Frame &frame) const;
    bool hasData() const;
    qint64 newestTime() const; // -1 with no points
    // The first visible source that has points; -1 when none.
    int leadSource() const;
    bool traceShown(int source, int channel) const;
    void setHover(std::vector<qint64> indices);
    void refreshHover();
    void refreshCursors();
    void placeCursor(int which, qint64 ms);
    void stepCursor(int direction);
    int legendHit(const QPoint &pos) const;
    void updateDescription();
    void noteViewChanged();

    QList<ChartSource> sourceList;
    QList<bool> sourceShown;
    qint64 spanMs = 60'000;
    bool following = true;
    qint64 fixedStart = 0;
    qint64 fixedEnd = 0;
    bool shown[TelemetrySeries::Count] = {true, true, true};
    bool yAuto = true;
    mutable double yLo = -128, yHi = 127;
    int fixedLo = -128, fixedHi = 127;
    std::vector<qint64> shownUntil; // per source, the last point time the latest paint took in
    std::vector<bool> shownBroken;  // per source, whether that paint drew a loss at the end
    // Per source: lost while its points were live (near the clock), so a following view goes
    // on with the clock and the loss grows at its end.
    std::vector<bool> liveLoss;
    std::vector<bool> lossSeen; // per source, dataAdded() has seen its loss
    qint64 shownEnd = -1;       // the view's end at the latest paint
    QElapsedTimer paintClock;   // since the latest paint

    Drag drag = Drag::None;
    QPoint dragFrom;
    QPoint dragTo;
    qint64 panStartView = 0;
    bool panMoved = false;     // a right click that did not move shows the context menu
    std::vector<qint64> hover; // per source, the point under the pointer (-1: none)
    int hoverX = -1;
    std::optional<QPoint> pointer; // where the pointer is over the widget
    QString hoverText;
    std::array<std::optional<qint64>, 2> cursors;
    int active = 0;
    QString cursorText;
    QList<qint64> markerTimes;
    QString description;
};

} // namespace kelvra
