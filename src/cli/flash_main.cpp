// kelvra-flash: writes a firmware image into one or more devices without a window.
#include "cli/clicommon.h"
#include "cli/flashjob.h"
#include "cli/portdiag.h"
#include "cli/station.h"
#include "link/portcheck.h"
#include "link/portlist.h"
#include "records/recordjournal.h"
#include "records/recordstore.h"
#include "records/recordwriter.h"
#include "records/serialstore.h"
#include "station/serialnumbers.h"
#include "station/stationprofile.h"
#include "station/stationstart.h"
#include "transfer/image.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <memory>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

using namespace kelvra;
using cli::FlashJob;

namespace
{

const QString Tool = QStringLiteral("kelvra-flash");
constexpr int ProgressEveryMs = 250; // JSON progress and the bar, at most four times a second

QString humanBytes(double bytes)
{
    if (bytes >= 1024.0 * 1024.0)
        return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
    if (bytes >= 1024.0)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KiB");
    return QString::number(qint64(bytes)) + QStringLiteral(" B");
}

QString clock(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The bar on stderr, redrawn in place; only when stderr is a terminal.
class ProgressBar
{
public:
    explicit ProgressBar(bool enabled) : enabled(enabled) {}

    void draw(const std::vector<std::unique_ptr<FlashJob>> &jobs, bool force)
    {
        if (!enabled || (!force && shown.isValid() && shown.elapsed() < ProgressEveryMs))
            return;
        shown.start();
        QString line;
        for (const auto &job : jobs) {
            if (job->isDone())
                continue;
            if (!job->isIdentified()) {
                if (!line.isEmpty())
                    line += QStringLiteral(" | ");
                line +=
                    QStringLiteral("Waiting for the device on %1 (reset it into its bootloader)…")
                        .arg(job->port());
                continue;
            }
            if (job->totalBytes() == 0)
                continue;
            if (!line.isEmpty())
                line += QStringLiteral(" | ");
            if (jobs.size() > 1)
                line += job->port() + QStringLiteral(" ");
            const int width = jobs.size() > 1 ? 10 : 30;
            const int filled = job->percent() * width / 100;
            const double secs = std::max<qint64>(job->elapsedMs(), 1) / 1000.0;
            const double rate = job->bytesSent() / secs;
            const qint64 left =
                rate > 0 ? qint64((job->totalBytes() - job->bytesSent()) / rate + 0.5) : 0;
            line += QStringLiteral("[%1%2] %3% %4/%5 %6/s ETA %7")
                        .arg(QString(filled, QLatin1Char('#')),
                             QString(width - filled, QLatin1Char('.')))
                        .arg(job->percent(), 3)
                        .arg(humanBytes(double(job->bytesSent())),
                             humanBytes(double(job->totalBytes())), humanBytes(rate), clock(left));
        }
        if (line.isEmpty())
            return;
        const QByteArray bytes = "\r" + line.toLocal8Bit() + "\033[K";
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
        dirty = true;
    }

    // Removes what the line shows (a waiting note that no longer holds).
    void clear()
    {
        if (!dirty)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        dirty = false;
    }

    // Ends the bar's line so the next message starts on a fresh one.
    void breakLine()
    {
        if (!dirty)
            return;
        std::fputs("\n", stderr);
        dirty = false;
    }

private:
    bool enabled;
    bool dirty = false;
    QElapsedTimer shown;
};

QJsonObject doneObject(const FlashJob &job)
{
    // Still pending at exit: a signal ended the run.
    const bool interrupted = !job.isDone();
    QJsonObject o = cli::doneJson(
        job.port(), resultWord(interrupted ? Outcome::Result::Interrupted : job.ending()->result),
        interrupted ? QStringLiteral("interrupted") : job.message());
    o[QStringLiteral("uid")] = cli::orNull(job.uid());
    o[QStringLiteral("version")] = cli::orNull(job.version());
    o[QStringLiteral("image_sha256")] = cli::orNull(job.imageSha256());
    o[QStringLiteral("bytes")] = job.bytesSent();
    o[QStringLiteral("blocks")] = job.blocks();
    o[QStringLiteral("naks")] = job.naks();
    o[QStringLiteral("seconds")] = std::round(job.elapsedMs() / 10.0) / 100.0;
    return o;
}

// What kelvra-flash is asked to do: one run each.
enum class Command {
    Check,      // --check PORT
    UdevRule,   // --udev-rule
    ExportCsv,  // --export-csv FILE
    Report,     // --report
    Import,     // --import FILE
    Station,    // --station
    SerialVoid, // --serial-void VALUE
    Flash,      // the devices on the ports given (one, or several at once), each once
};

// The command line's options, as the parser knows them.
struct FlashOptions {
    QCommandLineOption port, list, timeout, retries, json, quiet, station, count, attempts, again,
        record, spool, stationName, report, import, journal, profile, exportCsv, since, uid,
        spreadsheet, check, udevRule, until, result, csvForm, serialNumber, serial, serialVoid,
        pool;
};

// The command line read: the command and what it runs with.
struct FlashArgs {
    Command command = Command::Flash;
    bool json = false;
    bool quiet = false;
    QString checkPort;                        // Check
    std::optional<RecordDestination> records; // --record, or the profile's
    std::optional<RecordFilter> devices;      // Report: per device, these records
    bool otherRun = false;                    // ExportCsv: another run was asked for too
    QString importFile;                       // Import
    QString imagePath;                        // as given, for messages
    QStringList ports;
    int timeoutMs = 0;
    int retries = 0;
    StationOptions station; // Station
    QString journalPath;    // Station
    QString voidValue;      // SerialVoid
    QString poolName;       // SerialVoid: empty for the store's only pool
};

FlashOptions addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Writes a firmware image into a device over a serial line, the same way the "
        "kelvraUpdate dialog does: waits for the device to announce itself, shows its identity, "
        "then streams the image.\n\nExit status: 0 every device reported Download OK, 1 a "
        "device canceled or restarted during the download, 2 usage error, 3 a port could not be "
        "opened or was lost, 4 the image is missing, empty or unreadable, 5 timed out. With "
        "several ports, the highest."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt(
        {"p", "port"},
        "Serial port: a name under /dev (ttyUSB0) or a path. Repeat it to flash several devices "
        "at once.",
        "PORT");
    const QCommandLineOption listOpt({"l", "list"}, "List the serial ports and exit.");
    const QCommandLineOption timeoutOpt(
        {"t", "timeout"},
        "Give up on a device that shows no sign of life this long (default: wait). During a "
        "download only progress counts: a block sent, the end (a block sent again does not).",
        "SECONDS");
    const QCommandLineOption retriesOpt(
        "retries",
        "When a device restarts during the download, flash it again from the first block once it "
        "has announced itself again, up to N times (default 0).",
        "N");
    const QCommandLineOption jsonOpt("json", "One JSON object per event on standard output.");
    const QCommandLineOption quietOpt({"q", "quiet"}, "No progress and no messages but errors.");
    const QCommandLineOption stationOpt(
        "station",
        "Production station: run until SIGINT/SIGTERM (or --count), flashing every device that "
        "announces itself on the ports (-p auto: every serial port with a device behind it), "
        "waiting for ports that are not there yet or come back.");
    const QCommandLineOption countOpt("count",
                                      "With --station: stop after N endings (every ending counts, "
                                      "whatever its result and device).",
                                      "N");
    const QCommandLineOption attemptsOpt(
        "attempts",
        "With --station: failed downloads a device (UID) gets in this run (default 3); then it is "
        "answered but not flashed until the station restarts.",
        "N");
    const QCommandLineOption againOpt(
        "again",
        "With --station: flash a device again that was flashed OK with this image in this run.");
    const QCommandLineOption recordOpt(
        "record",
        "Record every device's ending in a database: a SQLite file (or sqlite:FILE), or "
        "postgresql://user[:password]@host[:port]/db (better: the password in ~/.pgpass).",
        "DEST");
    const QCommandLineOption spoolOpt(
        "spool",
        "Where records the database did not take go, as JSON lines (default kelvra-spool.jsonl).",
        "FILE");
    const QCommandLineOption stationNameOpt(
        "station-name", "The station's name in records (default: the host name).", "NAME");
    const QCommandLineOption reportOpt(
        "report", "With --record: print the devices per image by their latest record, the devices "
                  "whose latest "
                  "record is not ok, and the last 20 records, then exit. Reads only. With --since, "
                  "--until, --uid or --result: one line per device (UID) instead, over its "
                  "records of those days: attempts, whether one passed, the last result, reason "
                  "and stations.");
    const QCommandLineOption importOpt("import",
                                       "With --record: write the records of a spool or journal "
                                       "FILE (JSON lines) into the database, "
                                       "each once, and say how many were new.",
                                       "FILE");
    const QCommandLineOption journalOpt(
        "journal",
        "With --station and --record: where each record waits on disk until the database has it "
        "(default: a file per database in ~/.local/state/kelvra-flash).",
        "FILE");
    const QCommandLineOption profileOpt(
        "profile",
        "With --station: the station set up in a profile FILE (*.kstation, as kelvra-station saves "
        "it): "
        "its image, slots, records and settings; options given beside it override the profile's.",
        "FILE");
    parser.addOptions({portOpt, listOpt, timeoutOpt, retriesOpt, jsonOpt, quietOpt, stationOpt,
                       countOpt, attemptsOpt, againOpt, recordOpt, spoolOpt, stationNameOpt,
                       reportOpt, importOpt, journalOpt, profileOpt});
    const QCommandLineOption exportOpt(
        "export-csv",
        "With --record: write the records as CSV into FILE (- for standard output), newest first, "
        "then exit. Reads only.",
        "FILE");
    const QCommandLineOption sinceOpt(
        "since", "With --export-csv or --report: only records from this day on (local time).",
        "YYYY-MM-DD");
    const QCommandLineOption untilOpt(
        "until",
        "With --export-csv or --report: only records up to this day, the whole day included "
        "(local time).",
        "YYYY-MM-DD");
    const QCommandLineOption uidOpt(
        "uid", "With --export-csv or --report: only devices whose UID holds these hex digits.",
        "HEX");
    const QCommandLineOption resultOpt(
        "result",
        "With --export-csv: only records with this result (ok, failed, canceled, restarted, lost, "
        "timeout, interrupted, ...), or not-ok: every result but ok. With --report: the devices "
        "whose last result is this one, or not-ok: those that never passed.",
        "RESULT");
    const QCommandLineOption csvFormOpt(
        "csv-form",
        "With --export-csv: plain (the default: RFC 4180, every field as stored, for scripts) or "
        "spreadsheet (UTF-8 with a byte order mark, UIDs and hashes as text, local times a "
        "spreadsheet reads as dates, formulas in text neutralised as --spreadsheet-safe does).",
        "FORM");
    const QCommandLineOption spreadsheetOpt("spreadsheet-safe",
                                            "With --export-csv: for a spreadsheet: a text field "
                                            "that would be taken for a formula (it begins "
                                            "with = + - @, a tab or a carriage return) begins with "
                                            "a ' instead. Without it the fields are "
                                            "written as they are, for scripts.");
    const QCommandLineOption serialNumberOpt(
        "serial-number",
        "With --export-csv or --report: only records that carry this serial number: a range's "
        "in decimal or 0x hex (leading zeros dropped: a hex label 0010 is 0x0010), a list's "
        "value with or without its separators.",
        "VALUE");
    parser.addOptions({exportOpt, sinceOpt, untilOpt, uidOpt, resultOpt, spreadsheetOpt, csvFormOpt,
                       serialNumberOpt});
    const QCommandLineOption checkOpt(
        "check",
        "Check why PORT may not work (there, access, other programs holding it, ModemManager, "
        "brltty), "
        "print a verdict and a fix per check, and exit: 0 when the port is usable.",
        "PORT");
    const QCommandLineOption udevRuleOpt("udev-rule",
                                         "Print a udev rule for the USB serial adapters and "
                                         "devices plugged in (group dialout may use "
                                         "them, ModemManager leaves them alone) and exit.");
    parser.addOptions({checkOpt, udevRuleOpt});
    const QCommandLineOption serialOpt(
        "serial",
        "With --station and --record: give every device its own serial number of a pool, written "
        "into its image at an offset: "
        "pool=NAME,offset=N,format=F[,width=W],range=FIRST-LAST[/STEP] "
        "or ...,list=FILE (one value a line), [,warn=PERCENT][,lease=N]. Formats le16 le32 le64 "
        "be16 be32 be64 dec hex (ranges), bytes text (lists). The record store hands the numbers "
        "out: a device keeps the number it has, none is given twice.",
        "POOL");
    const QCommandLineOption serialVoidOpt(
        "serial-void",
        "With --record: retire the serial number VALUE (a scrapped board) so it is never given "
        "again, and exit.",
        "VALUE");
    const QCommandLineOption poolOpt(
        "pool", "With --serial-void: the pool of the number, when the store has several.", "NAME");
    parser.addOptions({serialOpt, serialVoidOpt, poolOpt});
    parser.addPositionalArgument("IMAGE", "The firmware image (*.kvx).");

    return {portOpt,        listOpt,    timeoutOpt,      retriesOpt, jsonOpt,       quietOpt,
            stationOpt,     countOpt,   attemptsOpt,     againOpt,   recordOpt,     spoolOpt,
            stationNameOpt, reportOpt,  importOpt,       journalOpt, profileOpt,    exportOpt,
            sinceOpt,       uidOpt,     spreadsheetOpt,  checkOpt,   udevRuleOpt,   untilOpt,
            resultOpt,      csvFormOpt, serialNumberOpt, serialOpt,  serialVoidOpt, poolOpt};
}

// The command and its arguments, or the exit status of a command line that is wrong (said on
// stderr).
std::variant<FlashArgs, int> parseArgs(const QCommandLineParser &parser, const FlashOptions &opt)
{
    FlashArgs args;
    args.json = parser.isSet(opt.json);
    args.quiet = parser.isSet(opt.quiet);
    if (parser.isSet(opt.check)) {
        args.command = Command::Check;
        args.checkPort = parser.value(opt.check);
        return args;
    }
    if (parser.isSet(opt.udevRule)) {
        args.command = Command::UdevRule;
        return args;
    }

    std::optional<StationProfile> profile;
    if (parser.isSet(opt.profile)) {
        QString problem;
        if (!parser.isSet(opt.station)) {
            cli::printError(Tool, QStringLiteral("--profile is for --station"));
            return cli::ExitUsage;
        }
        profile = StationProfile::load(parser.value(opt.profile), &problem);
        if (!profile) {
            cli::printError(Tool, problem);
            return cli::ExitUsage;
        }
    }

    const QString recordText = parser.isSet(opt.record) ? parser.value(opt.record)
                               : profile                ? profile->record
                                                        : QString();
    if (!recordText.isEmpty()) {
        DestinationProblem problem;
        args.records = RecordDestination::parse(recordText, &problem);
        if (!args.records) {
            cli::printError(Tool, cli::recordOptionProblem(problem));
            return cli::ExitUsage;
        }
    }
    if (parser.isSet(opt.exportCsv) || parser.isSet(opt.spreadsheet) || parser.isSet(opt.csvForm)) {
        args.command = Command::ExportCsv;
        args.otherRun =
            parser.isSet(opt.report) || parser.isSet(opt.import) || parser.isSet(opt.station);
        return args;
    }
    const cli::FilterOptions filterOpts{opt.since, opt.until, opt.uid, opt.result,
                                        opt.serialNumber};
    bool filtered = false;
    for (const QCommandLineOption *o :
         {&opt.since, &opt.until, &opt.uid, &opt.result, &opt.serialNumber}) {
        if (!parser.isSet(*o))
            continue;
        if (!parser.isSet(opt.report)) {
            cli::printError(
                Tool,
                QStringLiteral("--%1 is for --export-csv or --report").arg(o->names().last()));
            return cli::ExitUsage;
        }
        filtered = true;
    }
    if (parser.isSet(opt.pool) && !parser.isSet(opt.serialVoid)) {
        cli::printError(Tool, QStringLiteral("--pool is for --serial-void"));
        return cli::ExitUsage;
    }
    if (parser.isSet(opt.serialVoid)) {
        if (!args.records) {
            cli::printError(Tool,
                            QStringLiteral("--serial-void retires a number in --record DEST"));
            return cli::ExitUsage;
        }
        if (parser.isSet(opt.station) || parser.isSet(opt.report) || parser.isSet(opt.import)) {
            cli::printError(Tool, QStringLiteral("--serial-void is a run of its own"));
            return cli::ExitUsage;
        }
        args.command = Command::SerialVoid;
        args.voidValue = parser.value(opt.serialVoid);
        args.poolName = parser.value(opt.pool);
        return args;
    }
    if (parser.isSet(opt.report) && parser.isSet(opt.import)) {
        cli::printError(Tool, QStringLiteral("--report and --import are separate runs"));
        return cli::ExitUsage;
    }
    if (parser.isSet(opt.report)) {
        if (!args.records) {
            cli::printError(Tool, QStringLiteral("--report reads the records of --record DEST"));
            return cli::ExitUsage;
        }
        if (filtered) {
            args.devices = cli::recordFilter(Tool, parser, filterOpts);
            if (!args.devices)
                return cli::ExitUsage;
        }
        args.command = Command::Report;
        return args;
    }
    if (parser.isSet(opt.import)) {
        if (!args.records) {
            cli::printError(Tool,
                            QStringLiteral("--import writes into the records of --record DEST"));
            return cli::ExitUsage;
        }
        args.command = Command::Import;
        args.importFile = parser.value(opt.import);
        return args;
    }
    const bool station = parser.isSet(opt.station);
    for (const QCommandLineOption *o : {&opt.count, &opt.attempts, &opt.again, &opt.record,
                                        &opt.spool, &opt.stationName, &opt.journal, &opt.serial}) {
        if (!station && parser.isSet(*o)) {
            cli::printError(Tool, QStringLiteral("--%1 is for --station").arg(o->names().last()));
            return cli::ExitUsage;
        }
    }
    // The station as its profile sets it up (or the defaults without one); the options given
    // beside it override it.
    StationProfile setup = profile.value_or(StationProfile{});
    StationOverrides given;
    int count = 0;
    if (!cli::intOption(Tool, parser, opt.count, 1, count))
        return cli::ExitUsage;
    if (!cli::intOption(Tool, parser, opt.attempts, 1, setup.attempts))
        return cli::ExitUsage;
    if (parser.isSet(opt.serial)) {
        QString problem;
        // A list file named on the command line is the working folder's, as the image is.
        setup.serial = SerialPool::fromText(parser.value(opt.serial), QDir::current(), &problem);
        if (!setup.serial) {
            cli::printError(Tool, QStringLiteral("--serial: ") + problem);
            return cli::ExitUsage;
        }
    }
    if (setup.serial && !args.records) {
        cli::printError(Tool, QStringLiteral("serial numbers are handed out by the record store: "
                                             "give --record DEST"));
        return cli::ExitUsage;
    }

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() && profile)
        positional << profile->imagePath;
    if (positional.size() != 1) {
        cli::printError(Tool,
                        positional.isEmpty()
                            ? QStringLiteral("no image given (see --help)")
                            : QStringLiteral("one image only, got %1").arg(positional.size()));
        return cli::ExitUsage;
    }
    if (!cli::secondsOption(Tool, parser, opt.timeout, setup.timeoutSeconds))
        return cli::ExitUsage;
    args.timeoutMs = timeoutMs(setup.timeoutSeconds);
    if (!cli::intOption(Tool, parser, opt.retries, 0, setup.retries, 1000))
        return cli::ExitUsage;
    args.retries = setup.retries;
    QStringList ports = parser.values(opt.port);
    given.ports = ports;
    if (ports.isEmpty() && profile) {
        for (const StationProfile::Slot &slot : std::as_const(profile->slots))
            ports << slot.port;
    }
    if (station && ports.isEmpty()) {
        cli::printError(
            Tool, QStringLiteral("--station wants its ports: -p PORT (repeated), or -p auto"));
        return cli::ExitUsage;
    }
    if (!station && ports.contains(QStringLiteral("auto"))) {
        cli::printError(Tool, QStringLiteral("-p auto is for --station"));
        return cli::ExitUsage;
    }
    if (ports.isEmpty()) {
        const QString only = cli::defaultPort(Tool, serialPortNames());
        if (only.isEmpty())
            return cli::ExitUsage;
        ports << only;
    }
    if (const QString problem = samePortProblem(ports); !problem.isEmpty()) {
        cli::printError(Tool, problem);
        return cli::ExitUsage;
    }
    args.ports = ports;
    args.imagePath = positional.first();
    if (!station)
        return args;

