// kelvra-station: the production station in a window.

#include "process/process.h"
#include "station/stationprofile.h"
#include "station/stationstart.h"
#include "stationapp/recordsview.h"
#include "stationapp/stationwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kelvra;

namespace
{

const QString Tool = QStringLiteral("kelvra-station");

// --help, --version and --save-profile answer on the terminal and need no display.
bool windowless(int argc, char *argv[])
{
    // Reads the raw arguments because the kind of application object must be chosen before the
    // parser runs. The 15 is the length of "--save-profile=", so the form with the file joined on
    // is found as well.
    for (int i = 1; i < argc; ++i)
        for (const char *opt : {"-h", "--help", "--help-all", "-v", "--version", "--save-profile"})
            if (std::strcmp(argv[i], opt) == 0 || std::strncmp(argv[i], "--save-profile=", 15) == 0)
                return true;
    return false;
}

// Why `file` may not take the profile: it is the profile's own image, SQLite store or spool,
// or it is there and does not read as a station profile (a firmware image, a database, a
// text); empty when it is absent or a profile.
QString notReplaceable(const StationProfile &profile, const QString &file)
{
    const QFileInfo target(file);
    // canonicalFilePath() follows links, so a link to the image counts as the image. It is empty
    // for a file that is not there, and two absent files would then look alike, hence the second
    // way of comparing.
    const auto same = [&target](const QString &other) {
        // An unset spool, or the empty recordFile() of a PostgreSQL address, names no file that
        // could be overwritten.
        if (other.isEmpty())
            return false;
        const QFileInfo info(other);
        // Either may not be there yet; then their paths are compared as written out.
        if (target.exists() && info.exists())
            return target.canonicalFilePath() == info.canonicalFilePath();
        return QDir::cleanPath(target.absoluteFilePath()) ==
               QDir::cleanPath(info.absoluteFilePath());
    };
    const QList<std::pair<QString, QString>> own{
        {QStringLiteral("the profile's image"), profile.imagePath},
        {QStringLiteral("the profile's records"), recordFile(profile.record)},
        {QStringLiteral("the profile's spool"), profile.spool}};
    // These come before the profile test below, so that the message says which of the profile's
    // files was hit, and so that one of them is refused even when it does not exist yet.
    for (const auto &[what, path] : own)
        if (same(path))
            return QStringLiteral("%1 is %2: not replaced").arg(file, what);
    QString problem;
    // load() serves as the test here: its result and its own wording are dropped. A profile can
    // therefore be loaded, changed by options and saved over itself.
    if (target.exists() && !StationProfile::load(file, &problem))
        return QStringLiteral("%1 is not a station profile: not replaced").arg(file);
    return {};
}

QString savedSummary(const StationProfile &profile, const QString &file)
{
    QStringList parts{QStringLiteral("%1 slot(s)").arg(profile.slots.size()),
                      QStringLiteral("image %1").arg(profile.imagePath)};
    if (!profile.imageSha256.isEmpty())
        parts << QStringLiteral("pinned to sha256 %1…").arg(profile.imageSha256.left(8));
    // The summary goes to the terminal, so the address is shown without its password.
    parts << (profile.record.isEmpty()
                  ? QStringLiteral("no records")
                  : QStringLiteral("records %1").arg(recordWithoutPassword(profile.record)));
    parts << (profile.timeoutSeconds > 0
                  ? QStringLiteral("time-out %1 s").arg(profile.timeoutSeconds)
                  : QStringLiteral("no time-out"));
    if (profile.locked)
        parts << QStringLiteral("locked");
    // Both values go into one arg() call, which fills the places together; a "%2" inside a file
    // name is then left as it stands.
    return QStringLiteral("saved %1: %2")
        .arg(QFileInfo(file).absoluteFilePath(), parts.join(QStringLiteral(", ")));
}

} // namespace

