/*
 * Finds out whether a serial port can be used and, when it cannot, puts the cause and a remedy
 * into words. check() looks up the processes that have the port open, then joins the results of
 * the single checks into one list, in a fixed order. reason() starts from a failed open or a port
 * that vanished and picks the result that explains it best. Lock files stand apart from check():
 * locks() reads them and lockDevice() takes one. Folders such as /dev, /proc and /sys come from
 * roots, but calls such as kill(), geteuid() and getgroups() ask the running system whatever roots
 * holds.
 */
#include "portcheck.h"

#include "portlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace kelvra
{

namespace
{

// Serves both as the name of the check and as the text compared with /proc/PID/comm. The kernel
// cuts comm to 15 characters, so a name used this way must not be longer; this one has 12.
const QString ModemManager = QStringLiteral("ModemManager");

// Pseudo-terminals: the slaves' device numbers (UNIX98_PTY_SLAVE_MAJOR and the majors after
// it) and /dev/ptmx, which every master is opened through.
constexpr unsigned PtySlaveMajor = 136;
// The slaves' majors run from 136 to 143, with 256 minors on each.
constexpr unsigned PtySlaveMajors = 8;
constexpr unsigned PtmxMajor = 5;
constexpr unsigned PtmxMinor = 2;
const QString Brltty = QStringLiteral("brltty");

// A file that cannot be opened and an empty one both give an empty string, so callers test
// isEmpty() and need no error path. Trimming drops the newline that /proc and /sys files end with;
// without it no comparison with a program name or a USB id would match.
QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

QString symlinkText(const QByteArray &path)
{
    char buf[4096];
    // readlink() writes no terminating zero, so the length it returns is the only mark of where
    // the text ends. Failure gives an empty string.
    const ssize_t n = ::readlink(path.constData(), buf, sizeof buf - 1);
    return n > 0 ? QString::fromLocal8Bit(buf, n) : QString();
}

// The pids under a /proc-style folder, in order.
std::vector<qint64> processIds(const QString &proc)
{
    std::vector<qint64> pids;
    DIR *dir = ::opendir(QFile::encodeName(proc).constData());
    if (!dir)
        return pids;
    while (const dirent *entry = ::readdir(dir)) {
        bool ok = false;
        // Entries such as "self" or "meminfo" do not parse as a number, which is how the processes
        // are told from the rest of the folder.
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(dir);
    // readdir() promises no order. Sorting keeps the messages the same from run to run and makes
    // findProgram() return the lowest matching pid.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The path a port's descriptors point to in /proc/PID/fd: symlinks (by-id, by-path) resolved.
QString resolvedPath(const QString &path)
{
    // canonicalFilePath() is empty for a path that does not exist. The path itself is then
    // returned, so a port that is unplugged still has a name to look up lock files by.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

struct GroupEntry {
    QString name;
    QStringList members;
};

// The group with `gid` in an /etc/group-style file.
std::optional<GroupEntry> findGroup(const QString &groupFile, gid_t gid)
{
    QFile f(groupFile);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    while (!f.atEnd()) {
        // "dialout:x:20:user1,user2" splits into four fields: the gid is the third and the members
        // are the fourth. The line is trimmed first, or the last member would keep the newline and
        // never match a user name.
        const QStringList fields =
            QString::fromUtf8(f.readLine()).trimmed().split(QLatin1Char(':'));
        bool ok = false;
        // toUInt() returns 0 for text that is no number, which would pass for gid 0, so ok has to
        // hold as well. SkipEmptyParts turns an empty member field into an empty list instead of
        // one nameless member.
        if (fields.size() >= 4 && fields[2].toUInt(&ok) == gid && ok)
            return GroupEntry{fields[0], fields[3].split(QLatin1Char(','), Qt::SkipEmptyParts)};
    }
    return std::nullopt;
}

// Asks for the groups this process really carries, which were set when its session began. access()
// compares this with the group file to tell a user who was never added from one who has yet to log
// in again.
bool processHasGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    // Called with size 0, getgroups() only returns the count, which sizes the vector for the
    // second call. A result of -1 is taken as 0 in both places, so a failure reads as "no such
    // group".
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(std::size_t(std::max(n, 0)));
    const int got = ::getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) !=
           groups.begin() + std::max(got, 0);
}

QString userName()
{
    // getpwuid() returns a pointer to storage that a later call may overwrite, so the name is
    // copied into a QString at once. A uid without an entry is shown as its number.
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(::geteuid());
}

QString udevRuleFix()
{
    return QStringLiteral(
        "Keep ModemManager away from the device with a udev rule setting "
        "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for its USB vendor and product (kelvra-flash "
        "--udev-rule prints one), then unplug it and plug it in again.");
}

// A USB id as the kernel writes it: four hex digits, nothing a udev rule could read as syntax.
bool isUsbId(const QString &id)
{
    // The ranges are spelled out because QChar::isDigit() also accepts digits of other scripts.
    // "1a86" passes; "1a8" fails on its length and "1a8\"" on its last character.
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                      (c >= u'A' && c <= u'F');
           });
}

PortCheck make(const QString &name, PortCheck::Verdict verdict, const QString &text,
               const QString &fix = {})
{
    return PortCheck{name, verdict, text, fix};
}

} // namespace

