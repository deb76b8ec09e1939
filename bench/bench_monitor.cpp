// The telemetry monitor's figures: chart repaint times over an hour of a full line held in
// memory (8.3 million points a series), the memory that takes, and the CPU the real
// kelvra-monitor uses while following the simulator at --rate max; first, the time and peak
// memory a replay takes to refuse a wrong file (a quote left open, no line break).
//   bench_monitor DEVSIM MONITOR [LIVE_SECONDS]     (offscreen; LIVE_SECONDS default 60)
#include "benchio.h"

#include "monitor/telemetrychart.h"
#include "monitor/telemetryrecorder.h"
#include "monitor/telemetryseries.h"
#include "telemetry/telemetryframe.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <unistd.h>

namespace
{

constexpr qint64 FramesPerSecond = 2304; // five-byte frames on a 115200 8N1 line
constexpr qint64 HourPoints = FramesPerSecond * 3600;

double threadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The resident size of a process, or its peak since it began or since the peak was reset,
// in MiB.
double residentMb(qint64 pid, bool peak = false)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = peak ? "VmHWM:" : "VmRSS:";
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (f.value(11).toDouble() + f.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// A replay (all at once, as the window's Open recording does) of files that are no
// recording, or stop being one early: how long until it is refused, and the process's peak
// resident memory meanwhile (the peak is reset before each file).
void wrongFileFigures()
{
    QTemporaryDir dir;
    const QByteArray row = "0.500000,2026-12-16T13:04:31.000Z,volts,,,,,1,2,3,,\r\n";
    const QByteArray openQuote = "0.600000,\"2026-12-16T13:04:31.000Z,volts,,,,,1,2,3,,\r\n";
    struct Case {
        const char *name;
        std::function<void(QFile &)> write;
    };
    auto quoteAtLine2 = [&](int lines) {
        return [&, lines](QFile &f) {
            f.write(kelvra::csvHeader() + openQuote);
            for (int i = 0; i < lines; ++i)
                f.write(row);
        };
    };
    const Case cases[] = {{"an unclosed quote in line 2, then 8,000 lines", quoteAtLine2(8'000)},
                          {"an unclosed quote in line 2, then 32,000 lines", quoteAtLine2(32'000)},
                          {"200 MB with no line break", [](QFile &f) {
                               const QByteArray chunk(1 << 20, 'x');
                               for (int i = 0; i < 200; ++i)
                                   f.write(chunk);
                           }}};
    for (const Case &c : cases) {
        QFile file(dir.filePath("wrong.csv"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        c.write(file);
        file.close();
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        const qint64 self = QCoreApplication::applicationPid();
        const double before = residentMb(self);
        QElapsedTimer clock;
        clock.start();
        kelvra::TelemetryReplay replay;
        QString error;
        qint64 frames = 0;
        if (replay.start(file.fileName(), kelvra::TelemetryReplay::AllAtOnce)) {
            QEventLoop loop;
            QObject::connect(&replay, &kelvra::TelemetryReplay::finished, &loop,
                             [&](qint64 n, const QString &why) {
                                 frames = n;
                                 error = why;
                                 loop.quit();
                             });
            loop.exec();
        } else {
            error = replay.errorText();
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        std::printf("refusing %s (%.1f MB): %.3f s, peak resident %.1f MiB%s (%.1f MiB before); "
                    "%lld frames, then \"%s\" (goal: within 1 s)\n",
                    c.name, double(QFileInfo(file).size()) / 1e6, seconds, residentMb(self, true),
                    peakReset ? "" : " (not reset)", before, static_cast<long long>(frames),
                    qPrintable(error.mid(error.indexOf(QLatin1String(": ")) + 2)));
        std::fflush(stdout);
    }
}

// An hour of a full line: slow waves with noise, as the simulator sends; `seed` varies it.
void fillHour(kelvra::TelemetrySeries &series, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1, 1);
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    QElapsedTimer fill;
    fill.start();
    constexpr double Tau = 2 * std::numbers::pi;
    for (qint64 i = 0; i < HourPoints; ++i) {
        const double t = double(i) / FramesPerSecond;
        series.append(start + i * 1000 / FramesPerSecond,
                      {qint8(std::lround(60 * std::sin(Tau * t / 20) + 6 * noise(rng))),
                       qint8(std::lround(40 * std::sin(Tau * t / 7 + 1) + 4 * noise(rng))),
                       qint8(std::lround(85 + 10 * std::sin(Tau * t / 45)))});
    }
    std::printf("points held: %lld a series (an hour at %lld frames/s), filled in %.2f s\n",
                static_cast<long long>(series.size()), static_cast<long long>(FramesPerSecond),
                fill.elapsed() / 1000.0);
    std::printf("memory: series store %.1f MB; process resident %.1f MB (goal: under 150 MB)\n",
                double(series.memoryBytes()) / (1 << 20),
                residentMb(QCoreApplication::applicationPid()));
}

// The chart over one hour series, then over two on one time axis.
void repaintFigures(kelvra::TelemetrySeries &series)
{
    fillHour(series, 1);
    kelvra::TelemetrySeries second;
    fillHour(second, 2);
    kelvra::TelemetryChart chart(&series);
    chart.resize(1600, 600);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    struct View {
        const char *name;
        qint64 spanMs;
    };
    for (int sources = 1; sources <= 2; ++sources) {
        if (sources == 2)
            chart.setSources(
                {{&series, QStringLiteral("left")}, {&second, QStringLiteral("right")}});
        for (const View &view : {View{"1 min", 60'000}, View{"1 h", 3'600'000}, View{"all", 0}}) {
            chart.setSpan(view.spanMs);
            std::vector<double> ms, cpuMs;
            for (int round = 0; round < 30; ++round) {
                QElapsedTimer clock;
                clock.start();
                const double cpu0 = threadCpuMs();
                QPainter painter(&image);
                chart.render(&painter);
                painter.end();
                cpuMs.push_back(threadCpuMs() - cpu0);
                ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            }
            // On a shared machine the wall time includes waiting for a core; the CPU time is the
            // work itself.
            std::printf(
                "repaint, %d source%s, %-5s view, 1600x600 px: median %.2f ms (CPU %.2f ms), "
                "worst %.2f ms (goal: at most 16 ms)\n",
                sources, sources > 1 ? "s" : "", view.name, median(ms), median(cpuMs),
                *std::max_element(ms.begin(), ms.end()));
        }
    }
}

// Reading a recording, as a replay all at once does: rows a second, from a file of a full
// line's frames.
void replayFigures()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("recording.csv"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    constexpr int Rows = 500'000;
    file.write(kelvra::csvHeader());
    kelvra::TelemetryFrame f;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < Rows; ++i) {
        f.monoNs = qint64(i) * 1'000'000'000 / FramesPerSecond;
        f.utcMs = start + f.monoNs / 1'000'000;
        f.volt1 = qint8(i % 100);
        f.volt2 = qint8(-(i % 60));
        f.linkq = 90;
        file.write(kelvra::csvRow(f, 0));
    }
    file.close();
    if (!file.open(QIODevice::ReadOnly))
        return;
    QElapsedTimer clock;
    clock.start();
    kelvra::TelemetryCsvReader reader(&file);
    kelvra::TelemetrySeries series;
    int n = 0;
    if (reader.readHeader()) {
        while (const auto frame = reader.next()) {
            series.append(frame->utcMs, {frame->volt1, frame->volt2, frame->linkq});
            ++n;
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("reading a recording into the store: %.0f rows/s (%d rows); an hour of a full "
                "line would take %.0f s\n",
                n / seconds, n, double(HourPoints) / (n / seconds));
}

// Counts the paints a widget gets.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The end of an hour at a full line, followed live: points come in every 50 ms (as the
// window's refresh hands them on) and the chart is shown over the whole hour.
void followHourFigures(kelvra::TelemetrySeries &series, int seconds)
{
    kelvra::TelemetryChart chart(&series);
    chart.resize(1600, 600);
    chart.setSpan(3'600'000);
    chart.show();
    PaintCounter counter;
    chart.installEventFilter(&counter);
    QTimer feed;
    qint64 next = series.size();
    const qint64 start = series.lastTime() + 1;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 due = FramesPerSecond * clock.elapsed() / 1000;
        for (qint64 i = next - HourPoints; i < due; ++i, ++next)
            series.append(start + i * 1000 / FramesPerSecond,
                          {qint8(i % 50), qint8(-(i % 30)), 80});
        chart.dataAdded();
    });
    feed.start(50);
    const double cpu0 = cpuSeconds(QCoreApplication::applicationPid());
    QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double cpu = cpuSeconds(QCoreApplication::applicationPid()) - cpu0;
    std::printf("following the 1 h view live at the end of an hour (%d s, %lld points added): "
                "%d repaints, %.1f%% of one core\n",
                seconds, static_cast<long long>(next - HourPoints), counter.paints,
                100 * cpu / (double(clock.elapsed()) / 1000));
}

// The real kelvra-monitor following `ports` simulated devices at a full line each.
void liveFigures(const QString &devsim, const QString &monitor, int seconds, int ports)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> sims;
    QStringList args;
    for (int p = 0; p < ports; ++p) {
        const QString link = dir.filePath(QStringLiteral("ttyKELVRA%1").arg(p));
        sims.push_back(std::make_unique<QProcess>());
        sims.back()->start(devsim, {"--telemetry", "--rate", "max", "--link", link});
        for (int i = 0; i < 100 && !QFileInfo(link).isSymLink(); ++i)
            QThread::msleep(50);
        args << QStringLiteral("-p") << link + QStringLiteral("=board%1").arg(p);
    }
    QProcess mon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    mon.setProcessEnvironment(env);
    mon.start(monitor, args);
    if (!mon.waitForStarted()) {
        std::printf("live: could not start the simulator and the monitor\n");
        return;
    }
    QThread::sleep(2); // settled: window shown, port open, stores warm
    const double cpu0 = cpuSeconds(mon.processId());
    QElapsedTimer clock;
    clock.start();
    QThread::sleep(unsigned(seconds));
    const double cpu = cpuSeconds(mon.processId()) - cpu0;
    const double wall = double(clock.elapsed()) / 1000;
    const double rss = residentMb(mon.processId());
    std::printf("live, %d port%s at --rate max (2304 frames/s each) for %.0f s: kelvra-monitor "
                "used %.1f%% of one core (goal: at most 10%%), resident %.1f MB\n",
                ports, ports > 1 ? "s" : "", wall, 100 * cpu / wall, rss);
    mon.terminate();
    mon.waitForFinished(3000);
    for (auto &sim : sims) {
        sim->terminate();
        sim->waitForFinished(3000);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 3) {
        std::fputs("usage: bench_monitor DEVSIM MONITOR [LIVE_SECONDS]\n", stderr);
        return 2;
    }
    wrongFileFigures();
    {
        kelvra::TelemetrySeries series;
        repaintFigures(series);
        std::fflush(stdout);
        followHourFigures(series, 10);
        std::fflush(stdout);
    }
    replayFigures();
    std::fflush(stdout);
    const int seconds = args.size() > 3 ? args[3].toInt() : 60;
    liveFigures(args[1], args[2], seconds, 1);
    std::fflush(stdout);
    liveFigures(args[1], args[2], seconds, 2);
    return 0;
}
