// kelvra-telemetry: prints the telemetry frames a device sends, one line per frame.
#include "cli/clicommon.h"
#include "link/portlist.h"
#include "telemetry/telemetryport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace kelvra;

namespace
{
const QString Tool = QStringLiteral("kelvra-telemetry");
// Standard output could not be written (a full disk; a closed pipe with SIGPIPE ignored).
constexpr int ExitOutput = 1;

// False, having said why on stderr, once standard output has failed: frames that cannot be
// written must not be dropped without a word.
bool outputWritten()
{
    // printFrame() ignores what its writes return. The stream's error indicator stays set once a
    // write or flush has failed, so this check after the frame still finds it.
    if (!std::ferror(stdout))
        return true;
    // Copied first, since the calls that build and print the message may change errno.
    const int error = errno;
    cli::printError(
        Tool,
        QStringLiteral("standard output: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    return false;
}

enum class Format { Text, Json, Csv };

// Prints one frame and returns nothing; the caller finds a failed write through outputWritten().
// `originNs` matters to CSV rows alone, and `timestamps` to text and JSON alone.
void printFrame(const TelemetryFrame &f, Format format, bool timestamps, qint64 originNs)
{
    // A CSV row is built from the whole frame whatever its kind, so this path leaves before the
    // switch. The flush hands each row on at once, even into a pipe, and brings a write error to
    // light before the caller looks for it.
    if (format == Format::Csv) {
        const QByteArray row = csvRow(f, originNs);
        std::fwrite(row.constData(), 1, size_t(row.size()), stdout);
        std::fflush(stdout);
        return;
    }
    QJsonObject json;
    QString text;
    switch (f.kind) {
    case TelemetryFrame::Kind::Threshold: {
        // As int, the fields go into the JSON as numbers and through arg() as decimal digits.
        const int channel = f.threshold.channel, value = f.threshold.value,
                  great = f.threshold.great, alarm = f.threshold.alarm;
        json = {{"frame", "threshold"},
                {"channel", channel},
                {"value", value},
                {"great", great},
                {"alarm", alarm}};
        text = QStringLiteral("threshold channel=%1 value=%2 great=%3 alarm=%4")
                   .arg(channel)
                   .arg(value)
                   .arg(great)
                   .arg(alarm);
        break;
    }
    case TelemetryFrame::Kind::Volts: {
        const int v1 = f.volt1, v2 = f.volt2, q = f.linkq;
        json = {{"frame", "volts"}, {"volt1", v1}, {"volt2", v2}, {"linkq", q}};
        text = QStringLiteral("volts volt1=%1 volt2=%2 linkq=%3").arg(v1).arg(v2).arg(q);
        break;
    }
    case TelemetryFrame::Kind::Data: {
        // Two upper-case digits per byte with nothing between them: the bytes 0x0a 0xff become
        // "0AFF".
        const QString hex = QString::fromLatin1(f.data.toHex().toUpper());
        json = {{"frame", "data"}, {"length", f.length}, {"bytes", hex}};
        text = QStringLiteral("data length=%1 bytes=%2").arg(f.length).arg(hex);
        break;
    }
    // Reported by length alone, without bytes, so a reader of the output still sees that a frame
    // came at this point.
    case TelemetryFrame::Kind::Oversized:
        json = {{"frame", "oversized"}, {"length", f.length}};
        text = QStringLiteral("oversized length=%1 (dropped: a frame holds at most %2 bytes)")
                   .arg(f.length)
                   .arg(PortListener::UserDataSize);
        break;
    }
    if (format == Format::Json) {
        // QJsonObject keeps its members sorted by key, so in a threshold frame "utc" stands
        // between "great" and "value", not at the end.
        if (timestamps)
            json.insert(QStringLiteral("utc"), utcText(f.utcMs));
        cli::printJson(json);
    } else {
        // The + binds tighter than the ?:, so the choice is between time, space and text together,
        // or the text alone.
        cli::printLine(timestamps ? utcText(f.utcMs) + QLatin1Char(' ') + text : text);
    }
}
} // namespace

// Checks the options, opens the port, connects the handlers and then runs the event loop, whose
// exit status it returns. The handlers must be connected before port.receive(), or the frames it
// delivers would reach nobody.
int main(int argc, char *argv[])
{
    // Comes before the application object because Qt accepts an event dispatcher of the program's
    // own only until that object exists.
    cli::installEventLoop();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prints the telemetry frames (thresholds, voltages, user data) that a "
                       "device sends on a serial port, one line per frame. A port that goes "
                       "away is waited for and opened again when it returns."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt({"p", "port"},
                                     "Serial port: a name under /dev (ttyUSB0) or a path.", "PORT");
    const QCommandLineOption listOpt({"l", "list"}, "List the serial ports and exit.");
    const QCommandLineOption jsonOpt("json", "One JSON object per frame instead of text.");
    const QCommandLineOption csvOpt("csv", "CSV instead of text: a header row, then one row per "
                                           "frame (the monitor's recording format).");
    const QCommandLineOption stampOpt("timestamps",
                                      "Start each line with the UTC time the frame arrived (JSON: "
                                      "a \"utc\" member). Not with --csv, whose rows carry it.");
    const QCommandLineOption onceOpt("once", "Exit with status 3 when the port goes away instead "
                                             "of waiting for it to return.");
    parser.addOptions({portOpt, listOpt, jsonOpt, csvOpt, stampOpt, onceOpt});
    // A value is the exit status of a run that ends here; without one, main goes on.
    if (const auto done = cli::parseCommandLine(parser, Tool, true, &listOpt))
        return *done;
    // The port is taken from --port alone, so a bare "ttyUSB0" ends with the usage status.
    if (!parser.positionalArguments().isEmpty()) {
        cli::printError(Tool, QStringLiteral("unexpected argument '%1' (see --help)")
                                  .arg(parser.positionalArguments().first()));
        return cli::ExitUsage;
    }
    if (parser.isSet(jsonOpt) && parser.isSet(csvOpt)) {
        cli::printError(Tool, QStringLiteral("--json and --csv exclude each other"));
        return cli::ExitUsage;
    }
    // Accepted, it would change nothing, and someone expecting a time in front of each row
    // would not learn why there is none.
    if (parser.isSet(stampOpt) && parser.isSet(csvOpt)) {
        cli::printError(Tool, QStringLiteral("--timestamps does not go with --csv: every row "
                                             "carries its UTC time in the utc column"));
        return cli::ExitUsage;
    }
    // Without --port, the choice is left to defaultPort(), given the names of the serial ports. An
    // empty name, also from an empty --port value, ends the run as a usage error.
    const QString portName =
        parser.isSet(portOpt) ? parser.value(portOpt) : cli::defaultPort(Tool, serialPortNames());
    if (portName.isEmpty())
        return cli::ExitUsage;

    TelemetryPort port;
    port.setReopen(!parser.isSet(onceOpt));
    // A port that cannot be opened at the start ends the run even without --once; waiting applies
    // to a port that was open and went away.
    if (!port.open(portName)) {
        cli::printError(Tool, port.devicePath() + QStringLiteral(": ") + port.errorText());
        return cli::ExitUnavailable;
    }
    port.setLabel(port.devicePath()); // the CSV's port column
    // Someone at a terminal learns where we listen; a script reading our output does not need it.
    if (::isatty(STDERR_FILENO))
        cli::printError(Tool, QStringLiteral("listening on %1 at 115200 baud, 8N1 (Ctrl+C ends)")
                                  .arg(port.devicePath()));

    // The order of the two tests does not matter, since --json together with --csv was refused
    // above.
    const Format format = parser.isSet(csvOpt)    ? Format::Csv
                          : parser.isSet(jsonOpt) ? Format::Json
                                                  : Format::Text;
    const bool timestamps = parser.isSet(stampOpt);
    // Taken once, before any frame is printed, so all CSV rows share one origin, also after the
    // port was lost and reopened.
    const qint64 originNs = monotonicNs();
    // Written before the frame handler is connected, so the header precedes every row. A failure
    // here ends the run before any frame is handled.
    if (format == Format::Csv) {
        const QByteArray header = csvHeader();
        std::fwrite(header.constData(), 1, size_t(header.size()), stdout);
        std::fflush(stdout);
        if (!outputWritten())
            return ExitOutput;
    }
    int oversized = 0;
    // Set at the first failed write; the handler then ignores later frames, so the error is
    // reported once and not for each frame.
    bool outputFailed = false;
    QObject::connect(&port, &TelemetryPort::frame, [&](const TelemetryFrame &f) {
        if (outputFailed) // the rest of the read that failed
            return;
        // Counted for the total printed at the end, in addition to the frame's own line.
        if (f.kind == TelemetryFrame::Kind::Oversized)
            ++oversized;
        printFrame(f, format, timestamps, originNs);
        if (!outputWritten()) {
            outputFailed = true;
            QCoreApplication::exit(ExitOutput);
        }
    });
    const bool once = parser.isSet(onceOpt);
    // With --once the loss ends the event loop with the unavailable status. Otherwise this handler
    // just reports it, and the port, told so by setReopen(), does the waiting.
    QObject::connect(&port, &TelemetryPort::lost, [&port, once] {
        cli::printError(Tool,
                        port.devicePath() +
                            (once ? QStringLiteral(": connection lost")
                                  : QStringLiteral(": connection lost; waiting for it to return")));
        if (once)
            QCoreApplication::exit(cli::ExitUnavailable);
    });
    QObject::connect(&port, &TelemetryPort::reopened, [&port] {
        cli::printError(Tool, port.devicePath() + QStringLiteral(": open again"));
    });
    cli::quitOnSignals(cli::ExitOk);
    // Frames that arrived between open and the event loop.
    port.receive();
    const int status = app.exec();
    // The total comes after the loop has ended and leaves the exit status as it is: dropped frames
    // alone do not make the run a failure.
    if (oversized > 0)
        cli::printError(Tool,
                        QStringLiteral("%1 user-data frames longer than %2 bytes were dropped")
                            .arg(oversized)
                            .arg(PortListener::UserDataSize));
    return status;
}