QString PortCheck::verdictName(Verdict verdict)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a verdict is added. Skipped leaves the switch and takes the return below it.
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("ok");
    case Verdict::Warning:
        return QStringLiteral("warning");
    case Verdict::Problem:
        return QStringLiteral("problem");
    case Verdict::Skipped:
        break;
    }
    return QStringLiteral("skipped");
}

QString PortChecks::shownSafely(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format ||
            cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph)
            shown += c.unicode() < 0x100
                         ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

PortChecks::PortChecks(SystemRoots roots) : roots(std::move(roots)) {}

QString PortChecks::pathOf(const QString &port) const
{
    // "ttyUSB0" becomes roots.dev + "/ttyUSB0". An absolute path is taken as it stands, even when
    // roots.dev is some other folder.
    return port.startsWith(QLatin1Char('/')) ? port : roots.dev + QLatin1Char('/') + port;
}

QList<PortHolder> PortChecks::holders(const QString &port) const
{
    const QString target = resolvedPath(pathOf(port));
    // A descriptor is matched by the file it is open on, not by the path it shows: a process
    // in another mount namespace (a container, a sandbox) shows its own path for it, which
    // may be another name for this port, or this port's name for another device.
    struct stat want {
    };
    // When the port cannot be stat'ed there is no device number to compare, and same() falls back
    // to comparing path texts.
    const bool known = ::stat(QFile::encodeName(target).constData(), &want) == 0;
    auto same = [&](const QByteArray &fdPath) {
        const QString text = symlinkText(fdPath);
        if (!known)
            return text == target;
        if (!text.startsWith(QLatin1Char('/')))
            return false; // a pipe, a socket, an anonymous inode
        struct stat got {
        };
        // stat() follows the /proc/PID/fd link to the open file itself, so this works even where
        // the path shown does not exist in our mount namespace.
        if (::stat(fdPath.constData(), &got) != 0)
            return false;
        // Device nodes are compared by the device they stand for, because two nodes with different
        // inodes can lead to the same line. Other files have no such number and are compared by
        // file system and inode.
        if (S_ISCHR(want.st_mode))
            return S_ISCHR(got.st_mode) && got.st_rdev == want.st_rdev;
        return got.st_dev == want.st_dev && got.st_ino == want.st_ino;
    };
    // A pseudo-terminal's other end is its device: whoever holds the master (a simulator, a
    // test rig, a serial-over-network daemon) is not another program on the line. The kernel
    // names the slave a master belongs to in the descriptor's fdinfo.
    const bool ptySlave = known && S_ISCHR(want.st_mode) && major(want.st_rdev) >= PtySlaveMajor &&
                          major(want.st_rdev) < PtySlaveMajor + PtySlaveMajors;
    // Major 136 minor 3 is slave 3, and major 137 minor 5 is 256 + 5 = 261, the number in its
    // /dev/pts name. For a port that is no slave the result means nothing, but masterOfOurs()
    // tests ptySlave before it gets to use it.
    const QByteArray ptyIndex =
        QByteArray::number((major(want.st_rdev) - PtySlaveMajor) * 256 + minor(want.st_rdev));
    auto masterOfOurs = [&](const QByteArray &fdPath, const QByteArray &fdInfoPath) {
        struct stat got {
        };
        // Every master shows the device number of ptmx, so this test only finds that the
        // descriptor is a master. Which slave it belongs to has to come from the tty-index line
        // below.
        if (!ptySlave || ::stat(fdPath.constData(), &got) != 0 || !S_ISCHR(got.st_mode) ||
            got.st_rdev != makedev(PtmxMajor, PtmxMinor))
            return false;
        QFile info(QFile::decodeName(fdInfoPath));
        if (!info.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : info.readAll().split('\n')) {
            // The key "tty-index:" is 10 characters long; trimming removes the blanks between it
            // and the number.
            if (line.startsWith("tty-index:"))
                return line.mid(10).trimmed() == ptyIndex;
        }
        return false;
    };
    QList<PortHolder> found;
    for (const qint64 pid : processIds(roots.proc)) {
        // Our own descriptors on the port must not count as another program's.
        if (pid == ::getpid())
            continue;
        const QString processDir = roots.proc + QLatin1Char('/') + QString::number(pid);
        const QByteArray fdDirBytes = QFile::encodeName(processDir + QStringLiteral("/fd"));
        const QByteArray fdInfoBytes = QFile::encodeName(processDir + QStringLiteral("/fdinfo"));
        DIR *dir = ::opendir(fdDirBytes.constData());
        if (!dir)
            continue; // gone, or another user's
        bool holds = false;
        bool deviceEnd = false;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const QByteArray fdPath = fdDirBytes + '/' + entry->d_name;
            holds = holds || same(fdPath);
            deviceEnd = deviceEnd || masterOfOurs(fdPath, fdInfoBytes + '/' + entry->d_name);
            // For an ordinary port the first match settles it. For a pseudo-terminal the search
            // goes on after a match, because a later descriptor may turn out to be the master, and
            // that takes the process off the list.
            if (holds && (deviceEnd || !ptySlave))
                break;
        }
        ::closedir(dir);
        if (holds && !deviceEnd) {
            const QString comm = readText(processDir + QStringLiteral("/comm"));
            found.append({pid, comm.isEmpty() ? QStringLiteral("a process") : shownSafely(comm)});
        }
    }
    return found;
}

