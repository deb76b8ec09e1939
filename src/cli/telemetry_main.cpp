// kelvra-telemetry: prints the telemetry frames a device sends, one line per frame.
#include "cli/clicommon.h"
#include "link/portlist.h"
#include "link/seriallink.h"
#include "telemetry/PortListener.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

using namespace kelvra;

namespace {
const QString Tool = QStringLiteral("kelvra-telemetry");
}

int main(int argc, char *argv[])
{
    cli::installEventLoop();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prints the telemetry frames (thresholds, voltages, user data) that a "
                       "device sends on a serial port, one line per frame."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt({"p", "port"},
                                     "Serial port: a name under /dev (ttyUSB0) or a path.",
                                     "PORT");
    const QCommandLineOption listOpt({"l", "list"}, "List the serial ports and exit.");
    const QCommandLineOption jsonOpt("json", "One JSON object per frame instead of text.");
    parser.addOptions({portOpt, listOpt, jsonOpt});
    if (const auto done = cli::parseCommandLine(parser, Tool, true, &listOpt))
        return *done;
    if (!parser.positionalArguments().isEmpty()) {
        cli::printError(Tool, QStringLiteral("unexpected argument '%1' (see --help)")
                                  .arg(parser.positionalArguments().first()));
        return cli::ExitUsage;
    }
    const QString port =
        parser.isSet(portOpt) ? parser.value(portOpt) : cli::defaultPort(Tool, serialPortNames());
    if (port.isEmpty())
        return cli::ExitUsage;

    SerialLink link;
    if (!link.open(port)) {
        cli::printError(Tool, link.devicePath() + QStringLiteral(": ") + link.errorText());
        return cli::ExitPort;
    }

    const bool json = parser.isSet(jsonOpt);
    PortListener listener(&link.serialPort());
    QObject::connect(&link, &SerialLink::readyRead, &listener, &PortListener::receive);
    QObject::connect(&listener, &PortListener::reportThreshold, [json](Threshold *t) {
        const int channel = t->channel, value = t->value, great = t->great, alarm = t->alarm;
        if (json) {
            cli::printJson({{"frame", "threshold"},
                            {"channel", channel},
                            {"value", value},
                            {"great", great},
                            {"alarm", alarm}});
        } else {
            cli::printLine(QStringLiteral("threshold channel=%1 value=%2 great=%3 alarm=%4")
                               .arg(channel)
                               .arg(value)
                               .arg(great)
                               .arg(alarm));
        }
    });
    QObject::connect(&listener, &PortListener::reportVolts, [json](qint8 sv1, qint8 sv2, qint8 sq) {
        const int v1 = sv1, v2 = sv2, q = sq;
        if (json) {
            cli::printJson({{"frame", "volts"}, {"volt1", v1}, {"volt2", v2}, {"linkq", q}});
        } else {
            cli::printLine(
                QStringLiteral("volts volt1=%1 volt2=%2 linkq=%3").arg(v1).arg(v2).arg(q));
        }
    });
    QObject::connect(&listener, &PortListener::reportData, [json](char *data, int length) {
        const QString hex = QString::fromLatin1(QByteArray(data, length).toHex().toUpper());
        if (json) {
            cli::printJson({{"frame", "data"}, {"length", length}, {"bytes", hex}});
        } else {
            cli::printLine(QStringLiteral("data length=%1 bytes=%2").arg(length).arg(hex));
        }
    });
    QObject::connect(&link, &SerialLink::lost, [&link] {
        cli::printError(Tool, link.devicePath() + QStringLiteral(": connection lost"));
        QCoreApplication::exit(cli::ExitPort);
    });
    cli::quitOnSignals(cli::ExitOk);
    // Frames that arrived between open and the event loop.
    listener.receive();
    return app.exec();
}