    args.command = Command::Station;
    given.imagePath = args.imagePath; // records outlive the working folder
    given.again = parser.isSet(opt.again);
    if (parser.isSet(opt.stationName))
        given.stationName = parser.value(opt.stationName);
    if (parser.isSet(opt.spool))
        given.spool = parser.value(opt.spool);
    args.station = stationOptions(setup, given);
    args.station.count = count;
    args.station.json = args.json;
    args.journalPath = parser.value(opt.journal);
    return args;
}

// The image is checked before any port is opened: nothing happens to a device for a typo in
// the file name. The exit status when it cannot be flashed, said on stderr.
std::optional<int> imageRefused(const FlashArgs &args)
{
    // A station set up for one image flashes no other.
    const StationImageCheck image = checkStationImage(
        args.imagePath, args.command == Command::Station ? args.station.expectedSha256 : QString());
    if (image.status != ImageStatus::Ready) {
        const QString problem = stationImageProblem(image, args.imagePath);
        if (args.json) {
            for (const QString &port : std::as_const(args.ports))
                cli::printJson(cli::doneJson(port, QStringLiteral("failed"), problem));
        }
        cli::printError(Tool, problem);
        return cli::ExitImage;
    }
    if (!image.ok()) {
        cli::printError(Tool, stationImageProblem(image, args.imagePath));
        return cli::ExitImage;
    }
    return std::nullopt;
}

