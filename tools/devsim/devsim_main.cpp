// kelvra-devsim: a simulated bootloader on a pseudo-terminal, for trying the updater and the
// flasher without hardware, for demos and for tests.
#include "process/process.h"
#include "ptydevice.h"
#include "telemetrydevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QtEndian>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <cstdlib>
#include <unistd.h>

using namespace kelvra;
using kelvra::sim::DeviceModel;
using kelvra::sim::DeviceOptions;
using kelvra::sim::PtyDevice;

namespace
{

const QString Tool = QStringLiteral("kelvra-devsim");
// Applies only under --once: without it a canceled device keeps its line open and starts again
// after --restart-ms.
constexpr int CancelLingerMs = 1000;

// Started with sudo (to create --link under /dev), the pty would be root's: hand it to the
// user who ran sudo, so that user's updater can open it.
void giveToSudoUser(const QString &slave, const QString &link)
{
    // sudo exports the calling user's ids in these variables as decimal text. A plain root login
    // has neither, and then the line stays root's, as it does when the process is not root at all.
    const char *uid = std::getenv("SUDO_UID");
    const char *gid = std::getenv("SUDO_GID");
    if (::geteuid() != 0 || !uid || !gid)
        return;
    // toUInt() yields 0 for text that is no number, and 0 is root. The flags tell a real 0 from a
    // failed conversion, so a malformed variable changes no ownership.
    bool okUid = false, okGid = false;
    const uid_t u = uid_t(QByteArray(uid).toUInt(&okUid));
    const gid_t g = gid_t(QByteArray(gid).toUInt(&okGid));
    if (!okUid || !okGid)
        return;
    // A failure here is only reported and the run goes on, because the line still works for a
    // process with root's rights.
    if (::chown(QFile::encodeName(slave).constData(), u, g) != 0)
        process::printError(Tool,
                            slave + QStringLiteral(": cannot hand the line to the sudo user"));
    // lchown() changes the symlink itself. chown() would follow it to the slave, which the call
    // above has already dealt with. The link is empty when the slave's path was printed instead.
    if (!link.isEmpty() && ::lchown(QFile::encodeName(link).constData(), u, g) != 0)
        process::printError(Tool, link + QStringLiteral(": cannot hand the link to the sudo user"));
}

// What the simulator is asked to play.
enum class Command {
    Bootloader, // one device or --count of them, taking downloads
    Telemetry,  // --telemetry
};

// The command line's options, as the parser knows them.
struct SimOptions {
    // addOptions() fills these members by position from a braced list. All have the same type, so
    // two swapped names would still compile and each would then read the other's value. Keep this
    // order and that list in step.
    QCommandLineOption telemetry, rate, seed, csv, frames, threshold, data, link, uid, version, out,
        once, nak, cancel, hangup, reset, restart, noise, flash, pace, discard, count, swap,
        swapIdle, swapUid, repeat, chatter;
};

// The command line read.
struct SimArgs {
    Command command = Command::Bootloader;
    // Empty means no symlink: the slave's path goes to stdout instead.
    QString linkPath;
    // Telemetry
    kelvra::sim::TelemetryOptions telemetry;
    std::optional<QString> csvPath; // --csv, as given (an empty name is refused when opened)
    // Bootloader
    DeviceOptions device;
    // Eight raw bytes, not hex text. runBootloaders() reads them as one big-endian number so that
    // it can count up from them.
    QByteArray uid;     // the first device's
    QByteArray swapUid; // empty: after the last device's UID
    // Kept apart from device.identity because runBootloaders() builds a new identity for each
    // device, and one more for the board that may replace it.
    int major = 1;
    int minor = 2;
    int restartMs = 2000;
    bool once = false;
    // Empty means the received image is not written to a file.
    QString outPath;
    int count = 1;
    // Not the same as count > 1: with --count 1 the single device still gets PATH0, so a script
    // can rely on the numbering whatever N it passes.
    bool several = false; // --count given: device i gets PATH + i for its link and its image
    bool paced = false;
};

// Registers the options on the parser and returns the same objects, so the parsing functions ask
// for an option by its object and not by a name spelled a second time. It has to run before the
// command line is processed.
SimOptions addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Plays a Kelvra bootloader on a pseudo-terminal. Point the updater or kelvra-flash at "
        "the slave path it prints (or at --link). It announces itself, answers the host, pulls "
        "the image block by block, checks every CRC and keeps what it received."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption linkOpt("link",
                                     "Create a symlink to the slave at PATH (removed on exit) "
                                     "instead of printing the slave's path.",
                                     "PATH");
    const QCommandLineOption uidOpt(
        "uid", "Identity bytes 0-7 as 16 hex digits (default 0123456789ABCDEF).", "HEX16");
    const QCommandLineOption versionOpt(
        "device-version", "Bootloader version the device reports (default 1.2).", "MAJOR.MINOR");
    const QCommandLineOption outOpt("out", "Write each received image (whole blocks) to FILE.",
                                    "FILE");
    const QCommandLineOption onceOpt("once",
                                     "Exit after one download: 0 when it was received intact.");
    const QCommandLineOption nakOpt("nak-every", "Refuse every Nth block once with NAK.", "N");
    const QCommandLineOption cancelOpt("cancel-after", "Send CAN after this many blocks.",
                                       "BLOCKS");
    const QCommandLineOption hangupOpt("hangup-after", "Drop the line after this many blocks.",
                                       "BLOCKS");
    const QCommandLineOption resetOpt("reset-after",
                                      "Restart once after this many blocks, as on a "
                                      "brown-out: announce again every 300 ms until answered, then "
                                      "behave as a fresh device.",
                                      "BLOCKS");
    const QCommandLineOption restartOpt(
        "restart-ms",
        "After a download ends, wait this long (the "
        "new firmware running) before announcing again (default 2000).",
        "MS");
    const QCommandLineOption noiseOpt("noise", "Send stray bytes between requests.");
    const QCommandLineOption flashOpt("flash-ms",
                                      "Time to write each block before asking for the next.", "MS");
    const QCommandLineOption paceOpt("pace", "Move bytes at the 115200 8N1 line rate.");
    const QCommandLineOption discardOpt("discard", "Keep no image, only count and hash the blocks "
                                                   "(for images too big to hold; not with --out).");
    const QCommandLineOption countOpt(
        "count",
        "Play N devices in one process: links PATH0 ... "
        "PATH{N-1} with --link (else one slave path a line), UIDs "
        "counting up from --uid, received images FILE0 ... with --out.",
        "N");
    const QCommandLineOption swapOpt(
        "swap-after",
        "A board swapped on a fixture: after this many blocks "
        "the board is replaced, without a hang-up, by one with --swap-uid, "
        "which announces itself at once.",
        "BLOCKS");
    const QCommandLineOption swapIdleOpt("swap-idle-ms",
                                         "The same once the board has been answered and "
                                         "idle this long without a download.",
                                         "MS");
    const QCommandLineOption swapUidOpt(
        "swap-uid",
        "Identity bytes 0-7 of the board put on the line by "
        "--swap-after or --swap-idle-ms (default: the UID after the last device's; with --count, "
        "device i's board gets this plus i).",
        "HEX16");
    const QCommandLineOption repeatOpt(
        "repeat-announcement",
        "Send the first BYTES bytes of a repeat of "
        "the announcement right behind the first one, and its rest a moment "
        "later, as a bootloader whose repeat crosses the host's answer.",
        "BYTES");
    const QCommandLineOption chatterOpt(
        "chatter", "After a download, run a firmware that talks on the line "
                   "(ETX, ACK and NAK bytes among its output) until the bootloader "
                   "starts again; report the bytes the host sent it meanwhile.");
    const QCommandLineOption telemetryOpt(
        "telemetry", "Play a device that sends telemetry frames "
                     "(thresholds, voltages, user data) instead of a bootloader.");
    const QCommandLineOption rateOpt("rate",
                                     "With --telemetry: voltage frames a second (default 50), "
                                     "or max to fill the 115200-baud line (2304 a second).",
                                     "N|max");
    const QCommandLineOption seedOpt("seed",
                                     "With --telemetry: the same seed sends the same frames "
                                     "(default 1).",
                                     "N");
    const QCommandLineOption csvOpt("csv",
                                    "With --telemetry: write every frame sent to FILE as CSV "
                                    "(the monitor's recording format).",
                                    "FILE");
    const QCommandLineOption framesOpt("frames",
                                       "With --telemetry: stop sending after N voltage frames "
                                       "and say so; the line stays open.",
                                       "N");
    const QCommandLineOption thresholdOpt("threshold-ms",
                                          "With --telemetry: one channel's thresholds "
                                          "change this often (default 3000; 0: never).",
                                          "MS");
    const QCommandLineOption dataOpt("data-ms",
                                     "With --telemetry: a user-data frame this often (default "
                                     "1000; 0: never); every eighth announces more than 128 bytes.",
                                     "MS");
    parser.addOptions({telemetryOpt, rateOpt, seedOpt, csvOpt, framesOpt, thresholdOpt, dataOpt});
    parser.addOptions({linkOpt,  uidOpt,      versionOpt, outOpt,     onceOpt,
                       nakOpt,   cancelOpt,   hangupOpt,  resetOpt,   restartOpt,
                       noiseOpt, flashOpt,    paceOpt,    discardOpt, countOpt,
                       swapOpt,  swapIdleOpt, swapUidOpt, repeatOpt,  chatterOpt});
    // The order is that of the members of SimOptions, not that of the addOptions() calls above.
    return {telemetryOpt, rateOpt,  seedOpt,     csvOpt,     framesOpt, thresholdOpt, dataOpt,
            linkOpt,      uidOpt,   versionOpt,  outOpt,     onceOpt,   nakOpt,       cancelOpt,
            hangupOpt,    resetOpt, restartOpt,  noiseOpt,   flashOpt,  paceOpt,      discardOpt,
            countOpt,     swapOpt,  swapIdleOpt, swapUidOpt, repeatOpt, chatterOpt};
}

