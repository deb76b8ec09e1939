// The chart's reduction of points to pixel columns against a plain reference, the series
// store's extremes against a plain scan, and the chart widget's view and read-outs.
#include "monitor/telemetrychart.h"
#include "monitor/telemetryseries.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <random>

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

} // namespace

Q_DECLARE_METATYPE(Case)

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
};

QTEST_MAIN(TestChart)
#include "test_chart.moc"
