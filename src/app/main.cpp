#include "kelvraupdate.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // Without a display Qt aborts with a page of plugin warnings; say it in one line.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") &&
        !std::getenv("WAYLAND_DISPLAY")) {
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
