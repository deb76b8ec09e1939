#pragma once
// A pseudo-terminal pair in raw mode, for tests that play the device end by hand.

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

struct RawPty {
    int master = -1;
    int slave = -1;
    QString path; // what a host opens

    RawPty()
    {
        // A pty's name is given again as soon as it is free, and a program of another test
        // running at the same time may still hold the lock QSerialPort took for the last line
        // of that name (its device gone, the port not closed yet): the program under test
        // would rightly find the port locked. Such a name is passed over, its pty kept open
        // meanwhile so that the next one gets another name.
        std::vector<std::pair<int, int>> passedOver;
        char name[256] = {};
        for (int tries = 0; tries < 64; ++tries) {
            int m = -1;
            int s = -1;
            if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
                break;
            if (!lockedByName(name) || tries == 63) {
                master = m;
                slave = s;
                break;
            }
            passedOver.emplace_back(m, s);
        }
        for (const auto &[m, s] : passedOver) {
            ::close(m);
            ::close(s);
        }
        if (master < 0)
            return;
        // A child process must not inherit the master: the line would never hang up.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        path = QString::fromLocal8Bit(name);
    }
    ~RawPty() { close(); }
    // Whether a lock file names the line, as QSerialPort names it ("LCK..pts_3").
    static bool lockedByName(const char *name)
    {
        QString device = QString::fromLocal8Bit(name);
        if (device.startsWith(QLatin1String("/dev/")))
            device = device.mid(5);
        device.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const char *folder : {"/run/lock", "/var/lock"})
            if (QFileInfo::exists(QStringLiteral("%1/LCK..%2").arg(QLatin1String(folder), device)))
                return true;
        return false;
    }
    RawPty(const RawPty &) = delete;
    RawPty &operator=(const RawPty &) = delete;

    bool isOpen() const { return master >= 0; }
    // Whether process `pid` has the line open (a host that opened it, or a program holding it).
    bool isOpenIn(qint64 pid) const
    {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
            if (fd.symLinkTarget() == path)
                return true;
        return false;
    }
    // Both ends gone: the device has vanished.
    void close()
    {
        for (int *fd : {&master, &slave}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};
