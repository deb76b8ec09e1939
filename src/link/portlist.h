#pragma once

#include <QString>
#include <QStringList>

namespace kelvra
{

// The serial ports in the order users know from the updater: first "ttyS" plus a decimal
// number, then every "ttyACM*", "ttyUSB*" and "rfcomm*" sorted together; each group in
// plain case-sensitive name order (so ttyS10 comes before ttyS2). Device nodes and
// symlinks to them both count; anything else in the directory is ignored.
QStringList serialPortNames(const QString &dir = QStringLiteral("/dev"));

// An on-board ttyS node with no UART behind it: the driver reports type PORT_UNKNOWN, or the
// open fails with EIO. Other ports are never phantoms.
bool isPhantomPort(const QString &path, const QString &sysDir = QStringLiteral("/sys"));

// One line on what the system knows of a listed port: the name first, then where a link
// points, "(no UART behind it)" for a phantom, and for a USB device its vendor:product, its
// product string and serial number where present and its /dev/serial/by-id names.
QString describePort(const QString &name, const QString &devDir = QStringLiteral("/dev"),
                     const QString &sysDir = QStringLiteral("/sys"));

// The sysfs folder of the USB device a tty node (a name such as ttyACM0) belongs to, the one
// holding idVendor and idProduct; empty when the port is not on USB.
QString usbDeviceFolder(const QString &node, const QString &sysDir = QStringLiteral("/sys"));

// The device a port name stands for: a name starting with "/" is a path already, any
// other name lives under /dev (so an empty name gives "/dev/").
QString devicePath(const QString &portName);

// Two names for one device among `ports` (ttyUSB0 and its /dev/serial/by-id link, say) would
// have two jobs fight over one line, neither getting a whole announcement: says which two,
// or nothing when every port is a device of its own.
QString samePortProblem(const QStringList &ports);

} // namespace kelvra