int main(int argc, char *argv[])
{
    process::raiseOpenFileLimit();
    // Qt reads the arguments from a copy; the process's own, which ps shows every user, lose
    // their database passwords at once.
    process::KeptArguments args(argc, argv);
    process::hidePasswords(argc, argv);
    // Declared after `args` and so destroyed before it: Qt needs the argument array for as long as
    // the application object lives.
    std::unique_ptr<QCoreApplication> app;
    if (windowless(argc, argv)) {
        app = std::make_unique<QCoreApplication>(argc, args.data());
    } else {
        app = std::make_unique<QApplication>(argc, args.data());
        QApplication::setApplicationDisplayName(QStringLiteral("Kelvra Station"));
        QApplication::setDesktopFileName(QStringLiteral("com.kelvra.Station"));
    }
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A production station in a window: every device that announces itself on one of the "
        "station's ports (slots) is flashed with the image, and its ending shown on the slot's "
        "tile "
        "and recorded. PROFILE is a station profile (*.kstation); without one, the options below "
        "set up a station (IMAGE and -p), or the window offers to open or make a profile."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOpt({"p", "port"},
                                     "A slot's port: a name under /dev or a path (repeat it; slots "
                                     "are labelled 1 … N in this order).",
                                     "PORT");
    const QCommandLineOption timeoutOpt(
        {"t", "timeout"}, "Give up on a device that shows no progress this long.", "SECONDS");
    const QCommandLineOption retriesOpt(
        "retries",
        "Flash a device again that restarted during its download, up "
        "to N times.",
        "N");
    // The 3 in the help text repeats the initial value of StationProfile::attempts; change both
    // together. A loaded profile brings its own number.
    const QCommandLineOption attemptsOpt(
        "attempts", "Failed downloads a device gets in a run (default 3).", "N");
    const QCommandLineOption againOpt(
        "again", "Flash a device again that was flashed OK with this image in this run.");
    const QCommandLineOption recordOpt("record",
                                       "Record every device's ending: a SQLite file, or "
                                       "postgresql://user@host[:port]/db (password in ~/.pgpass).",
                                       "DEST");
    const QCommandLineOption stationNameOpt("station-name", "The station's name in records.",
                                            "NAME");
    const QCommandLineOption spoolOpt(
        "spool", "Where records the database did not take go at close.", "FILE");
    const QCommandLineOption journalOpt(
        "journal", "Where each record waits on disk until the database has it.", "FILE");
    // windowless() looks for this name in the raw arguments, so a new name has to go there too, or
    // saving a profile would want a display.
    const QCommandLineOption saveOpt("save-profile",
                                     "Write the station given on the command line as a profile "
                                     "FILE and exit.",
                                     "FILE");
    const QCommandLineOption lockOpt(
        "lock", "Lock the profile: the window offers no Setup, so the operator cannot change the "
                "image, the slots or the settings.");
    const QCommandLineOption pinOpt(
        "pin", "Pin the image: its SHA-256 goes into the profile and the station flashes no "
               "other file.");
    const QCommandLineOption startOpt(
        "start", "Start flashing at once (a station PC that boots into the line).");
    const QCommandLineOption recordsOpt(
        "records",
        "Show the records of DEST (as --record takes it) for quality: "
        "filter, chart, CSV export. Reads only; no station runs.",
        "DEST");
    parser.addOptions({portOpt, timeoutOpt, retriesOpt, attemptsOpt, againOpt, recordOpt,
                       stationNameOpt, spoolOpt, journalOpt, saveOpt, lockOpt, pinOpt, startOpt,
                       recordsOpt});
    parser.addPositionalArgument(
        QStringLiteral("PROFILE|IMAGE"),
        QStringLiteral("A station profile (*.kstation) or a firmware image (*.kvx)."));
    // A value here is the exit code of a run that ends with the parsing; without one, the start
    // goes on.
    if (const auto done = process::parseCommandLine(parser, Tool, true))
        return *done;

    // Handled before a profile or image is looked at: this branch returns by itself, so no
    // StationWindow is made and the station options have no effect.
    if (parser.isSet(recordsOpt)) {
        DestinationProblem problem;
        // Parsed to refuse a bad destination before a window opens, and for the text in the title.
        // The view itself gets the option's value as it was typed.
        const std::optional<RecordDestination> dest =
            RecordDestination::parse(parser.value(recordsOpt), &problem);
        if (!dest) {
            process::printError(Tool, process::recordOptionProblem(problem));
            return process::ExitUsage;
        }
        RecordsView view(parser.value(recordsOpt));
        view.setWindowTitle(QStringLiteral("Records of %1 – Kelvra Station").arg(dest->shown));
        view.resize(1000, 640);
        view.show();
        return QApplication::exec();
    }

    // `profile` collects the whole station, starting from the struct's initial values or from a
    // loaded file. `given` holds what is laid over it later by overridden(). `profilePath` stays
    // empty unless a profile was loaded, and that is how a new station is told from a loaded one
    // below.
    StationProfile profile;
    QString profilePath;
    StationOverrides given;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        process::printError(
            Tool, QStringLiteral("one profile or image only, got %1").arg(positional.size()));
        return process::ExitUsage;
    }
    if (!positional.isEmpty()) {
        // The ending alone decides, with its case. Whatever else is named is taken for the image.
        if (positional.first().endsWith(QLatin1String(".kstation"))) {
            QString problem;
            const std::optional<StationProfile> loaded =
                StationProfile::load(positional.first(), &problem);
            if (!loaded) {
                // The message box needs the QApplication that exists only when windowless() said
                // no, so the same test is made again.
                process::printError(Tool, problem);
                // Opened from a file manager there is no terminal to read it on.
                if (!windowless(argc, argv))
                    QMessageBox::critical(nullptr, QStringLiteral("Kelvra Station"), problem);
                return process::ExitUsage;
            }
            profile = *loaded;
            profilePath = positional.first();
        } else {
            given.imagePath = positional.first();
        }
    }
    // Options given beside a profile override it.
    given.ports = parser.values(portOpt);
    // A new station's time-out fits its image; -t sets another.
    if (profilePath.isEmpty())
        profile.timeoutSeconds =
            defaultTimeoutSeconds(given.imagePath.isEmpty() || !QFileInfo(given.imagePath).isFile()
                                      ? -1
                                      : QFileInfo(given.imagePath).size());
    // These numbers go straight into the profile and not through `given`, so the time-out worked
    // out above has to be in place first for -t to override it. For an image that is not a file,
    // it was worked out from -1, meaning no size known.
    if (!process::secondsOption(Tool, parser, timeoutOpt, profile.timeoutSeconds))
        return process::ExitUsage;
    if (!process::intOption(Tool, parser, retriesOpt, 0, profile.retries, 1000) ||
        !process::intOption(Tool, parser, attemptsOpt, 1, profile.attempts))
        return process::ExitUsage;
    given.again = parser.isSet(againOpt);
    // The destination is checked as typed before recordIn() resolves it, so a bad one ends the
    // start here and not in a running station.
    if (parser.isSet(recordOpt)) {
        DestinationProblem problem;
        if (!RecordDestination::parse(parser.value(recordOpt), &problem)) {
            process::printError(Tool, process::recordOptionProblem(problem));
            return process::ExitUsage;
        }
        // The command line's relative names are the working folder's; a profile's are its
        // own folder's, so they are made absolute before a profile holds them.
        given.record = recordIn(QDir::currentPath(), parser.value(recordOpt));
    }
    if (parser.isSet(stationNameOpt))
        given.stationName = parser.value(stationNameOpt);
    // `--spool=` sets the optional to an empty name, which clears the profile's spool. Without the
    // option it stays unset and the profile's is kept.
    if (parser.isSet(spoolOpt))
        given.spool = parser.value(spoolOpt).isEmpty()
                          ? QString()
                          : QFileInfo(parser.value(spoolOpt)).absoluteFilePath();
    // Has to come before the pin and the `ready` test, which both look at the merged image and
    // slots.
    profile = overridden(profile, given);
    if (parser.isSet(lockOpt))
        profile.locked = true;
    // Beside a profile, --pin hashes that profile's image as it is now and replaces the SHA-256
    // the profile held. The hash covers the whole file because the file has just been opened and
    // nothing of it read.
    if (parser.isSet(pinOpt)) {
        if (profile.imagePath.isEmpty()) {
            process::printError(Tool, QStringLiteral("--pin wants an image"));
            return process::ExitUsage;
        }
        QFile image(profile.imagePath);
        if (!image.open(QIODevice::ReadOnly)) {
            process::printError(
                Tool, QStringLiteral("--pin: %1: %2").arg(profile.imagePath, image.errorString()));
            return process::ExitImage;
        }
        profile.imageSha256 = sha256Hex(image);
    }
    // A station needs an image and at least one slot. Saving insists on both; the window is given
    // a profile only when both are there, and otherwise opens without one.
    const bool ready = !profile.imagePath.isEmpty() && !profile.slots.isEmpty();

    if (parser.isSet(saveOpt)) {
        if (!ready) {
            process::printError(
                Tool,
                QStringLiteral("--save-profile wants a station: an image and its ports (-p)"));
            return process::ExitUsage;
        }
        const QString file = parser.value(saveOpt);
        // Both refusals come before save(), so a refused run leaves `file` as it was. They return
        // the usage code, while a failed write returns ExitUnavailable, and a calling script can
        // tell the two apart.
        if (const QString missing = missingFolder(profile, file); !missing.isEmpty()) {
            process::printError(Tool, missing);
            return process::ExitUsage;
        }
        if (const QString kept = notReplaceable(profile, file); !kept.isEmpty()) {
            process::printError(Tool, kept);
            return process::ExitUsage;
        }
        QString problem;
        if (!profile.save(file, &problem)) {
            process::printError(Tool, problem);
            return process::ExitUnavailable;
        }
        process::printLine(savedSummary(profile, file));
        return process::ExitOk;
    }
    // Stands after the save branch, which has its own message for this case. It also stops a
    // loaded profile that has an image but no slots.
    if (!profile.imagePath.isEmpty() && profile.slots.isEmpty()) {
        process::printError(Tool, QStringLiteral("a station wants its ports: -p PORT (repeated)"));
        return process::ExitUsage;
    }

    // Made after `app` and so destroyed before it, as widgets must be.
    StationWindow window;
    // StationProfile has no field for the journal, so it goes to the window directly and
    // --save-profile does not store it.
    if (parser.isSet(journalOpt))
        window.setJournalPath(parser.value(journalOpt));
    if (ready)
        window.setProfile(profile, profilePath);
    // The PC that boots into the line shows the whole line, maximized (or full screen when
    // the settings say so: window/fullScreen=true in kelvra-station.conf).
    if (parser.isSet(startOpt))
        QSettings(QString::fromLatin1(SettingsName))
                .value(QStringLiteral("window/fullScreen"))
                .toBool()
            ? window.showFullScreen()
            : window.showMaximized();
    else
        window.show();
    // A station PC shut down, or the session ended: the records are settled first.
    process::onQuitSignals([&window] {
        // shutDown() comes first because quit() makes exec() return, after which main() ends and
        // the window is destroyed.
        window.shutDown();
        QApplication::quit();
    });
    // A start that fails is reported on the terminal, but the window stays open and the program
    // runs on. Without a complete station, --start shows the window and starts nothing.
    if (parser.isSet(startOpt) && ready && !window.startStation())
        process::printError(Tool, window.problemText());
    return QApplication::exec();
}