QString PortChecks::holderNames(const QList<PortHolder> &holders)
{
    QStringList named;
    for (const PortHolder &h : holders)
        named << QStringLiteral("%1 (pid %2)").arg(h.program).arg(h.pid);
    if (named.size() < 2)
        return named.join(QString());
    // Three holders read "a (pid 1), b (pid 2) and c (pid 3)". The last name is taken off the list
    // first so that join() puts commas only between the others.
    const QString last = named.takeLast();
    return named.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

QString PortChecks::alsoOpenText(const QString &port, const QList<PortHolder> &holders)
{
    if (holders.isEmpty())
        return {};
    return QStringLiteral("%1 is also open in %2, which %3 what the device sends")
        .arg(port, holderNames(holders),
             holders.size() == 1 ? QStringLiteral("reads") : QStringLiteral("read"));
}

QString PortChecks::holdersText(const QString &port, const QList<PortHolder> &holders)
{
    return holders.isEmpty() ? QString()
                             : QStringLiteral("%1 is open in %2").arg(port, holderNames(holders));
}

namespace
{

// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3, as QSerialPort names them.
QString lockFileName(const QString &path)
{
    // Only the "/dev/" prefix is dropped. A path elsewhere keeps its folders: /tmp/dev/ttyUSB0
    // gives "LCK.._tmp_dev_ttyUSB0".
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

// The PID a lock file names and the program name it gives, if any.
std::optional<qint64> lockPid(const QByteArray &data, QString *name, bool *qtForm)
{
    *qtForm = false;
    // The oldest form: the PID as a binary int, four bytes. A PID in ASCII can be four bytes
    // long too ("123\n"), but has no byte outside digits and blanks.
    const bool ascii = std::all_of(data.begin(), data.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\n' || c == '\t' || c == '\r';
    });
    if (data.size() == int(sizeof(qint32)) && !ascii) {
        qint32 pid = 0;
        // The four bytes are read in this machine's byte order: e9 03 00 00 is PID 1001 on a
        // little-endian one. memcpy() is used because the buffer need not be aligned for an
        // integer.
        std::memcpy(&pid, data.constData(), sizeof pid);
        return pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
    }
    const QList<QByteArray> lines = data.split('\n');
    // simplified() also removes leading blanks. A PID padded to ten columns, "      1234", would
    // otherwise split into empty words first and fail to parse.
    const QList<QByteArray> words = lines.value(0).simplified().split(' ');
    bool ok = false;
    const qint64 pid = words.value(0).toLongLong(&ok);
    // An empty file, a text without a leading number and a PID below 1 all end here, and locks()
    // then passes over the file. The last matters because kill() gives 0 and negative PIDs a
    // meaning of their own.
    if (!ok || pid <= 0)
        return std::nullopt;
    if (words.size() > 1) {
        *name = QString::fromUtf8(words[1]); // "PID NAME USER"
    } else if (lines.size() > 1 && !lines[1].trimmed().isEmpty()) {
        *name = QString::fromUtf8(lines[1].trimmed()); // "PID\nAPP\nHOST\n"
        *qtForm = true;
    }
    return pid;
}

} // namespace

// Locks the device's own name when the port was given by a link, so that programs which use the
// other name see it as taken. A null result has three causes: the path is no link, no lock folder
// is writable, or the lock was not obtained. The lock is released when the returned object is
// destroyed, so the caller has to keep it as long as it uses the port.
std::unique_ptr<QLockFile> PortChecks::lockDevice(const QString &port) const
{
    const QString path = pathOf(port);
    const QString device = resolvedPath(path);
    if (device == path)
        return {};
    // The first folder QSerialPort itself would write its lock to.
    for (const QString &folder : roots.locks) {
        const QFileInfo dir(folder);
        if (!dir.isDir() || !dir.isWritable())
            continue;
        auto lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + lockFileName(device));
        // With 0 a lock never counts as stale because of its age, so a session may hold the port
        // for hours. The default would give it up after 30 seconds.
        lock->setStaleLockTime(0);
        // One try without waiting, and only in the first usable folder: a lock held there ends the
        // search instead of moving on to the next folder.
        return lock->tryLock(0) ? std::move(lock) : nullptr;
    }
    return {};
}