// The devices the filter's records are of, one line (or JSON object) each.
int reportDevices(RecordStore &store, const RecordFilter &filter, bool json)
{
    QString problem;
    const std::optional<QList<DeviceSummary>> devices = store.devices(filter, &problem);
    if (!devices) {
        cli::printError(Tool, problem);
        return cli::ExitUnavailable;
    }
    const auto day = [](const QDate &d) {
        return d.isValid() ? QJsonValue(d.toString(Qt::ISODate)) : QJsonValue();
    };
    qint64 neverPassed = 0;
    for (const DeviceSummary &d : *devices)
        neverPassed += d.passed() ? 0 : 1;
    if (json) {
        QJsonArray list;
        for (const DeviceSummary &d : *devices)
            list.append(QJsonObject{{"uid", d.uid},
                                    {"attempts", d.attempts},
                                    {"passes", d.passes},
                                    {"passed", d.passed()},
                                    {"last_result", d.lastResult},
                                    {"last_detail", d.lastDetail},
                                    {"last_finished_at", FlashRecord::timeText(d.lastFinished)},
                                    {"last_station", d.lastStation},
                                    {"stations", QJsonArray::fromStringList(d.stations)}});
        cli::printJson(QJsonObject{
            {"event", "devices"},
            {"since", day(filter.since)},
            {"until", day(filter.until)},
            {"uid", cli::orNull(filter.uid)},
            {"serial", cli::orNull(filter.serial)},
            {"result", filter.notOk ? QJsonValue(cli::NotOkWord) : cli::orNull(filter.result)},
            {"devices", list},
            {"never_passed", neverPassed}});
        return cli::ExitOk;
    }
    const auto shown = [](const QString &text) { return PortChecks::shownSafely(text); };
    QString out =
        QStringLiteral("%1 %2, %3 never passed (%4 to %5, local days)\n")
            .arg(devices->size())
            .arg(devices->size() == 1 ? QStringLiteral("device") : QStringLiteral("devices"))
            .arg(neverPassed)
            .arg(filter.since.isValid() ? filter.since.toString(Qt::ISODate)
                                        : QStringLiteral("the first record"),
                 filter.until.isValid() ? filter.until.toString(Qt::ISODate)
                                        : QStringLiteral("the last"));
    // Joined, not substituted in turn: a stored text with a "%6" in it stays as it is.
    const auto line = [](const QStringList &fields) {
        return fields.join(QStringLiteral("  ")) + QLatin1Char('\n');
    };
    if (!devices->isEmpty())
        out += line({QStringLiteral("uid").leftJustified(16),
                     QStringLiteral("passed").leftJustified(6),
                     QStringLiteral("attempts").rightJustified(8),
                     QStringLiteral("last finished").leftJustified(19),
                     QStringLiteral("last result").leftJustified(11), QStringLiteral("stations"),
                     QStringLiteral("last detail")});
    for (const DeviceSummary &d : *devices)
        out +=
            line({shown(d.uid).leftJustified(16),
                  (d.passed() ? QStringLiteral("yes") : QStringLiteral("never")).leftJustified(6),
                  QString::number(d.attempts).rightJustified(8),
                  d.lastFinished.toLocalTime()
                      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                      .leftJustified(19),
                  shown(d.lastResult).leftJustified(11), shown(d.stations.join(QLatin1Char(','))),
                  shown(d.lastDetail)});
    std::fputs(out.toLocal8Bit().constData(), stdout);
    return cli::ExitOk;
}