// --telemetry's options: the device that sends telemetry frames instead of running a bootloader.
std::optional<int> parseTelemetry(const QCommandLineParser &parser, const SimOptions &opt,
                                  SimArgs &args)
{
    kelvra::sim::TelemetryOptions &opts = args.telemetry;
    // The word max is caught before the number is parsed and is stored as rate 0. A typed number
    // starts at 1, so 0 can only come from max. The upper limit is the count of whole voltage
    // frames that fit into one second of line time.
    if (parser.isSet(opt.rate) && parser.value(opt.rate) == QLatin1String("max"))
        opts.rate = 0;
    else if (!process::intOption(Tool, parser, opt.rate, 1, opts.rate,
                                 kelvra::sim::TelemetryModel::LineBytesPerSecond /
                                     kelvra::sim::TelemetryModel::VoltsFrameSize))
        return process::ExitUsage;
    // Plain ints take the parsed values before they go into the telemetry options. The -1 for
    // frames lies outside the accepted range, which starts at 0, so a run without --frames stays
    // distinct from --frames 0.
    int seed = 1, frames = -1;
    if (!process::intOption(Tool, parser, opt.seed, 0, seed) ||
        !process::intOption(Tool, parser, opt.frames, 0, frames) ||
        !process::intOption(Tool, parser, opt.threshold, 0, opts.thresholdMs) ||
        !process::intOption(Tool, parser, opt.data, 0, opts.dataMs))
        return process::ExitUsage;
    opts.seed = quint32(seed);
    opts.frames = frames;

    if (parser.isSet(opt.csv))
        args.csvPath = parser.value(opt.csv);
    // An empty result is success here. A value is the exit status that parseArgs() passes on.
    return std::nullopt;
}