QList<PortLock> PortChecks::locks(const QString &port) const
{
    const QString path = pathOf(port);
    // The name as given comes first, and the qserialports flag below depends on that position. The
    // resolved device name is added only when it differs, or the same file would be reported
    // twice.
    QStringList names{lockFileName(path)};
    if (const QString device = lockFileName(resolvedPath(path)); !names.contains(device))
        names << device;
    QList<PortLock> found;
    QSet<QString> folders;
    for (const QString &folder : roots.locks) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || folders.contains(canonical))
            continue; // /var/lock is often /run/lock
        folders.insert(canonical);
        for (const QString &name : names) {
            PortLock lock;
            lock.file = folder + QLatin1Char('/') + name;
            QFile f(lock.file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QString named;
            bool qtForm = false;
            const std::optional<qint64> pid = lockPid(f.read(4096), &named, &qtForm);
            if (!pid)
                continue;
            lock.pid = *pid;
            lock.qserialports = qtForm && name == names.first();
            const QString processDir = roots.proc + QLatin1Char('/') + QString::number(lock.pid);
            const QString comm = readText(processDir + QStringLiteral("/comm"));
            // Signal 0 sends nothing and only tests whether the process exists. EPERM means that
            // it does but belongs to another user, so the lock is still live.
            lock.live = ::kill(pid_t(lock.pid), 0) == 0 || errno == EPERM;
            // QSerialPort's own form names the program: a PID that went to another program
            // since is a stale lock, as QSerialPort itself takes it.
            if (lock.live && qtForm) {
                const QString exe =
                    symlinkText(QFile::encodeName(processDir + QStringLiteral("/exe")));
                // If the file names "minicom" but /proc/PID/exe ends in "bash", the PID has been
                // reused and the lock is not live. An exe link that cannot be read, as for another
                // user's process, proves nothing, and the lock stays live.
                if (!exe.isEmpty() && QFileInfo(exe).fileName() != QFileInfo(named).fileName())
                    lock.live = false;
            }
            // The running process's name is used only for a live lock. For a stale one, comm would
            // name the unrelated program that has the PID now, so the name in the file is shown
            // instead.
            lock.program = shownSafely(lock.live && !comm.isEmpty() ? comm
                                       : named.isEmpty()            ? QStringLiteral("a process")
                                                                    : named);
            found.append(lock);
        }
    }
    return found;
}