int runReport(const FlashArgs &args)
{
    RecordStore store(*args.records);
    if (args.devices)
        return reportDevices(store, *args.devices, args.json);
    QString problem;
    if (args.json) {
        const std::optional<QJsonObject> report = store.reportJson(20, &problem);
        if (report)
            cli::printJson(*report);
    } else if (const std::optional<QString> text = store.report(20, &problem)) {
        std::fputs(text->toLocal8Bit().constData(), stdout);
    }
    if (!problem.isEmpty()) {
        cli::printError(Tool, problem);
        return cli::ExitUnavailable;
    }
    return cli::ExitOk;
}

int runStation(const FlashArgs &args)
{
    if (const std::optional<int> refused = imageRefused(args))
        return *refused;
    StationOptions so = args.station;
    if (so.serial) {
        // A number that would land past the image's end is a setting to fix, not a device
        // to fail.
        if (const QString misfit = so.serial->imageProblem(QFileInfo(so.imagePath).size());
            !misfit.isEmpty()) {
            cli::printError(Tool,
                            QStringLiteral("serial pool %1: %2").arg(so.serial->name, misfit));
            return cli::ExitUsage;
        }
    }
    // The store must work before any device is touched: a line that flashes without
    // its records would have to be flashed again.
    // A signal while the journal and the store open: the station stops before it starts,
    // without waiting for a store that does not answer.
    cli::onQuitSignals([] {});
    std::unique_ptr<RecordWriter> writer;
    if (args.records) {
        QString problem;
        QStringList notes;
        writer = openStationRecords(*args.records, args.journalPath, &so, &problem, &notes,
                                    cli::quitSignalled);
        for (const QString &note : std::as_const(notes))
            cli::printError(Tool, note);
        if (!writer) {
            if (cli::quitSignalled()) {
                cli::printError(Tool,
                                QStringLiteral("stopped while the record store was being opened"));
                return cli::ExitOk;
            }
            cli::printError(Tool, problem);
            return cli::ExitUnavailable;
        }
    }
    std::unique_ptr<SerialNumbers> serials;
    if (so.serial) {
        QString problem;
        QStringList notes;
        bool setup = false;
        serials =
            openStationSerials(*args.records, so, &problem, &notes, cli::quitSignalled, &setup);
        for (const QString &note : std::as_const(notes))
            cli::printError(Tool, note);
        if (!serials) {
            if (cli::quitSignalled())
                return cli::ExitOk;
            cli::printError(Tool, problem);
            return setup ? cli::ExitUsage : cli::ExitUnavailable;
        }
    }
    return cli::runStation(so, writer.get(), serials.get());
}