// The command and its arguments, or the exit status of a command line that is wrong (said on
// stderr).
std::variant<SimArgs, int> parseArgs(const QCommandLineParser &parser, const SimOptions &opt)
{
    SimArgs args;
    if (!parser.positionalArguments().isEmpty()) {
        process::printError(Tool, QStringLiteral("unexpected argument '%1' (see --help)")
                                      .arg(parser.positionalArguments().first()));
        return process::ExitUsage;
    }
    // Read before the commands part ways, since both can create a link. An option that was not
    // given has an empty value, which means no link.
    args.linkPath = parser.value(opt.link);
    // Telemetry returns from inside this branch, so everything below it deals with the bootloader
    // alone.
    if (parser.isSet(opt.telemetry)) {
        args.command = Command::Telemetry;
        if (const std::optional<int> status = parseTelemetry(parser, opt, args))
            return *status;
        return args;
    }
    // Without --telemetry these options would have no effect, so they are refused instead of being
    // dropped silently. names() holds the names without dashes, hence the -- in the message.
    for (const QCommandLineOption *o :
         {&opt.rate, &opt.seed, &opt.csv, &opt.frames, &opt.threshold, &opt.data}) {
        if (parser.isSet(*o)) {
            process::printError(
                Tool, QStringLiteral("--%1 goes with --telemetry").arg(o->names().first()));
            return process::ExitUsage;
        }
    }

    DeviceOptions &opts = args.device;
    QByteArray uid = QByteArray::fromHex("0123456789ABCDEF");
    if (parser.isSet(opt.uid)) {
        // The pattern is checked first because fromHex() skips characters that are not hex digits:
        // a mistyped UID would become a shorter one without any error. Sixteen digits give exactly
        // the eight bytes that the UID arithmetic in runBootloaders() reads.
        static const QRegularExpression hex16(QStringLiteral("^[0-9A-Fa-f]{16}$"));
        if (!hex16.match(parser.value(opt.uid)).hasMatch()) {
            process::printError(
                Tool,
                QStringLiteral("--uid wants 16 hex digits, got '%1'").arg(parser.value(opt.uid)));
            return process::ExitUsage;
        }
        uid = QByteArray::fromHex(parser.value(opt.uid).toLatin1());
    }
    QByteArray swapUid; // empty: after the last device's UID
    if (parser.isSet(opt.swapUid)) {
        // The same check as for --uid, for the same reason: runBootloaders() reads eight bytes
        // from any value that is not empty.
        static const QRegularExpression hex16(QStringLiteral("^[0-9A-Fa-f]{16}$"));
        if (!hex16.match(parser.value(opt.swapUid)).hasMatch()) {
            process::printError(Tool, QStringLiteral("--swap-uid wants 16 hex digits, got '%1'")
                                          .arg(parser.value(opt.swapUid)));
            return process::ExitUsage;
        }
        swapUid = QByteArray::fromHex(parser.value(opt.swapUid).toLatin1());
    }
    int major = 1, minor = 2;
    if (parser.isSet(opt.version)) {
        // Three digits at most keep toInt() from overflowing. Text that does not match becomes -1
        // and fails the range check below, so one message serves both errors: 1.2 gives 1 and 2, 1
        // alone gives -1 and -1, and 300.1 matches but is over 255.
        static const QRegularExpression version(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})$"));
        const auto m = version.match(parser.value(opt.version));
        major = m.hasMatch() ? m.captured(1).toInt() : -1;
        minor = m.hasMatch() ? m.captured(2).toInt() : -1;
        // makeIdentity() stores each number in a single byte, so a larger one would be cut down to
        // its low eight bits.
        if (major < 0 || major > 255 || minor < 0 || minor > 255) {
            process::printError(
                Tool, QStringLiteral("--device-version wants MAJOR.MINOR, each 0-255, got '%1'")
                          .arg(parser.value(opt.version)));
            return process::ExitUsage;
        }
    }
    // runBootloaders() builds this again for each device from the UID plus the device's index. For
    // device 0 the result is the same 16 bytes.
    opts.identity = DeviceOptions::makeIdentity(uid, major, minor);
    opts.noise = parser.isSet(opt.noise);
    // The block counts start at 1, so the values that mean off in DeviceOptions, 0 or -1, cannot
    // be typed. --flash-ms may be 0, which asks for the next block at once. An announcement is 17
    // bytes, ETX and 16 of identity, so the limit of 16 for --repeat-announcement leaves at least
    // one byte for the rest, which the model needs to be non-empty to send it later. The first bad
    // value ends the chain.
    if (!process::intOption(Tool, parser, opt.nak, 1, opts.nakEvery) ||
        !process::intOption(Tool, parser, opt.cancel, 1, opts.cancelAfter) ||
        !process::intOption(Tool, parser, opt.hangup, 1, opts.hangupAfter) ||
        !process::intOption(Tool, parser, opt.flash, 0, opts.flashMs) ||
        !process::intOption(Tool, parser, opt.reset, 1, opts.resetAfter) ||
        !process::intOption(Tool, parser, opt.swap, 1, opts.swapAfter) ||
        !process::intOption(Tool, parser, opt.swapIdle, 1, opts.swapIdleMs) ||
        !process::intOption(Tool, parser, opt.repeat, 1, opts.repeatCut, 16))
        return process::ExitUsage;
    opts.chatter = parser.isSet(opt.chatter);
    int restartMs = 2000;
    if (!process::intOption(Tool, parser, opt.restart, 0, restartMs))
        return process::ExitUsage;
    // With --discard the model still counts and hashes each accepted block, so the report at the
    // end of a download is complete without the image.
    opts.keepImage = !parser.isSet(opt.discard);
    // received() stays empty with --discard, so --out would produce an empty file beside a report
    // of a complete download.
    if (!opts.keepImage && parser.isSet(opt.out)) {
        process::printError(Tool, QStringLiteral("--discard keeps nothing to write to --out"));
        return process::ExitUsage;
    }
    const bool once = parser.isSet(opt.once);
    const QString outPath = parser.value(opt.out);
    int count = 1;
    // Each device holds a pseudo-terminal of its own for the whole run, so the count also decides
    // how many descriptors the process needs. main() raises the open file limit beforehand.
    if (!process::intOption(Tool, parser, opt.count, 1, count, 4096))
        return process::ExitUsage;
    args.uid = uid;
    args.swapUid = swapUid;
    args.major = major;
    args.minor = minor;
    args.restartMs = restartMs;
    args.once = once;
    args.outPath = outPath;
    args.count = count;
    args.several = parser.isSet(opt.count);
    args.paced = parser.isSet(opt.pace);
    return args;
}

