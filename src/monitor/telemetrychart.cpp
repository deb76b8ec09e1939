/*
 * Draws telemetry from one or more series on a shared time axis and turns mouse, wheel and key
 * input into zooming, panning, hover read-outs and measuring cursors. The chart reads series that
 * others fill; after a change to them, dataAdded() compares them with what the last paintEvent()
 * recorded and decides whether a repaint is worth it. The view either follows the data, with
 * viewStart() and viewEnd() computing it anew on each call, or is fixed by setView() or a pause.
 * layout() reads that view into a Frame, from which paint() draws both the widget and
 * saveImage()'s picture. setSources() sizes the per-source state that the other methods index by
 * source number.
 */
#include "telemetrychart.h"

#include <QAccessible>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kelvra
{

// Indexed by channel, so the order has to match the channels of TelemetrySeries and the colours in
// seriesColor(). The names go into the legend, the read-outs and the accessible description.
const char *const TelemetryChart::SeriesNames[TelemetrySeries::Count] = {"volt1", "volt2", "linkq"};

namespace
{
// Pixels around the plot: value labels are drawn right-aligned in the left margin and time labels
// in the bottom one. plotRect() and paint() both rely on these numbers.
constexpr int LeftMargin = 44;
constexpr int RightMargin = 10;
constexpr int LegendRowHeight = 22;
constexpr int BottomMargin = 22;
constexpr int LegendEntryWidth = 70; // at least; longer names take what they need
constexpr double WheelZoom = 0.8;    // one notch narrows the view to this much
constexpr int GapsListed = 8;        // in the accessible description; the rest are counted

// A step of 1, 2 or 5 times a power of ten that gives about `wanted` ticks over `range`.
double niceStep(double range, int wanted)
{
    // The range must be above zero, since its logarithm is taken; layout() and setFixedY() see to
    // that. A range of 280 with 7 ticks wanted gives 40, whose power of ten is 10, and of 10, 20
    // and 50 the first that is large enough is 50.
    const double raw = range / std::max(wanted, 1);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw)
            return m * mag;
    // Reached only if rounding in the logarithm leaves the raw step just above ten times its power
    // of ten.
    return 10 * mag;
}

// Time steps people read: milliseconds, seconds, minutes, hours.
qint64 niceTimeStep(qint64 range, int wanted)
{
    // In ascending order, because the first step that is large enough is taken: 60000 ms with 7
    // ticks wanted asks for 8571 and gets 10000.
    static const qint64 steps[] = {1,       2,       5,        10,       20,       50,      100,
                                   200,     500,     1000,     2000,     5000,     10000,   15000,
                                   30000,   60000,   120000,   300000,   600000,   900000,  1800000,
                                   3600000, 7200000, 10800000, 21600000, 43200000, 86400000};
    const qint64 raw = range / std::max(wanted, 1);
    for (qint64 s : steps)
        if (s >= raw)
            return s;
    constexpr qint64 Day = 86'400'000; // wider views: whole days
    // Rounds up to a multiple of a day, so 100000000 ms becomes two days, not one.
    return (raw + Day - 1) / Day * Day;
}

// Seconds from milliseconds, rounded half away from zero in whole numbers (4850 ms is 4.9 s
// to one decimal, which a double's 4.85 would not give).
QString secondsText(qint64 ms, int decimals)
{
    // The milliseconds that one unit of the last decimal stands for: 100 for one decimal, 1 for
    // three. With 4850 ms, adding half a unit and dividing gives 49, which is then split by the
    // scale of 10 into 4 and 9.
    qint64 unit = 1;
    for (int d = decimals; d < 3; ++d)
        unit *= 10;
    const qint64 magnitude = (std::abs(ms) + unit / 2) / unit;
    qint64 scale = 1;
    for (int d = 0; d < decimals; ++d)
        scale *= 10;
    QString text = QString::number(magnitude / scale);
    if (decimals > 0)
        text += QLatin1Char('.') +
                QStringLiteral("%1").arg(magnitude % scale, decimals, 10, QLatin1Char('0'));
    // The minus sign depends on the rounded number, so -40 ms to one decimal reads 0.0 rather than
    // -0.0.
    return ms < 0 && magnitude > 0 ? QLatin1Char('-') + text : text;
}

QString signedText(double v, int decimals)
{
    const QString text = QString::number(v, 'f', decimals);
    return v > 0 ? QLatin1Char('+') + text : text;
}

// A rate with about three significant digits, without a trail of zeros for whole numbers.
QString rateText(double perSecond)
{
    if (perSecond == 0)
        return QStringLiteral("0");
    const double magnitude = std::abs(perSecond);
    // Fewer decimals as the number grows: 250 reads +250, 12.34 reads +12.3 and 0.1234 reads
    // +0.123.
    return signedText(perSecond, magnitude >= 100 ? 0 : magnitude >= 1 ? 1 : 3);
}
} // namespace

TelemetryChart::TelemetryChart(QWidget *parent) : QWidget(parent)
{
    // Without tracking, move events come only while a button is held, and the hover read-out would
    // not follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 180);
    setAccessibleName(tr("Telemetry chart"));
    // paint() fills the whole area itself, so Qt need not fill it beforehand.
    setAutoFillBackground(false);
    updateDescription();
}

TelemetryChart::TelemetryChart(const TelemetrySeries *series, QWidget *parent)
    : TelemetryChart(parent)
{
    // The label can stay empty, as labels are shown only when there are several sources. The
    // series is read through this pointer at every later paint, so it must stay valid until other
    // sources are set.
    setSources({{series, QString()}});
}

void TelemetryChart::setSources(const QList<ChartSource> &sources)
{
    // The list and all the per-source state below change together, because later code indexes each
    // of them with the same source number. Every source starts visible, and -1 stands for "nothing
    // painted yet" in shownUntil and "no point" in hover.
    sourceList = sources;
    sourceShown = QList<bool>(sources.size(), true);
    shownUntil.assign(size_t(sources.size()), -1);
    shownBroken.assign(size_t(sources.size()), false);
    liveLoss.assign(size_t(sources.size()), false);
    lossSeen.assign(size_t(sources.size()), false);
    hover.assign(size_t(sources.size()), -1);
    // Called after the resize, since it walks all sources. With no point left under the pointer
    // the read-out becomes empty, and listeners hear of it if it was not empty before.
    setHover(hover);
    refreshCursors();
    updateDescription();
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setSourceVisible(int source, bool visible)
{
    // The bounds are tested before the list is read, and an unchanged state returns early so that
    // viewChanged() is not emitted for nothing.
    if (source < 0 || source >= sourceCount() || sourceShown[source] == visible)
        return;
    sourceShown[source] = visible;
    refreshHover();
    noteViewChanged();
}

bool TelemetryChart::isSourceVisible(int source) const
{
    return source >= 0 && source < sourceCount() && sourceShown[source];
}

QColor TelemetryChart::seriesColor(int series)
{
    static const QColor colors[TelemetrySeries::Count] = {
        QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c)};
    return colors[series];
}