// Retires a serial number in the store: never given again, and a board that had it keeps it
// as void.
int runSerialVoid(const FlashArgs &args)
{
    RecordStore store(*args.records);
    QString problem;
    auto fail = [&](const QString &why, int status) {
        if (args.json)
            cli::printJson({{"event", "serial_void"}, {"ok", false}, {"message", why}});
        cli::printError(Tool, why);
        return status;
    };
    // A typo in the path is not a new database.
    if (args.records->driver == QLatin1String("QSQLITE") && !QFileInfo::exists(args.records->path))
        return fail(QStringLiteral("record store %1 does not exist").arg(args.records->shown),
                    cli::ExitUnavailable);
    if (!store.open(&problem))
        return fail(problem, cli::ExitUnavailable);
    SerialStore serials(store);
    const std::optional<QStringList> pools = serials.pools(&problem);
    if (!pools)
        return fail(problem, cli::ExitUnavailable);
    QString pool = args.poolName;
    if (pool.isEmpty()) {
        if (pools->size() != 1)
            return fail(pools->isEmpty()
                            ? QStringLiteral("%1 has no serial pools").arg(args.records->shown)
                            : QStringLiteral("%1 has several serial pools (%2): say which with "
                                             "--pool NAME")
                                  .arg(args.records->shown, pools->join(QStringLiteral(", "))),
                        cli::ExitUsage);
        pool = pools->first();
    } else if (!pools->contains(pool)) {
        return fail(
            QStringLiteral("%1 has no serial pool %2 (its pools: %3)")
                .arg(args.records->shown, PortChecks::shownSafely(pool),
                     pools->isEmpty() ? QStringLiteral("none") : pools->join(QStringLiteral(", "))),
            cli::ExitUsage);
    }
    const std::optional<QString> definition = serials.definitionOf(pool, &problem);
    if (!definition)
        return fail(problem, cli::ExitUnavailable);
    const std::optional<SerialPool> p = SerialPool::fromDefinition(pool, *definition, &problem);
    if (!p)
        return fail(QStringLiteral("serial pool %1: %2").arg(pool, problem), cli::ExitUnavailable);
    const std::optional<QString> value = p->canonical(args.voidValue, &problem);
    if (!value)
        return fail(QStringLiteral("--serial-void %1: %2")
                        .arg(PortChecks::shownSafely(args.voidValue), problem),
                    cli::ExitUsage);
    // A list's values are known only to its stations' list file: one the store never handed
    // out may be a typo, which would leave the scrapped board's own number live.
    if (p->isList()) {
        const std::optional<SerialEntry> known = serials.entry(pool, *value, &problem);
        if (!known)
            return fail(problem, cli::ExitUnavailable);
        if (known->state.isEmpty())
            return fail(QStringLiteral("--serial-void %1: pool %2 never handed this value out; a "
                                       "list pool's other values are known only to its list "
                                       "file (take it out of the list instead)")
                            .arg(PortChecks::shownSafely(args.voidValue), pool),
                        cli::ExitUsage);
    }
    const std::optional<SerialEntry> before = serials.voidNumber(
        pool, *value, p->positionOf(*value).value_or(-1), defaultStationName(), &problem);
    if (!before)
        return fail(problem, cli::ExitUnavailable);
    QString said;
    if (before->state == QLatin1String("void"))
        said = QStringLiteral("serial %1 of pool %2 was void already").arg(*value, pool);
    else if (!before->uid.isEmpty())
        said = QStringLiteral("serial %1 of pool %2 is void now; it was %3 for %4, which keeps it "
                              "as void")
                   .arg(*value, pool, before->state, before->uid);
    else if (before->state == QLatin1String("leased"))
        said = QStringLiteral("serial %1 of pool %2 is void now; it was in a station's lease, "
                              "which gives it to no board from its next word with the store (one "
                              "cut off from the store says so if it gave it meanwhile)")
                   .arg(*value, pool);
    else
        said = QStringLiteral("serial %1 of pool %2 is void now, before it was handed out: it "
                              "never will be")
                   .arg(*value, pool);
    if (args.json)
        cli::printJson({{"event", "serial_void"},
                        {"ok", true},
                        {"pool", pool},
                        {"serial", *value},
                        {"was", before->state.isEmpty() ? QStringLiteral("free") : before->state},
                        {"uid", before->uid.isEmpty() ? QJsonValue() : QJsonValue(before->uid)},
                        {"message", said}});
    else
        cli::printLine(said);
    return cli::ExitOk;
}

