#include "portlist.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

namespace {

bool isOnboardPort(const QString &name)
{
    if (!name.startsWith(QLatin1String("ttyS")) || name.size() == 4)
        return false;
    return std::all_of(name.begin() + 4, name.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

bool isPluggablePort(const QString &name)
{
    return name.startsWith(QLatin1String("ttyACM")) || name.startsWith(QLatin1String("ttyUSB")) ||
           name.startsWith(QLatin1String("rfcomm"));
}

// Device nodes count, and so do symlinks whatever they point to, since udev names
// adapters by links; regular files, folders and pipes do not.
bool isNodeOrLink(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode);
}

} // namespace

QStringList serialPortNames(const QString &dir)
{
    QStringList onboard;
    QStringList pluggable;
    const QDir d(dir);
    const auto entries = d.entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                         QDir::NoDotAndDotDot,
                                     QDir::NoSort);
    for (const QString &name : entries) {
        const bool onboardName = isOnboardPort(name);
        if (!onboardName && !isPluggablePort(name))
            continue;
        if (!isNodeOrLink(d.filePath(name)))
            continue;
        (onboardName ? onboard : pluggable) << name;
    }
    // QString's operator< compares UTF-16 code units: plain case-sensitive order.
    std::sort(onboard.begin(), onboard.end());
    std::sort(pluggable.begin(), pluggable.end());
    return onboard + pluggable;
}

QString devicePath(const QString &portName)
{
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

} // namespace kelvra

namespace kelvra {

bool isPhantomPort(const QString &path)
{
    if (!QFileInfo(path).fileName().startsWith(QLatin1String("ttyS")))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EIO;
    serial_struct ss{};
    const bool unknown = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN;
    ::close(fd);
    return unknown;
}

} // namespace kelvra
