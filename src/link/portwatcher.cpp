#include "portwatcher.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace kelvra {

PortWatcher::PortWatcher(QObject *parent) : QObject(parent)
{
    poll.setInterval(RetryMs);
    connect(&poll, &QTimer::timeout, this, &PortWatcher::check);
    connect(&fs, &QFileSystemWatcher::directoryChanged, this, [this] {
        watchFolder(); // a missing folder of the path may have come back, or gone
        check();
    });
}

void PortWatcher::watch(const QString &devicePath)
{
    stop();
    target = devicePath;
    watchFolder();
    poll.start();
    // Not at once: the owner is usually still inside the handler that lost the port.
    QTimer::singleShot(0, this, &PortWatcher::check);
}

void PortWatcher::stop()
{
    target.clear();
    poll.stop();
    if (!folder.isEmpty())
        fs.removePath(folder);
    folder.clear();
}

// /dev/serial/by-id itself goes when its last device does, so watch the nearest folder of
// the path that exists.
void PortWatcher::watchFolder()
{
    if (target.isEmpty())
        return;
    QString dir = QFileInfo(target).absolutePath();
    while (!QFileInfo(dir).isDir() && dir != QDir::rootPath())
        dir = QFileInfo(dir).absolutePath();
    if (dir == folder)
        return;
    if (!folder.isEmpty())
        fs.removePath(folder);
    folder = fs.addPath(dir) ? dir : QString();
}

void PortWatcher::check()
{
    if (target.isEmpty())
        return;
    struct stat st {};
    // stat() follows a symlink: a udev link whose node is not there yet does not count.
    if (::stat(QFile::encodeName(target).constData(), &st) == 0)
        Q_EMIT present(target);
}

} // namespace kelvra