// The first source is drawn solid in the plain channel colour. Later ones darken with a factor of
// 150 for source 1, 200 for source 2 and 250 from source 3 on, so from there on the pens look
// alike.
QPen TelemetryChart::tracePen(int source, int channel)
{
    if (source == 0)
        return QPen(seriesColor(channel), 1);
    // Same hue, so a channel reads as one across sources; darker and dashed, so the sources
    // stay apart where they cross, also for a reader who tells colours apart poorly.
    QPen pen(seriesColor(channel).darker(100 + 50 * std::min(source, 3)), 1, Qt::DashLine);
    return pen;
}

QColor TelemetryChart::cursorColor()
{
    return QColor(0x8e, 0x24, 0xaa);
}

QColor TelemetryChart::markerColor()
{
    return QColor(0xff, 0x8c, 0x00);
}

QString TelemetryChart::timeText(qint64 ms, bool withMs)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(withMs ? QStringLiteral("HH:mm:ss.zzz")
                                                              : QStringLiteral("HH:mm:ss"));
}

// The common end of every change to the view or to what is visible in it. Cursor values depend on
// the view, and the description quotes the cursor text, so the cursors are refreshed first.
void TelemetryChart::noteViewChanged()
{
    refreshCursors();
    updateDescription();
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setSpan(qint64 ms)
{
    // Zero means the whole of the data, and a negative span is treated the same. Setting a span
    // also ends a pause, because the span applies only while the view follows.
    spanMs = std::max<qint64>(ms, 0);
    following = true;
    noteViewChanged();
}

void TelemetryChart::setPaused(bool paused)
{
    // Already in the state asked for: returning keeps a second pause from doing anything to the
    // fixed view.
    if (paused == !following)
        return;
    if (paused) {
        // Both ends must be read before following is cleared; afterwards viewStart() and viewEnd()
        // would just return the old fixed values instead of what is on screen.
        fixedStart = viewStart();
        fixedEnd = viewEnd();
    }
    following = !paused;
    noteViewChanged();
}

void TelemetryChart::setSeriesVisible(int series, bool visible)
{
    // The channel is used as an index unchecked, so callers pass 0 to TelemetrySeries::Count - 1.
    if (shown[series] == visible)
        return;
    shown[series] = visible;
    refreshHover();
    noteViewChanged();
}

void TelemetryChart::setAutoY(bool on)
{
    yAuto = on;
    update();
    Q_EMIT viewChanged();
}

void TelemetryChart::setFixedY(int lo, int hi)
{
    // The limits may come in either order. Equal ones are spread by one, 10 and 10 becoming 10 to
    // 11, because the y scale divides by their difference.
    fixedLo = std::min(lo, hi);
    fixedHi = std::max(lo, hi);
    if (fixedHi == fixedLo)
        ++fixedHi;
    update();
}

void TelemetryChart::resetView()
{
    // Goes back to following with the span that was set last; fixed start and end are simply no
    // longer looked at.
    following = true;
    noteViewChanged();
}

void TelemetryChart::setView(qint64 t0, qint64 t1)
{
    // A range that is too wide or too narrow is brought to the limit around its own middle, so the
    // time in the centre of the view stays there.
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
    // Any explicit view stops the following, and that is how zoom() and pan() pause the chart as
    // well.
    following = false;
    noteViewChanged();
}

void TelemetryChart::zoom(double factor, qint64 aroundMs)
{
    // Each side of the anchor is scaled on its own, which keeps the anchor at the same place on
    // screen. In a view from 0 to 10000 with factor 0.8 around 2500, the sides become 2000 and
    // 6000, giving 500 to 8500: the anchor is still a quarter of the way in.
    const qint64 t0 = viewStart(), t1 = viewEnd();
    // Far out, the view stops at MaxSpanMs (setView), before the times could overflow.
    const double left = std::min(double(aroundMs - t0) * factor, double(MaxSpanMs)),
                 right = std::min(double(t1 - aroundMs) * factor, double(MaxSpanMs));
    setView(aroundMs - qint64(std::llround(left)), aroundMs + qint64(std::llround(right)));
}

void TelemetryChart::pan(qint64 ms)
{
    // A positive amount moves to later times. The width is unchanged, so setView() has nothing to
    // limit as long as it was within the limits before.
    setView(viewStart() + ms, viewEnd() + ms);
}

bool TelemetryChart::hasData() const
{
    return newestTime() >= 0;
}

qint64 TelemetryChart::newestTime() const
{
    // Hidden sources count too, so hiding one does not make a following view jump. The result
    // stays -1 when no source has points, which hasData() relies on.
    qint64 newest = -1;
    for (const ChartSource &s : sourceList)
        if (s.series && !s.series->isEmpty())
            newest = std::max(newest, s.series->lastTime());
    return newest;
}

int TelemetryChart::leadSource() const
{
    // The first visible source that has points is the one cursors snap to and step along. Hiding
    // it hands that role to the next one.
    for (int s = 0; s < sourceCount(); ++s)
        if (sourceShown[s] && sourceList[s].series && !sourceList[s].series->isEmpty())
            return s;
    return -1;
}

bool TelemetryChart::traceShown(int source, int channel) const
{
    // The source is checked first, as the later reads of shown and sourceList need both indices to
    // be in range.
    return isSourceVisible(source) && channel >= 0 && channel < TelemetrySeries::Count &&
           shown[channel] && sourceList[source].series;
}

qint64 TelemetryChart::viewEnd() const
{
    // The end is exclusive throughout the chart: a point at exactly this time is outside the view.
    // That is why a following view ends one millisecond after the newest point.
    if (!following)
        return fixedEnd;
    const qint64 newest = newestTime();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Without data the view runs along with the clock, so the axis still shows current times.
    if (newest < 0)
        return now;
    // A live line lost: the view goes on with the clock, so the loss shows growing at its end
    // rather than as a sliver after the last point.
    for (int s = 0; s < sourceCount(); ++s)
        if (liveLoss[size_t(s)] && sourceList[s].series->brokenAtEnd())
            return std::max(newest + 1, now);
    return newest + 1;
}

qint64 TelemetryChart::viewStart() const
{
    if (!following)
        return fixedStart;
    const qint64 end = viewEnd();
    // A set span is measured back from the end, even where it reaches before the first point.
    if (spanMs != 0)
        return end - spanMs;
    if (!hasData())
        return end - 60'000;
    // With span 0 the view starts at the earliest first point of any source. It is kept at least
    // MinSpanMs wide, so a single point does not give a range of almost nothing.
    qint64 earliest = end;
    for (const ChartSource &s : sourceList)
        if (s.series && !s.series->isEmpty())
            earliest = std::min(earliest, s.series->firstTime());
    return std::min(earliest, end - MinSpanMs);
}

// To be called after the series were changed, also when they were cleared. It brings the texts up
// to date at each call but asks for a repaint only when the picture would differ noticeably from
// the last one painted.
void TelemetryChart::dataAdded()
{
    updateDescription();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int s = 0; s < sourceCount(); ++s) {
        const TelemetrySeries *series = sourceList[s].series;
        // Whether a loss is live is decided once, on the call that first sees it: the last point
        // must then be at most LiveLossMs old. Series with old timestamps that end in a break
        // therefore do not drag the view along to the present.
        const bool lost = series && series->brokenAtEnd();
        if (lost && !lossSeen[size_t(s)])
            liveLoss[size_t(s)] = now - series->lastTime() <= LiveLossMs;
        lossSeen[size_t(s)] = lost;
        // The flag falls as soon as the series no longer ends in a break, and the view goes back
        // to ending at the newest point.
        liveLoss[size_t(s)] = liveLoss[size_t(s)] && lost;
    }
    bool cleared = false, moved = false, broken = false;
    const bool stale = !paintClock.isValid() || paintClock.elapsed() >= 1000;
    const qint64 t0 = viewStart(), t1 = viewEnd();
    // Kept at 1 or more because it is a divisor below. The pixel sums there are in whole numbers:
    // with 10000 ms over 800 pixels, 12 ms of new data gives 0 columns and 13 ms gives 1.
    const qint64 span = std::max<qint64>(t1 - t0, 1);
    const int width = std::max(plotRect().width(), 1);
    // Worked on as a copy, so that the read-out is rebuilt only if some point really went away.
    std::vector<qint64> indices = hover;
    for (int s = 0; s < sourceCount(); ++s) {
        const TelemetrySeries *series = sourceList[s].series;
        if (!series)
            continue;
        const size_t at = size_t(s);
        // The read-out of a point that is gone goes with it.
        if (indices[at] >= series->size())
            indices[at] = -1;
        // A break can begin or end without a new point, so it is compared separately with the
        // painted state.
        if (series->brokenAtEnd() != shownBroken[at])
            broken = true;
        if (series->isEmpty()) {
            // Points were painted and are gone now, so one repaint has to wipe them. That paint
            // sets shownUntil to -1, which keeps an empty series from asking again.
            cleared = cleared || shownUntil[at] >= 0;
            continue;
        }
        const qint64 last = series->lastTime();
        if (last == shownUntil[at])
            continue;
        if (!following) {
            // A paused view that ends before the new points looks the same: no repaint.
            moved = moved || shownUntil[at] < t1;
            continue;
        }
        // Following a wide view, new points move it by less than a pixel most of the time
        // (an hour over 1600 pixels is 2.25 s a column): repaint once they have moved it a
        // column, or a second has passed, rather than on every call.
        moved = moved || shownUntil[at] < 0 || (last - shownUntil[at]) * width / span >= 1 || stale;
    }
    if (indices != hover)
        setHover(indices);
    // New points can change which one lies nearest a cursor, and a moving view can push a cursor's
    // point out of sight, so the values are looked up again even if nothing is repainted.
    refreshCursors();
    // A view going on with the clock moves by itself: a column at a time, as with new points.
    if (following && shownEnd >= 0 && (t1 - shownEnd) * width / span >= 1)
        moved = true;
    if (cleared || moved || broken)
        update();
}

