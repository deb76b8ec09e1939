// kelvra-flash: writes a firmware image into one or more devices without a window.
#include "cli/clicommon.h"
#include "cli/flashjob.h"
#include "cli/portdiag.h"
#include "cli/station.h"
#include "station/stationprofile.h"
#include "records/recordjournal.h"
#include "records/recordstore.h"
#include "records/recordwriter.h"
#include "link/portlist.h"
#include "transfer/image.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSysInfo>

#include <cmath>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

using namespace kelvra;
using cli::FlashJob;

namespace {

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
            if (job->result() != FlashJob::Result::Pending)
                continue;
            if (!job->isIdentified()) {
                if (!line.isEmpty())
                    line += QStringLiteral(" | ");
                line += QStringLiteral("Waiting for the device on %1 (reset it into its bootloader)…")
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
                        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                        .arg(job->percent(), 3)
                        .arg(humanBytes(double(job->bytesSent())), humanBytes(double(job->totalBytes())),
                             humanBytes(rate), clock(left));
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
    const bool interrupted = job.result() == FlashJob::Result::Pending;
    QJsonObject o = cli::doneJson(job.port(),
                                  interrupted ? QStringLiteral("interrupted") : FlashJob::resultName(job.result()),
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

} // namespace

int main(int argc, char *argv[])
{
    cli::installEventLoop();
    cli::raiseOpenFileLimit();
    // Qt reads the arguments from a copy; the process's own, which ps and /proc/PID/cmdline
    // show every user, lose their database passwords at once (as database clients do).
    cli::KeptArguments args(argc, argv);
    cli::hidePasswords(argc, argv);
    QCoreApplication app(argc, args.data());
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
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
    const QCommandLineOption countOpt("count", "With --station: stop after N endings (every ending counts, whatever its result and device).", "N");
    const QCommandLineOption attemptsOpt(
        "attempts",
        "With --station: failed downloads a device (UID) gets in this run (default 3); then it is "
        "answered but not flashed until the station restarts.",
        "N");
    const QCommandLineOption againOpt(
        "again", "With --station: flash a device again that was flashed OK with this image in this run.");
    const QCommandLineOption recordOpt(
        "record",
        "Record every device's ending in a database: a SQLite file (or sqlite:FILE), or "
        "postgresql://user[:password]@host[:port]/db (better: the password in ~/.pgpass).",
        "DEST");
    const QCommandLineOption spoolOpt(
        "spool", "Where records the database did not take go, as JSON lines (default kelvra-spool.jsonl).",
        "FILE");
    const QCommandLineOption stationNameOpt("station-name", "The station's name in records (default: the host name).", "NAME");
    const QCommandLineOption reportOpt(
        "report",
        "With --record: print the devices per image by their latest record, the devices whose latest "
        "record is not ok, and the last 20 records, then exit. Reads only.");
    const QCommandLineOption importOpt(
        "import",
        "With --record: write the records of a spool or journal FILE (JSON lines) into the database, "
        "each once, and say how many were new.",
        "FILE");
    const QCommandLineOption journalOpt(
        "journal",
        "With --station and --record: where each record waits on disk until the database has it "
        "(default: a file per database in ~/.local/state/kelvra-flash).",
        "FILE");
    const QCommandLineOption profileOpt(
        "profile",
        "With --station: the station set up in a profile FILE (*.kstation, as kelvra-station saves it): "
        "its image, slots, records and settings; options given beside it override the profile's.",
        "FILE");
    parser.addOptions({portOpt, listOpt, timeoutOpt, retriesOpt, jsonOpt, quietOpt, stationOpt, countOpt,
                       attemptsOpt, againOpt, recordOpt, spoolOpt, stationNameOpt, reportOpt, importOpt, journalOpt,
                       profileOpt});
    const QCommandLineOption exportOpt(
        "export-csv",
        "With --record: write the records as CSV into FILE (- for standard output), newest first, "
        "then exit. Reads only.",
        "FILE");
    const QCommandLineOption sinceOpt("since", "With --export-csv: only records from this day on (local time).",
                                      "YYYY-MM-DD");
    const QCommandLineOption uidOpt("uid", "With --export-csv: only devices whose UID holds these hex digits.", "HEX");
    const QCommandLineOption spreadsheetOpt("spreadsheet-safe",
                                            "With --export-csv: for a spreadsheet: a text field "
                                            "that would be taken for a formula (it begins "
                                            "with = + - @, a tab or a carriage return) begins with "
                                            "a ' instead. Without it the fields are "
                                            "written as they are, for scripts.");
    parser.addOptions({exportOpt, sinceOpt, uidOpt, spreadsheetOpt});
    const QCommandLineOption checkOpt(
        "check",
        "Check why PORT may not work (there, access, other programs holding it, ModemManager, brltty), "
        "print a verdict and a fix per check, and exit: 0 when the port is usable.",
        "PORT");
    const QCommandLineOption udevRuleOpt(
        "udev-rule",
        "Print a udev rule for the USB serial adapters and devices plugged in (group dialout may use "
        "them, ModemManager leaves them alone) and exit.");
    parser.addOptions({checkOpt, udevRuleOpt});
    parser.addPositionalArgument("IMAGE", "The firmware image (*.kvx).");

    if (const auto done = cli::parseCommandLine(parser, Tool, true, &listOpt))
        return *done;
    if (parser.isSet(checkOpt))
        return cli::checkPort(parser.value(checkOpt), parser.isSet(jsonOpt));
    if (parser.isSet(udevRuleOpt))
        return cli::printUdevRules(Tool);

    std::optional<StationProfile> profile;
    if (parser.isSet(profileOpt)) {
        QString problem;
        if (!parser.isSet(stationOpt)) {
            cli::printError(Tool, QStringLiteral("--profile is for --station"));
            return cli::ExitUsage;
        }
        profile = StationProfile::load(parser.value(profileOpt), &problem);
        if (!profile) {
            cli::printError(Tool, problem);
            return cli::ExitUsage;
        }
    }

    std::optional<RecordDestination> records;
    const QString recordText = parser.isSet(recordOpt) ? parser.value(recordOpt) : profile ? profile->record : QString();
    if (!recordText.isEmpty()) {
        QString problem;
        records = RecordDestination::parse(recordText, &problem);
        if (!records) {
            cli::printError(Tool, problem);
            return cli::ExitUsage;
        }
    }
    if (parser.isSet(exportOpt) || parser.isSet(sinceOpt) || parser.isSet(uidOpt) ||
        parser.isSet(spreadsheetOpt))
        return cli::exportCsv(Tool, parser, {exportOpt, sinceOpt, uidOpt, spreadsheetOpt}, records,
                              parser.isSet(reportOpt) || parser.isSet(importOpt) ||
                                  parser.isSet(stationOpt));
    if (parser.isSet(reportOpt) && parser.isSet(importOpt)) {
        cli::printError(Tool, QStringLiteral("--report and --import are separate runs"));
        return cli::ExitUsage;
    }
    if (parser.isSet(reportOpt)) {
        if (!records) {
            cli::printError(Tool, QStringLiteral("--report reads the records of --record DEST"));
            return cli::ExitUsage;
        }
        RecordStore store(*records);
        QString problem;
        if (parser.isSet(jsonOpt)) {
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
    if (parser.isSet(importOpt)) {
        if (!records) {
            cli::printError(Tool, QStringLiteral("--import writes into the records of --record DEST"));
            return cli::ExitUsage;
        }
        return cli::importRecords(*records, parser.value(importOpt), parser.isSet(jsonOpt));
    }
    const bool station = parser.isSet(stationOpt);
    for (const QCommandLineOption *opt :
         {&countOpt, &attemptsOpt, &againOpt, &recordOpt, &spoolOpt, &stationNameOpt, &journalOpt}) {
        if (!station && parser.isSet(*opt)) {
            cli::printError(Tool, QStringLiteral("--%1 is for --station").arg(opt->names().last()));
            return cli::ExitUsage;
        }
    }
    int count = 0;
    if (!cli::intOption(Tool, parser, countOpt, 1, count))
        return cli::ExitUsage;
    int attempts = 3;
    if (profile)
        attempts = profile->attempts;
    if (!cli::intOption(Tool, parser, attemptsOpt, 1, attempts))
        return cli::ExitUsage;

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() && profile)
        positional << profile->imagePath;
    if (positional.size() != 1) {
        cli::printError(Tool, positional.isEmpty()
                                  ? QStringLiteral("no image given (see --help)")
                                  : QStringLiteral("one image only, got %1").arg(positional.size()));
        return cli::ExitUsage;
    }
    int timeoutMs = 0;
    double timeoutSeconds = profile ? profile->timeoutSeconds : 0;
    if (!cli::secondsOption(Tool, parser, timeoutOpt, timeoutSeconds))
        return cli::ExitUsage;
    if (timeoutSeconds > 0)
        timeoutMs = std::max(1, int(timeoutSeconds * 1000));
    int retries = profile ? profile->retries : 0;
    if (!cli::intOption(Tool, parser, retriesOpt, 0, retries, 1000))
        return cli::ExitUsage;
    QStringList ports = parser.values(portOpt);
    QStringList labels;
    if (ports.isEmpty() && profile) {
        for (const StationProfile::Slot &slot : std::as_const(profile->slots)) {
            ports << slot.port;
            labels << slot.label;
        }
    }
    if (station && ports.isEmpty()) {
        cli::printError(Tool, QStringLiteral("--station wants its ports: -p PORT (repeated), or -p auto"));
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
    const bool json = parser.isSet(jsonOpt);
    const bool quiet = parser.isSet(quietOpt);

    // The image is checked before any port is opened: nothing happens to a device for a
    // typo in the file name.
    const QString imagePath = positional.first();
    {
        QFile probe;
        const ImageStatus status = openImage(probe, imagePath);
        if (status != ImageStatus::Ready) {
            const QString problem = imageProblemText(status, imagePath);
            if (json) {
                for (const QString &port : std::as_const(ports))
                    cli::printJson(cli::doneJson(port, QStringLiteral("failed"), problem));
            }
            cli::printError(Tool, problem);
            return cli::ExitImage;
        }
        // A station set up for one image flashes no other.
        if (profile && !profile->imageSha256.isEmpty()) {
            if (const QString pinned = pinnedImageProblem(sha256Hex(probe), profile->imageSha256); !pinned.isEmpty()) {
                cli::printError(Tool, imagePath + QStringLiteral(": ") + pinned);
                return cli::ExitImage;
            }
        }
    }

    if (station) {
        StationOptions so;
        so.imagePath = QFileInfo(imagePath).absoluteFilePath(); // records outlive the working folder
        so.ports = ports;
        so.labels = labels;
        if (profile)
            so.expectedSha256 = profile->imageSha256;
        so.timeoutMs = timeoutMs;
        so.retries = retries;
        so.count = count;
        so.attempts = attempts;
        so.again = parser.isSet(againOpt) || (profile && profile->again);
        so.json = json;
        so.stationName = parser.isSet(stationNameOpt)                    ? parser.value(stationNameOpt)
                         : profile && !profile->stationName.isEmpty() ? profile->stationName
                                                                      : QSysInfo::machineHostName();
        so.spoolPath = parser.isSet(spoolOpt)                     ? parser.value(spoolOpt)
                       : profile && !profile->spool.isEmpty() ? profile->spool
                                                              : QStringLiteral("kelvra-spool.jsonl");
        // The store must work before any device is touched: a line that flashes without
        // its records would have to be flashed again.
        // A signal while the journal and the store open: the station stops before it starts,
        // without waiting for a store that does not answer.
        cli::onQuitSignals([] {});
        std::unique_ptr<RecordWriter> writer;
        if (records) {
            QString problem;
            QStringList notes;
            writer = openStationRecords(*records, parser.value(journalOpt), &so, &problem, &notes,
                                        cli::quitSignalled);
            for (const QString &note : std::as_const(notes))
                cli::printError(Tool, note);
            if (!writer) {
                if (cli::quitSignalled()) {
                    cli::printError(Tool, QStringLiteral("stopped while the record store was being opened"));
                    return cli::ExitOk;
                }
                cli::printError(Tool, problem);
                return cli::ExitUnavailable;
            }
        }
        return cli::runStation(so, writer.get());
    }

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
        QObject::connect(job, &FlashJob::shared, [&, job](const QList<PortHolder> &holders, const QString &text) {
            if (json) {
                cli::printJson({{"event", "shared"}, {"port", job->port()}, {"holders", cli::holdersJson(holders)},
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
            } else if (job->result() == FlashJob::Result::Ok ||
                       job->result() == FlashJob::Result::Canceled) {
                if (!quiet)
                    cli::printLine(prefix(*job) + job->message());
            }
            if (job->result() != FlashJob::Result::Ok && job->result() != FlashJob::Result::Canceled) {
                cli::printError(Tool, job->port() + QStringLiteral(": ") + job->message());
            }
            if (--pending == 0)
                QCoreApplication::quit();
        });
        ++pending;
    }

    for (const auto &job : jobs)
        job->start(); // a port that fails reports through finished()
    bar.draw(jobs, true); // what we wait for: the devices to announce themselves

    cli::quitOnSignals(130);
    int interrupted = 0;
    if (pending > 0)
        interrupted = app.exec();

    int status = cli::ExitOk;
    for (const auto &job : jobs)
        status = std::max(status, job->exitStatus());
    if (several && !json && !quiet) {
        for (const auto &job : jobs) {
            cli::printLine(QStringLiteral("%1: %2 (%3)")
                               .arg(job->port(),
                                    job->result() == FlashJob::Result::Pending
                                        ? QStringLiteral("interrupted")
                                        : FlashJob::resultName(job->result()),
                                    job->message()));
        }
    }
    if (interrupted == 130) {
        bar.breakLine();
        if (json) {
            // Every ending gets its done object, this one too.
            for (const auto &job : jobs) {
                if (job->result() == FlashJob::Result::Pending)
                    cli::printJson(doneObject(*job));
            }
        }
        cli::printError(Tool, QStringLiteral("interrupted"));
        return 130;
    }
    return status;
}
