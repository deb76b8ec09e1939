#pragma once

#include <QList>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kelvra
{

// Why a serial port will not work, when the reason is outside the program: another program
// holds it, ModemManager probes it, brltty took the adapter, the user may not open it (or may,
// but only after logging in again). Nothing here opens the port (an open resets many boards)
// or prints anything: the checks read /proc, /sys, /etc/group and udev's database and answer
// in words, with the fix.
//
// Where they look is a parameter, so tests can point them at a tree of their own.
struct SystemRoots {
    QString proc = QStringLiteral("/proc");
    QString sys = QStringLiteral("/sys");
    QString etc = QStringLiteral("/etc");
    QString run = QStringLiteral("/run"); // udev's database, run/udev/data
    QString dev = QStringLiteral("/dev"); // for the ports listed by udevRules()
    // Where lock files (LCK..ttyUSB0) are looked for: the folders QSerialPort chooses its own
    // from, in its order.
    QStringList locks = {QStringLiteral("/var/lock"),
                         QStringLiteral("/etc/locks"),
                         QStringLiteral("/var/spool/locks"),
                         QStringLiteral("/var/spool/uucp"),
                         QStringLiteral("/tmp"),
                         QStringLiteral("/var/tmp"),
                         QStringLiteral("/var/lock/lockdev"),
                         QStringLiteral("/run/lock")};
};

// A process that has a port open.
struct PortHolder {
    qint64 pid = 0;
    QString program; // its name as the kernel knows it (/proc/PID/comm), shown safely

    bool operator==(const PortHolder &) const = default;
};

// A lock file on a port, in any of the forms programs write: QSerialPort's "PID\nAPP\nHOST\n",
// "PID NAME USER", a bare ASCII PID (padded with spaces, with or without a newline) or, in the
// oldest form, the PID as a 4-byte binary int.
struct PortLock {
    QString file;
    qint64 pid = 0;
    QString program;   // the live process's name, else the name the file gives; shown safely
    bool live = false; // its process still runs: the lock holds
    // In QSerialPort's form under the name QSerialPort looks for: one it judges itself.
    bool qserialports = false;
};

struct PortCheck {
    enum class Verdict { Ok, Warning, Problem, Skipped };

    QString name; // "present", "access", "holders", "ModemManager", "brltty"
    Verdict verdict = Verdict::Ok;
    QString text; // what was found, one sentence
    QString fix;  // what to do about it; empty when nothing is to be done

    static QString verdictName(Verdict verdict);
};

class PortChecks
{
public:
    // A port that is gone this soon after it appeared was most likely taken away.
    static constexpr qint64 VanishedSoonMs = 1000;

    explicit PortChecks(SystemRoots roots = {});

    // Every check for one port (a bare name under the dev root, or a path), in a fixed order:
    // present, access, holders, ModemManager, brltty.
    QList<PortCheck> check(const QString &port) const;
    // No check found a problem (warnings allowed).
    static bool usable(const QList<PortCheck> &checks);

    // One line on why `port` does not work, for a message after the system's own error:
    // `openErrno` is what the failed open left (0 when the open worked or the error was not a
    // system call's), `presentMs` how long the port had been there when it went away (-1
    // when it did not). Empty when nothing outside the program explains it. This is what a
    // front end shows for a port it cannot use.
    QString reason(const QString &port, int openErrno = 0, qint64 presentMs = -1) const;

    // Other processes with the port open, by pid. Processes whose descriptors we may not see
    // (other users', unless we are root) are not among them, nor is the process at the other
    // end of a pseudo-terminal (it holds the master: it is the device).
    QList<PortHolder> holders(const QString &port) const;
    // "ttyACM0 is open in ModemManager (pid 812)"; empty for no holders.
    static QString holdersText(const QString &port, const QList<PortHolder> &holders);
    // "ttyACM0 is also open in cat (pid 77), which reads what the device sends": said of a
    // port we have open; empty for no holders.
    static QString alsoOpenText(const QString &port, const QList<PortHolder> &holders);
    // "ModemManager (pid 812) and minicom (pid 901)"
    static QString holderNames(const QList<PortHolder> &holders);
    // The lock files on `port`, under the name given and under the device it stands for (a
    // by-id link and its ttyUSB0 have a lock file each). Files that are no lock (no PID in
    // them) are not among them.
    QList<PortLock> locks(const QString &port) const;
    // For a port opened through a link (a by-id name, a fixture's own name): the lock, in
    // QSerialPort's form, under the name of the device the link stands for, which QSerialPort
    // does not take, so that a program opening the device by that name sees it is in use.
    // Empty when the port is no link, or the lock cannot be taken.
    std::unique_ptr<QLockFile> lockDevice(const QString &port) const;
    // The first process running `program` (its /proc/PID/comm), if any.
    std::optional<PortHolder> findProgram(const QString &program) const;

    // `text` from the system (a program's name, a USB device's strings) as it may be shown on
    // a terminal or put in a file: control and format characters (a newline, an escape
    // sequence, a direction override) as \xHH or \uHHHH.
    static QString shownSafely(const QString &text);

    // udev rules for the USB serial adapters and devices plugged in now (one per vendor and
    // product): group dialout may use them, ModemManager leaves them alone, and a comment
    // names each port's stable /dev/serial/by-path link. Empty when none is plugged in.
    QString udevRules() const;

private:
    QString pathOf(const QString &port) const;
    PortCheck present(const QString &path, bool exists) const;
    PortCheck access(const QString &port, const QString &path, bool exists) const;
    PortCheck modemManager(const QString &port, const QString &path, bool exists,
                           const QList<PortHolder> &holders) const;
    PortCheck brltty(const QString &port, bool exists) const;
    bool udevIgnoredByModemManager(const QString &path) const;

    SystemRoots roots;
};

} // namespace kelvra