std::optional<PortHolder> PortChecks::findProgram(const QString &program) const
{
    for (const qint64 pid : processIds(roots.proc)) {
        if (readText(roots.proc + QLatin1Char('/') + QString::number(pid) +
                     QStringLiteral("/comm")) == program)
            return PortHolder{pid, program};
    }
    return std::nullopt;
}

QList<PortCheck> PortChecks::check(const QString &port) const
{
    const QString path = pathOf(port);
    struct stat st {
    };
    const bool exists = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    // Looked up once and handed to modemManager() too, since it means a walk over the descriptors
    // of every process that can be read.
    const QList<PortHolder> held = exists ? holders(port) : QList<PortHolder>{};
    // The order counts: reason() falls back to the first problem in this list, so a missing or
    // unreadable port is named before the programs around it.
    QList<PortCheck> checks{present(path, exists), access(port, path, exists)};
    if (!exists)
        checks << make(QStringLiteral("holders"), PortCheck::Verdict::Skipped,
                       QStringLiteral("the port is not there"));
    else if (held.isEmpty())
        checks << make(QStringLiteral("holders"), PortCheck::Verdict::Ok,
                       QStringLiteral("no other program has it open"));
    else
        checks << make(
            QStringLiteral("holders"), PortCheck::Verdict::Problem, holdersText(port, held),
            held.size() == 1
                ? QStringLiteral("Close that program, or end it (kill %1).").arg(held.first().pid)
                : QStringLiteral("Close those programs."));
    checks << modemManager(port, path, exists, held) << brltty(port, exists);
    return checks;
}

bool PortChecks::usable(const QList<PortCheck> &checks)
{
    // Warnings and skipped checks do not rule a port out. An empty list counts as usable.
    return std::none_of(checks.begin(), checks.end(), [](const PortCheck &c) {
        return c.verdict == PortCheck::Verdict::Problem;
    });
}