// --telemetry: a device that sends telemetry frames instead of running a bootloader.
int runTelemetry(const SimArgs &args)
{
    const QString &linkPath = args.linkPath;
    // Lives on this function's stack, which is enough because the event loop runs further down in
    // the same function.
    kelvra::sim::TelemetryDevice device(args.telemetry);
    if (!device.open()) {
        process::printError(Tool, QStringLiteral("cannot create a pseudo-terminal: ") +
                                      device.errorString());
        return process::ExitUnavailable;
    }
    // Done before the link is created, so a file that cannot be opened ends the run with nothing
    // to clean up.
    if (args.csvPath && !device.setCsv(*args.csvPath)) {
        process::printError(Tool, *args.csvPath + QStringLiteral(": ") + device.errorString());
        return process::ExitUsage;
    }
    if (!linkPath.isEmpty()) {
        // Both tests are needed: exists() follows a symlink and is false for one whose target is
        // gone, such as a link left behind by a killed run. isSymLink() catches that one.
        if (QFileInfo(linkPath).isSymLink() || QFileInfo::exists(linkPath)) {
            process::printError(Tool,
                                linkPath + QStringLiteral(": already exists; not replacing it"));
            return process::ExitUsage;
        }
        if (!QFile::link(device.slavePath(), linkPath)) {
            process::printError(Tool, linkPath + QStringLiteral(": cannot create the link"));
            return process::ExitUsage;
        }
    } else {
        process::printLine(device.slavePath());
    }
    giveToSudoUser(device.slavePath(), linkPath);
    // Connected before start(), so that even a very short run is reported. The handler only prints
    // and does not end the event loop, so the line stays open for the host.
    QObject::connect(&device, &kelvra::sim::TelemetryDevice::finished, [](qint64 volts) {
        process::printLine(QStringLiteral("telemetry: %1 voltage frames sent").arg(volts));
    });
    process::quitOnSignals(0);
    device.start();
    const int status = QCoreApplication::exec();
    // Only a link made above can be meant here: if the path had existed already, the function
    // would have returned before the event loop.
    if (!linkPath.isEmpty())
        QFile::remove(linkPath);
    return status;
}