// Flashes the device on each port once, several at once when given several ports.
int runFlash(const FlashArgs &args)
{
    if (const std::optional<int> refused = imageRefused(args))
        return *refused;
    const QStringList &ports = args.ports;
    const QString &imagePath = args.imagePath;
    const int timeoutMs = args.timeoutMs;
    const int retries = args.retries;
    const bool json = args.json;
    const bool quiet = args.quiet;
    const bool several = ports.size() > 1;
    ProgressBar bar(!quiet && !json && ::isatty(STDERR_FILENO));
    auto prefix = [several](const FlashJob &job) {
        return several ? job.port() + QStringLiteral(": ") : QString();
    };

    std::vector<std::unique_ptr<FlashJob>> jobs;
    int pending = 0;
    for (const QString &port : ports) {
        jobs.push_back(std::make_unique<FlashJob>(port, imagePath,
                                                  FlashJob::Options{timeoutMs, retries, json}));
        FlashJob *job = jobs.back().get();
        auto lastJson = std::make_shared<QElapsedTimer>();

        QObject::connect(job, &FlashJob::identified,
                         [&, job](const QString &line, const QString &uid, const QString &version) {
                             if (json) {
                                 cli::printJson({{"event", "identified"},
                                                 {"port", job->port()},
                                                 {"uid", uid},
                                                 {"version", version}});
                             } else if (!quiet) {
                                 bar.clear();
                                 cli::printLine(prefix(*job) + line);
                                 bar.draw(jobs, true);
                             }
                         });
        QObject::connect(job, &FlashJob::shared,
                         [&, job](const QList<PortHolder> &holders, const QString &text) {
                             if (json) {
                                 cli::printJson({{"event", "shared"},
                                                 {"port", job->port()},
                                                 {"holders", cli::holdersJson(holders)},
                                                 {"message", text}});
                             } else {
                                 bar.breakLine();
                                 cli::printError(Tool, text);
                             }
                         });
        QObject::connect(job, &FlashJob::retrying, [&, job](int attempt) {
            const QString note =
                QStringLiteral("the device restarted during the download; flashing it again "
                               "(attempt %1 of %2)")
                    .arg(attempt)
                    .arg(retries + 1);
            if (json) {
                cli::printJson({{"event", "retrying"},
                                {"port", job->port()},
                                {"attempt", attempt},
                                {"message", note}});
            } else if (!quiet) {
                bar.breakLine();
                cli::printLine(prefix(*job) + note);
            }
        });
        QObject::connect(job, &FlashJob::note, [&, job](const QString &message) {
            if (json) {
                cli::printJson({{"event", "note"}, {"port", job->port()}, {"message", message}});
            } else {
                bar.breakLine();
                cli::printError(Tool, prefix(*job) + message);
            }
        });
        QObject::connect(job, &FlashJob::progressed, [&, job, lastJson] {
            if (json) {
                const bool last = job->percent() == 100;
                if (last || !lastJson->isValid() || lastJson->elapsed() >= ProgressEveryMs) {
                    lastJson->start();
                    cli::printJson({{"event", "progress"},
                                    {"port", job->port()},
                                    {"bytes", job->bytesSent()},
                                    {"total", job->totalBytes()},
                                    {"percent", job->percent()}});
                }
            }
            bar.draw(jobs, job->percent() == 100);
        });
        QObject::connect(job, &FlashJob::finished, [&, job] {
            if (job->isIdentified())
                bar.breakLine(); // the bar stays, with the outcome under it
            else
                bar.clear(); // the waiting note no longer holds
            if (json) {
                cli::printJson(doneObject(*job));
            } else if (job->ending()->result == Outcome::Result::Ok ||
                       job->ending()->result == Outcome::Result::Canceled) {
                if (!quiet)
                    cli::printLine(prefix(*job) + job->message());
            }
            if (job->ending()->result != Outcome::Result::Ok &&
                job->ending()->result != Outcome::Result::Canceled) {
                cli::printError(Tool, job->port() + QStringLiteral(": ") + job->message());
            }
            if (--pending == 0)
                QCoreApplication::quit();
        });
        ++pending;
    }

    for (const auto &job : jobs)
        job->start();     // a port that fails reports through finished()
    bar.draw(jobs, true); // what we wait for: the devices to announce themselves

    cli::quitOnSignals(130);
    int interrupted = 0;
    if (pending > 0)
        interrupted = QCoreApplication::exec();

    int status = cli::ExitOk;
    for (const auto &job : jobs)
        status = std::max(status, job->exitStatus());
    if (several && !json && !quiet) {
        for (const auto &job : jobs) {
            cli::printLine(QStringLiteral("%1: %2 (%3)")
                               .arg(job->port(),
                                    resultWord(job->isDone() ? job->ending()->result
                                                             : Outcome::Result::Interrupted),
                                    job->message()));
        }
    }
    if (interrupted == 130) {
        bar.breakLine();
        if (json) {
            // Every ending gets its done object, this one too.
            for (const auto &job : jobs) {
                if (!job->isDone())
                    cli::printJson(doneObject(*job));
            }
        }
        cli::printError(Tool, QStringLiteral("interrupted"));
        return 130;
    }
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    cli::installEventLoop();
    cli::raiseOpenFileLimit();
    // Qt reads the arguments from a copy; the process's own, which ps and /proc/PID/cmdline
    // show every user, lose their database passwords at once (as database clients do).
    cli::KeptArguments kept(argc, argv);
    cli::hidePasswords(argc, argv);
    QCoreApplication app(argc, kept.data());
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    const FlashOptions opt = addOptions(parser);
    if (const auto done = cli::parseCommandLine(parser, Tool, true, &opt.list))
        return *done;
    const std::variant<FlashArgs, int> parsed = parseArgs(parser, opt);
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    const FlashArgs &args = std::get<FlashArgs>(parsed);
    switch (args.command) {
    case Command::Check:
        return cli::checkPort(args.checkPort, args.json);
    case Command::UdevRule:
        return cli::printUdevRules(Tool);
    case Command::ExportCsv:
        return cli::exportCsv(Tool, parser,
                              {opt.exportCsv,
                               {opt.since, opt.until, opt.uid, opt.result, opt.serialNumber},
                               opt.spreadsheet,
                               opt.csvForm},
                              args.records, args.otherRun);
    case Command::Report:
        return runReport(args);
    case Command::Import:
        return cli::importRecords(*args.records, args.importFile, args.json);
    case Command::Station:
        return runStation(args);
    case Command::SerialVoid:
        return runSerialVoid(args);
    case Command::Flash:
        return runFlash(args);
    }
    return cli::ExitUsage;
}
