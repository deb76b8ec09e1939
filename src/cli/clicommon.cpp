#include "clicommon.h"

#include "link/portlist.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kelvra::cli {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
}
} // namespace

void preferPlainEventLoop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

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
        for (const QString &name : serialPortNames())
            printLine(describePort(name));
        return ExitOk;
    }
    return std::nullopt;
}

void quitOnSignals(int status)
{
    onQuitSignals([status] { QCoreApplication::exit(status); });
}

void onQuitSignals(std::function<void()> handler)
{
    if (signalPipe[0] >= 0)
        return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [handler = std::move(handler)] {
        char b;
        while (::read(signalPipe[0], &b, 1) > 0) {
        }
        handler();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

QString defaultPort(const QString &tool, const QStringList &listed)
{
    if (listed.size() == 1)
        return listed.first();
    if (listed.isEmpty()) {
        printError(tool, QStringLiteral("no serial port found; name one with -p PORT"));
    } else {
        printError(tool, QStringLiteral("several serial ports found (%1); choose one with -p PORT")
                             .arg(listed.join(QStringLiteral(", "))));
    }
    return {};
}

void printLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printJson(const QJsonObject &object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printError(const QString &tool, const QString &message)
{
    const QByteArray bytes = (tool + QStringLiteral(": ") + message).toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace kelvra::cli