QString TelemetryChart::describe(qint64 index) const
{
    return describe(0, index);
}

// Only the channels that are shown are listed, in a form such as "volt1 12, volt2 11 at
// 10:15:30.250". An index out of range, including the -1 used for "no point", reads as no data, so
// callers need not check first.
QString TelemetryChart::describe(int source, qint64 index) const
{
    const TelemetrySeries *data =
        source >= 0 && source < sourceCount() ? sourceList[source].series : nullptr;
    if (!data || index < 0 || index >= data->size())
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

// Gives screen readers in words what the chart shows: the latest values, the gaps in view and the
// cursors. An empty series has a last index of -1, which describe() turns into "no data".
void TelemetryChart::updateDescription()
{
    QStringList parts;
    if (sourceCount() <= 1) {
        const TelemetrySeries *data = sourceCount() ? sourceList[0].series : nullptr;
        parts << describe(0, data ? data->size() - 1 : -1);
    } else {
        QStringList latest;
        for (int s = 0; s < sourceCount(); ++s) {
            const TelemetrySeries *data = sourceList[s].series;
            latest << sourceList[s].label + QStringLiteral(": ") +
                          describe(s, data ? data->size() - 1 : -1);
        }
        parts << latest.join(QStringLiteral("; "));
    }
    const std::vector<ViewGap> gaps = gapsIn(viewStart(), viewEnd());
    if (!gaps.empty()) {
        QStringList listed;
        // The gaps come sorted by start, so the earliest are the ones spelled out: of 11, eight
        // are listed and the rest become "3 more".
        for (size_t i = 0; i < gaps.size() && i < size_t(GapsListed); ++i)
            listed << gapText(gaps[i], false);
        if (gaps.size() > size_t(GapsListed))
            listed << tr("%1 more").arg(gaps.size() - size_t(GapsListed));
        parts << (gaps.size() == 1 ? tr("1 gap in view: ")
                                   : tr("%1 gaps in view: ").arg(gaps.size())) +
                     listed.join(QStringLiteral("; "));
    }
    if (!cursorText.isEmpty())
        parts << tr("Cursors: ") + cursorText;
    const QString text = parts.join(QStringLiteral(". "));
    // Setting an accessible description notifies assistive technology, so an unchanged text is not
    // set again.
    if (text == description)
        return;
    description = text;
    setAccessibleDescription(text);
}

// Lays out the legend row by row. Painting, click tests and the top of the plot all use this one
// layout, so a box that is clicked is the box that was drawn.
std::vector<TelemetryChart::LegendEntry> TelemetryChart::legend(const QRect &area,
                                                                int *height) const
{
    const QFontMetrics fm(font());
    const bool several = sourceCount() > 1;
    // The first row leaves room on the right for the view's state ("Paused", "No data").
    const int stateWidth =
        std::max(fm.horizontalAdvance(tr("Paused")), fm.horizontalAdvance(tr("No data"))) + 8;
    const int left = area.left() + LeftMargin;
    std::vector<LegendEntry> entries;
    int x = left, row = 0;
    // Without any source the loop still runs once, so the channel names appear over an empty
    // chart. The source list is then not read, because several is false.
    for (int s = 0; s < std::max(sourceCount(), 1); ++s) {
        if (several && !sourceList[s].series)
            continue;
        for (int c = 0; c < TelemetrySeries::Count; ++c) {
            QString text = QLatin1String(SeriesNames[c]);
            if (several)
                text = sourceList[s].label + QLatin1Char(' ') + text;
            // The 18 pixels hold the colour swatch and its spacing, the 12 the space to the next
            // entry. A text 50 pixels wide takes 80, one of 30 pixels gets the minimum of 70.
            int w = std::max(LegendEntryWidth, 18 + fm.horizontalAdvance(text) + 12);
            int right = area.right() - RightMargin - (row == 0 ? stateWidth : 0);
            // Only an entry that is not the first of its row may wrap; otherwise one too wide for
            // any row would leave an empty row behind.
            if (x + w > right && x > left) { // wraps to the next row
                ++row;
                x = left;
                right = area.right() - RightMargin;
            }
            if (x + w > right) { // wider than a whole row: shrinks, elided
                w = std::max(right - x, 40);
                text = fm.elidedText(text, Qt::ElideMiddle, w - 18 - 4);
            }
            entries.push_back(
                {QRect(x, area.top() + row * LegendRowHeight, w, LegendRowHeight), s, c, text});
            x += w;
        }
    }
    if (height)
        *height = (row + 1) * LegendRowHeight;
    return entries;
}

QRect TelemetryChart::plotRect() const
{
    return plotRect(rect());
}

QRect TelemetryChart::plotRect(const QRect &area) const
{
    // The number of legend rows depends on the width and the labels, so the plot's top moves down
    // when the legend wraps.
    int top = LegendRowHeight;
    legend(area, &top);
    return area.adjusted(LeftMargin, top, -RightMargin, -BottomMargin);
}

double TelemetryChart::xOf(qint64 ms, const Frame &frame) const
{
    // The start of the view falls on the plot's left edge and its end on the left edge plus the
    // width. With the plot at 44, 800 wide and showing 10000 ms, a time 2500 ms in lands at 244.
    // Times outside the view give positions outside the plot.
    return frame.plot.left() + double(ms - frame.t0) * frame.plot.width() /
                                   double(std::max<qint64>(frame.t1 - frame.t0, 1));
}

qint64 TelemetryChart::timeAtX(double x) const
{
    const QRect plot = plotRect();
    const qint64 t0 = viewStart(), t1 = viewEnd();
    // The inverse of xOf() for the widget's own plot: 244 in that example gives 2500 ms again.
    // Rounding down rather than toward zero keeps the steps even for positions left of the plot,
    // too.
    return t0 + qint64(std::floor((x - plot.left()) * double(t1 - t0) / std::max(plot.width(), 1)));
}

// Gathers everything a drawing needs. The times are kept in the Frame because viewEnd() can move
// with the clock, and asking again halfway would shift gaps and traces against each other.
TelemetryChart::Frame TelemetryChart::layout(const QRect &area) const
{
    Frame f;
    f.area = area;
    f.plot = plotRect(area);
    f.t0 = viewStart();
    f.t1 = viewEnd();
    const int columns = std::max(f.plot.width(), 1);
    // One entry per source, left empty for hidden ones, so that a source number stays a valid
    // index here.
    f.stretches.resize(size_t(sourceCount()));
    for (int s = 0; s < sourceCount(); ++s)
        if (isSourceVisible(s) && sourceList[s].series)
            f.stretches[size_t(s)] = reduceToStretches(*sourceList[s].series, f.t0, f.t1, columns);

    // y: the extremes of every visible trace (auto) or the fixed range.
    if (yAuto) {
        // Both start just outside the range -128 to 127, the wrong way round. The first value
        // replaces them, and if they are still crossed afterwards nothing was visible and the full
        // range is used.
        int lo = 128, hi = -129;
        for (const std::vector<ChartStretch> &stretches : f.stretches)
            for (const ChartStretch &stretch : stretches)
                for (const ChartColumn &c : stretch.columns) {
                    if (c.empty)
                        continue;
                    for (int ch = 0; ch < TelemetrySeries::Count; ++ch) {
                        if (!shown[ch])
                            continue;
                        lo = std::min<int>(lo, c.lo[ch]);
                        hi = std::max<int>(hi, c.hi[ch]);
                    }
                }
        if (lo > hi) {
            lo = -128;
            hi = 127;
        }
        // Five percent on each side but at least 1: values from 0 to 100 are shown from -5 to 105,
        // and a flat line at 50 from 49 to 51, so the range is never zero.
        const double pad = std::max(1.0, (hi - lo) * 0.05);
        f.yLo = lo - pad;
        f.yHi = hi + pad;
    } else {
        f.yLo = fixedLo;
        f.yHi = fixedHi;
    }
    return f;
}

// Per column the line comes in at the column's first value, runs over its minimum and maximum
// (the nearer one first, so the least is drawn twice) and leaves at its last, all at the
// column's middle, on the middles of pixel rows; runs along one row or one way down a column
// are one segment. A stretch of one point is a short dash.
QList<QPolygonF> TelemetryChart::tracePolylines(const Frame &frame, int source, int channel) const
{
    QList<QPolygonF> out;
    if (!traceShown(source, channel) || size_t(source) >= frame.stretches.size())
        return out;
    const QRect &plot = frame.plot;
    // Maps yLo to the plot's bottom pixel row and yHi to its top one, then moves to the middle of
    // that row.
    auto yOf = [&](double v) {
        return std::floor(plot.bottom() -
                          (v - frame.yLo) * (plot.height() - 1) / (frame.yHi - frame.yLo)) +
               0.5;
    };
    for (const ChartStretch &stretch : frame.stretches[size_t(source)]) {
        QPolygonF line;
        line.reserve(qsizetype(stretch.columns.size()) * 4);
        auto add = [&](const QPointF &p) {
            const qsizetype n = line.size();
            // A column whose first value is also its minimum would otherwise add the same point
            // twice.
            if (n && line[n - 1] == p)
                return;
            if (n >= 2) {
                // If the new point carries on the last segment, that segment is lengthened
                // instead. In one column, rows 10, 20, 30 become 10 to 30, while 10, 30, 20 stay
                // as they are because the line turns back.
                const QPointF &a = line[n - 2], &b = line[n - 1];
                if ((a.y() == b.y() && b.y() == p.y()) ||
                    (a.x() == b.x() && b.x() == p.x() && (b.y() - a.y()) * (p.y() - b.y()) > 0)) {
                    line[n - 1] = p;
                    return;
                }
            }
            line << p;
        };
        for (size_t i = 0; i < stretch.columns.size(); ++i) {
            const ChartColumn &col = stretch.columns[i];
            // Columns without points are skipped without ending the line, so their neighbours are
            // joined; only a new stretch interrupts a trace.
            if (col.empty)
                continue;
            const double x = plot.left() + stretch.firstColumn + int(i) + 0.5;
            const int first = col.first[channel], last = col.last[channel];
            const int lo = col.lo[channel], hi = col.hi[channel];
            // Compares the way from first to last by the minimum with the way by the maximum. For
            // first 5, minimum 1, maximum 9 and last 8, the extra ways are 4 + 1 against 4 + 7, so
            // the line visits 1 before 9.
            const bool lowFirst = (first - lo) + (hi - last) <= (hi - first) + (last - lo);
            add(QPointF(x, yOf(first)));
            add(QPointF(x, yOf(lowFirst ? lo : hi)));
            add(QPointF(x, yOf(lowFirst ? hi : lo)));
            add(QPointF(x, yOf(last)));
        }
        if (line.size() == 1) {
            const QPointF p = line.first();
            line = QPolygonF({p - QPointF(1, 0), p + QPointF(1, 0)});
        }
        if (!line.isEmpty())
            out << line;
    }
    return out;
}

QList<QPolygonF> TelemetryChart::polylines(int source, int channel) const
{
    return tracePolylines(layout(rect()), source, channel);
}

std::vector<TelemetryChart::ViewGap> TelemetryChart::gapsIn(qint64 t0, qint64 t1) const
{
    using Gap = TelemetrySeries::Gap;
    std::vector<ViewGap> out;
    for (int s = 0; s < sourceCount(); ++s) {
        const TelemetrySeries *data = sourceList[s].series;
        if (!isSourceVisible(s) || !data)
            continue;
        const std::vector<Gap> &gaps = data->gaps();
        // The binary search needs the gaps in time order. It finds the first one that ends after
        // the view's start, so a gap ending exactly there is left out, and the loop stops at the
        // first that starts at or after the end.
        auto it = std::partition_point(gaps.begin(), gaps.end(),
                                       [&](const Gap &g) { return g.toMs <= t0; });
        for (; it != gaps.end() && it->fromMs < t1; ++it)
            out.push_back({s, it->fromMs, it->toMs, false, it->reason});
        // A break at the end of a series has no closing point yet, so it is not in the list of
        // gaps. It is reported as open and reaching to the end of the view.
        if (data->brokenAtEnd() && data->lastTime() < t1)
            out.push_back(
                {s, data->lastTime(), std::max(t1, data->lastTime()), true, Gap::Reason::Lost});
    }
    // Gaps were collected source by source. Sorting by start mixes them in time, and the stable
    // sort keeps those with the same start in source order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ViewGap &a, const ViewGap &b) { return a.fromMs < b.fromMs; });
    return out;
}

// The tool tip asks for milliseconds and durations, the accessible description for the shorter
// form. The source's label goes in front only when there are several.
QString TelemetryChart::gapText(const ViewGap &gap, bool withMs) const
{
    QString text;
    const QString seconds = secondsText(gap.toMs - gap.fromMs, 1);
    if (gap.open) {
        text = tr("connection lost since %1").arg(timeText(gap.fromMs, withMs));
    } else {
        switch (gap.reason) {
        case TelemetrySeries::Gap::Reason::Lost:
            text = withMs ? tr("connection lost %1 – %2 (%3 s)")
                                .arg(timeText(gap.fromMs), timeText(gap.toMs), seconds)
                          : tr("connection lost %1 – %2")
                                .arg(timeText(gap.fromMs, false), timeText(gap.toMs, false));
            break;
        case TelemetrySeries::Gap::Reason::Silence:
            text = withMs ? tr("no data for %1 s").arg(seconds)
                          : tr("no data %1 – %2")
                                .arg(timeText(gap.fromMs, false), timeText(gap.toMs, false));
            break;
        }
    }
    return sourceCount() > 1 ? sourceList[gap.source].label + QStringLiteral(": ") + text : text;
}

QString TelemetryChart::gapToolTip(const QPoint &pos) const
{
    // Only the plot and the times are filled in, which is all that xOf() reads; a full layout()
    // would reduce every series just to place a tool tip.
    Frame f;
    f.plot = plotRect();
    f.t0 = viewStart();
    f.t1 = viewEnd();
    if (!f.plot.contains(pos))
        return {};
    QStringList texts;
    for (const ViewGap &gap : gapsIn(f.t0, f.t1)) {
        const double x0 = xOf(gap.fromMs, f);
        // Uses the same minimum width of two pixels as paint(), so a very short gap can be pointed
        // at wherever its band is visible. Gaps of several sources that overlap each give a line.
        const double x1 = gap.open ? f.plot.right() + 1 : std::max(xOf(gap.toMs, f), x0 + 2);
        if (pos.x() >= std::floor(x0) && pos.x() <= std::ceil(x1))
            texts << gapText(gap, true);
    }
    return texts.join(QLatin1Char('\n'));
}

bool TelemetryChart::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = gapToolTip(help->pos());
        if (text.isEmpty()) {
            // Hides a tip still showing from a gap the pointer has left. The event is ignored, yet
            // true is returned so that QWidget does not handle it as well.
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void TelemetryChart::pointAt(int x, int y)
{
    // paint() draws the hover marks only while this is not negative; the line itself stands at the
    // time of the point found, not at the pointer.
    hoverX = x;
    const qint64 t = timeAtX(x);
    const QRect plot = plotRect();
    // Turns the pixel row back into a value with the y range of the last paint, which is the scale
    // the user is pointing at.
    const double value =
        yLo + double(plot.bottom() - y) * (yHi - yLo) / std::max(plot.height() - 1, 1);
    std::vector<qint64> indices(size_t(sourceCount()), -1);
    for (int s = 0; s < sourceCount(); ++s) {
        const TelemetrySeries *data = sourceList[s].series;
        if (!isSourceVisible(s) || !data)
            continue;
        qint64 index = data->nearest(t);
        // Frames read together share a millisecond: of those, the one whose value (of a shown
        // series) lies nearest the pointer, so pointing at a spike reads the spike.
        if (index >= 0 && y >= 0) {
            const qint64 at = data->timeAt(index);
            double best = -1;
            // Walks all points that share the millisecond. With values 10 and 90 at the same time
            // and the pointer at height 85, distances of 75 and 5 select the second. Hidden
            // channels do not compete.
            for (qint64 i = data->lowerBound(at); i < data->size() && data->timeAt(i) == at; ++i) {
                for (int c = 0; c < TelemetrySeries::Count; ++c) {
                    const double distance = std::abs(data->value(c, i) - value);
                    if (shown[c] && (best < 0 || distance < best)) {
                        best = distance;
                        index = i;
                    }
                }
            }
        }
        indices[size_t(s)] = index;
    }
    setHover(indices);
    update();
}

void TelemetryChart::setHover(std::vector<qint64> indices)
{
    // Needs one index per source, with -1 for none. Listeners are told only when the text changes,
    // and repainting is left to the caller.
    hover = std::move(indices);
    QStringList parts;
    for (int s = 0; s < sourceCount(); ++s) {
        if (hover[size_t(s)] < 0)
            continue;
        const QString text = describe(s, hover[size_t(s)]);
        parts << (sourceCount() > 1 ? sourceList[s].label + QStringLiteral(": ") + text : text);
    }
    const QString text = parts.join(QStringLiteral("; "));
    if (text == hoverText)
        return;
    hoverText = text;
    Q_EMIT readoutChanged(text);
}

void TelemetryChart::refreshHover()
{
    // Hidden sources lose their hover point. The rest keep theirs, but the text is rebuilt because
    // the set of shown channels may have changed.
    std::vector<qint64> indices = hover;
    for (int s = 0; s < sourceCount(); ++s)
        if (!isSourceVisible(s))
            indices[size_t(s)] = -1;
    setHover(indices);
}

void TelemetryChart::setCursor(int which, qint64 ms)
{
    if (which < 0 || which > 1)
        return;
    const int lead = leadSource();
    // Snaps to the nearest point of the lead source, which is sure to have one. Without any
    // visible data the time is taken as it is.
    if (lead >= 0) {
        const TelemetrySeries &data = *sourceList[lead].series;
        ms = data.timeAt(data.nearest(ms));
    }
    cursors[size_t(which)] = ms;
    refreshCursors();
    update();
}

void TelemetryChart::clearCursors()
{
    cursors = {};
    refreshCursors();
    update();
}

void TelemetryChart::placeCursor(int which, qint64 ms)
{
    // The cursor placed last is the active one: Ctrl with the arrow keys moves it, and its number
    // is painted in the stronger colour.
    active = which;
    setCursor(which, ms);
}

// To the time of the point before or after, of the source cursors snap to.
void TelemetryChart::stepCursor(int direction)
{
    const std::optional<qint64> at = cursors[size_t(active)];
    const int lead = leadSource();
    if (!at || lead < 0)
        return;
    const TelemetrySeries &data = *sourceList[lead].series;
    // Points sharing a millisecond count as one step. With times 10, 20, 20, 30 and the cursor at
    // 20, stepping back finds index 0 and forward index 3, so the cursor reaches 10 or 30 instead
    // of sticking at 20.
    const qint64 i = direction < 0 ? data.lowerBound(*at) - 1 : data.lowerBound(*at + 1);
    // At either end of the data the cursor stays where it is.
    if (i < 0 || i >= data.size())
        return;
    cursors[size_t(active)] = data.timeAt(i);
    refreshCursors();
    update();
}

void TelemetryChart::refreshCursors()
{
    QString text;
    const bool one = cursors[0].has_value(), two = cursors[1].has_value();
    if (one || two) {
        QStringList parts;
        if (one && two) {
            // Negative when cursor 2 stands before cursor 1; the sign is kept in the text.
            const qint64 dt = *cursors[1] - *cursors[0];
            parts << tr("1 %1, 2 %2, Δt %3 s")
                         .arg(timeText(*cursors[0]), timeText(*cursors[1]), secondsText(dt, 3));
        } else {
            parts << QStringLiteral("%1 %2")
                         .arg(one ? 1 : 2)
                         .arg(timeText(one ? *cursors[0] : *cursors[1]));
        }
        const qint64 t0 = viewStart(), t1 = viewEnd();
        // A value at a cursor is the source's point nearest it, if that lies in view.
        auto pointNear = [&](const TelemetrySeries &data, const std::optional<qint64> &ms) {
            if (!ms)
                return qint64(-1);
            // A nearest point outside the view counts as none, so the text does not quote a value
            // that cannot be seen.
            const qint64 i = data.nearest(*ms);
            return i >= 0 && data.timeAt(i) >= t0 && data.timeAt(i) < t1 ? i : -1;
        };
        for (int s = 0; s < sourceCount(); ++s) {
            const TelemetrySeries *data = sourceList[s].series;
            if (!isSourceVisible(s) || !data)
                continue;
            const qint64 a = pointNear(*data, cursors[0]), b = pointNear(*data, cursors[1]);
            for (int c = 0; c < TelemetrySeries::Count; ++c) {
                if (!shown[c])
                    continue;
                QString entry = QLatin1String(SeriesNames[c]);
                if (sourceCount() > 1)
                    entry = sourceList[s].label + QLatin1Char(' ') + entry;
                auto valueText = [&](qint64 i) {
                    return i < 0 ? tr("no data") : QString::number(data->value(c, i));
                };
                // With a single cursor there is nothing to compare, so the entry is just the name
                // and the value.
                if (!(one && two)) {
                    parts << entry + QLatin1Char(' ') + valueText(one ? a : b);
                    continue;
                }
                entry += QLatin1Char(' ') + valueText(a) + QStringLiteral(" → ") + valueText(b);
                if (a >= 0 && b >= 0) {
                    const int dv = data->value(c, b) - data->value(c, a);
                    entry += tr(", Δ %1").arg(signedText(dv, 0));
                    const qint64 dt = *cursors[1] - *cursors[0];
                    // A change of 5 over 2500 ms reads +2.0 per second. If the cursors are placed
                    // the other way round, both the change and the time switch sign and the rate
                    // stays the same. Two cursors at the same time have no rate.
                    if (dt != 0)
                        entry += tr(" (%1 /s)").arg(rateText(dv * 1000.0 / double(dt)));
                }
                parts << entry;
            }
        }
        text = parts.join(QStringLiteral("; "));
    }
    if (text == cursorText)
        return;
    // Stored before updateDescription(), which quotes it.
    cursorText = text;
    updateDescription();
    Q_EMIT cursorsChanged(text);
}

void TelemetryChart::setMarkers(const QList<qint64> &ms)
{
    markerTimes = ms;
    update();
}

int TelemetryChart::legendHit(const QPoint &pos) const
{
    // Gives the channel and not the source, so clicking any source's entry switches that channel
    // for all sources.
    for (const LegendEntry &e : legend(rect()))
        if (e.box.contains(pos))
            return e.channel;
    return -1;
}

void TelemetryChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, rect());
    // Notes down what is now on screen, which dataAdded() compares with the series to decide on
    // the next repaint. Every paint has to do this, whatever caused it, or the comparison would be
    // with an older picture.
    shownEnd = viewEnd();
    shownUntil.assign(size_t(sourceCount()), -1);
    shownBroken.assign(size_t(sourceCount()), false);
    for (int s = 0; s < sourceCount(); ++s) {
        const TelemetrySeries *data = sourceList[s].series;
        if (data && !data->isEmpty()) {
            shownUntil[size_t(s)] = data->lastTime();
            shownBroken[size_t(s)] = data->brokenAtEnd();
        }
    }
    // Restarts the second after which new points are painted even if they moved the view by less
    // than a column.
    paintClock.start();
}

