/*
 * Process-level helpers for command-line tools: event loop and file limit setup, option parsing,
 * quit signals, masking of passwords in the arguments, and output. A quit signal travels from the
 * signal handler through a pipe to a socket notifier, so the registered function runs in the event
 * loop as ordinary code. The option helpers print their own error and report failure by their
 * return value, leaving the caller to end the program.
 */
#include "process.h"

#include "link/epolldispatcher.h"
#include "link/portcheck.h"
#include "link/portlist.h"
#include "records/recordstore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kelvra::process
{

namespace
{
int signalPipe[2] = {-1, -1};
// Set once and not cleared, so code that is not running the event loop can still poll for a quit
// request.
volatile std::sig_atomic_t quitSeen = 0;
std::function<void()> quitHandler;

// Runs in signal context, where only async-signal-safe work is allowed: it sets the flag and
// writes one byte. The pipe is non-blocking, so a full one cannot hang the handler, and the bytes
// already in it are enough to wake the notifier.
void onSignal(int)
{
    quitSeen = 1;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
}
} // namespace

// Must run before the QCoreApplication is constructed, as Qt takes a custom dispatcher for the
// main thread only until then. A QT_NO_GLIB already in the environment is left as it is.
void installEventLoop()
{
    // Threads of our own (the record writer) get Qt's plain loop rather than glib's.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
}

// Raises the soft limit to the hard one, which needs no privilege. On failure the process goes on
// with the limit it had.
void raiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// An empty result means carry on; a number is the exit status for the caller to return. Help and
// version do not come back, since Qt's showHelp() and showVersion() end the process. Help is
// tested first and so wins over the other two.
std::optional<int> parseCommandLine(QCommandLineParser &parser, const QString &tool,
                                    bool builtinVersion, const QCommandLineOption *list)
{
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(tool, parser.errorText() + QStringLiteral(" (see --help)"));
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitOk);
    if (builtinVersion && parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (list && parser.isSet(*list)) {
        const PortChecks checks;
        for (const QString &name : serialPortNames()) {
            const QList<PortHolder> holders = checks.holders(name);
            printLine(
                describePort(name) +
                (holders.isEmpty()
                     ? QString()
                     : QStringLiteral(" (open in %1)").arg(PortChecks::holderNames(holders))));
        }
        return ExitOk;
    }
    return std::nullopt;
}

// An option that was not given succeeds without touching `out`, so the caller's default stands. A
// refused value leaves it untouched too; text that is no number or overflows an int clears `ok`.
bool intOption(const QString &tool, const QCommandLineParser &parser, const QCommandLineOption &opt,
               int min, int &out, int max)
{
    if (!parser.isSet(opt))
        return true;
    bool ok = false;
    const int v = parser.value(opt).toInt(&ok);
    if (!ok || v < min || v > max) {
        const QString range = max == std::numeric_limits<int>::max()
                                  ? QStringLiteral("of at least %1").arg(min)
                                  : QStringLiteral("from %1 to %2").arg(min).arg(max);
        printError(tool, QStringLiteral("--%1 wants a whole number %2, got '%3'")
                             .arg(opt.names().last(), range, parser.value(opt)));
        return false;
    }
    out = v;
    return true;
}

bool secondsOption(const QString &tool, const QCommandLineParser &parser,
                   const QCommandLineOption &opt, double &seconds)
{
    if (!parser.isSet(opt))
        return true;
    bool ok = false;
    const double v = parser.value(opt).toDouble(&ok);
    // Zero is refused, 0.5 and 86400 (one day) are accepted.
    if (!ok || v <= 0 || v > 86400) {
        printError(tool, QStringLiteral("--%1 wants a number of seconds, got '%2'")
                             .arg(opt.names().last(), parser.value(opt)));
        return false;
    }
    seconds = v;
    return true;
}

KeptArguments::KeptArguments(int argc, char **argv) : kept(argv, argv + argc)
{
    // The pointers lead into the strings of `kept`, so they are taken only once it is complete:
    // growing it afterwards could move the strings. Being copies, they do not change when argv is
    // masked.
    for (std::string &arg : kept)
        pointers.push_back(arg.data());
    // An argument vector ends with a null pointer, as the exec functions expect.
    pointers.push_back(nullptr);
}

void quitOnSignals(int status)
{
    onQuitSignals([status] { QCoreApplication::exit(status); });
}

// A later call only replaces the function; the pipe, notifier and signal handlers are set up once.
// It needs the application object to exist, as the notifier is its child.
void onQuitSignals(std::function<void()> handler)
{
    quitHandler = std::move(handler);
    if (signalPipe[0] >= 0)
        return;
    // Without a pipe no handler is installed, so the signals keep the action they had.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char b;
        // Several signals may have queued several bytes; draining them all makes one call of the
        // function serve for them.
        while (::read(signalPipe[0], &b, 1) > 0) {
        }
        if (quitHandler)
            quitHandler();
    });
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool quitSignalled()
{
    return quitSeen != 0;
}

