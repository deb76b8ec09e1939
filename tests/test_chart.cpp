// The chart's reduction of points to pixel columns against a plain reference, the series
// store's extremes against a plain scan, and the chart widget's view and read-outs.
#include "monitor/telemetrychart.h"
#include "monitor/telemetryseries.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QXmlStreamReader>

#include <csignal>
#include <random>
#include <sys/resource.h>

using kelvra::ChartColumn;
using kelvra::TelemetryChart;
using kelvra::TelemetrySeries;

namespace
{

struct Case {
    QList<qint64> times;
    QList<TelemetrySeries::Values> values;
    qint64 t0 = 0;
    qint64 t1 = 0;
    int columns = 0;
};

// Straight from the definition: every point in [t0, t1) goes to column
// floor((t - t0) * columns / (t1 - t0)).
std::vector<ChartColumn> reference(const Case &c)
{
    std::vector<ChartColumn> out(size_t(c.columns));
    for (qsizetype i = 0; i < c.times.size(); ++i) {
        const qint64 t = c.times[i];
        if (t < c.t0 || t >= c.t1)
            continue;
        ChartColumn &col = out[size_t((t - c.t0) * c.columns / (c.t1 - c.t0))];
        const TelemetrySeries::Values &v = c.values[i];
        if (col.empty) {
            col.empty = false;
            col.lo = col.hi = col.first = v;
            col.firstIndex = i;
        }
        for (int s = 0; s < TelemetrySeries::Count; ++s) {
            col.lo[s] = std::min(col.lo[s], v[s]);
            col.hi[s] = std::max(col.hi[s], v[s]);
        }
        col.last = v;
    }
    return out;
}

Case randomCase(int points, qint64 stepMs, quint32 seed, qint64 t0, qint64 t1, int columns)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-128, 127);
    Case c{{}, {}, t0, t1, columns};
    for (int i = 0; i < points; ++i) {
        c.times << i * stepMs;
        c.values << TelemetrySeries::Values{qint8(value(rng)), qint8(value(rng)),
                                            qint8(value(rng))};
    }
    return c;
}

// A flat line of 1 ms points with one spike at `at`.
Case spikeCase(qint64 at, qint64 t0, qint64 t1, int columns)
{
    Case c{{}, {}, t0, t1, columns};
    for (qint64 t = 0; t < 2000; ++t) {
        c.times << t;
        c.values << (t == at ? TelemetrySeries::Values{120, -120, 100}
                             : TelemetrySeries::Values{0, 0, 50});
    }
    return c;
}

// A series built from times (ms after `start`) and the indices before which the line was
// marked broken (the connection lost); an index of times.size() marks it broken at the end.
struct Stretches {
    QList<qint64> times;
    QList<qint64> breaks;
};

// 12:04:31.250 local time on a fixed day, so the texts the chart writes are known.
qint64 clock(int h, int m, int s, int ms)
{
    return QDateTime(QDate(2026, 12, 16), QTime(h, m, s, ms)).toMSecsSinceEpoch();
}
const qint64 start = clock(12, 4, 31, 250);

void fill(TelemetrySeries &series, const Stretches &c, qint64 origin = start)
{
    for (qsizetype i = 0; i < c.times.size(); ++i) {
        if (c.breaks.contains(i))
            series.markBreak();
        series.append(origin + c.times[i], {qint8(i % 100), qint8(-(i % 50)), 60});
    }
    if (c.breaks.contains(c.times.size()))
        series.markBreak();
}

// Points every `step` ms over [from, to).
QList<qint64> every(qint64 step, qint64 from, qint64 to)
{
    QList<qint64> out;
    for (qint64 t = from; t < to; t += step)
        out << t;
    return out;
}

// The plot's columns a chart of this view puts a time in (the middle of its pixel column).
double columnX(const TelemetryChart &chart, qint64 ms)
{
    const QRect plot = chart.plotRect();
    const qint64 t0 = chart.viewStart(), t1 = chart.viewEnd();
    return plot.left() + double((ms - t0) * plot.width() / (t1 - t0)) + 0.5;
}

// How many pixel columns of a row of the plot have exactly this colour.
int columnsOfColor(const QImage &image, int y, const QColor &color)
{
    int n = 0;
    for (int x = 0; x < image.width(); ++x)
        n += image.pixelColor(x, y).rgb() == color.rgb();
    return n;
}

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Case)
Q_DECLARE_METATYPE(Stretches)