void TelemetryChart::paint(QPainter &p, const QRect &area) const
{
    const Frame f = layout(area);
    const QRect &plot = f.plot;
    // Kept beyond this call for pointAt(), which converts the pointer's height back into a value.
    yLo = f.yLo;
    yHi = f.yHi;
    p.fillRect(area, palette().base());
    p.setPen(palette().mid().color());
    p.drawRect(plot.adjusted(0, 0, -1, -1));
    auto yOf = [&](double v) {
        return plot.bottom() - (v - f.yLo) * (plot.height() - 1) / (f.yHi - f.yLo);
    };

    // Grid and labels.
    const QFontMetrics fm(font());
    p.setPen(palette().text().color());
    // Aims at a line every 40 pixels, with at least two asked for.
    const double yStep = niceStep(f.yHi - f.yLo, std::max(2, plot.height() / 40));
    // Starts at the first multiple of the step inside the range: from 37 with a step of 10, the
    // first line is at 40.
    for (double v = std::ceil(f.yLo / yStep) * yStep; v <= f.yHi; v += yStep) {
        const double y = yOf(v);
        p.setPen(QPen(palette().midlight().color(), 0, Qt::DotLine));
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(palette().text().color());
        p.drawText(QRectF(area.left(), y - fm.height() / 2.0, LeftMargin - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
    }
    const qint64 tStep = niceTimeStep(f.t1 - f.t0, std::max(2, plot.width() / 110));
    // Labels are in local time, so the steps are aligned in local time too: the offset is added
    // before rounding up and taken off again. At five and a half hours from UTC, hourly lines
    // would otherwise fall on the half hours. The offset at the view's start is used for the whole
    // axis.
    const qint64 offset = QDateTime::fromMSecsSinceEpoch(f.t0).offsetFromUtc() * 1000LL;
    for (qint64 t = ((f.t0 + offset + tStep - 1) / tStep) * tStep - offset; t < f.t1; t += tStep) {
        const double x = xOf(t, f);
        p.setPen(QPen(palette().midlight().color(), 0, Qt::DotLine));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        p.setPen(palette().text().color());
        p.drawText(QRectF(x - 60, plot.bottom() + 2, 120, BottomMargin - 2),
                   Qt::AlignHCenter | Qt::AlignTop, timeText(t, tStep < 1000));
    }

    // From here until clipping is switched off, nothing can run over the axis labels, so bands and
    // lines need not be cut to the plot exactly.
    p.setClipRect(plot);
    // Gaps: a grey hatched band, at least two pixels wide so a short one still shows.
    const QColor gapColor(128, 128, 128);
    for (const ViewGap &gap : gapsIn(f.t0, f.t1)) {
        // Starting at the plot's edge at the earliest keeps the text of a gap that began before
        // the view readable.
        const double x0 = std::max(xOf(gap.fromMs, f), double(plot.left()));
        const double x1 = gap.open ? plot.right() + 1.0 : std::max(xOf(gap.toMs, f), x0 + 2);
        const QRectF band(x0, plot.top(), x1 - x0, plot.height());
        p.fillRect(band, QColor(128, 128, 128, 40));
        p.fillRect(band, QBrush(QColor(128, 128, 128, 110), Qt::BDiagPattern));
        if (gap.open) {
            const QString text = tr("connection lost");
            if (band.width() > fm.horizontalAdvance(text) + 8) {
                p.setPen(gapColor.darker(150));
                p.drawText(band.adjusted(4, 4, -4, -4), Qt::AlignTop | Qt::AlignLeft, text);
            }
        }
    }

    // The traces, as polylines() gives them.
    for (int s = 0; s < sourceCount(); ++s)
        for (int c = 0; c < TelemetrySeries::Count; ++c) {
            const QList<QPolygonF> lines = tracePolylines(f, s, c);
            if (lines.isEmpty())
                continue;
            p.setPen(tracePen(s, c));
            for (const QPolygonF &line : lines)
                p.drawPolyline(line);
        }

    // Trigger markers: a line with a "T" flag at the top, on whole pixels.
    for (qint64 ms : markerTimes) {
        if (ms < f.t0 || ms >= f.t1)
            continue;
        // The middle of a pixel column, where a line one pixel wide fills one column instead of
        // being spread over two.
        const double x = std::floor(xOf(ms, f)) + 0.5;
        p.setPen(QPen(markerColor(), 1));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QRectF flag(x + 0.5, plot.top(), fm.horizontalAdvance(QLatin1Char('T')) + 6,
                          fm.height());
        p.fillRect(flag, markerColor());
        p.setPen(Qt::white);
        p.drawText(flag, Qt::AlignCenter, QStringLiteral("T"));
    }

    // The range being dragged, and the hover line with its points.
    if (drag == Drag::Select) {
        // Only the horizontal extent counts for the selection, so the band covers the plot's full
        // height; normalizing allows dragging to the left.
        const QRect band = QRect(dragFrom, dragTo).normalized();
        p.fillRect(QRect(band.left(), plot.top(), band.width(), plot.height()),
                   QColor(100, 150, 255, 60));
    }
    // One line is drawn, at the point of the first source that has one. The other sources get
    // their circles at their own points' times, which can lie beside it.
    bool hoverLine = false;
    for (int s = 0; s < sourceCount() && hoverX >= 0; ++s) {
        const TelemetrySeries *data = sourceList[s].series;
        const qint64 i = size_t(s) < hover.size() ? hover[size_t(s)] : -1;
        if (!data || i < 0 || i >= data->size() || !isSourceVisible(s))
            continue;
        const double x = xOf(data->timeAt(i), f);
        if (!hoverLine) {
            p.setPen(QPen(palette().dark().color(), 0, Qt::DashLine));
            p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
            hoverLine = true;
        }
        for (int c = 0; c < TelemetrySeries::Count; ++c) {
            if (!shown[c])
                continue;
            p.setPen(tracePen(s, c).color());
            p.drawEllipse(QPointF(x, yOf(data->value(c, i))), 3, 3);
        }
    }

    // The measuring cursors: solid lines, numbered at the top.
    for (int k = 0; k < 2; ++k) {
        if (!cursors[size_t(k)] || *cursors[size_t(k)] < f.t0 || *cursors[size_t(k)] >= f.t1)
            continue;
        const double x = std::floor(xOf(*cursors[size_t(k)], f)) + 0.5;
        p.setPen(QPen(cursorColor(), 1));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QString label = QString::number(k + 1);
        const double w = fm.horizontalAdvance(label) + 6;
        const QRectF box(x - w / 2, plot.top(), w, fm.height());
        p.fillRect(box, k == active ? cursorColor() : cursorColor().lighter(140));
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, label);
    }
    p.setClipping(false);

    // Legend: a click on an entry hides or shows its channel.
    for (const LegendEntry &e : legend(area)) {
        // Without sources no source is visible, so the entries then go by their channel alone.
        const bool on = shown[e.channel] && (sourceCount() == 0 || isSourceVisible(e.source));
        const QPen pen = tracePen(e.source, e.channel);
        const int y = e.box.center().y();
        if (on) {
            QPen swatch(pen.color(), 4, pen.style(), Qt::FlatCap);
            // Dashes are measured in pen widths: this wide, one dash would fill the swatch
            // and a dashed line would look solid in the legend.
            if (pen.style() != Qt::SolidLine)
                swatch.setDashPattern({1.0, 0.75});
            p.setPen(swatch);
            p.drawLine(e.box.left(), y, e.box.left() + 14, y);
        } else {
            p.fillRect(QRect(e.box.left(), y - 2, 14, 4), palette().mid().color());
        }
        p.setPen(on ? palette().text().color() : palette().mid().color());
        p.drawText(e.box.adjusted(18, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, e.text);
    }
    p.setPen(palette().text().color());
    // "No data" takes precedence, since a paused empty chart has nothing to resume to.
    const QString state = !hasData() ? tr("No data") : following ? QString() : tr("Paused");
    p.drawText(QRect(area.left(), area.top(), area.width() - RightMargin, LegendRowHeight),
               Qt::AlignVCenter | Qt::AlignRight, state);
}

// Chooses the format by the name's suffix, in either case. On failure it returns false and puts
// the reason in error, which may be null.
bool TelemetryChart::saveImage(const QString &path, QString *error) const
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    // Drawn in memory first, so what reaches the file is known whole before it is written.
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    if (suffix == QLatin1String("png")) {
        QImage image(size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            // The inner scope ends the painter before the image is encoded.
            QPainter p(&image);
            paint(p, rect());
        }
        if (!image.save(&bytes, "PNG"))
            return fail(tr("cannot write %1: the image could not be encoded").arg(path));
    } else if (suffix == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setOutputDevice(&bytes);
        svg.setSize(size());
        svg.setViewBox(rect());
        svg.setTitle(accessibleName());
        svg.setDescription(description);
        QPainter p;
        if (!p.begin(&svg))
            return fail(tr("cannot write %1: the SVG could not be started").arg(path));
        paint(p, rect());
        // The generator completes the document when painting ends, so this has to come before the
        // bytes are read.
        p.end();
    } else {
        return fail(tr("cannot save the chart as %1: the name must end in .png or .svg")
                        .arg(info.fileName()));
    }
    // Written beside the file and renamed over it once complete, so a failed write leaves
    // the file as it was. Unbuffered, and every write checked: a short write (a full disk)
    // is not an error to QFile, and would otherwise be committed as a cut file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(tr("cannot write %1: %2").arg(path, file.errorString()));
    const QByteArray &data = bytes.data();
    // A write may take only part of the data, so it goes on from what was accepted; no progress
    // counts as a failure.
    for (qint64 done = 0; done < data.size();) {
        const qint64 n = file.write(data.constData() + done, data.size() - done);
        if (n <= 0) {
            // The reason is read before the write is cancelled, so the cancelling cannot replace
            // it.
            const QString why = file.errorString();
            file.cancelWriting();
            return fail(tr("cannot write %1: %2").arg(path, why));
        }
        done += n;
    }
    if (!file.commit())
        return fail(tr("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

void TelemetryChart::mousePressEvent(QMouseEvent *event)
{
    // The legend comes first: a left press on an entry toggles its channel and starts no drag, so
    // its release places no cursor either.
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
    // Right, middle, or left with Shift pans; plain left selects a range; other buttons do
    // nothing.
    drag = panning ? Drag::Pan : event->button() == Qt::LeftButton ? Drag::Select : Drag::None;
    panMoved = false;
}

void TelemetryChart::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    // Remembered for the keys 1 and 2, which place a cursor at the pointer.
    pointer = pos;
    switch (drag) {
    case Drag::Pan: {
        // The view stops only once the pointer moves: the right button clicked alone opens
        // the context menu and leaves the view following.
        if (!panMoved && std::abs(pos.x() - dragFrom.x()) <= ClickSlop &&
            std::abs(pos.y() - dragFrom.y()) <= ClickSlop)
            break;
        if (!panMoved) {
            panMoved = true;
            // Freezes a following view before it is moved. The start is then read again, because
            // the view may have moved on since the button was pressed.
            setPaused(true);
            panStartView = viewStart();
        }
        const qint64 span = viewEnd() - viewStart();
        // Measured from where the drag began, not from the last event, so rounding does not add
        // up. In a 10000 ms view 800 pixels wide, dragging 80 pixels to the right shows times 1000
        // ms earlier.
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
    // Comes after the view has been moved, so the point read out is the one now under the pointer.
    pointAt(pos.x(), pos.y());
}

void TelemetryChart::mouseReleaseEvent(QMouseEvent *event)
{
    if (drag == Drag::Pan && !panMoved && event->button() == Qt::RightButton) {
        // Reset before the menu opens, because exec() runs its own event loop and moves arriving
        // there must not go on panning.
        drag = Drag::None;
        if (!actions().isEmpty())
            QMenu::exec(actions(), event->globalPosition().toPoint(), nullptr, this);
        return;
    }
    if (drag == Drag::Select) {
        dragTo = event->position().toPoint();
        const QPoint moved = dragTo - dragFrom;
        // Only sideways movement makes a selection; a drag that is mainly vertical neither zooms
        // nor places a cursor.
        if (std::abs(moved.x()) > ClickSlop) {
            const qint64 a = timeAtX(std::min(dragFrom.x(), dragTo.x()));
            const qint64 b = timeAtX(std::max(dragFrom.x(), dragTo.x()));
            setView(a, b);
        } else if (std::abs(moved.y()) <= ClickSlop && plotRect().contains(dragFrom)) {
            // A click: cursor 1, or 2 with Ctrl.
            placeCursor(event->modifiers() & Qt::ControlModifier ? 1 : 0, timeAtX(dragTo.x()));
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
    // No drag is started here, so the release that follows places no cursor.
    resetView();
}

void TelemetryChart::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    // A notch is 120 units: two notches forward narrow the view to 0.8 times 0.8, or 0.64 of its
    // width, and one back widens it to 1.25. The time under the pointer stays in place. Sideways,
    // a notch pans by a tenth of the view.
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
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    switch (event->key()) {
    case Qt::Key_Left:
        if (ctrl)
            stepCursor(-1);
        else
            pan(-span / 10);
        break;
    case Qt::Key_Right:
        if (ctrl)
            stepCursor(1);
        else
            pan(span / 10);
        break;
    case Qt::Key_1:
    case Qt::Key_2:
        // At the pointer when it is over the plot, else in the middle of the view.
        placeCursor(event->key() == Qt::Key_1 ? 0 : 1,
                    pointer && plotRect().contains(*pointer) ? timeAtX(pointer->x()) : mid);
        break;
    case Qt::Key_Escape:
        clearCursors();
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoom(WheelZoom, mid);
        break;
    case Qt::Key_Minus:
        // The reciprocal of the zoom-in factor, so that plus and minus undo each other apart from
        // rounding and the span limits.
        zoom(1 / WheelZoom, mid);
        break;
    case Qt::Key_Home:
        resetView();
        break;
    case Qt::Key_Space:
        // Toggles: a following view is paused, a paused one follows again.
        setPaused(following);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

// The mouse's menu comes on the right button's release (a drag with it pans); the keyboard's
// at once, where the pointer is over the plot or in its middle.
void TelemetryChart::contextMenuEvent(QContextMenuEvent *event)
{
    // Accepted in every case, so that the event does not go on to the parent, even when the menu
    // comes later with the button's release.
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse || actions().isEmpty())
        return;
    const QPoint at = plotRect().contains(mapFromGlobal(QCursor::pos()))
                          ? QCursor::pos()
                          : mapToGlobal(plotRect().center());
    QMenu::exec(actions(), at, nullptr, this);
}

void TelemetryChart::leaveEvent(QEvent *)
{
    hoverX = -1;
    // With the pointer gone, the keys 1 and 2 place cursors in the middle of the view.
    pointer.reset();
    setHover(std::vector<qint64>(size_t(sourceCount()), -1));
    update();
}

} // namespace kelvra
