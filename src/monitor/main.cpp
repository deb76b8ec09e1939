// kelvra-monitor: a device's telemetry live (chart, thresholds, user data), recorded to CSV
// and replayed.
#include "monitorwindow.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvra-monitor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvra Telemetry Monitor"));
    QApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.kelvra.Monitor"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the telemetry a Kelvra device sends on a serial port: voltages on a chart, "
        "thresholds, user data and counters; records it to CSV and replays recordings."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt({"p", "port"}, "Open this serial port at start: a name under /dev or a path.",
                                     "PORT");
    const QCommandLineOption speedOpt("speed", "Replay speed of RECORDING: 1, 10 or all (default 1).", "SPEED");
    parser.addOptions({portOpt, speedOpt});
    parser.addPositionalArgument(QStringLiteral("recording"), QStringLiteral("A recording (CSV) to replay."),
                                 QStringLiteral("[RECORDING]"));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    const QString speed = parser.value(speedOpt);
    if (args.size() > 1 || (parser.isSet(portOpt) && !args.isEmpty()) ||
        (parser.isSet(speedOpt) && speed != QLatin1String("1") && speed != QLatin1String("10") &&
         speed != QLatin1String("all"))) {
        std::fputs("kelvra-monitor: give a port (-p) or one recording, and --speed 1, 10 or all (see --help)\n", stderr);
        return 2;
    }

    kelvra::MonitorWindow window;
    window.show();
    if (parser.isSet(portOpt))
        window.openPort(parser.value(portOpt));
    else if (!args.isEmpty())
        window.openRecording(args.first(), speed == QLatin1String("all") ? kelvra::TelemetryReplay::AllAtOnce
                                                                         : speed == QLatin1String("10") ? 10 : 1);
    return app.exec();
}
