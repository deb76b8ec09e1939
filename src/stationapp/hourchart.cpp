#include "hourchart.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace kelvra
{

namespace
{

const QColor OkColour(0x2e, 0x7d, 0x32);
const QColor FailedColour(0xc6, 0x28, 0x28);

} // namespace

HourChart::HourChart(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(tr("Records per hour"));
    setCounts(HourCounts{});
}

QString HourChart::describe(const HourCounts &counts)
{
    int ok = 0;
    int failed = 0;
    int busiest = 0;
    int most = 0;
    for (int hour = 0; hour < 24; ++hour) {
        const int n = counts.ok[size_t(hour)] + counts.failed[size_t(hour)];
        ok += counts.ok[size_t(hour)];
        failed += counts.failed[size_t(hour)];
        if (n > most) {
            most = n;
            busiest = hour;
        }
    }
    const QString day = counts.day.toString(Qt::ISODate);
    if (most == 0)
        return tr("Records on %1: none").arg(day);
    return tr("Records on %1: %2 OK, %3 failed; busiest hour %4:00 with %5")
        .arg(day)
        .arg(ok)
        .arg(failed)
        .arg(busiest, 2, 10, QLatin1Char('0'))
        .arg(most);
}

void HourChart::setCounts(const HourCounts &counts)
{
    shown = counts;
    setAccessibleDescription(describe(counts));
    update();
}

QSize HourChart::sizeHint() const
{
    return {24 * 18, 8 * fontMetrics().height()};
}

QSize HourChart::minimumSizeHint() const
{
    return {24 * 8, 5 * fontMetrics().height()};
}

void HourChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics fm = fontMetrics();
    const int line = fm.height();
    // Room for the legend above and the hours below.
    const QRect plot =
        rect().adjusted(fm.horizontalAdvance(QStringLiteral("000")) + 6, line + 4, -4, -(line + 4));
    if (plot.width() < 24 || plot.height() < 4)
        return;
    const QColor text = palette().color(QPalette::WindowText);

    int most = 1;
    for (size_t hour = 0; hour < 24; ++hour)
        most = std::max({most, shown.ok[hour], shown.failed[hour]});

    // Legend: the colours are named in words.
    int x = plot.left();
    for (const auto &[colour, label] :
         {std::pair{OkColour, tr("OK")}, std::pair{FailedColour, tr("failed")}}) {
        p.fillRect(QRect(x, 2, line - 4, line - 4), colour);
        x += line;
        p.setPen(text);
        p.drawText(QPoint(x, fm.ascent() + 1), label);
        x += fm.horizontalAdvance(label) + line;
    }
    p.setPen(text);
    p.drawText(QRect(0, plot.top() - line / 2, plot.left() - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(most));
    p.drawText(QRect(0, plot.bottom() - line / 2, plot.left() - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());

    const double slot = plot.width() / 24.0;
    const int barWidth = std::max(1, int(slot * 0.4));
    for (int hour = 0; hour < 24; ++hour) {
        const int left = plot.left() + int(hour * slot + slot * 0.1);
        const int counts[2] = {shown.ok[size_t(hour)], shown.failed[size_t(hour)]};
        for (int bar = 0; bar < 2; ++bar) {
            const int height = int(double(counts[bar]) / most * plot.height() + 0.5);
            if (height > 0)
                p.fillRect(
                    QRect(left + bar * barWidth, plot.bottom() - height + 1, barWidth, height),
                    bar == 0 ? OkColour : FailedColour);
        }
        if (hour % 3 == 0) {
            p.setPen(text);
            p.drawText(
                QRect(int(plot.left() + hour * slot), plot.bottom() + 2, int(slot * 3), line),
                Qt::AlignLeft | Qt::AlignTop,
                QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
        }
    }
}

} // namespace kelvra