class TestChart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reduction_data()
    {
        QTest::addColumn<Case>("c");
        QTest::newRow("no points") << Case{{}, {}, 0, 1000, 10};
        QTest::newRow("one point") << Case{{500}, {{5, -5, 50}}, 0, 1000, 10};
        QTest::newRow("one point, one column") << Case{{0}, {{-128, 127, 0}}, 0, 1, 1};
        QTest::newRow("empty columns between points")
            << Case{{0, 950, 1900}, {{1, 2, 3}, {-1, -2, -3}, {7, 8, 9}}, 0, 2000, 100};
        // 2000 ms over 100 columns: 20 ms a column, so 400 begins one and 399 ends the one before.
        QTest::newRow("spike on a column's first ms") << spikeCase(400, 0, 2000, 100);
        QTest::newRow("spike on a column's last ms") << spikeCase(399, 0, 2000, 100);
        // 1000 ms over 7 columns: the edges fall between milliseconds.
        QTest::newRow("spike at a fractional edge 142") << spikeCase(142, 0, 1000, 7);
        QTest::newRow("spike at a fractional edge 143") << spikeCase(143, 0, 1000, 7);
        QTest::newRow("spike at the view's first ms") << spikeCase(300, 300, 1300, 9);
        QTest::newRow("spike just past the view") << spikeCase(1300, 300, 1300, 9);
        QTest::newRow("spike just before the view") << spikeCase(299, 300, 1300, 9);
        QTest::newRow("more columns than milliseconds") << spikeCase(5, 0, 10, 97);
        QTest::newRow("view wider than the data") << spikeCase(1000, -5000, 9000, 333);
        // Enough points for every level of the pyramid, cut at ragged places.
        QTest::newRow("300k points, all") << randomCase(300'000, 1, 1, 0, 300'000, 640);
        QTest::newRow("300k points, ragged view") << randomCase(300'000, 1, 2, 4'097, 266'000, 333);
        QTest::newRow("300k points, one column") << randomCase(300'000, 1, 3, 63, 299'937, 1);
        // Uneven: bursts, steady runs and pauses (some long enough to be gaps), so a column's
        // end is rarely where the column before suggests.
        QTest::newRow("uneven, with silences") << [] {
            Case c = randomCase(60'000, 1, 5, 0, 0, 777);
            std::mt19937 rng(6);
            std::discrete_distribution<int> pick({40, 30, 20, 9, 1});
            const qint64 steps[] = {0, 1, 7, 120, 4000};
            qint64 t = 0;
            for (qsizetype i = 0; i < c.times.size(); ++i) {
                t += steps[pick(rng)];
                c.times[i] = t;
            }
            c.t0 = 1000;
            c.t1 = t - 1000;
            return c;
        }();
        QTest::newRow("bursts: 8 points a ms") << [] {
            Case c = randomCase(80'000, 1, 4, 100, 9'000, 1000);
            for (qsizetype i = 0; i < c.times.size(); ++i)
                c.times[i] = i / 8;
            return c;
        }();
    }
    void reduction()
    {
        QFETCH(Case, c);
        TelemetrySeries series;
        const qint64 epoch = 1'797'000'000'000; // the store keeps times relative to its first
        for (qsizetype i = 0; i < c.times.size(); ++i)
            series.append(epoch + c.times[i], c.values[i]);
        Case shifted = c;
        const std::vector<ChartColumn> got =
            kelvra::reduceToColumns(series, epoch + c.t0, epoch + c.t1, c.columns);
        const std::vector<ChartColumn> want = reference(shifted);
        QCOMPARE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const QByteArray where = "column " + QByteArray::number(qulonglong(i));
            QVERIFY2(got[i].empty == want[i].empty, where.constData());
            if (want[i].empty)
                continue;
            QVERIFY2(got[i].lo == want[i].lo && got[i].hi == want[i].hi, where.constData());
            QVERIFY2(got[i].first == want[i].first && got[i].last == want[i].last,
                     where.constData());
            QCOMPARE(got[i].firstIndex, want[i].firstIndex);
        }

        // Stretch by stretch: each column of a stretch holds exactly that stretch's points of
        // it, so the stretches' columns merged give the same as the whole.
        const std::vector<kelvra::ChartStretch> stretches =
            kelvra::reduceToStretches(series, epoch + c.t0, epoch + c.t1, c.columns);
        std::vector<ChartColumn> merged(size_t(c.columns));
        qint64 lastIndex = -1;
        for (const kelvra::ChartStretch &stretch : stretches) {
            QVERIFY(!stretch.columns.empty() && !stretch.columns.front().empty &&
                    !stretch.columns.back().empty);
            // A stretch starts at a gap (or the view's first point) and nowhere else.
            const qint64 first = stretch.columns.front().firstIndex;
            QVERIFY(first > lastIndex);
            if (lastIndex >= 0) {
                const auto &gaps = series.gaps();
                QVERIFY2(std::any_of(gaps.begin(), gaps.end(),
                                     [&](const auto &g) { return g.index == first; }),
                         qPrintable(QString::number(first)));
            }
            for (size_t k = 0; k < stretch.columns.size(); ++k) {
                const ChartColumn &col = stretch.columns[k];
                if (col.empty)
                    continue;
                lastIndex = col.firstIndex;
                ChartColumn &m = merged[size_t(stretch.firstColumn) + k];
                if (m.empty) {
                    m = col;
                    continue;
                }
                for (int s = 0; s < TelemetrySeries::Count; ++s) {
                    m.lo[s] = std::min(m.lo[s], col.lo[s]);
                    m.hi[s] = std::max(m.hi[s], col.hi[s]);
                }
                m.last = col.last;
            }
        }
        for (size_t i = 0; i < merged.size(); ++i) {
            const QByteArray where = "merged column " + QByteArray::number(qulonglong(i));
            QVERIFY2(merged[i].empty == want[i].empty, where.constData());
            if (want[i].empty)
                continue;
            QVERIFY2(merged[i].lo == want[i].lo && merged[i].hi == want[i].hi, where.constData());
            QVERIFY2(merged[i].first == want[i].first && merged[i].last == want[i].last,
                     where.constData());
            QCOMPARE(merged[i].firstIndex, want[i].firstIndex);
        }
    }

    // The pyramid's answer for any range of points equals a plain scan of them.
    void minMaxMatchesScan()
    {
        const Case c = randomCase(270'000, 1, 9, 0, 0, 0);
        TelemetrySeries series;
        for (qsizetype i = 0; i < c.times.size(); ++i)
            series.append(c.times[i], c.values[i]);
        std::mt19937 rng(11);
        std::uniform_int_distribution<qint64> index(0, series.size());
        for (int round = 0; round < 300; ++round) {
            qint64 a = index(rng), b = index(rng);
            if (a > b)
                std::swap(a, b);
            if (round % 3 == 0)
                b = std::min(series.size(), a + round); // short ranges too
            if (a == b)
                continue;
            TelemetrySeries::Range want{{127, 127, 127}, {-128, -128, -128}};
            for (qint64 i = a; i < b; ++i)
                for (int s = 0; s < TelemetrySeries::Count; ++s) {
                    want.lo[s] = std::min(want.lo[s], c.values[i][s]);
                    want.hi[s] = std::max(want.hi[s], c.values[i][s]);
                }
            const TelemetrySeries::Range got = series.minMax(a, b);
            QVERIFY2(got.lo == want.lo && got.hi == want.hi,
                     qPrintable(QString("[%1, %2)").arg(a).arg(b)));
        }
    }

    // The wall clock set back: times stay in order, so the store's searches stay valid.
    void timesNeverGoBack()
    {
        TelemetrySeries series;
        series.append(10'000, {1, 1, 1});
        series.append(9'000, {2, 2, 2});
        series.append(10'005, {3, 3, 3});
        QCOMPARE(series.timeAt(1), 10'000);
        QCOMPARE(series.lowerBound(10'001), 2);
        QCOMPARE(series.nearest(10'004), 2);
        QCOMPARE(series.nearest(0), 0);
    }

    // The latest values, as a screen reader hears them; hidden series are left out.
    void accessibleDescription()
    {
        TelemetrySeries series;
        TelemetryChart chart(&series);
        auto description = [&] {
            return QAccessible::queryAccessibleInterface(&chart)->text(QAccessible::Description);
        };
        QCOMPARE(description(), "no data");
        QCOMPARE(QAccessible::queryAccessibleInterface(&chart)->text(QAccessible::Name),
                 "Telemetry chart");
        const qint64 t = QDateTime(QDate(2026, 12, 16), QTime(12, 4, 31, 250)).toMSecsSinceEpoch();
        series.append(t - 20, {1, 2, 3});
        series.append(t, {-12, 40, 87});
        chart.dataAdded();
        QCOMPARE(description(), "volt1 -12, volt2 40, linkq 87 at 12:04:31.250");
        chart.setSeriesVisible(1, false);
        QCOMPARE(description(), "volt1 -12, linkq 87 at 12:04:31.250");
    }

    // Following, wheel zoom around the pointer, dragging a range, panning, reset, read-out.
    void viewFollowsZoomsAndPans()
    {
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 120'000;
        for (qint64 i = 0; i < 120'000; i += 10)
            series.append(start + i, {qint8(i % 100), qint8(-(i % 50)), 80});
        TelemetryChart chart(&series);
        chart.resize(800, 400);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.setSpan(10'000);
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), series.lastTime() + 1);
        QCOMPARE(chart.viewStart(), series.lastTime() + 1 - 10'000);

        // New points move a following view along.
        series.append(series.lastTime() + 500, {0, 0, 0});
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), series.lastTime() + 1);

        // One wheel notch narrows the view around the time under the pointer.
        const QRect plot = chart.plotRect();
        const int x = plot.left() + plot.width() / 4;
        const qint64 under = chart.timeAtX(x);
        QWheelEvent wheel(QPointF(x, plot.center().y()),
                          chart.mapToGlobal(QPointF(x, plot.center().y())), {}, {0, 120},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&chart, &wheel);
        QVERIFY(chart.isPaused());
        QVERIFY(std::abs((chart.viewEnd() - chart.viewStart()) - 8'000) <= 2);
        QVERIFY(std::abs(chart.timeAtX(x) - under) <= 10);

        // New points leave a paused view where it is.
        const qint64 frozen = chart.viewEnd();
        series.append(series.lastTime() + 500, {0, 0, 0});
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), frozen);

        // Dragging a range zooms into it.
        const qint64 a = chart.timeAtX(plot.left() + 100), b = chart.timeAtX(plot.left() + 300);
        QTest::mousePress(&chart, Qt::LeftButton, {}, QPoint(plot.left() + 100, plot.center().y()));
        QTest::mouseMove(&chart, QPoint(plot.left() + 200, plot.center().y()));
        QTest::mouseRelease(&chart, Qt::LeftButton, {},
                            QPoint(plot.left() + 300, plot.center().y()));
        QCOMPARE(chart.viewStart(), a);
        QCOMPARE(chart.viewEnd(), b);

        // The arrow keys pan by a tenth of the view.
        QTest::keyClick(&chart, Qt::Key_Left);
        QCOMPARE(chart.viewStart(), a - (b - a) / 10);

        // The read-out names the point nearest the pointer.
        QTest::mouseMove(&chart, QPoint(plot.left() + 400, plot.center().y()));
        const qint64 nearest = series.nearest(chart.timeAtX(plot.left() + 400));
        QCOMPARE(chart.readout(), chart.describe(nearest)); // one point a time here
        QVERIFY(chart.readout().startsWith("volt1 "));

        // Reset follows the newest points again at the chosen span.
        QTest::keyClick(&chart, Qt::Key_Home);
        QVERIFY(!chart.isPaused());
        QCOMPARE(chart.viewEnd() - chart.viewStart(), 10'000);
    }

    // Frames read together share a millisecond: pointing at a spike among them reads the
    // spike, not the first of them.
    void readoutPicksTheValueUnderThePointer()
    {
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 2000;
        for (int i = 0; i < 100; ++i)
            for (int k = 0; k < 5; ++k) // five frames a read, 20 ms apart
                series.append(start + 20 * i, {qint8(i == 50 && k == 3 ? 120 : 10), 0, 50});
        TelemetryChart chart(&series);
        chart.resize(800, 400);
        chart.setSpan(0);
        chart.setAutoY(false);
        chart.setFixedY(-128, 127);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        const QRect plot = chart.plotRect();
        const qint64 t = start + 20 * 50;
        const int x = plot.left() + int((t - chart.viewStart()) * plot.width() /
                                        (chart.viewEnd() - chart.viewStart()));
        const int top = plot.bottom() - int((120.0 + 128) * (plot.height() - 1) / 255);
        QTest::mouseMove(&chart, QPoint(x, top));
        QVERIFY2(chart.readout().startsWith("volt1 120, "), qPrintable(chart.readout()));
        QTest::mouseMove(&chart,
                         QPoint(x, plot.bottom() - int((10.0 + 128) * (plot.height() - 1) / 255)));
        QVERIFY2(chart.readout().startsWith("volt1 10, "), qPrintable(chart.readout()));
    }

    // A quick double click on a legend entry (press, release, double click, release) hides
    // and shows the series again, and leaves a paused view where it is.
    void legendDoubleClickLeavesTheView()
    {
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 60'000;
        for (qint64 i = 0; i < 60'000; i += 10)
            series.append(start + i, {qint8(i % 100), 0, 50});
        TelemetryChart chart(&series);
        chart.resize(800, 400);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.setView(start + 10'000, start + 20'000);
        const QPoint volt2(chart.plotRect().left() + 70 + 30, 8); // the second legend entry
        QTest::mouseClick(&chart, Qt::LeftButton, {}, volt2);
        QVERIFY(!chart.isSeriesVisible(1));
        QTest::mouseDClick(&chart, Qt::LeftButton, {}, volt2);
        QTest::mouseRelease(&chart, Qt::LeftButton, {}, volt2);
        QVERIFY(chart.isSeriesVisible(1));
        QVERIFY(chart.isPaused());
        QCOMPARE(chart.viewStart(), start + 10'000);
        QCOMPARE(chart.viewEnd(), start + 20'000);
        // On the plot, a double click still follows the newest points again.
        QTest::mouseDClick(&chart, Qt::LeftButton, {}, chart.plotRect().center());
        QVERIFY(!chart.isPaused());
    }

    // Cleared data (a recording opened, the line reopened) takes the read-out of its point along.
    void readoutGoesWithClearedData()
    {
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 10'000;
        for (qint64 i = 0; i < 10'000; i += 10)
            series.append(start + i, {7, 8, 9});
        TelemetryChart chart(&series);
        chart.resize(800, 400);
        chart.setSpan(0);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QSignalSpy changed(&chart, &TelemetryChart::readoutChanged);
        chart.pointAt(chart.plotRect().center().x());
        QVERIFY2(chart.readout().startsWith("volt1 7, volt2 8, linkq 9 at "),
                 qPrintable(chart.readout()));
        series.clear();
        chart.dataAdded();
        QCOMPARE(chart.readout(), QString());
        QCOMPARE(changed.last().first().toString(), QString());
        chart.grab(); // paints with no cursor
    }

    // Zooming out, by the wheel or the keys, however far: the view stops at a year around
    // the data, its times stay sound and a paint takes the width of the chart.
    void zoomOutStops_data()
    {
        QTest::addColumn<int>("notches"); // wheel notches at once; 0: the minus key 300 times
        QTest::newRow("wheel, one huge turn") << -1000;
        QTest::newRow("wheel, notch by notch") << -1;
        QTest::newRow("minus key") << 0;
    }
    void zoomOutStops()
    {
        QFETCH(int, notches);
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 60'000;
        for (qint64 i = 0; i < 60'000; i += 10)
            series.append(start + i, {qint8(i % 100), 0, 50});
        TelemetryChart chart(&series);
        chart.resize(800, 400);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        const QPointF at = chart.plotRect().center();
        for (int i = 0; i < 300; ++i) {
            if (notches == 0) {
                QTest::keyClick(&chart, Qt::Key_Minus);
                continue;
            }
            QWheelEvent wheel(at, chart.mapToGlobal(at), {}, {0, 120 * notches}, Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&chart, &wheel);
        }
        QVERIFY2(chart.viewEnd() - chart.viewStart() <= TelemetryChart::MaxSpanMs,
                 qPrintable(QString::number(chart.viewEnd() - chart.viewStart())));
        QVERIFY(chart.viewEnd() - chart.viewStart() >= TelemetryChart::MaxSpanMs - 2);
        QVERIFY(chart.viewStart() < series.firstTime() && chart.viewEnd() > series.lastTime());
        chart.grab();
        QVERIFY(chart.timeAtX(at.x()) > series.firstTime() - TelemetryChart::MaxSpanMs);
    }

    // Automatic y takes in the visible series' extremes; fixed y keeps its range.
    void yAutomaticOrFixed()
    {
        TelemetrySeries series;
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 1000; ++i)
            series.append(start + i, {qint8(i % 21 - 10), qint8(30 + i % 11), 60});
        TelemetryChart chart(&series);
        chart.resize(600, 300);
        chart.setSpan(0);
        chart.grab();
        auto [lo, hi] = chart.yRange();
        QVERIFY(lo < -10 && lo > -20);
        QVERIFY(hi > 60 && hi < 70);
        chart.setSeriesVisible(2, false); // without linkq, volt2's 40 is the top
        chart.grab();
        std::tie(lo, hi) = chart.yRange();
        QVERIFY(hi > 40 && hi < 50);
        chart.setAutoY(false);
        chart.setFixedY(-100, 100);
        chart.grab();
        QCOMPARE(chart.yRange(), std::make_pair(-100.0, 100.0));
    }

    // Gaps break the line where they are, whether the owner marked a loss or the points fell
    // silent for far longer than their interval; nothing else does.
    void gapsBreakTheLines_data()
    {
        using Reason = TelemetrySeries::Gap::Reason;
        QTest::addColumn<Stretches>("c");
        QTest::addColumn<qint64>("t0"); // the view, relative
        QTest::addColumn<qint64>("t1");
        QTest::addColumn<QList<qint64>>("gapIndices");
        QTest::addColumn<QList<int>>("reasons");
        const QList<qint64> steady = every(10, 0, 5000);
        QTest::newRow("no gap") << Stretches{steady, {}} << 0LL << 5000LL << QList<qint64>{}
                                << QList<int>{};
        QTest::newRow("connection lost")
            << Stretches{every(10, 0, 2000) + every(10, 2050, 5000), {200}} << 0LL << 5000LL
            << QList<qint64>{200} << QList<int>{int(Reason::Lost)};
        QTest::newRow("lost twice before the next point")
            << Stretches{every(10, 0, 2000) + every(10, 2050, 5000), {200, 200}} << 0LL << 5000LL
            << QList<qint64>{200} << QList<int>{int(Reason::Lost)};
        QTest::newRow("marked lost before any point")
            << Stretches{steady, {0}} << 0LL << 5000LL << QList<qint64>{} << QList<int>{};
        QTest::newRow("silence of 2 s among 10 ms points")
            << Stretches{every(10, 0, 2000) + every(10, 4000, 5000), {}} << 0LL << 5000LL
            << QList<qint64>{200} << QList<int>{int(Reason::Silence)};
        QTest::newRow("0.9 s is no silence yet")
            << Stretches{every(10, 0, 2000) + every(10, 2900, 5000), {}} << 0LL << 5000LL
            << QList<qint64>{} << QList<int>{};
        QTest::newRow("lost and silent: lost")
            << Stretches{every(10, 0, 2000) + every(10, 4000, 5000), {200}} << 0LL << 5000LL
            << QList<qint64>{200} << QList<int>{int(Reason::Lost)};
        // A point every 200 ms: silence starts past 20 intervals, 4 s.
        QTest::newRow("slow points, 3 s pause")
            << Stretches{every(200, 0, 4000) + every(200, 7000, 12000), {}} << 0LL << 12000LL
            << QList<qint64>{} << QList<int>{};
        QTest::newRow("slow points, 5 s pause")
            << Stretches{every(200, 0, 4000) + every(200, 9000, 14000), {}} << 0LL << 14000LL
            << QList<qint64>{20} << QList<int>{int(Reason::Silence)};
        // 2000 ms over the plot's 746 columns: 1000 and 1002 fall in the same column.
        QTest::newRow("a column with points both sides of a loss")
            << Stretches{every(1, 0, 1001) + every(1, 1002, 2000), {1001}} << 0LL << 2000LL
            << QList<qint64>{1001} << QList<int>{int(Reason::Lost)};
        QTest::newRow("the same points without the loss")
            << Stretches{every(1, 0, 1001) + every(1, 1002, 2000), {}} << 0LL << 2000LL
            << QList<qint64>{} << QList<int>{};
        QTest::newRow("two gaps, the view between their ends")
            << Stretches{every(10, 0, 1000) + every(10, 3000, 4000) + every(10, 4100, 6000), {200}}
            << 500LL << 5000LL << QList<qint64>{100, 200}
            << QList<int>{int(Reason::Silence), int(Reason::Lost)};
    }
    void gapsBreakTheLines()
    {
        QFETCH(Stretches, c);
        QFETCH(qint64, t0);
        QFETCH(qint64, t1);
        QFETCH(QList<qint64>, gapIndices);
        QFETCH(QList<int>, reasons);
        TelemetrySeries series;
        fill(series, c);
        QCOMPARE(qsizetype(series.gaps().size()), gapIndices.size());
        for (qsizetype g = 0; g < gapIndices.size(); ++g) {
            const TelemetrySeries::Gap &gap = series.gaps()[size_t(g)];
            QCOMPARE(gap.index, gapIndices[g]);
            QCOMPARE(gap.fromMs, start + c.times[gapIndices[g] - 1]);
            QCOMPARE(gap.toMs, start + c.times[gapIndices[g]]);
            QCOMPARE(int(gap.reason), reasons[g]);
        }
        QVERIFY(!series.brokenAtEnd());

        TelemetryChart chart(&series);
        chart.resize(800, 300);
        chart.setView(start + t0, start + t1);
        if (QTest::currentDataTag() == QLatin1String("a column with points both sides of a loss"))
            QCOMPARE(columnX(chart, start + 1000), columnX(chart, start + 1002));
        for (int channel = 0; channel < TelemetrySeries::Count; ++channel) {
            const QList<QPolygonF> lines = chart.polylines(0, channel);
            QCOMPARE(lines.size(), gapIndices.size() + 1);
            for (qsizetype g = 0; g < gapIndices.size(); ++g) {
                // Each line ends on the column of the last point before its gap and the next
                // starts on the column of the first point after it.
                QCOMPARE(lines[g].last().x(), columnX(chart, start + c.times[gapIndices[g] - 1]));
                QCOMPARE(lines[g + 1].first().x(), columnX(chart, start + c.times[gapIndices[g]]));
            }
            QCOMPARE(lines.first().first().x(), columnX(chart, start + t0));
            const qint64 lastInView =
                *std::prev(std::lower_bound(c.times.begin(), c.times.end(), t1));
            QCOMPARE(lines.last().last().x(), columnX(chart, start + lastInView));
        }
        // The paint draws what polylines() gives: the same after a real paint.
        const QList<QPolygonF> before = chart.polylines(0, 0);
        chart.grab();
        QCOMPARE(chart.polylines(0, 0), before);
        chart.setSeriesVisible(0, false);
        QVERIFY(chart.polylines(0, 0).isEmpty());
    }

    // The typical interval follows the points, not their gaps: a long silence leaves the next
    // one its own; a rate lowered for good becomes the new rhythm after a few silences.
    void silenceFollowsTheRate()
    {
        TelemetrySeries series;
        for (qint64 t : every(10, 0, 2000))
            series.append(start + t, {1, 1, 1});
        series.append(start + 62'000, {2, 2, 2}); // a minute of silence
        for (qint64 t : every(10, 62'010, 64'000))
            series.append(start + t, {3, 3, 3});
        series.append(start + 65'500, {4, 4, 4}); // and 1.5 s of it right after
        for (qint64 t : every(10, 65'510, 66'000))
            series.append(start + t, {4, 4, 4});
        QCOMPARE(series.gaps().size(), size_t(2));
        QCOMPARE(series.gaps()[1].fromMs, start + 63'990);
        QVERIFY(series.typicalIntervalMs() < 20);

        // From now on a point every 3 s: three silences, then that is the rhythm.
        for (qint64 t = 68'990; t < 120'000; t += 3000)
            series.append(start + t, {5, 5, 5});
        QCOMPARE(series.gaps().size(), size_t(2 + 3));
        QVERIFY(series.typicalIntervalMs() > 2000);
        series.append(start + 200'000, {6, 6, 6}); // 20 intervals and more
        QCOMPARE(series.gaps().size(), size_t(6));
        QCOMPARE(int(series.gaps().back().reason), int(TelemetrySeries::Gap::Reason::Silence));

        series.markBreak();
        QVERIFY(series.brokenAtEnd());
        series.clear();
        QVERIFY(series.gaps().empty());
        QVERIFY(!series.brokenAtEnd());
        series.markBreak(); // nothing to break: no gap when points come
        QVERIFY(!series.brokenAtEnd());
    }

    // A device sending a point a second, a few milliseconds late now and then, is one line:
    // once a first interval past a second was taken for a silence, the next one is the
    // rhythm, not a fraction of it that calls the next late point a silence again.
    void slowDeviceIsOneLine()
    {
        TelemetrySeries series;
        qint64 t = 0;
        for (int i = 0; i < 60; ++i) {
            series.append(start + t, {1, 1, 1});
            t += i % 2 == 0 ? 1007 : 996;
        }
        for (const TelemetrySeries::Gap &gap : series.gaps())
            QVERIFY2(gap.index == 1, qPrintable(QString("a gap before point %1").arg(gap.index)));
        QVERIFY(series.typicalIntervalMs() > 900);
    }

    // A gap in view: its tooltip names it to the millisecond, the accessible description to
    // the second; a loss still going on reaches the view's end.
    void gapTexts_data()
    {
        QTest::addColumn<bool>("lost");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("connection lost")
            << true << false << "connection lost 12:04:31.250 – 12:04:36.100 (4.9 s)"
            << "1 gap in view: connection lost 12:04:31 – 12:04:36";
        QTest::newRow("silence") << false << false << "no data for 4.9 s"
                                 << "1 gap in view: no data 12:04:31 – 12:04:36";
        QTest::newRow("lost, nothing since") << true << true << "connection lost since 12:04:31.250"
                                             << "1 gap in view: connection lost since 12:04:31";
    }
    void gapTexts()
    {
        QFETCH(bool, lost);
        QFETCH(bool, open);
        QFETCH(QString, tip);
        QFETCH(QString, spoken);
        TelemetrySeries series;
        for (qint64 t : every(10, -3000, 10))
            series.append(start + t, {1, 2, 3});
        if (lost)
            series.markBreak();
        QCOMPARE(series.brokenAtEnd(), lost);
        if (!open)
            for (qint64 t : every(10, 4850, 8000))
                series.append(start + t, {1, 2, 3});
        TelemetryChart chart(&series);
        chart.resize(800, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.setView(start - 5000, start + 10'000);
        const QRect plot = chart.plotRect();
        const int inGap = int(columnX(chart, start + 2000));
        const QPoint over(inGap, plot.center().y());
        QCOMPARE(chart.gapToolTip(over), tip);
        QCOMPARE(chart.gapToolTip(QPoint(int(columnX(chart, start - 2000)), over.y())), QString());
        const QString description =
            QAccessible::queryAccessibleInterface(&chart)->text(QAccessible::Description);
        QVERIFY2(description.contains(". " + spoken), qPrintable(description));

        QHelpEvent help(QEvent::ToolTip, over, chart.mapToGlobal(over));
        QApplication::sendEvent(&chart, &help);
        QTRY_COMPARE(QToolTip::text(), tip);

        // Out of view, the gap is no longer named.
        chart.setView(start - 5000, start - 1000);
        QVERIFY(!QAccessible::queryAccessibleInterface(&chart)
                     ->text(QAccessible::Description)
                     .contains("gap"));
        // The band is drawn: a grey hatch where the line would be.
        chart.setView(start - 5000, start + 10'000);
        const QImage image = chart.grab().toImage();
        int grey = 0;
        for (int y = plot.top() + 2; y < plot.bottom() - 2; ++y) {
            const QColor c = image.pixelColor(inGap, y);
            grey += c.red() == c.green() && c.green() == c.blue() && c.red() < 250;
        }
        QVERIFY2(grey > plot.height() / 8, qPrintable(QString::number(grey)));
    }

    // A live line lost: the following view goes on with the clock and the loss reaches its
    // end; a recording's old loss leaves the view at its last point.
    void liveLossGrowsAtTheEnd_data()
    {
        QTest::addColumn<qint64>("ago"); // the last point, before now
        QTest::addColumn<bool>("live");
        QTest::newRow("live") << 500LL << true;
        QTest::newRow("a day old") << 86'400'000LL << false;
    }
    void liveLossGrowsAtTheEnd()
    {
        QFETCH(qint64, ago);
        QFETCH(bool, live);
        TelemetrySeries series;
        const qint64 last = QDateTime::currentMSecsSinceEpoch() - ago;
        for (qint64 t : every(10, -5000, 10))
            series.append(last + t, {1, 2, 3});
        TelemetryChart chart(&series);
        chart.resize(800, 300);
        chart.setSpan(10'000);
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), last + 1);
        series.markBreak();
        chart.dataAdded();
        if (!live) {
            QCOMPARE(chart.viewEnd(), last + 1);
            return;
        }
        QTRY_VERIFY(chart.viewEnd() > last + 700); // the clock goes on
        const QRect plot = chart.plotRect();
        const QPoint nearEnd(plot.right() - 3, plot.center().y());
        QVERIFY2(chart.gapToolTip(nearEnd).startsWith("connection lost since "),
                 qPrintable(chart.gapToolTip(nearEnd)));
        // Points again: the view follows them, the loss is a gap between two points.
        series.append(QDateTime::currentMSecsSinceEpoch(), {4, 5, 6});
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), series.lastTime() + 1);
        QCOMPARE(series.gaps().size(), size_t(1));
    }

    // Two sources on one time axis: the view covers both, follows the newer, the legend and
    // the read-out name the sources, auto y takes in both.
    void twoSources()
    {
        TelemetrySeries a, b;
        for (qint64 t : every(10, 0, 5000))
            a.append(start + t, {10, 11, 12});
        for (qint64 t : every(10, 3000, 8000))
            b.append(start + t, {100, 101, 102});
        TelemetryChart chart;
        chart.setSources({{&a, "ttyUSB0"}, {&b, "ttyUSB1"}});
        QCOMPARE(chart.sourceCount(), 2);
        chart.resize(1366, 400);
        chart.setSpan(0);
        QCOMPARE(chart.viewStart(), start);
        QCOMPARE(chart.viewEnd(), start + 7991);
        chart.setSpan(2000);
        QCOMPARE(chart.viewEnd(), start + 7991);
        for (qint64 t : every(10, 5000, 9000))
            a.append(start + t, {10, 11, 12});
        chart.dataAdded();
        QCOMPARE(chart.viewEnd(), start + 8991);

        QStringList names;
        for (const TelemetryChart::LegendEntry &e : chart.legendEntries())
            names << e.text;
        QCOMPARE(names, QStringList({"ttyUSB0 volt1", "ttyUSB0 volt2", "ttyUSB0 linkq",
                                     "ttyUSB1 volt1", "ttyUSB1 volt2", "ttyUSB1 linkq"}));
        QCOMPARE(chart.legendEntries().front().box.top(), 0); // one row at this width

        chart.setView(start + 4000, start + 4990);
        QVERIFY(!chart.polylines(0, 0).isEmpty() && !chart.polylines(1, 0).isEmpty());
        QCOMPARE(chart.polylines(1, 0).first().first().x(), columnX(chart, start + 4000));
        chart.grab();
        auto [lo, hi] = chart.yRange();
        QVERIFY(lo < 10 && lo > 0 && hi > 102 && hi < 115);
        chart.setSourceVisible(1, false);
        QVERIFY(!chart.isSourceVisible(1));
        QVERIFY(chart.polylines(1, 0).isEmpty());
        chart.grab();
        std::tie(lo, hi) = chart.yRange();
        QVERIFY(hi < 20);
        chart.setSourceVisible(1, true);

        chart.pointAt(int(columnX(chart, start + 4500)));
        QCOMPARE(chart.readout(), "ttyUSB0: volt1 10, volt2 11, linkq 12 at 12:04:35.750; "
                                  "ttyUSB1: volt1 100, volt2 101, linkq 102 at 12:04:35.750");
        QCOMPARE(QAccessible::queryAccessibleInterface(&chart)->text(QAccessible::Description),
                 "ttyUSB0: volt1 10, volt2 11, linkq 12 at 12:04:40.240; "
                 "ttyUSB1: volt1 100, volt2 101, linkq 102 at 12:04:39.240");
        QCOMPARE(TelemetryChart::tracePen(1, 0).style(), Qt::DashLine);
        QVERIFY(TelemetryChart::tracePen(1, 0).color() != TelemetryChart::tracePen(0, 0).color());
    }

    // New points of any source repaint a view that shows them, not only the newest
    // source's; points past a paused view's end do not.
    void dataAddedRepaintsForAnySource()
    {
        TelemetrySeries a, b;
        for (qint64 t : every(10, 0, 20'000))
            a.append(start + t, {1, 2, 3});
        for (qint64 t : every(10, 0, 5000))
            b.append(start + t, {4, 5, 6});
        TelemetryChart chart;
        chart.setSources({{&a, "A"}, {&b, "B"}});
        chart.resize(800, 300);
        chart.setView(start, start + 10'000);
        PaintCounter counter;
        chart.installEventFilter(&counter);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QTRY_VERIFY(counter.paints > 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const int before = counter.paints;
        for (qint64 t : every(10, 20'000, 21'000)) // past the view: looks the same
            a.append(start + t, {1, 2, 3});
        chart.dataAdded();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(counter.paints, before);
        for (qint64 t : every(10, 5000, 6000)) // B, in view, though A is the newer
            b.append(start + t, {4, 5, 6});
        chart.dataAdded();
        QTRY_VERIFY(counter.paints > before);
    }

    // Long source names at a 1366 px window: the legend wraps and shrinks, every entry stays
    // inside the chart and none covers another; the plot starts below it.
    void legendFitsANarrowWindow()
    {
        TelemetrySeries a, b;
        a.append(start, {1, 2, 3});
        b.append(start, {1, 2, 3});
        TelemetryChart chart;
        const QString longName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        chart.setSources({{&a, longName}, {&b, longName + "-second"}});
        chart.resize(1300, 500);
        const std::vector<TelemetryChart::LegendEntry> entries = chart.legendEntries();
        QCOMPARE(entries.size(), size_t(6));
        int bottom = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            QVERIFY(chart.rect().contains(entries[i].box));
            for (size_t j = 0; j < i; ++j)
                QVERIFY(!entries[i].box.intersects(entries[j].box));
            bottom = std::max(bottom, entries[i].box.bottom());
        }
        QVERIFY(bottom > 30); // more than one row
        QVERIFY(chart.plotRect().top() > bottom);
        // A click on an entry of the second row hides its channel.
        QTest::mouseClick(&chart, Qt::LeftButton, {}, entries[4].box.center());
        QVERIFY(!chart.isSeriesVisible(1));
    }

    // A legend entry shows its line as drawn: the first source's solid, the others' dashed,
    // so the legend tells which dashed line is which port.
    void legendSwatchesAreDrawnAsTheLines()
    {
        TelemetrySeries a, b, c;
        for (TelemetrySeries *s : {&a, &b, &c})
            s->append(start, {1, 2, 3});
        TelemetryChart chart;
        chart.setSources({{&a, "A"}, {&b, "B"}, {&c, "C"}});
        chart.resize(1300, 500);
        const QImage image = chart.grab().toImage();
        for (const TelemetryChart::LegendEntry &e : chart.legendEntries()) {
            const QColor color = TelemetryChart::tracePen(e.source, e.channel).color();
            const int y = e.box.center().y();
            int inColor = 0;
            for (int x = e.box.left() + 1; x < e.box.left() + 13; ++x)
                inColor += image.pixelColor(x, y).rgb() == color.rgb();
            if (e.source == 0)
                QCOMPARE(inColor, 12);
            else
                QVERIFY2(inColor >= 4 && inColor <= 9,
                         qPrintable(QString("%1: %2 of 12 pixels").arg(e.text).arg(inColor)));
        }
    }

    // The cursors: a click places 1, Ctrl+click 2, both on points' times; the keys place and
    // move them; the text gives values, differences and rates; Escape clears them.
    void cursors()
    {
        TelemetrySeries series;
        const QList<int> volt1{3, 4, 6, 8, 10, 15, 20, 21, 22, 23, 24};
        const QList<int> volt2{4, 3, 2, 1, 0, -6, -7, -8, -9, -10, -11};
        for (int i = 0; i < volt1.size(); ++i)
            series.append(start + 500 * i, {qint8(volt1[i]), qint8(volt2[i]), 90});
        TelemetryChart chart(&series);
        chart.resize(800, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.setView(start - 500, start + 5500);
        QSignalSpy changed(&chart, &TelemetryChart::cursorsChanged);
        const QRect plot = chart.plotRect();
        auto xAt = [&](qint64 rel) { return int(columnX(chart, start + rel)); };
        const int y = plot.center().y();

        QCOMPARE(chart.cursorsText(), QString());
        QTest::mouseClick(&chart, Qt::LeftButton, {}, QPoint(xAt(130), y));
        QCOMPARE(chart.cursorTime(0), std::optional<qint64>(start));
        QVERIFY(!chart.cursorTime(1));
        QCOMPARE(chart.cursorsText(), "1 12:04:31.250; volt1 3; volt2 4; linkq 90");
        QCOMPARE(changed.last().first().toString(), chart.cursorsText());

        QTest::mouseClick(&chart, Qt::LeftButton, Qt::ControlModifier, QPoint(xAt(2380), y));
        QCOMPARE(chart.cursorTime(1), std::optional<qint64>(start + 2500));
        const QString text = "1 12:04:31.250, 2 12:04:33.750, Δt 2.500 s; "
                             "volt1 3 → 15, Δ +12 (+4.8 /s); volt2 4 → -6, Δ -10 (-4.0 /s); "
                             "linkq 90 → 90, Δ 0 (0 /s)";
        QCOMPARE(chart.cursorsText(), text);
        QVERIFY(QAccessible::queryAccessibleInterface(&chart)
                    ->text(QAccessible::Description)
                    .endsWith(". Cursors: " + text));
        chart.setSeriesVisible(2, false);
        QCOMPARE(chart.cursorsText(),
                 "1 12:04:31.250, 2 12:04:33.750, Δt 2.500 s; "
                 "volt1 3 → 15, Δ +12 (+4.8 /s); volt2 4 → -6, Δ -10 (-4.0 /s)");

        // The active cursor (2, placed last) moves a point at a time.
        QTest::keyClick(&chart, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(chart.cursorTime(1), std::optional<qint64>(start + 3000));
        QVERIFY(chart.cursorsText().startsWith("1 12:04:31.250, 2 12:04:34.250, Δt 3.000 s; "
                                               "volt1 3 → 20, Δ +17 (+5.7 /s)"));
        QTest::keyClick(&chart, Qt::Key_Left, Qt::ControlModifier);
        QTest::keyClick(&chart, Qt::Key_Left, Qt::ControlModifier);
        QCOMPARE(chart.cursorTime(1), std::optional<qint64>(start + 2000));
        QCOMPARE(chart.viewStart(), start - 500); // moving a cursor does not pan

        // A dragged range still zooms and leaves the cursors.
        QTest::mousePress(&chart, Qt::LeftButton, {}, QPoint(xAt(4000), y));
        QTest::mouseMove(&chart, QPoint(xAt(4000) + 20, y));
        QTest::mouseRelease(&chart, Qt::LeftButton, {}, QPoint(xAt(4000) + 40, y));
        QVERIFY(chart.viewStart() > start + 3500);
        QCOMPARE(chart.cursorTime(0), std::optional<qint64>(start));
        chart.setView(start - 500, start + 5500);

        // Keys: 1 at the pointer over the plot, 2 in the middle of the view when not.
        QTest::mouseMove(&chart, QPoint(xAt(4100), y));
        QTest::keyClick(&chart, Qt::Key_1);
        QCOMPARE(chart.cursorTime(0), std::optional<qint64>(start + 4000));
        QCOMPARE(chart.activeCursor(), 0);
        QTest::keyClick(&chart, Qt::Key_Left, Qt::ControlModifier);
        QCOMPARE(chart.cursorTime(0), std::optional<qint64>(start + 3500));
        QCOMPARE(chart.cursorTime(1), std::optional<qint64>(start + 2000));
        QTest::mouseMove(&chart, QPoint(plot.left() - 20, y));
        QTest::keyClick(&chart, Qt::Key_2);
        QCOMPARE(chart.cursorTime(1), std::optional<qint64>(start + 2500)); // the middle
        QCOMPARE(chart.activeCursor(), 1);
        QVERIFY2(chart.cursorsText().startsWith("1 12:04:34.750, 2 12:04:33.750, Δt -1.000 s; "
                                                "volt1 21 → 15, Δ -6 (+6.0 /s)"),
                 qPrintable(chart.cursorsText()));

        // Drawn: two solid lines in the cursors' colour.
        chart.setSeriesVisible(0, false);
        chart.setSeriesVisible(1, false);
        QCOMPARE(columnsOfColor(chart.grab().toImage(), y, TelemetryChart::cursorColor()), 2);

        QTest::keyClick(&chart, Qt::Key_Escape);
        QVERIFY(!chart.cursorTime(0) && !chart.cursorTime(1));
        QCOMPARE(chart.cursorsText(), QString());
        QCOMPARE(changed.last().first().toString(), QString());
        QCOMPARE(columnsOfColor(chart.grab().toImage(), y, TelemetryChart::cursorColor()), 0);
    }

    // With two sources the values at the cursors are per source, and a source with no point
    // in view says so rather than giving a far one.
    void cursorsOverTwoSources()
    {
        TelemetrySeries a, b;
        for (int i = 0; i <= 10; ++i)
            a.append(start + 100 * i, {qint8(i), 0, 0});
        for (int i = 0; i <= 10; ++i)
            b.append(start + 60'000 + 100 * i, {qint8(50 + i), 0, 0});
        TelemetryChart chart;
        chart.setSources({{&a, "A"}, {&b, "B"}});
        chart.resize(800, 300);
        chart.setView(start - 100, start + 1100);
        chart.setSeriesVisible(1, false);
        chart.setSeriesVisible(2, false);
        chart.setCursor(0, start + 140); // snaps to A's point
        chart.setCursor(1, start + 960);
        QCOMPARE(chart.cursorsText(), "1 12:04:31.350, 2 12:04:32.250, Δt 0.900 s; "
                                      "A volt1 1 → 10, Δ +9 (+10.0 /s); B volt1 no data → no data");
        chart.setView(start - 100, start + 61'100);
        QCOMPARE(chart.cursorsText(),
                 "1 12:04:31.350, 2 12:04:32.250, Δt 0.900 s; "
                 "A volt1 1 → 10, Δ +9 (+10.0 /s); B volt1 50 → 50, Δ 0 (0 /s)");
        // Snapping follows the first visible source.
        chart.setSourceVisible(0, false);
        chart.setCursor(0, start + 60'140);
        QCOMPARE(chart.cursorTime(0), std::optional<qint64>(start + 60'100));
    }

    // Markers are kept as given and drawn where in view, one line each.
    void markers()
    {
        TelemetrySeries series;
        for (qint64 t : every(10, 0, 10'000))
            series.append(start + t, {1, 2, 3});
        TelemetryChart chart(&series);
        chart.resize(800, 300);
        chart.setView(start + 2000, start + 8000);
        for (int c = 0; c < TelemetrySeries::Count; ++c)
            chart.setSeriesVisible(c, false);
        const QList<qint64> times{start + 1000, start + 3000, start + 7000, start + 9000};
        chart.setMarkers(times);
        QCOMPARE(chart.markers(), times);
        const int y = chart.plotRect().center().y();
        const QImage image = chart.grab().toImage();
        QCOMPARE(columnsOfColor(image, y, TelemetryChart::markerColor()), 2);
        QCOMPARE(image.pixelColor(int(columnX(chart, start + 3000)), y).rgb(),
                 TelemetryChart::markerColor().rgb());
        chart.setMarkers({});
        QCOMPARE(columnsOfColor(chart.grab().toImage(), y, TelemetryChart::markerColor()), 0);
    }

    // Saved as shown: a PNG of the widget's size and pixels, an SVG with the lines as paths.
    void saveImage()
    {
        TelemetrySeries series;
        for (qint64 t : every(10, 0, 10'000))
            series.append(start + t, {qint8(t % 100), 2, 3});
        TelemetryChart chart(&series);
        chart.resize(640, 320);
        chart.setView(start, start + 10'000);
        chart.setMarkers({start + 5000});
        chart.setCursor(0, start + 2000);
        QTemporaryDir dir;
        QString error;
        const QString png = dir.filePath("chart.png");
        QVERIFY2(chart.saveImage(png, &error), qPrintable(error));
        const QImage image(png);
        QCOMPARE(image.size(), chart.size());
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
                 chart.grab().toImage().convertToFormat(QImage::Format_RGB32));

        const QString svg = dir.filePath("chart.SVG");
        QVERIFY2(chart.saveImage(svg, &error), qPrintable(error));
        QFile file(svg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QVERIFY(xml.readNextStartElement());
        QCOMPARE(xml.name(), QLatin1String("svg"));
        int lines = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement &&
                (xml.name() == QLatin1String("path") || xml.name() == QLatin1String("polyline")))
                ++lines;
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY2(lines >= 3, qPrintable(QString::number(lines)));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList({"chart.SVG", "chart.png"}));
    }

    // A name the chart cannot write is refused in words and nothing is written; a failed write
    // leaves an existing file as it was and no part of the new one.
    void saveImageRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("why");
        QTest::newRow("jpg") << "chart.jpg"
                             << "must end in .png or .svg";
        QTest::newRow("no suffix") << "chart"
                                   << "must end in .png or .svg";
        QTest::newRow("png in a file, not a folder") << "old.png/chart.png"
                                                     << "cannot write";
        QTest::newRow("svg in a file, not a folder") << "old.png/chart.svg"
                                                     << "cannot write";
        QTest::newRow("png, disk full") << "old.png"
                                        << "cannot write";
        QTest::newRow("svg, disk full") << "old.svg"
                                        << "cannot write";
    }
    void saveImageRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QString, why);
        TelemetrySeries series;
        for (qint64 t : every(10, 0, 10'000))
            series.append(start + t, {qint8(t % 100), 2, 3});
        TelemetryChart chart(&series);
        chart.resize(640, 320);
        QTemporaryDir dir;
        const QByteArray old = "the picture saved before";
        for (const char *existing : {"old.png", "old.svg"}) {
            QFile f(dir.filePath(existing));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
        }
        // A full disk, as the kernel gives it: writes past a size fail.
        const bool full = QTest::currentDataTag() == QLatin1String("png, disk full") ||
                          QTest::currentDataTag() == QLatin1String("svg, disk full");
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        auto *previous = std::signal(SIGXFSZ, SIG_IGN);
        if (full) {
            rlimit small = saved;
            small.rlim_cur = 1000;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        QString error;
        const bool saved_ = chart.saveImage(dir.filePath(name), &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QVERIFY(!saved_);
        QVERIFY2(error.contains(why), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"old.png", "old.svg"}));
        for (const char *existing : {"old.png", "old.svg"}) {
            QFile f(dir.filePath(existing));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), old);
        }
    }
};

QTEST_MAIN(TestChart)
#include "test_chart.moc"
