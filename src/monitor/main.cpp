// kelvra-monitor: a device's telemetry live (chart, thresholds, user data), recorded to CSV
// and replayed.
#include "link/portlist.h"
#include "monitorwindow.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
// --help, --version and --list answer on the terminal and need no display.
bool windowless(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        for (const char *opt : {"-h", "--help", "--help-all", "-v", "--version", "-l", "--list"})
            if (std::strcmp(argv[i], opt) == 0)
                return true;
    return false;
}
} // namespace

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (windowless(argc, argv))
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvra-monitor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the telemetry a Kelvra device sends on a serial port: voltages on a chart, "
        "thresholds, user data and counters; records it to CSV and replays recordings."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt(
        {"p", "port"},
        "Open this serial port at start: a name under /dev or a path, with =LABEL to name its "
        "series. Give it again for more ports on one time axis.",
        "PORT[=LABEL]");
    const QCommandLineOption listOpt({"l", "list"}, "List the serial ports and exit.");
    const QCommandLineOption speedOpt(
        "speed", "Replay speed of RECORDING: 1, 10 or all (default 1).", "SPEED");
    parser.addOptions({portOpt, listOpt, speedOpt});
    parser.addPositionalArgument(QStringLiteral("recording"),
                                 QStringLiteral("A recording (CSV) to replay."),
                                 QStringLiteral("[RECORDING]"));
    parser.process(*app);
    if (parser.isSet(listOpt)) {
        for (const QString &name : kelvra::serialPortNames())
            std::printf("%s\n", qPrintable(kelvra::describePort(name)));
        return 0;
    }
    const QStringList args = parser.positionalArguments();
    const QString speed = parser.value(speedOpt);
    if (args.size() > 1 || (parser.isSet(portOpt) && !args.isEmpty()) ||
        (parser.isSet(speedOpt) && speed != QLatin1String("1") && speed != QLatin1String("10") &&
         speed != QLatin1String("all"))) {
        std::fputs("kelvra-monitor: give a port (-p) or one recording, and --speed 1, 10 or all "
                   "(see --help)\n",
                   stderr);
        return 2;
    }

    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kelvra Telemetry Monitor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kelvra.Monitor"));
    kelvra::MonitorWindow window;
    window.show();
    if (parser.isSet(portOpt)) {
        QStringList failed;
        for (const QString &value : parser.values(portOpt)) {
            // The last '=' splits off a label: a path may hold one, a label may not.
            const qsizetype eq = value.lastIndexOf(QLatin1Char('='));
            const bool opened = eq > 0 ? window.openPort(value.left(eq), value.mid(eq + 1))
                                       : window.openPort(value);
            // The window's status shows the last port's state: a port before it that could
            // not be opened is said on stderr, and again before the status.
            if (!opened) {
                failed << value.left(eq > 0 ? eq : value.size()) + QStringLiteral(": ") +
                              window.statusText();
                std::fprintf(stderr, "kelvra-monitor: -p %s: %s\n", qPrintable(value),
                             qPrintable(window.statusText()));
            }
        }
        // A port that did not open is not lost behind the next one's "Listening on".
        if (!failed.isEmpty())
            window.showProblem(failed.join(QStringLiteral("; ")));
    } else if (!args.isEmpty())
        window.openRecording(args.first(), speed == QLatin1String("all")
                                               ? kelvra::TelemetryReplay::AllAtOnce
                                           : speed == QLatin1String("10") ? 10
                                                                          : 1);
    return app->exec();
}