PortCheck PortChecks::present(const QString &path, bool exists) const
{
    const QString name = QStringLiteral("present");
    if (!exists)
        return make(name, PortCheck::Verdict::Problem, QStringLiteral("%1 is not there").arg(path),
                    QStringLiteral(
                        "Plug the device in; kelvra-flash -l lists the serial ports there are."));
    struct stat st {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    // st starts zeroed, so a port that went away since check() looked fails this test too and is
    // not reported as present.
    if (!S_ISCHR(st.st_mode))
        return make(name, PortCheck::Verdict::Problem,
                    QStringLiteral("%1 is not a serial device").arg(path),
                    QStringLiteral("Name the port: kelvra-flash -l lists them."));
    // /dev/null, /dev/zero, ...: the kernel files every device it has under its class; a
    // terminal's is tty (pseudo-terminals are not filed at all).
    const QString subsystem = QFileInfo(roots.sys + QStringLiteral("/dev/char/%1:%2/subsystem")
                                                        .arg(major(st.st_rdev))
                                                        .arg(minor(st.st_rdev)))
                                  .canonicalFilePath();
    // For /dev/null, device 1:3, the link ends in a folder named "mem", so it is turned down. An
    // empty result means there is no entry to judge by, and the port passes on to the next test.
    if (!subsystem.isEmpty() && QFileInfo(subsystem).fileName() != QLatin1String("tty"))
        return make(name, PortCheck::Verdict::Problem,
                    QStringLiteral("%1 is not a serial device (a %2 device)")
                        .arg(path, QFileInfo(subsystem).fileName()),
                    QStringLiteral("Name the port: kelvra-flash -l lists them."));
    if (isPhantomPort(resolvedPath(path), roots.sys))
        return make(name, PortCheck::Verdict::Problem,
                    QStringLiteral("%1 has no UART behind it").arg(path),
                    QStringLiteral("Name the port the device is on: kelvra-flash -l lists them."));
    return make(name, PortCheck::Verdict::Ok, QStringLiteral("%1 is there").arg(path));
}

PortCheck PortChecks::access(const QString &port, const QString &path, bool exists) const
{
    const QString name = QStringLiteral("access");
    if (!exists)
        return make(name, PortCheck::Verdict::Skipped, QStringLiteral("the port is not there"));
    const QByteArray file = QFile::encodeName(path);
    // AT_EACCESS tests with the effective ids, the ones open() goes by; plain access() would use
    // the real ones.
    if (::faccessat(AT_FDCWD, file.constData(), R_OK | W_OK, AT_EACCESS) == 0)
        return make(name, PortCheck::Verdict::Ok, QStringLiteral("you may read and write it"));
    // Only a refusal by permissions leads on to the group analysis below. Anything else, such as a
    // read-only file system, is reported in the system's own words.
    if (errno != EACCES)
        return make(name, PortCheck::Verdict::Problem,
                    QStringLiteral("%1 cannot be used: %2")
                        .arg(port, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {
    };
    ::stat(file.constData(), &st);
    const std::optional<GroupEntry> group =
        findGroup(roots.etc + QStringLiteral("/group"), st.st_gid);
    // A group that is not in the file is shown by its number.
    const QString groupName = group ? group->name : QString::number(st.st_gid);
    const QString user = userName();
    // Both bits are needed. Mode 0620 masked with 0060 leaves 0020, so the group may write but not
    // read, and this branch is taken; 0660 goes on. It has to come before the membership tests,
    // whose advice assumes that the group grants access.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        // Joining this group would not help: it may not use the port either.
        return make(
            name, PortCheck::Verdict::Problem,
            QStringLiteral("%1 belongs to group %2, which may not read and write it (mode %3)")
                .arg(port, groupName)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')),
            QStringLiteral(
                "Give group dialout access with a udev rule (kelvra-flash --udev-rule prints one), "
                "and to use serial ports, be a member of the 'dialout' group (sudo adduser %1 "
                "dialout), then log out and in again.")
                .arg(user));
    }
    if (processHasGroup(st.st_gid)) {
        return make(
            name, PortCheck::Verdict::Problem,
            QStringLiteral("%1 refuses you although you are in its group %2 (an access list, or a "
                           "security module)")
                .arg(port, groupName));
    }
    if (group && group->members.contains(user)) {
        // The case users meet most: added to the group, but every program they start still
        // runs with the groups of the session that began before.
        return make(
            name, PortCheck::Verdict::Problem,
            QStringLiteral("%1 belongs to group %2; you (%3) are in it in %4/group, but this "
                           "session is not: it began before you were added")
                .arg(port, groupName, user, roots.etc),
            QStringLiteral("Log out and in again (or start a shell in the group: newgrp %1).")
                .arg(groupName));
    }
    return make(name, PortCheck::Verdict::Problem,
                QStringLiteral("%1 belongs to group %2, and you (%3) are not in it")
                    .arg(port, groupName, user),
                QStringLiteral(
                    "To use serial ports, be a member of the '%1' group (sudo adduser %2 %1), then "
                    "log out and in again.")
                    .arg(groupName, user));
}

// udev keeps its properties in a file named after the device number, for example c188:0 for
// character device 188:0. The whole line has to match, so a value other than 1 does not count. A
// missing file reads as not ignored.
bool PortChecks::udevIgnoredByModemManager(const QString &path) const
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    QFile data(roots.run +
               QStringLiteral("/udev/data/c%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev)));
    return data.open(QIODevice::ReadOnly) &&
           data.readAll().split('\n').contains(QByteArrayLiteral("E:ID_MM_DEVICE_IGNORE=1"));
}

PortCheck PortChecks::modemManager(const QString &port, const QString &path, bool exists,
                                   const QList<PortHolder> &held) const
{
    const QString name = ModemManager;
    const std::optional<PortHolder> running = findProgram(ModemManager);
    if (!running)
        return make(name, PortCheck::Verdict::Ok, QStringLiteral("ModemManager is not running"));
    for (const PortHolder &h : held) {
        // Holding the port outweighs everything below: a device marked to be ignored is still a
        // problem while ModemManager has it open.
        if (h.program == ModemManager)
            return make(name, PortCheck::Verdict::Problem, holdersText(port, {h}), udevRuleFix());
    }
    // ModemManager looks at USB serial ports; a udev link (by-id) names the node behind it.
    QString kind;
    for (const QString &name :
         {QFileInfo(path).fileName(), QFileInfo(resolvedPath(path)).fileName()}) {
        // A link such as /dev/serial/by-id/... fails on its own name and matches on the node
        // behind it: ttyUSB0 leaves "ttyUSB" in kind, which also goes into the warning.
        if (name.startsWith(QLatin1String("ttyACM")) || name.startsWith(QLatin1String("ttyUSB")))
            kind = name.left(6);
    }
    const bool probed = !kind.isEmpty();
    if (exists && udevIgnoredByModemManager(path))
        return make(name, PortCheck::Verdict::Ok,
                    QStringLiteral("ModemManager (pid %1) runs, and leaves this port alone")
                        .arg(running->pid));
    if (!probed)
        return make(
            name, PortCheck::Verdict::Ok,
            QStringLiteral("ModemManager (pid %1) runs, but does not probe ports of this kind")
                .arg(running->pid));
    return make(
        name, PortCheck::Verdict::Warning,
        QStringLiteral(
            "ModemManager (pid %1) runs: it probes new %2 ports with AT commands for several "
            "seconds after they appear, and holds them meanwhile")
            .arg(running->pid)
            .arg(kind),
        udevRuleFix());
}

// Reads the port's absence as the sign: with brltty running, a port that is there has been left
// alone, and one that is missing is put down to brltty.
PortCheck PortChecks::brltty(const QString &port, bool exists) const
{
    const QString name = Brltty;
    const std::optional<PortHolder> running = findProgram(Brltty);
    if (!running)
        return make(name, PortCheck::Verdict::Ok, QStringLiteral("brltty is not running"));
    if (exists)
        return make(
            name, PortCheck::Verdict::Ok,
            QStringLiteral("brltty (pid %1) runs, but has left this port alone").arg(running->pid));
    return make(
        name, PortCheck::Verdict::Problem,
        QStringLiteral(
            "%1 is gone and brltty (pid %2) runs: it claims USB serial adapters (CH340, "
            "CP210x, FTDI) as braille displays, so their port appears and is gone within a second")
            .arg(port)
            .arg(running->pid),
        QStringLiteral(
            "Without a braille display: remove it (sudo apt remove brltty). With one: mask its "
            "udev rule (sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules), then unplug "
            "the adapter and plug it in again."));
}

QString PortChecks::reason(const QString &port, int openErrno, qint64 presentMs) const
{
    auto say = [](const PortCheck &c) { return c.text + QStringLiteral(". ") + c.fix; };
    // A negative presentMs means that the time is not known, so it is kept out of the comparison.
    // The three error codes say by themselves that the device is gone.
    const bool vanished = (presentMs >= 0 && presentMs < VanishedSoonMs) || openErrno == ENOENT ||
                          openErrno == ENODEV || openErrno == ENXIO;
    if (vanished) {
        const std::optional<PortHolder> b = findProgram(Brltty);
        // With no brltty to blame, nothing here explains why the port went away, and the empty
        // string tells the caller so.
        if (!b)
            return {};
        struct stat st {
        };
        if (::stat(QFile::encodeName(pathOf(port)).constData(), &st) != 0)
            return say(brltty(port, false));
        // Still there, yet it went away a moment after it appeared: brltty's grab on the
        // adapter can come a moment after the port.
        return QStringLiteral(
                   "%1 was gone %2 ms after it appeared, and brltty (pid %3) runs: it claims USB "
                   "serial adapters (CH340, CP210x, FTDI) as braille displays. %4")
            .arg(port)
            .arg(std::max<qint64>(presentMs, 0))
            .arg(b->pid)
            .arg(brltty(port, false).fix);
    }
    const QList<PortCheck> checks = check(port);
    auto find = [&checks](const QString &name) {
        // The result of find_if is dereferenced unchecked, which relies on check() returning an
        // entry for each name asked for here. Renaming a check means changing these lookups as
        // well.
        return *std::find_if(checks.begin(), checks.end(),
                             [&name](const PortCheck &c) { return c.name == name; });
    };
    if (openErrno == EACCES || openErrno == EPERM) {
        const PortCheck c = find(QStringLiteral("access"));
        // An empty answer is possible: the permissions may have been put right between the failed
        // open and this check.
        return c.verdict == PortCheck::Verdict::Problem ? say(c) : QString();
    }
    // Busy, locked, or an error with no system call behind it: someone else is on the line.
    for (const QString &name : {ModemManager, QStringLiteral("holders")}) {
        const PortCheck c = find(name);
        if (c.verdict == PortCheck::Verdict::Problem)
            return say(c);
    }
    // Nobody holds the port now, but ModemManager may have been probing it when the open failed
    // and let go since, so its warning is the likeliest cause left.
    const PortCheck mm = find(ModemManager);
    if (mm.verdict == PortCheck::Verdict::Warning)
        return say(mm);
    for (const PortCheck &c : checks) {
        if (c.verdict == PortCheck::Verdict::Problem)
            return say(c);
    }
    return {};
}

// Writes one comment line for each USB port and one rule for each vendor and product pair. Two
// adapters with the same ids give two comments and a single rule, since the rule matches both.
QString PortChecks::udevRules() const
{
    QStringList lines;
    QSet<QString> ruled;
    for (const QString &name : serialPortNames(roots.dev)) {
        // The listed name may itself be a link, and /sys knows only the kernel's name for the
        // device, so the lookup goes by the node behind it.
        const QString node =
            QFileInfo(QFileInfo(roots.dev + QLatin1Char('/') + name).canonicalFilePath())
                .fileName();
        const QString usb = usbDeviceFolder(node.isEmpty() ? name : node, roots.sys);
        if (usb.isEmpty())
            continue;
        const QString vendor = readText(usb + QStringLiteral("/idVendor"));
        const QString product = readText(usb + QStringLiteral("/idProduct"));
        // Whatever /sys holds goes into a file udev reads as root: ids that are not four hex
        // digits get no rule, and the device's own strings stay on their comment line.
        if (!isUsbId(vendor) || !isUsbId(product)) {
            lines << QStringLiteral("# %1: no USB vendor and product id to match")
                         .arg(shownSafely(name));
            continue;
        }
        QString comment = QStringLiteral("# %1: %2:%3").arg(shownSafely(name), vendor, product);
        const QString productName = readText(usb + QStringLiteral("/product"));
        if (!productName.isEmpty())
            comment += QStringLiteral(" \"%1\"").arg(shownSafely(productName));
        const QDir byPath(roots.dev + QStringLiteral("/serial/by-path"));
        const QString canonical =
            QFileInfo(roots.dev + QLatin1Char('/') + name).canonicalFilePath();
        // QDir::System is needed because these links lead to device nodes, which QDir::Files alone
        // leaves out.
        for (const QFileInfo &link :
             byPath.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
            // A dangling link has an empty canonical path. Without the isEmpty() test it would
            // match a port whose own path could not be resolved.
            if (!canonical.isEmpty() && link.canonicalFilePath() == canonical)
                comment += QStringLiteral("; stable name: /dev/serial/by-path/") +
                           shownSafely(link.fileName());
        }
        lines << comment;
        const QString key = vendor + QLatin1Char(':') + product;
        if (ruled.contains(key))
            continue;
        ruled.insert(key);
        // ATTRS looks at the parent devices as well, which is needed because the ids belong to the
        // USB device above the tty and not to the tty itself.
        lines << QStringLiteral(
                     "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"%1\", ATTRS{idProduct}==\"%2\", "
                     "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
                     .arg(vendor, product);
    }
    // With no USB port found the result is empty, not a header without rules, so the caller can
    // tell that there is nothing to save.
    if (lines.isEmpty())
        return {};
    return QStringLiteral(
               "# Serial adapters and devices for kelvra-flash: group dialout may use them, and\n"
               "# ModemManager leaves them alone. Save as /etc/udev/rules.d/70-kelvra.rules, then\n"
               "# run: sudo udevadm control --reload-rules && sudo udevadm trigger\n") +
           lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace kelvra
