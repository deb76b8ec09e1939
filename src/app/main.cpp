#include "kelvraupdate.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Whether the toolkit has been told where to show the window: a display in the environment,
// or its standard arguments (-platform offscreen, -display :1; Qt takes "--" forms too).
bool displayGiven(int argc, char *argv[])
{
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strncmp(arg, "--", 2) == 0)
            ++arg;
        if (std::strcmp(arg, "-platform") == 0 || std::strcmp(arg, "-display") == 0)
            return true;
    }
    return false;
}

// --help and --version answer on the terminal and need no display.
bool windowless(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        for (const char *opt : {"-h", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], opt) == 0)
                return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    const bool terminalOnly = windowless(argc, argv);
    // Without a display Qt aborts with a page of plugin warnings; say it in one line.
    if (!terminalOnly && !displayGiven(argc, argv)) {
        std::fputs("kelvraUpdate: no display found (DISPLAY is not set); run it on a desktop, "
                   "or under a virtual one: xvfb-run ./run\n",
                   stderr);
        return 1;
    }
    std::unique_ptr<QCoreApplication> app;
    if (terminalOnly)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvraUpdate"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a firmware image (*.kvx) into a Kelvra device through its bootloader over a "
        "serial line: pick the port, choose the image, reset the device, press Download. "
        "Qt's own options (-platform offscreen, -display, -style) are taken too."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The toolkit has taken its own options out of the arguments by now.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "kelvraUpdate: %s (see --help)\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.process(*app); // prints the help and exits 0
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(
            stderr,
            "kelvraUpdate: takes no file or port on the command line, got '%s' (see --help)\n",
            qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    kelvraUpdate dialog;
    dialog.show();
    return app->exec();
}
