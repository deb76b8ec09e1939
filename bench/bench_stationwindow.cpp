// The station window flashing N devices, for tools/bench_station.py: the window is shown
// (offscreen unless a display is given), started, and left to run until every slot has
// ended once. Prints one JSON line: each device's seconds and the process's CPU time.
//
//     bench_stationwindow IMAGE PORT...
//     bench_stationwindow --screenshot FILE --after MS [--aborted] IMAGE PORT...
//         (saves the window, the screen's size, as it is MS after Start, then stops:
//         tools/screenshot_station.sh); --aborted: aborts then, and saves it once stopped
//     … [--record DEST [--serial POOL]] IMAGE PORT...
//         (records into DEST, each device given its number of the pool POOL, as --serial)

#include "station/serialpool.h"
#include "stationapp/slottile.h"
#include "stationapp/stationwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

using namespace kelvra;

namespace
{

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    QString screenshot;
    int afterMs = 0;
    if (args.size() > 4 && args[0] == QLatin1String("--screenshot") &&
        args[2] == QLatin1String("--after")) {
        screenshot = args[1];
        afterMs = args[3].toInt();
        args = args.mid(4);
    }
    const bool aborted = !args.isEmpty() && args[0] == QLatin1String("--aborted");
    if (aborted)
        args = args.mid(1);
    QString record;
    std::optional<SerialPool> serial;
    if (args.size() > 2 && args[0] == QLatin1String("--record")) {
        record = args[1];
        args = args.mid(2);
    }
    if (args.size() > 2 && args[0] == QLatin1String("--serial")) {
        QString error;
        serial = SerialPool::fromText(args[1], QDir::current(), &error);
        if (!serial) {
            std::fprintf(stderr, "bench_stationwindow: --serial: %s\n", qPrintable(error));
            return 2;
        }
        args = args.mid(2);
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_stationwindow IMAGE PORT...\n");
        return 2;
    }
    StationProfile profile;
    profile.imagePath = args[0];
    for (int i = 1; i < args.size(); ++i)
        profile.slots.append({QString::number(i), args[i]});
    profile.timeoutSeconds = 30;
    profile.record = record;
    profile.serial = serial;
    const int n = int(profile.slots.size());

    StationWindow window;
    if (!record.isEmpty())
        window.setJournalPath(record + QLatin1String(".journal")); // beside it, not the user's
    window.setProfile(profile);
    if (screenshot.isEmpty()) {
        window.resize(1366, 768);
        window.show();
    } else {
        // As the line's PC shows it: the whole screen.
        window.setGeometry(window.screen()->availableGeometry());
        window.show();
    }
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QList<double> seconds;
    QList<bool> ended(n, false);
    int ok = 0;
    QTimer poll;
    poll.start(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const QList<SlotTile *> tiles = window.tiles();
        for (int i = 0; i < n; ++i) {
            const SlotView &v = tiles.at(i)->view();
            if (ended[i] || v.endings == 0)
                continue;
            ended[i] = true;
            seconds << v.elapsedMs / 1000.0;
            ok += v.state == SlotView::State::Ok;
        }
        if (seconds.size() == n || wall.elapsed() > 120000)
            window.abortStation();
    });
    auto save = [&] {
        if (!window.grab().save(screenshot))
            std::fprintf(stderr, "bench_stationwindow: %s could not be written\n",
                         qPrintable(screenshot));
    };
    QObject::connect(&window, &StationWindow::stationStopped, &app, [&] {
        // Once the window has taken the stopped station's last view.
        if (aborted)
            QTimer::singleShot(500, &app, [&] {
                save();
                QApplication::quit();
            });
        else
            QApplication::quit();
    });
    if (aborted) {
        QTimer::singleShot(afterMs, &window, [&] { window.abortStation(); });
    } else if (!screenshot.isEmpty()) {
        QTimer::singleShot(afterMs, &window, [&] {
            if (!window.grab().save(screenshot))
                std::fprintf(stderr, "bench_stationwindow: %s could not be written\n",
                             qPrintable(screenshot));
            window.abortStation();
        });
    }
    if (!window.startStation()) {
        std::fprintf(stderr, "bench_stationwindow: %s\n", qPrintable(window.problemText()));
        return 1;
    }
    QApplication::exec();
    QJsonArray list;
    for (double s : seconds)
        list.append(s);
    const QJsonObject out{{"seconds", list},
                          {"ok", ok},
                          {"devices", n},
                          {"cpu", cpuSeconds() - cpuBefore},
                          {"wall", wall.elapsed() / 1000.0}};
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return ok == n ? 0 : 1;
}