// Overwrites argv in place, where process listings read it, keeping each argument's length.
// Whatever needs the real password must have copied it before.
void hidePasswords(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        char *scheme = std::strstr(argv[i], "postgres");
        char *start = scheme ? std::strstr(scheme, "://") : nullptr;
        if (!start)
            continue;
        start += 3;
        // user:password@host: the password runs from the first ':' to the last '@' of the
        // part before the path, as a URL parser reads it.
        char *end = start + std::strcspn(start, "/?#");
        char *at = nullptr;
        for (char *p = start; p < end; ++p)
            if (*p == '@')
                at = p;
        char *colon =
            at ? static_cast<char *>(std::memchr(start, ':', size_t(at - start))) : nullptr;
        if (colon)
            std::memset(colon + 1, '*', size_t(at - colon - 1));
        // The query's secrets too (sslpassword=, a password= that is refused later): every
        // item whose name, decoded as a URL parser decodes it, speaks of a password.
        char *const query = start + std::strcspn(start, "?#");
        if (*query != '?')
            continue;
        char *const queryEnd = query + 1 + std::strcspn(query + 1, "#");
        for (char *item = query + 1; item < queryEnd;) {
            char *const itemEnd = item + std::strcspn(item, "&");
            // An item's end is sought only by '&' and may lie beyond a '#', so both the search and
            // the masking are capped at the query's end.
            char *const equals = static_cast<char *>(
                std::memchr(item, '=', size_t(std::min(itemEnd, queryEnd) - item)));
            if (equals) {
                const QString name =
                    QUrl::fromPercentEncoding(QByteArray(item, int(equals - item))).toLower();
                if (name.contains(QLatin1String("password")) ||
                    name.contains(QLatin1String("secret")))
                    std::memset(equals + 1, '*', size_t(std::min(itemEnd, queryEnd) - equals - 1));
            }
            item = itemEnd + 1;
        }
    }
}

// Returns an empty string when there is no problem.
QString recordOptionProblem(const DestinationProblem &problem)
{
    switch (problem.kind) {
    case DestinationProblem::Kind::None:
        return {};
    case DestinationProblem::Kind::NoFile:
        return QStringLiteral("--record wants a database file or a postgresql:// address");
    case DestinationProblem::Kind::PostgresForm:
    case DestinationProblem::Kind::OptionInAddress:
    case DestinationProblem::Kind::UnknownOption:
    case DestinationProblem::Kind::SemicolonInValue:
        return QStringLiteral("--record: ") + destinationProblemText(problem);
    }
    return {};
}

void printLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushed at once, because stdout into a pipe is block-buffered and a reader would otherwise
    // wait for the line.
    std::fflush(stdout);
}

void printJson(const QJsonObject &object)
{
    // Compact form has no line breaks, so a reader can take one object per line.
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Goes to stderr, so errors do not mix with output being parsed from stdout.
void printError(const QString &tool, const QString &message)
{
    const QByteArray bytes = (tool + QStringLiteral(": ") + message).toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace kelvra::process
