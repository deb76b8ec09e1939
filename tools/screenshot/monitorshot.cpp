// Takes the README's picture of kelvra-monitor: the window on a port for a few seconds, with
// the chart zoomed into a spike and the cursor on it, saved as PNG.
//   monitorshot PORT SECONDS OUT.png          (tools/screenshot_monitor.sh runs it under Xvfb)
#include "monitor/monitorwindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fputs("usage: monitorshot PORT SECONDS OUT.png\n", stderr);
        return 2;
    }
    kelvra::MonitorWindow window;
    window.resize(1200, 760);
    window.show();
    if (!window.openPort(args[1])) {
        std::fprintf(stderr, "monitorshot: %s\n", qPrintable(window.statusText()));
        return 1;
    }
    QTimer::singleShot(int(args[2].toDouble() * 1000), &window, [&] {
        // The cursor read-out on the newest spike, as a user pointing at it would see it.
        const kelvra::TelemetrySeries &s = window.series();
        for (qint64 i = s.size() - 1; i >= 0; --i) {
            if (std::abs(s.value(0, i)) >= 110) {
                kelvra::TelemetryChart *chart = window.chart();
                chart->setView(s.timeAt(i) - 1500, s.timeAt(i) + 500);
                chart->grab(); // lays out the y axis for this view
                const QRect plot = chart->plotRect();
                const auto [lo, hi] = chart->yRange();
                const int y =
                    plot.bottom() - int((s.value(0, i) - lo) * (plot.height() - 1) / (hi - lo));
                chart->pointAt(plot.left() + plot.width() * 3 / 4, y);
                break;
            }
        }
        window.findChild<QWidget *>(QStringLiteral("chart"))->repaint();
        QApplication::processEvents();
        const bool ok = window.grab().save(args[3]);
        QCoreApplication::exit(ok ? 0 : 1);
    });
    return app.exec();
}
