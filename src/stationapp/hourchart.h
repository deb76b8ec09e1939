#pragma once

#include "records/recordstore.h"

#include <QWidget>

namespace kelvra
{

// One day's records per hour as pairs of bars, OK and not OK (every other result), drawn with
// QPainter, each bar's count above it where it fits and in the hour's tooltip. What it shows is
// also its accessible description, for a screen reader.
class HourChart : public QWidget
{
    Q_OBJECT

public:
    explicit HourChart(QWidget *parent = nullptr);

    void setCounts(const HourCounts &counts);
    const HourCounts &counts() const { return shown; }
    // "Records on 2026-12-16: 41 OK, 3 not OK; busiest hour 10:00 with 12. 09:00: 29 OK;
    // 10:00: 12 OK, 3 not OK"
    static QString describe(const HourCounts &counts);
    // "10:00–11:00: 12 OK, 3 not OK"
    static QString hourText(const HourCounts &counts, int hour);
    // The hour whose bars are at `pos`, -1 for none.
    int hourAt(const QPoint &pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect plotArea() const;

    HourCounts shown;
};

} // namespace kelvra