// Bootloaders on pseudo-terminals, each taking downloads until the simulator is stopped (or,
// with --once, one download each).
int runBootloaders(const SimArgs &args)
{
    const DeviceOptions &opts = args.device;
    const QByteArray &uid = args.uid;
    const QByteArray &swapUid = args.swapUid;
    const int major = args.major;
    const int minor = args.minor;
    const int restartMs = args.restartMs;
    const bool once = args.once;
    const QString &outPath = args.outPath;
    const QString &linkPath = args.linkPath;
    const int count = args.count;
    // With several devices, device i gets PATH + i for its link and its received image.
    const bool several = args.several;
    // An empty path stays empty, so that no link and no image file still mean that with several
    // devices. With --count, /tmp/dev becomes /tmp/dev2 for device 2.
    auto numbered = [several](const QString &path, int i) {
        return path.isEmpty() || !several ? path : path + QString::number(i);
    };
    // Big-endian makes counting up carry from the last byte into the one before it: the default
    // UID ends in CDEF, and device 1 gets one that ends in CDF0. The type is unsigned, so a UID of
    // all FF wraps to zero without undefined behaviour.
    const quint64 firstUid = qFromBigEndian<quint64>(uid.constData());

    // The handlers below keep plain pointers to the devices. Holding each through unique_ptr keeps
    // its address fixed while the vector grows.
    std::vector<std::unique_ptr<PtyDevice>> devices;
    QStringList links; // created by us, removed on exit
    // Captures the list by reference, so it removes whatever has been created by the time it is
    // called. A path that was refused because it existed is never in the list and is left alone.
    auto removeLinks = [&links] {
        for (const QString &link : std::as_const(links))
            QFile::remove(link);
    };
    for (int i = 0; i < count; ++i) {
        DeviceOptions each = opts;
        // The eight bytes need no initial value, since qToBigEndian() overwrites all of them on
        // the next line.
        QByteArray id(8, Qt::Uninitialized);
        qToBigEndian<quint64>(firstUid + quint64(i), id.data());
        each.identity = DeviceOptions::makeIdentity(id, major, minor);
        // Every device's new board has a UID of its own, none of them another device's.
        QByteArray swapped(8, Qt::Uninitialized);
        // Adding the count puts the new boards behind all the first ones: with --count 4 and no
        // --swap-uid, the devices have firstUid + 0 to + 3 and their replacements + 4 to + 7.
        qToBigEndian<quint64>((swapUid.isEmpty() ? firstUid + quint64(count)
                                                 : qFromBigEndian<quint64>(swapUid.constData())) +
                                  quint64(i),
                              swapped.data());
        // Set whether or not a swap was asked for; the model uses it only when swapBoard() runs.
        each.swapIdentity = DeviceOptions::makeIdentity(swapped, major, minor);
        devices.push_back(std::make_unique<PtyDevice>(each));
        PtyDevice &device = *devices.back();
        device.setPaced(args.paced);
        if (!device.open()) {
            process::printError(Tool, QStringLiteral("cannot create a pseudo-terminal: ") +
                                          device.errorString());
            // Devices before this one may already have their links, so each early return in this
            // loop has to remove them. The devices themselves go with the vector.
            removeLinks();
            return process::ExitUnavailable;
        }
        const QString link = numbered(linkPath, i);
        if (!link.isEmpty()) {
            // Checked device by device: a clash at device 3 takes back the links of devices 0 to
            // 2. The symlink test finds links whose target is gone, which exists() misses.
            if (QFileInfo(link).isSymLink() || QFileInfo::exists(link)) {
                process::printError(Tool,
                                    link + QStringLiteral(": already exists; not replacing it"));
                removeLinks();
                return process::ExitUsage;
            }
            if (!QFile::link(device.slavePath(), link)) {
                process::printError(Tool, link + QStringLiteral(": cannot create the link"));
                removeLinks();
                return process::ExitUsage;
            }
            // Recorded only once the link exists, so removeLinks() deletes nothing this run did
            // not create.
            links << link;
        } else {
            process::printLine(device.slavePath());
        }
        giveToSudoUser(device.slavePath(), link);
    }

    // With --once, each device takes one download; the run ends when all have, 0 when every
    // image arrived intact.
    int pendingOnce = count;
    bool allIntact = true;
    // Expects one call per device, since a second one would end the countdown early. One failure
    // is enough for the whole run: if one of three devices cancels, the other two still finish and
    // the exit status is 1. It refers to locals of this function, which stay alive because the
    // event loop runs below.
    auto oneDone = [&](bool intact) {
        allIntact = allIntact && intact;
        if (--pendingOnce == 0)
            QCoreApplication::exit(allIntact ? process::ExitOk : 1);
    };
    for (int i = 0; i < count; ++i) {
        PtyDevice *device = devices[size_t(i)].get();
        const QString out = numbered(outPath, i);
        const QString who = several ? QStringLiteral("device %1: ").arg(i) : QString();
        // The device, its file name and its prefix belong to one pass of this loop and must be
        // copied. oneDone is shared by all devices and outlives the loop, so a reference will do.
        QObject::connect(device, &PtyDevice::ended, [=, &oneDone](DeviceModel::Phase phase) {
            DeviceModel &m = device->model();
            switch (phase) {
            case DeviceModel::Phase::Finished: {
                const QByteArray &img = m.received();
                // crcErrors() counts each mismatch, also one that a resend put right, so a single
                // damaged block makes the result not intact. Deliberate refusals do not count
                // against it: nine blocks with --nak-every 3 give 3 NAKs, 0 CRC errors and an
                // intact image.
                bool intact = m.crcErrors() == 0 && !m.resendMismatch();
                if (!out.isEmpty()) {
                    QFile file(out);
                    // Truncate makes a later download replace the image of an earlier one. A short
                    // write counts as a failure, just as a file that cannot be opened does.
                    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                        file.write(img) != img.size()) {
                        process::printError(
                            Tool, out + QStringLiteral(": cannot write the received image"));
                        intact = false;
                    }
                }
                // The byte count comes from the blocks because the image is empty with --discard.
                // It is widened before the multiplication, since 2097152 blocks of 1024 bytes no
                // longer fit into an int.
                process::printLine(who + QStringLiteral("download complete: %1 blocks, %2 bytes, "
                                                        "%3 NAKs, %4 CRC errors%5, sha256 %6")
                                             .arg(m.blocks())
                                             .arg(qint64(m.blocks()) * 1024)
                                             .arg(m.naks())
                                             .arg(m.crcErrors())
                                             .arg(m.resendMismatch()
                                                      ? QStringLiteral(", a resent block differed")
                                                      : QString())
                                             .arg(QString::fromLatin1(m.sha256().toHex())));
                // The return skips the restart timer at the end of the handler, so a device that
                // has had its one download does not announce itself again.
                if (once) {
                    device->hangUp(); // it leaves the bus, as a CDC device starting its firmware
                    oneDone(intact);
                    return;
                }
                // Leaving the switch by break leads to the restart timer below; a case that
                // returns leaves the device as it is.
                break;
            }
            case DeviceModel::Phase::Canceled:
                process::printLine(who +
                                   QStringLiteral("download canceled by the device after %1 blocks")
                                       .arg(m.blocks()));
                if (once) {
                    // Closing the master at once would hang the line up before the host has
                    // read the CAN; a real device stays on the line.
                    QTimer::singleShot(CancelLingerMs, device, [=, &oneDone] {
                        device->hangUp();
                        oneDone(false);
                    });
                    return;
                }
                break;
            case DeviceModel::Phase::HangUp:
                process::printLine(who +
                                   QStringLiteral("line dropped after %1 blocks").arg(m.blocks()));
                // A dropped line is not restarted, so it ends this device's part even without
                // --once. With one device the run ends at once with 1; with several the others
                // carry on, and the status is 1 when the last of them is done.
                if (count == 1)
                    QCoreApplication::exit(1);
                else
                    oneDone(false);
                return;
            // These phases belong to a session still going on, so there is nothing to report or
            // restart. They are listed instead of using a default, so that the compiler can point
            // out a phase added later.
            case DeviceModel::Phase::Announcing:
            case DeviceModel::Phase::Linked:
            case DeviceModel::Phase::Receiving:
                return;
            }
            // A real device starts its firmware first; a host shows its outcome meanwhile.
            QTimer::singleShot(restartMs, device, [=] {
                // Fetched again because using the outer m in a lambda that captures by value would
                // copy the model, and the counters must be those at the end of the wait.
                DeviceModel &m = device->model();
                // Reported before the restart because DeviceModel::start() sets both counters back
                // to zero.
                if (phase == DeviceModel::Phase::Finished && m.options().chatter)
                    process::printLine(
                        who + QStringLiteral("firmware: %1 lines of output, %2 bytes from the host")
                                  .arg(m.firmwareLines())
                                  .arg(m.firmwareHeard()));
                // DeviceModel::start() clears the download but keeps restartCount and swapped, so
                // --reset-after and the board swap happen once per run, not once per download.
                device->start();
            });
        });
    }

    // Interrupted: fine for a simulator left running, a failure when one download was due.
    process::quitOnSignals(once ? 1 : 0);
    // Comes after all devices are open, linked and connected to their handlers, so no device
    // announces itself when the setup of a later one fails.
    for (const auto &device : devices)
        device->start();
    const int status = QCoreApplication::exec();
    removeLinks();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    process::installEventLoop();
    process::raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    // Name and version are set before the command line is processed, because --version prints
    // them.
    QCoreApplication::setApplicationName(Tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    const SimOptions opt = addOptions(parser);
    // A value here means the run is already over, and it is the exit status to return.
    if (const auto done = process::parseCommandLine(parser, Tool, true))
        return *done;
    const std::variant<SimArgs, int> parsed = parseArgs(parser, opt);
    // get_if() returns null when the variant holds the arguments, so this branch is taken only for
    // a wrong command line, whose message has already been printed.
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    // The run functions keep references into these arguments while their event loops run, which
    // works because parsed lives until main() returns.
    const SimArgs &args = std::get<SimArgs>(parsed);
    switch (args.command) {
    case Command::Bootloader:
        return runBootloaders(args);
    case Command::Telemetry:
        return runTelemetry(args);
    }
    // Both commands return inside the switch. This covers the path behind it, which the compiler
    // must assume possible for an enum.
    return process::ExitUsage;
}
