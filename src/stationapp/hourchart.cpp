/*
 * Draws one day's record counts as 24 pairs of bars and puts the same numbers into words for
 * tooltips and screen readers. setCounts() is the way in: it stores the counts, renews the
 * accessible description and asks for a repaint. plotArea() is shared by painting and by hourAt(),
 * so a tooltip names the hour whose bars lie under the pointer; a change to the margins belongs
 * there. hourText() words a single hour for both the tooltip and describe().
 */
#include "hourchart.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPalette>
#include <QToolTip>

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
    // Gives the widget its "none" description before real counts arrive.
    setCounts(HourCounts{});
}

// `hour` must be 0 to 23, since it indexes both counts directly. Hour 9 with 29 and 0 reads
// "09:00–10:00: 29 OK", and hour 23 ends at "24:00".
QString HourChart::hourText(const HourCounts &counts, int hour)
{
    const int ok = counts.ok[size_t(hour)];
    const int notOk = counts.failed[size_t(hour)];
    QStringList parts;
    if (ok > 0)
        parts << tr("%1 OK").arg(ok);
    if (notOk > 0)
        parts << tr("%1 not OK").arg(notOk);
    if (parts.isEmpty())
        parts << tr("none");
    return QStringLiteral("%1:00–%2:00: %3")
        .arg(hour, 2, 10, QLatin1Char('0'))
        .arg(hour + 1, 2, 10, QLatin1Char('0'))
        .arg(parts.join(QStringLiteral(", ")));
}

QString HourChart::describe(const HourCounts &counts)
{
    int ok = 0;
    int failed = 0;
    int busiest = 0;
    int most = 0;
    QStringList hours;
    for (int hour = 0; hour < 24; ++hour) {
        const int n = counts.ok[size_t(hour)] + counts.failed[size_t(hour)];
        ok += counts.ok[size_t(hour)];
        failed += counts.failed[size_t(hour)];
        // Strictly greater, so the earliest of equally busy hours is named. `most` still 0 after
        // the loop means a day without records.
        if (n > most) {
            most = n;
            busiest = hour;
        }
        if (n > 0)
            hours << hourText(counts, hour);
    }
    const QString day = counts.day.toString(Qt::ISODate);
    if (most == 0)
        return tr("Records on %1: none").arg(day);
    return tr("Records on %1: %2 OK, %3 not OK; busiest hour %4:00 with %5. %6")
        .arg(day)
        .arg(ok)
        .arg(failed)
        .arg(busiest, 2, 10, QLatin1Char('0'))
        .arg(most)
        .arg(hours.join(QStringLiteral("; ")));
}

void HourChart::setCounts(const HourCounts &counts)
{
    shown = counts;
    setAccessibleDescription(describe(counts));
    update();
}

QSize HourChart::sizeHint() const
{
    return {24 * 18, 9 * fontMetrics().height()};
}

QSize HourChart::minimumSizeHint() const
{
    return {24 * 8, 6 * fontMetrics().height()};
}

QRect HourChart::plotArea() const
{
    const QFontMetrics fm = fontMetrics();
    const int line = fm.height();
    // Room for the axis's name and numbers on the left, the legend and the counts above the
    // bars, and the hours below.
    return rect().adjusted(line + fm.horizontalAdvance(QStringLiteral("0000")) + 6, 2 * line + 4,
                           -4, -(line + 4));
}

int HourChart::hourAt(const QPoint &pos) const
{
    const QRect plot = plotArea();
    // Any height in the widget counts, so the legend and the hour labels answer for the hour in
    // their column too. The width limit of 24 is the one below which paintEvent() draws nothing.
    if (plot.width() < 24 || pos.x() < plot.left() || pos.x() > plot.right() || pos.y() < 0 ||
        pos.y() > height())
        return -1;
    // In a plot 240 pixels wide, a point 25 pixels from its left edge gives 25 * 24 / 240 = 2, so
    // hour 2.
    return std::clamp(int((pos.x() - plot.left()) * 24 / plot.width()), 0, 23);
}

bool HourChart::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const int hour = hourAt(help->pos());
        // Takes away the tooltip of an hour the pointer has left.
        if (hour < 0)
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), hourText(shown, hour), this);
        return true;
    }
    return QWidget::event(event);
}

void HourChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics fm = fontMetrics();
    const int line = fm.height();
    const QRect plot = plotArea();
    if (plot.width() < 24 || plot.height() < 4)
        return;
    const QColor text = palette().color(QPalette::WindowText);

    // Starts at 1 so that a day without records does not divide by zero below. The two counts are
    // compared singly, not summed, because their bars stand side by side.
    int most = 1;
    for (size_t hour = 0; hour < 24; ++hour)
        most = std::max({most, shown.ok[hour], shown.failed[hour]});

    // Legend: the colours are named in words.
    int x = plot.left();
    for (const auto &[colour, label] :
         {std::pair{OkColour, tr("OK")}, std::pair{FailedColour, tr("not OK")}}) {
        p.fillRect(QRect(x, 2, line - 4, line - 4), colour);
        x += line;
        p.setPen(text);
        p.drawText(QPoint(x, fm.ascent() + 1), label);
        x += fm.horizontalAdvance(label) + line;
    }
    p.setPen(text);
    // The y axis: its name along it, its top and bottom values.
    p.save();
    // After the shift and the turn, x runs up the widget and y to the right, so a rectangle as
    // wide as the plot is high lies along the left edge. save() and restore() keep the turn from
    // the rest of the drawing.
    p.translate(0, plot.center().y());
    p.rotate(-90);
    // The unit only: the chart's title says "per hour", and a short chart has little height.
    p.drawText(QRect(-plot.height() / 2, 0, plot.height(), line), Qt::AlignCenter,
               fm.elidedText(tr("records"), Qt::ElideRight, plot.height()));
    p.restore();
    const int numbers = line + 2;
    p.drawText(QRect(numbers, plot.top() - line / 2, plot.left() - numbers - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(most));
    p.drawText(QRect(numbers, plot.bottom() - line / 2, plot.left() - numbers - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.topLeft(), plot.bottomLeft());

    const double slot = plot.width() / 24.0;
    // A slot is a tenth of gap, two bars of four tenths and a tenth of gap: 24 pixels give bars of
    // 9, starting 2 pixels in.
    const int barWidth = std::max(1, int(slot * 0.4));
    for (int hour = 0; hour < 24; ++hour) {
        const int left = plot.left() + int(hour * slot + slot * 0.1);
        const int counts[2] = {shown.ok[size_t(hour)], shown.failed[size_t(hour)]};
        for (int bar = 0; bar < 2; ++bar) {
            // Rounds to the nearest pixel: 3 of 12 in a plot 100 high gives 25. A small count can
            // round to no bar at all, as 1 of 500 does there, yet its number is still written
            // where it fits.
            const int height = int(double(counts[bar]) / most * plot.height() + 0.5);
            if (height > 0)
                p.fillRect(
                    QRect(left + bar * barWidth, plot.bottom() - height + 1, barWidth, height),
                    bar == 0 ? OkColour : FailedColour);
            // The count above its bar where it fits; always in the hour's tooltip.
            const QString count = QString::number(counts[bar]);
            if (counts[bar] > 0 && fm.horizontalAdvance(count) <= barWidth + 2) {
                p.setPen(text);
                p.drawText(QRect(left + bar * barWidth - 1, plot.bottom() - height - line,
                                 barWidth + 2, line),
                           Qt::AlignHCenter | Qt::AlignBottom, count);
            }
        }
        // A label may take the width of three slots, as the next one comes three hours later.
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
