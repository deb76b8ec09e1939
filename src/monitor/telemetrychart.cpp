#include "telemetrychart.h"

#include <QAccessible>
#include <QDateTime>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kelvra
{

const char *const TelemetryChart::SeriesNames[TelemetrySeries::Count] = {"volt1", "volt2", "linkq"};

namespace
{
constexpr int LeftMargin = 44;
constexpr int RightMargin = 10;
constexpr int TopMargin = 22;
constexpr int BottomMargin = 22;
constexpr int LegendEntryWidth = 70;
constexpr double WheelZoom = 0.8; // one notch narrows the view to this much

// A step of 1, 2 or 5 times a power of ten that gives about `wanted` ticks over `range`.
double niceStep(double range, int wanted)
{
    const double raw = range / std::max(wanted, 1);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw)
            return m * mag;
    return 10 * mag;
}

// Time steps people read: milliseconds, seconds, minutes, hours.
qint64 niceTimeStep(qint64 range, int wanted)
{
    static const qint64 steps[] = {1,       2,       5,        10,       20,       50,      100,
                                   200,     500,     1000,     2000,     5000,     10000,   15000,
                                   30000,   60000,   120000,   300000,   600000,   900000,  1800000,
                                   3600000, 7200000, 10800000, 21600000, 43200000, 86400000};
    const qint64 raw = range / std::max(wanted, 1);
    for (qint64 s : steps)
        if (s >= raw)
            return s;
    constexpr qint64 Day = 86'400'000; // wider views: whole days
    return (raw + Day - 1) / Day * Day;
}
} // namespace

TelemetryChart::TelemetryChart(const TelemetrySeries *series, QWidget *parent)
    : QWidget(parent), data(series)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 180);
    setAccessibleName(tr("Telemetry chart"));
    setAutoFillBackground(false);
    updateDescription();
}

QColor TelemetryChart::seriesColor(int series)
{
    static const QColor colors[TelemetrySeries::Count] = {
        QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c)};
    return colors[series];
}

QString TelemetryChart::timeText(qint64 ms, bool withMs)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(withMs ? QStringLiteral("HH:mm:ss.zzz")
                                                              : QStringLiteral("HH:mm:ss"));
}

