#include "kelvraupdate.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

int main(int argc, char *argv[])
{
    // Without a display Qt aborts with a page of plugin warnings; say it in one line.
    if (!displayGiven(argc, argv)) {
        std::fputs("kelvraUpdate: no display found (DISPLAY is not set); run it on a desktop, "
                   "or under a virtual one: xvfb-run ./run\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    kelvraUpdate dialog;
    dialog.show();
    return app.exec();
}
