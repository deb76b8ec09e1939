#pragma once

#include "telemetryseries.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <optional>

namespace kelvra
{

// The voltage series against time, drawn with QPainter. The view follows the newest points
// over a chosen span until the user pauses, zooms (wheel, or dragging a range) or pans
// (dragging with the right or middle button, Shift+drag, the arrow keys); reset follows
// again. Each paint reduces the visible points to one minimum and maximum per pixel column,
// so it costs the same for a minute or an hour of a full line. The owner calls dataAdded()
// from a timer rather than per frame. Its accessible description carries the latest values.
class TelemetryChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 MinSpanMs = 20;
    // Zooming out stops at a year (the store holds 49 days at most).
    static constexpr qint64 MaxSpanMs = qint64(366) * 86'400'000;
    static const char *const SeriesNames[TelemetrySeries::Count];

    explicit TelemetryChart(const TelemetrySeries *series, QWidget *parent = nullptr);

    // 0: everything there is.
    void setSpan(qint64 ms);
    qint64 span() const { return spanMs; }
    void setPaused(bool paused);
    bool isPaused() const { return !following; }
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

    // "volt1 -12, volt2 40, linkq 87 at 12:04:31.250" for the point `index` (visible series).
    QString describe(qint64 index) const;
    QString readout() const { return cursorText; }
    // Moves the cursor read-out to the point nearest the time at `x` (widget coordinates);
    // among points of the same time, to the one nearest `y` when it is given.
    void pointAt(int x, int y = -1);
    // The plot's area inside the widget.
    QRect plotRect() const;
    qint64 timeAtX(double x) const;

    static QColor seriesColor(int series);
    static QString timeText(qint64 ms, bool withMs = true);

Q_SIGNALS:
    void readoutChanged(const QString &text);
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    enum class Drag { None, Select, Pan };
    double xOf(qint64 ms, const QRect &plot) const;
    void setCursorIndex(qint64 index);
    int legendHit(const QPoint &pos) const;
    void updateDescription();

    const TelemetrySeries *data;
    qint64 spanMs = 60'000;
    bool following = true;
    qint64 fixedStart = 0;
    qint64 fixedEnd = 0;
    bool shown[TelemetrySeries::Count] = {true, true, true};
    bool yAuto = true;
    double yLo = -128, yHi = 127;
    int fixedLo = -128, fixedHi = 127;
    qint64 shownUntil = -1;   // the last point time the latest paint took in
    QElapsedTimer paintClock; // since the latest paint

    Drag drag = Drag::None;
    QPoint dragFrom;
    QPoint dragTo;
    qint64 panStartView = 0;
    qint64 cursor = -1; // index of the point under the pointer
    int cursorX = -1;
    QString cursorText;
    QString description;
};

} // namespace kelvra