void TelemetryChart::setSpan(qint64 ms)
{
    spanMs = std::max<qint64>(ms, 0);
    following = true;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setPaused(bool paused)
{
    if (paused == !following)
        return;
    if (paused) {
        fixedStart = viewStart();
        fixedEnd = viewEnd();
    }
    following = !paused;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setSeriesVisible(int series, bool visible)
{
    if (shown[series] == visible)
        return;
    shown[series] = visible;
    updateDescription();
    if (cursor >= 0)
        setCursorIndex(cursor);
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setAutoY(bool on)
{
    yAuto = on;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setFixedY(int lo, int hi)
{
    fixedLo = std::min(lo, hi);
    fixedHi = std::max(lo, hi);
    if (fixedHi == fixedLo)
        ++fixedHi;
    update();
}

void TelemetryChart::resetView()
{
    following = true;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setView(qint64 t0, qint64 t1)
{
    if (t1 - t0 > MaxSpanMs) {
        const qint64 mid = t0 + (t1 - t0) / 2;
        t0 = mid - MaxSpanMs / 2;
        t1 = t0 + MaxSpanMs;
    }
    if (t1 - t0 < MinSpanMs) {
        const qint64 mid = (t0 + t1) / 2;
        t0 = mid - MinSpanMs / 2;
        t1 = t0 + MinSpanMs;
    }
    fixedStart = t0;
    fixedEnd = t1;
    following = false;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::zoom(double factor, qint64 aroundMs)
{
    const qint64 t0 = viewStart(), t1 = viewEnd();
    // Far out, the view stops at MaxSpanMs (setView), before the times could overflow.
    const double left = std::min(double(aroundMs - t0) * factor, double(MaxSpanMs)),
                 right = std::min(double(t1 - aroundMs) * factor, double(MaxSpanMs));
    setView(aroundMs - qint64(std::llround(left)), aroundMs + qint64(std::llround(right)));
}

void TelemetryChart::pan(qint64 ms)
{
    setView(viewStart() + ms, viewEnd() + ms);
}

qint64 TelemetryChart::viewEnd() const
{
    if (!following)
        return fixedEnd;
    return data->isEmpty() ? QDateTime::currentMSecsSinceEpoch() : data->lastTime() + 1;
}

qint64 TelemetryChart::viewStart() const
{
    if (!following)
        return fixedStart;
    if (spanMs == 0)
        return data->isEmpty() ? viewEnd() - 60'000
                               : std::min(data->firstTime(), viewEnd() - MinSpanMs);
    return viewEnd() - spanMs;
}

void TelemetryChart::dataAdded()
{
    updateDescription();
    if (data->isEmpty()) {
        setCursorIndex(-1); // the read-out of a point that is gone goes with it
        shownUntil = -1;
        update();
        return;
    }
    if (data->lastTime() == shownUntil)
        return;
    if (!following) {
        // A paused view that ends before the new points looks the same: no repaint.
        if (shownUntil < viewEnd())
            update();
        return;
    }
    // Following a wide view, new points move it by less than a pixel most of the time (an
    // hour over 1600 pixels is 2.25 s a column): repaint once they have moved it a column,
    // or a second has passed, rather than on every call.
    const qint64 span = std::max<qint64>(viewEnd() - viewStart(), 1);
    const qint64 moved = (data->lastTime() - shownUntil) * std::max(plotRect().width(), 1) / span;
    if (shownUntil < 0 || moved >= 1 || !paintClock.isValid() || paintClock.elapsed() >= 1000)
        update();
}

QString TelemetryChart::describe(qint64 index) const
{
    if (index < 0 || index >= data->size())
        return tr("no data");
    const TelemetrySeries::Values v = data->values(index);
    QStringList parts;
    for (int s = 0; s < TelemetrySeries::Count; ++s)
        if (shown[s])
            parts << QStringLiteral("%1 %2").arg(QLatin1String(SeriesNames[s])).arg(int(v[s]));
    if (parts.isEmpty())
        parts << tr("no series shown");
    return parts.join(QStringLiteral(", ")) + tr(" at ") + timeText(data->timeAt(index));
}

void TelemetryChart::updateDescription()
{
    const QString text = describe(data->size() - 1);
    if (text == description)
        return;
    description = text;
    setAccessibleDescription(text);
}

QRect TelemetryChart::plotRect() const
{
    return rect().adjusted(LeftMargin, TopMargin, -RightMargin, -BottomMargin);
}

double TelemetryChart::xOf(qint64 ms, const QRect &plot) const
{
    const qint64 t0 = viewStart(), t1 = viewEnd();
    return plot.left() + double(ms - t0) * plot.width() / double(std::max<qint64>(t1 - t0, 1));
}

qint64 TelemetryChart::timeAtX(double x) const
{
    const QRect plot = plotRect();
    const qint64 t0 = viewStart(), t1 = viewEnd();
    return t0 + qint64(std::floor((x - plot.left()) * double(t1 - t0) / std::max(plot.width(), 1)));
}

void TelemetryChart::pointAt(int x, int y)
{
    cursorX = x;
    qint64 index = data->nearest(timeAtX(x));
    // Frames read together share a millisecond: of those, the one whose value (of a shown
    // series) lies nearest the pointer, so pointing at a spike reads the spike.
    if (index >= 0 && y >= 0) {
        const QRect plot = plotRect();
        const double value =
            yLo + double(plot.bottom() - y) * (yHi - yLo) / std::max(plot.height() - 1, 1);
        const qint64 t = data->timeAt(index);
        double best = -1;
        for (qint64 i = data->lowerBound(t); i < data->size() && data->timeAt(i) == t; ++i) {
            for (int s = 0; s < TelemetrySeries::Count; ++s) {
                const double distance = std::abs(data->value(s, i) - value);
                if (shown[s] && (best < 0 || distance < best)) {
                    best = distance;
                    index = i;
                }
            }
        }
    }
    setCursorIndex(index);
    update();
}

void TelemetryChart::setCursorIndex(qint64 index)
{
    cursor = index;
    const QString text = index < 0 ? QString() : describe(index);
    if (text == cursorText)
        return;
    cursorText = text;
    Q_EMIT readoutChanged(text);
}

int TelemetryChart::legendHit(const QPoint &pos) const
{
    if (pos.y() > TopMargin)
        return -1;
    const int i = (pos.x() - LeftMargin) / LegendEntryWidth;
    return pos.x() >= LeftMargin && i < TelemetrySeries::Count ? i : -1;
}

void TelemetryChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect plot = plotRect();
    p.fillRect(rect(), palette().base());
    p.setPen(palette().mid().color());
    p.drawRect(plot.adjusted(0, 0, -1, -1));

    const qint64 t0 = viewStart(), t1 = viewEnd();
    const int columns = std::max(plot.width(), 1);
    const std::vector<ChartColumn> cols = reduceToColumns(*data, t0, t1, columns);
    shownUntil = data->isEmpty() ? -1 : data->lastTime();
    paintClock.start();

    // y: the visible series' extremes (auto) or the fixed range.
    if (yAuto) {
        int lo = 128, hi = -129;
        for (const ChartColumn &c : cols) {
            if (c.empty)
                continue;
            for (int s = 0; s < TelemetrySeries::Count; ++s) {
                if (!shown[s])
                    continue;
                lo = std::min<int>(lo, c.lo[s]);
                hi = std::max<int>(hi, c.hi[s]);
            }
        }
        if (lo > hi) {
            lo = -128;
            hi = 127;
        }
        const double pad = std::max(1.0, (hi - lo) * 0.05);
        yLo = lo - pad;
        yHi = hi + pad;
    } else {
        yLo = fixedLo;
        yHi = fixedHi;
    }
    auto yOf = [&](double v) {
        return plot.bottom() - (v - yLo) * (plot.height() - 1) / (yHi - yLo);
    };

    // Grid and labels.
    const QFontMetrics fm(font());
    p.setPen(palette().text().color());
    const double yStep = niceStep(yHi - yLo, std::max(2, plot.height() / 40));
    for (double v = std::ceil(yLo / yStep) * yStep; v <= yHi; v += yStep) {
        const double y = yOf(v);
        p.setPen(QPen(palette().midlight().color(), 0, Qt::DotLine));
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(palette().text().color());
        p.drawText(QRectF(0, y - fm.height() / 2.0, LeftMargin - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
    }
    const qint64 tStep = niceTimeStep(t1 - t0, std::max(2, plot.width() / 110));
    const qint64 offset = QDateTime::fromMSecsSinceEpoch(t0).offsetFromUtc() * 1000LL;
    for (qint64 t = ((t0 + offset + tStep - 1) / tStep) * tStep - offset; t < t1; t += tStep) {
        const double x = xOf(t, plot);
        p.setPen(QPen(palette().midlight().color(), 0, Qt::DotLine));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        p.setPen(palette().text().color());
        p.drawText(QRectF(x - 60, plot.bottom() + 2, 120, BottomMargin - 2),
                   Qt::AlignHCenter | Qt::AlignTop, timeText(t, tStep < 1000));
    }

    // The series: per column a bar from minimum to maximum, joined to the column before.
    p.setClipRect(plot);
    for (int s = 0; s < TelemetrySeries::Count; ++s) {
        if (!shown[s])
            continue;
        QList<QLineF> lines;
        lines.reserve(qsizetype(cols.size()) * 2);
        std::optional<QPointF> last;
        for (int c = 0; c < columns; ++c) {
            const ChartColumn &col = cols[size_t(c)];
            if (col.empty)
                continue;
            const double x = plot.left() + c + 0.5;
            const QPointF first(x, yOf(col.first[s]));
            if (last)
                lines << QLineF(*last, first);
            if (col.lo[s] != col.hi[s])
                lines << QLineF(x, yOf(col.lo[s]), x, yOf(col.hi[s]));
            last = QPointF(x, yOf(col.last[s]));
        }
        // A single point joins nothing: a dot shows it.
        if (lines.isEmpty() && last)
            lines << QLineF(*last - QPointF(1, 0), *last + QPointF(1, 0));
        p.setPen(QPen(seriesColor(s), 1));
        p.drawLines(lines);
    }

    // The range being dragged, and the cursor with its values.
    if (drag == Drag::Select) {
        const QRect band = QRect(dragFrom, dragTo).normalized();
        p.fillRect(QRect(band.left(), plot.top(), band.width(), plot.height()),
                   QColor(100, 150, 255, 60));
    }
    if (cursor >= 0 && cursor < data->size() && cursorX >= 0) {
        const double x = xOf(data->timeAt(cursor), plot);
        p.setPen(QPen(palette().dark().color(), 0, Qt::DashLine));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        for (int s = 0; s < TelemetrySeries::Count; ++s) {
            if (!shown[s])
                continue;
            p.setPen(seriesColor(s));
            p.drawEllipse(QPointF(x, yOf(data->value(s, cursor))), 3, 3);
        }
    }
    p.setClipping(false);

    // Legend: a click on an entry hides or shows its series.
    for (int s = 0; s < TelemetrySeries::Count; ++s) {
        const int x = LeftMargin + s * LegendEntryWidth;
        const QColor color = shown[s] ? seriesColor(s) : palette().mid().color();
        p.fillRect(QRect(x, TopMargin / 2 - 2, 14, 4), color);
        p.setPen(shown[s] ? palette().text().color() : palette().mid().color());
        p.drawText(QRect(x + 18, 0, LegendEntryWidth - 18, TopMargin),
                   Qt::AlignVCenter | Qt::AlignLeft, QLatin1String(SeriesNames[s]));
    }
    p.setPen(palette().text().color());
    const QString state = data->isEmpty() ? tr("No data") : following ? QString() : tr("Paused");
    p.drawText(QRect(0, 0, width() - RightMargin, TopMargin), Qt::AlignVCenter | Qt::AlignRight,
               state);
}

void TelemetryChart::mousePressEvent(QMouseEvent *event)
{
    const int hit = legendHit(event->position().toPoint());
    if (event->button() == Qt::LeftButton && hit >= 0) {
        setSeriesVisible(hit, !shown[hit]);
        return;
    }
    dragFrom = dragTo = event->position().toPoint();
    panStartView = viewStart();
    const bool panning =
        event->button() == Qt::RightButton || event->button() == Qt::MiddleButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier));
    drag = panning ? Drag::Pan : event->button() == Qt::LeftButton ? Drag::Select : Drag::None;
    if (drag == Drag::Pan)
        setPaused(true);
}

void TelemetryChart::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    switch (drag) {
    case Drag::Pan: {
        const qint64 span = viewEnd() - viewStart();
        const qint64 shift =
            qint64(double(dragFrom.x() - pos.x()) * span / std::max(plotRect().width(), 1));
        setView(panStartView + shift, panStartView + shift + span);
        break;
    }
    case Drag::Select:
        dragTo = pos;
        update();
        break;
    case Drag::None:
        break;
    }
    pointAt(pos.x(), pos.y());
}

void TelemetryChart::mouseReleaseEvent(QMouseEvent *event)
{
    if (drag == Drag::Select) {
        dragTo = event->position().toPoint();
        if (std::abs(dragTo.x() - dragFrom.x()) > 3) {
            const qint64 a = timeAtX(std::min(dragFrom.x(), dragTo.x()));
            const qint64 b = timeAtX(std::max(dragFrom.x(), dragTo.x()));
            setView(a, b);
        }
    }
    drag = Drag::None;
    update();
}

void TelemetryChart::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second click of a quick double click on a legend entry toggles it back; only a
    // double click on the plot resets the view.
    const int hit = legendHit(event->position().toPoint());
    if (event->button() == Qt::LeftButton && hit >= 0) {
        setSeriesVisible(hit, !shown[hit]);
        return;
    }
    resetView();
}

void TelemetryChart::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    if (delta.y() != 0) {
        zoom(std::pow(WheelZoom, delta.y() / 120.0), timeAtX(event->position().x()));
    } else if (delta.x() != 0) {
        pan(-(viewEnd() - viewStart()) * delta.x() / 1200);
    }
    event->accept();
}

void TelemetryChart::keyPressEvent(QKeyEvent *event)
{
    const qint64 span = viewEnd() - viewStart();
    const qint64 mid = viewStart() + span / 2;
    switch (event->key()) {
    case Qt::Key_Left:
        pan(-span / 10);
        break;
    case Qt::Key_Right:
        pan(span / 10);
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoom(WheelZoom, mid);
        break;
    case Qt::Key_Minus:
        zoom(1 / WheelZoom, mid);
        break;
    case Qt::Key_Home:
        resetView();
        break;
    case Qt::Key_Space:
        setPaused(following);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void TelemetryChart::leaveEvent(QEvent *)
{
    cursorX = -1;
    setCursorIndex(-1);
    update();
}

} // namespace kelvra
