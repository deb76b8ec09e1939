#pragma once

#include "records/recordstore.h"

#include <QWidget>

namespace kelvra
{

// One day's records per hour as pairs of bars, OK and failed, drawn with QPainter. What it
// shows is also its accessible description, for a screen reader.
class HourChart : public QWidget
{
    Q_OBJECT

public:
    explicit HourChart(QWidget *parent = nullptr);

    void setCounts(const HourCounts &counts);
    const HourCounts &counts() const { return shown; }
    // "Records on 2026-12-16: 41 OK, 3 failed; busiest hour 10:00 with 12"
    static QString describe(const HourCounts &counts);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    HourCounts shown;
};

} // namespace kelvra
