/*
 * Lists the serial ports in a device folder and answers questions about a single one from sysfs,
 * the file system and, at times, the driver. Names go through two filters, first by spelling and
 * then by what lies in the folder. describePort() builds its line from the others: it follows a
 * link to its node, lets isPhantomPort() end the line early, then uses usbDeviceFolder() to find
 * the USB strings. samePortProblem() compares ports by resolved path. Nothing is kept between
 * calls, so each answer reflects the system at that moment.
 */
#include "portlist.h"

#include "link/portcheck.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra
{

namespace
{

bool isOnboardPort(const QString &name)
{
    // The size test matters because all_of() is true for an empty range, so a bare "ttyS" would
    // pass. "ttyS10" passes, "ttySAC0" fails at the "A".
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
    struct stat st {
    };
    // lstat() looks at the link itself, so one whose target is missing still counts.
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
    // Without QDir::System the listing leaves out device nodes and dangling links.
    const auto entries = d.entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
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
    // Joined only after sorting: one sort over both would put rfcomm0 and ttyACM0 ahead of ttyS0.
    return onboard + pluggable;
}

QString devicePath(const QString &portName)
{
    if (portName.startsWith(QLatin1Char('/')))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

} // namespace kelvra

namespace kelvra
{

namespace
{

// A missing file and an empty one both give an empty string. Trimming drops sysfs's final newline,
// so "0\n" compares equal to "0".
QString readSysFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

} // namespace

bool isPhantomPort(const QString &path, const QString &sysDir)
{
    const QString name = QFileInfo(path).fileName();
    if (!name.startsWith(QLatin1String("ttyS")))
        return false;
    // The serial core tells the UART type without opening the port; 0 is PORT_UNKNOWN.
    const QString type =
        readSysFile(sysDir + QStringLiteral("/class/tty/") + name + QStringLiteral("/type"));
    if (!type.isEmpty())
        return type == QLatin1String("0");
    // Reached only when sysfs gave no type. O_NONBLOCK keeps the open from waiting for a carrier,
    // and O_NOCTTY keeps the port from becoming our controlling terminal.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Other errors, such as EACCES, say nothing about the UART, so the port counts as real.
    if (fd < 0)
        return errno == EIO;
    serial_struct ss{};
    const bool unknown = ::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN;
    ::close(fd);
    return unknown;
}

QString usbDeviceFolder(const QString &node, const QString &sysDir)
{
    // Up from the tty's interface to the folder with idVendor.
    QString dev =
        QFileInfo(sysDir + QStringLiteral("/class/tty/") + node + QStringLiteral("/device"))
            .canonicalFilePath();
    // Looks at the starting folder and up to three parents. From 1-2/1-2:1.0/ttyUSB0 the third
    // look finds 1-2.
    for (int up = 0; !dev.isEmpty() && up < 4; ++up, dev = QFileInfo(dev).absolutePath()) {
        if (QFileInfo::exists(dev + QStringLiteral("/idVendor")))
            return dev;
    }
    return {};
}

QString describePort(const QString &name, const QString &devDir, const QString &sysDir)
{
    const QString path = devDir + QLatin1Char('/') + name;
    QStringList parts{name};
    const QFileInfo info(path);
    QString node = name;
    if (info.isSymLink()) {
        const QString target = info.symLinkTarget();
        parts << QStringLiteral("-> ") + target;
        // sysfs lists ttys by node name, so a link's own name would find nothing there.
        node = QFileInfo(target).fileName();
    }
    if (isPhantomPort(devDir + QLatin1Char('/') + node, sysDir)) {
        parts << QStringLiteral("(no UART behind it)");
        return parts.join(QLatin1Char(' '));
    }
    const QString dev = usbDeviceFolder(node, sysDir);
    if (!dev.isEmpty()) {
        parts << readSysFile(dev + QStringLiteral("/idVendor")) + QLatin1Char(':') +
                     readSysFile(dev + QStringLiteral("/idProduct"));
        // The device's own strings, shown on a terminal: no control sequence of theirs reaches it.
        const QString product =
            PortChecks::shownSafely(readSysFile(dev + QStringLiteral("/product")));
        if (!product.isEmpty())
            parts << QLatin1Char('"') + product + QLatin1Char('"');
        const QString serial =
            PortChecks::shownSafely(readSysFile(dev + QStringLiteral("/serial")));
        if (!serial.isEmpty())
            parts << QStringLiteral("serial=") + serial;
    }
    const QDir byId(devDir + QStringLiteral("/serial/by-id"));
    const QString canonical = QFileInfo(devDir + QLatin1Char('/') + node).canonicalFilePath();
    for (const QFileInfo &link :
         byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        // A dangling link also resolves to an empty path, so without the first test it would match
        // a node that is gone.
        if (!canonical.isEmpty() && link.canonicalFilePath() == canonical)
            parts << link.absoluteFilePath();
    }
    return parts.join(QLatin1Char(' '));
}

QString samePortProblem(const QStringList &ports)
{
    QHash<QString, QString> seen; // device -> the name it was first given as
    for (const QString &port : ports) {
        const QString path = devicePath(port);
        const QString resolved = QFileInfo(path).canonicalFilePath();
        // An absent port cannot be resolved; its plain path stands in, so naming it twice is still
        // caught.
        const QString device = resolved.isEmpty() ? path : resolved;
        const auto first = seen.constFind(device);
        if (first == seen.cend()) {
            seen.insert(device, port);
            continue;
        }
        // Stops at the first clash. "ttyUSB0" twice is "given twice"; "ttyUSB0" and "/dev/ttyUSB0"
        // share a key but differ in spelling, so they are "the same device".
        return *first == port
                   ? QStringLiteral("port %1 given twice").arg(port)
                   : QStringLiteral("ports %1 and %2 are the same device").arg(*first, port);
    }
    return {};
}

} // namespace kelvra
