#include "portwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>

namespace kelvra
{

namespace
{
// One inotify instance for every watch of the process. A station watches a port per adapter,
// and each QFileSystemWatcher is an inotify instance of its own: a descriptor each, and the
// kernel allows a user 128 instances in all by default (fs.inotify.max_user_instances),
// shared with every other program of that user. Folders are counted, as several ports
// usually live in one (/dev, /dev/serial/by-id). One a thread, as a watcher's notifications
// come on the thread it lives on (a window runs its station on a thread of its own).
QPointer<QFileSystemWatcher> &sharedWatcher()
{
    static thread_local QPointer<QFileSystemWatcher> watcher;
    return watcher;
}

QFileSystemWatcher *folderWatcher()
{
    QPointer<QFileSystemWatcher> &watcher = sharedWatcher();
    if (!watcher) {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread()) {
            watcher = new QFileSystemWatcher(app);
        } else {
            watcher = new QFileSystemWatcher;
            // Goes with its thread.
            QObject::connect(QThread::currentThread(), &QThread::finished, watcher,
                             &QObject::deleteLater, Qt::DirectConnection);
        }
    }
    return watcher;
}

QHash<QString, int> &folderUsers()
{
    static thread_local QHash<QString, int> users;
    return users;
}

bool addFolder(const QString &dir)
{
    int &users = folderUsers()[dir];
    // A folder that was removed has left the watcher by itself, even while counted here.
    QFileSystemWatcher *watcher = folderWatcher();
    if ((users == 0 || !watcher->directories().contains(dir)) && !watcher->addPath(dir)) {
        if (users == 0)
            folderUsers().remove(dir);
        return false;
    }
    ++users;
    return true;
}

void removeFolder(const QString &dir)
{
    const auto it = folderUsers().find(dir);
    if (it == folderUsers().end())
        return;
    if (--*it == 0) {
        folderUsers().erase(it);
        if (QFileSystemWatcher *watcher = sharedWatcher())
            watcher->removePath(dir);
    }
}
} // namespace

PortWatcher::PortWatcher(QObject *parent) : QObject(parent)
{
    poll.setInterval(RetryMs);
    connect(&poll, &QTimer::timeout, this, &PortWatcher::check);
    connect(folderWatcher(), &QFileSystemWatcher::directoryChanged, this,
            [this](const QString &dir) {
                if (dir != folder)
                    return;
                watchFolder(); // a missing folder of the path may have come back, or gone
                check();
            });
}

PortWatcher::~PortWatcher()
{
    stop();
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
        removeFolder(folder);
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
        removeFolder(folder);
    folder = addFolder(dir) ? dir : QString();
}

void PortWatcher::check()
{
    if (target.isEmpty())
        return;
    struct stat st {
    };
    // stat() follows a symlink: a udev link whose node is not there yet does not count.
    if (::stat(QFile::encodeName(target).constData(), &st) == 0)
        Q_EMIT present(target);
}

} // namespace kelvra
