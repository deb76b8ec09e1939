// Takes the README's picture of kelvra-monitor: the window on one or more ports for a few
// seconds, the chart zoomed into a spike with the two cursors measuring it and the pointer
// on it, saved as PNG.
//   monitorshot SECONDS OUT.png WIDTHxHEIGHT PORT[=LABEL]...
//   monitorshot SECONDS OUT.png WIDTHxHEIGHT --trigger PORT[=LABEL]...   (caught by a trigger)
//   monitorshot SECONDS OUT.png WIDTHxHEIGHT --replay RECORDING          (paused mid-replay)
//   (tools/screenshot_monitor.sh runs it under Xvfb)
#include "monitor/monitorwindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const QStringList size = args.value(3).split(QLatin1Char('x'));
    if (args.size() < 5 || size.size() != 2) {
        std::fputs("usage: monitorshot SECONDS OUT.png WIDTHxHEIGHT PORT[=LABEL]...\n", stderr);
        return 2;
    }
    kelvra::MonitorWindow window;
    window.resize(size[0].toInt(), size[1].toInt());
    window.show();
    const bool trigger = args[4] == QLatin1String("--trigger");
    if (args[4] == QLatin1String("--replay")) {
        if (!window.openRecording(args.value(5), 1)) {
            std::fprintf(stderr, "monitorshot: %s\n", qPrintable(window.statusText()));
            return 1;
        }
        QTimer::singleShot(int(args[1].toDouble() * 1000), &window, [&] {
            QMetaObject::invokeMethod(
                window.findChild<QWidget *>(QStringLiteral("pushButtonPauseReplay")), "click");
            QTimer::singleShot(300, &window, [&] {
                const bool ok = window.grab().save(args[2]);
                QCoreApplication::exit(ok ? 0 : 1);
            });
        });
        return app.exec();
    }
    for (const QString &port : args.mid(trigger ? 5 : 4)) {
        const qsizetype eq = port.lastIndexOf(QLatin1Char('='));
        if (!window.openPort(eq > 0 ? port.left(eq) : port,
                             eq > 0 ? port.mid(eq + 1) : QString())) {
            std::fprintf(stderr, "monitorshot: %s\n", qPrintable(window.statusText()));
            return 1;
        }
    }
    if (trigger) { // the first spike of the first port, two seconds before it on screen
        window.chart()->setSpan(10'000);
        kelvra::TriggerSetup setup;
        setup.level = 100;
        setup.preMs = 2000;
        window.armTrigger(setup);
        QTimer::singleShot(int(args[1].toDouble() * 1000), &window, [&] {
            const bool ok = window.grab().save(args[2]);
            QCoreApplication::exit(ok ? 0 : 1);
        });
        return app.exec();
    }
    QTimer::singleShot(int(args[1].toDouble() * 1000), &window, [&] {
        // The newest spike of the first port, measured from a second before it, and the
        // pointer on it, as a user would leave them.
        const kelvra::TelemetrySeries &s = window.series();
        kelvra::TelemetryChart *chart = window.chart();
        for (qint64 i = s.size() - 1; i >= 0; --i) {
            if (std::abs(s.value(0, i)) >= 110) {
                chart->setView(s.timeAt(i) - 4000, s.timeAt(i) + 1000);
                chart->setCursor(0, s.timeAt(i) - 1000);
                chart->setCursor(1, s.timeAt(i));
                chart->grab(); // lays out the y axis for this view
                const QRect plot = chart->plotRect();
                const auto [lo, hi] = chart->yRange();
                const int y =
                    plot.bottom() - int((s.value(0, i) - lo) * (plot.height() - 1) / (hi - lo));
                chart->pointAt(plot.left() + plot.width() * 4 / 5, y);
                break;
            }
        }
        chart->repaint();
        QApplication::processEvents();
        const bool ok = window.grab().save(args[2]);
        QCoreApplication::exit(ok ? 0 : 1);
    });
    return app.exec();
}
