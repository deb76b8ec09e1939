// Why a port will not work: each check against what the test can make real (a process holding
// a pseudo-terminal, copies of sleep named ModemManager and brltty, a port gone a moment
// after it opened, a user who is in a group on file but not in the session), and a fake
// /proc, /sys, /dev and /etc tree where only a tree can show it.
#include "link/portcheck.h"
#include "rawpty.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvra;

namespace
{

// A copy of sleep under another name: a process the checks see as `name`, holding `open`
// (as its standard input) when given.
class NamedProcess
{
public:
    NamedProcess(const QString &dir, const QString &name, const QString &open = {})
    {
        const QString bin = dir + QLatin1Char('/') + name;
        if (!QFile::exists(bin)) {
            QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), bin);
            QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        if (!open.isEmpty())
            proc.setStandardInputFile(open);
        proc.start(bin, {QStringLiteral("60")});
        proc.waitForStarted();
    }
    ~NamedProcess()
    {
        proc.kill();
        proc.waitForFinished();
    }
    qint64 pid() const { return proc.processId(); }

private:
    QProcess proc;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file of the system's (a lock file) that a test leaves as it found it, whatever fails.
struct RemovedAtEnd {
    QString path;
    ~RemovedAtEnd() { QFile::remove(path); }
};

bool symlink(const QString &target, const QString &link)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    return QFile::link(target, link);
}

PortCheck checkNamed(const QList<PortCheck> &checks, const QString &name)
{
    for (const PortCheck &c : checks) {
        if (c.name == name)
            return c;
    }
    return {};
}

QString image(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("firmware.kvx"));
    writeFile(path, QByteArray(3000, '\x5a'));
    return path;
}

// The message of the last JSON object kelvra-flash printed.
QString lastMessage(QProcess &flash)
{
    const QList<QByteArray> lines = flash.readAllStandardOutput().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last())
        .object()
        .value(QStringLiteral("message"))
        .toString();
}

} // namespace

class TestPortCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ---- A fake tree -----------------------------------------------------------------

    // Holders are found by what /proc/PID/fd points to, and named by /proc/PID/comm.
    void holdersInAFakeProc()
    {
        QTemporaryDir root;
        SystemRoots roots{root.filePath("proc"), root.filePath("sys"), root.filePath("etc"),
                          root.filePath("run"), root.filePath("dev")};
        QVERIFY(writeFile(root.filePath("nodes/ttyACM0"), {}));
        QVERIFY(symlink(root.filePath("nodes/ttyACM0"), root.filePath("dev/ttyACM0")));
        QVERIFY(writeFile(root.filePath("proc/812/comm"), "ModemManager\n"));
        QVERIFY(symlink(root.filePath("nodes/ttyACM0"), root.filePath("proc/812/fd/9")));
        QVERIFY(writeFile(root.filePath("proc/901/comm"), "minicom\n"));
        QVERIFY(
            symlink(root.filePath("nodes/other"), root.filePath("proc/901/fd/3"))); // another file
        QVERIFY(writeFile(root.filePath("proc/self-like/comm"), "not a pid\n"));

        const PortChecks checks(roots);
        QCOMPARE(checks.holders(QStringLiteral("ttyACM0")),
                 (QList<PortHolder>{{812, QStringLiteral("ModemManager")}}));
        const QList<PortCheck> all = checks.check(QStringLiteral("ttyACM0"));
        QCOMPARE(checkNamed(all, "holders").text,
                 QStringLiteral("ttyACM0 is open in ModemManager (pid 812)"));
        QCOMPARE(checkNamed(all, "ModemManager").verdict, PortCheck::Verdict::Problem);
        QVERIFY(checkNamed(all, "ModemManager").fix.contains("ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
        QVERIFY(!PortChecks::usable(all));
        QVERIFY(checks.reason(QStringLiteral("ttyACM0"), EBUSY)
                    .startsWith(QStringLiteral(
                        "ttyACM0 is open in ModemManager (pid 812). Keep ModemManager away")));

        QVERIFY(symlink(root.filePath("nodes/ttyACM0"), root.filePath("proc/901/fd/4")));
        QCOMPARE(PortChecks::holdersText(QStringLiteral("ttyACM0"),
                                         checks.holders(QStringLiteral("ttyACM0"))),
                 QStringLiteral("ttyACM0 is open in ModemManager (pid 812) and minicom (pid 901)"));
    }

    // A running ModemManager that does not hold the port: a warning for a port of the kind it
    // probes, unless udev's database says it is to leave the device alone; nothing for others.
    void modemManagerRunning_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ignored");
        QTest::addColumn<PortCheck::Verdict>("verdict");
        QTest::newRow("ttyACM") << "ttyACM3" << false << PortCheck::Verdict::Warning;
        QTest::newRow("ttyUSB") << "ttyUSB0" << false << PortCheck::Verdict::Warning;
        QTest::newRow("ttyACM, ignored by a udev rule")
            << "ttyACM3" << true << PortCheck::Verdict::Ok;
        QTest::newRow("ttyS") << "ttyS4" << false << PortCheck::Verdict::Ok;
    }
    void modemManagerRunning()
    {
        QFETCH(QString, name);
        QFETCH(bool, ignored);
        QFETCH(PortCheck::Verdict, verdict);
        QTemporaryDir root;
        RawPty pty; // a real character device, for udev's c<major>:<minor> entry
        SystemRoots roots{root.filePath("proc"), root.filePath("sys"), root.filePath("etc"),
                          root.filePath("run"), root.filePath("dev")};
        QVERIFY(symlink(pty.path, root.filePath("dev/" + name)));
        QVERIFY(writeFile(root.filePath("proc/812/comm"), "ModemManager\n"));
        struct stat st {
        };
        QCOMPARE(::stat(QFile::encodeName(pty.path).constData(), &st), 0);
        const QString data = root.filePath(
            QStringLiteral("run/udev/data/c%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev)));
        QVERIFY(writeFile(data, ignored ? "S:serial/by-id/x\nE:ID_MM_DEVICE_IGNORE=1\n"
                                        : "S:serial/by-id/x\n"));
        const PortCheck mm = checkNamed(PortChecks(roots).check(name), "ModemManager");
        QCOMPARE(mm.verdict, verdict);
        QVERIFY2(mm.text.contains("pid 812"), qPrintable(mm.text));
        QCOMPARE(mm.fix.isEmpty(), verdict == PortCheck::Verdict::Ok);
    }

    // One rule per vendor and product of the USB ports plugged in, each port named with its
    // stable by-path link; ports not on USB get none.
    void udevRules()
    {
        QTemporaryDir root;
        SystemRoots roots{root.filePath("proc"), root.filePath("sys"), root.filePath("etc"),
                          root.filePath("run"), root.filePath("dev")};
        QVERIFY(root.isValid());
        auto usbPort = [&](const QString &node, const QString &usb, const QByteArray &vendor,
                           const QByteArray &product) {
            QVERIFY(writeFile(root.filePath("nodes/" + node), {}));
            QVERIFY(symlink(root.filePath("nodes/" + node), root.filePath("dev/" + node)));
            const QString dev = root.filePath("sys/devices/pci0000:00/usb1/" + usb);
            QVERIFY(writeFile(dev + "/idVendor", vendor + "\n"));
            QVERIFY(writeFile(dev + "/idProduct", product + "\n"));
            QVERIFY(writeFile(dev + "/product", "Pico\n"));
            QVERIFY(QDir().mkpath(dev + "/" + usb + ":1.0/tty/" + node));
            QVERIFY(symlink(dev + "/" + usb + ":1.0",
                            root.filePath("sys/class/tty/" + node + "/device")));
        };
        usbPort("ttyACM0", "1-2", "2e8a", "000a");
        usbPort("ttyACM1", "1-3", "2e8a", "000a");
        usbPort("ttyUSB0", "1-4", "1a86", "7523");
        QVERIFY(symlink("../../ttyACM0",
                        root.filePath("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0")));
        QVERIFY(writeFile(root.filePath("nodes/ttyS0"), {}));
        QVERIFY(symlink(root.filePath("nodes/ttyS0"), root.filePath("dev/ttyS0")));

        const QString rules = PortChecks(roots).udevRules();
        const QStringList lines = rules.split('\n', Qt::SkipEmptyParts);
        const QString pico =
            "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2e8a\", ATTRS{idProduct}==\"000a\", "
            "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
        QCOMPARE(lines.count(pico), 1);
        QCOMPARE(lines.filter("ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\"").size(), 1);
        QVERIFY(lines.contains("# ttyACM0: 2e8a:000a \"Pico\"; stable name: "
                               "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"));
        QVERIFY(lines.contains("# ttyACM1: 2e8a:000a \"Pico\""));
        QVERIFY(!rules.contains("ttyS0"));
        QVERIFY(lines.first().startsWith('#'));

        QDir(root.filePath("sys")).removeRecursively();
        QCOMPARE(PortChecks(roots).udevRules(), QString());
    }

    // What /sys says of a USB device goes into a file udev reads as root: ids that are not
    // four hex digits get no rule, and a product string with a newline, quotes or an escape
    // sequence stays inside its comment line.
    void udevRuleTextFromSys_data()
    {
        QTest::addColumn<QByteArray>("vendor");
        QTest::addColumn<QByteArray>("product");
        QTest::addColumn<QByteArray>("productName");
        QTest::addColumn<bool>("ruled");
        QTest::newRow("a newline in the product string")
            << QByteArray("2e8a") << QByteArray("000a")
            << QByteArray("Pico\nRUN+=\"/bin/sh -c evil\"") << true;
        QTest::newRow("an escape sequence in the product string")
            << QByteArray("2e8a") << QByteArray("000a") << QByteArray("Pico\x1b]0;owned\x07")
            << true;
        QTest::newRow("quotes and a comma in the vendor id")
            << QByteArray("2e8a\", RUN+=\"/bin/evil") << QByteArray("000a") << QByteArray("Pico")
            << false;
        QTest::newRow("a newline in the product id")
            << QByteArray("2e8a") << QByteArray("000a\nRUN+=\"/bin/evil\"") << QByteArray("Pico")
            << false;
        QTest::newRow("no ids") << QByteArray() << QByteArray() << QByteArray() << false;
    }
    void udevRuleTextFromSys()
    {
        QFETCH(QByteArray, vendor);
        QFETCH(QByteArray, product);
        QFETCH(QByteArray, productName);
        QFETCH(bool, ruled);
        QTemporaryDir root;
        SystemRoots roots{root.filePath("proc"), root.filePath("sys"), root.filePath("etc"),
                          root.filePath("run"), root.filePath("dev")};
        QVERIFY(writeFile(root.filePath("nodes/ttyACM0"), {}));
        QVERIFY(symlink(root.filePath("nodes/ttyACM0"), root.filePath("dev/ttyACM0")));
        const QString dev = root.filePath("sys/devices/pci0000:00/usb1/1-2");
        QVERIFY(writeFile(dev + "/idVendor", vendor + "\n"));
        QVERIFY(writeFile(dev + "/idProduct", product + "\n"));
        QVERIFY(writeFile(dev + "/product", productName + "\n"));
        QVERIFY(QDir().mkpath(dev + "/1-2:1.0/tty/ttyACM0"));
        QVERIFY(symlink(dev + "/1-2:1.0", root.filePath("sys/class/tty/ttyACM0/device")));

        const QString rules = PortChecks(roots).udevRules();
        static const QRegularExpression rule(
            "^SUBSYSTEM==\"tty\", ATTRS\\{idVendor\\}==\"[0-9a-f]{4}\", "
            "ATTRS\\{idProduct\\}==\"[0-9a-f]{4}\", GROUP=\"dialout\", "
            "MODE=\"0660\", ENV\\{ID_MM_DEVICE_IGNORE\\}=\"1\"$");
        static const QRegularExpression control("[\\x00-\\x09\\x0b-\\x1f\\x7f]");
        QVERIFY2(!rules.contains(control), qPrintable(rules));
        int ruleLines = 0;
        for (const QString &line : rules.split('\n', Qt::SkipEmptyParts)) {
            QVERIFY2(line.startsWith('#') || rule.match(line).hasMatch(), qPrintable(line));
            ruleLines += int(!line.startsWith('#'));
        }
        QCOMPARE(ruleLines, int(ruled));
        QVERIFY2(rules.contains("# ttyACM0: "), qPrintable(rules));
    }

    // A path that is there but is no serial port: a directory, a regular file, /dev/null
    // (a character device that every daemon holds open).
    void notASerialPort_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a directory") << "dir";
        QTest::newRow("a regular file") << "file";
        QTest::newRow("/dev/null") << "null";
    }
    void notASerialPort()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = dir.path();
        if (kind == "file") {
            path = dir.filePath("port with spaces");
            QVERIFY(writeFile(path, "x"));
        } else if (kind == "null") {
            if (!QFileInfo::exists("/sys/dev/char/1:3"))
                QSKIP("no /sys/dev/char here");
            path = "/dev/null";
        }
        const QList<PortCheck> all = PortChecks().check(path);
        const PortCheck present = checkNamed(all, "present");
        QCOMPARE(present.verdict, PortCheck::Verdict::Problem);
        QVERIFY2(present.text.startsWith(path + " is not a serial device"),
                 qPrintable(present.text));
        QVERIFY(!PortChecks::usable(all));
    }

    // ---- Real processes --------------------------------------------------------------

    // A second process holding the line is named, whatever it is; ModemManager gets its own
    // verdict and fix.
    void holderIsNamed_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("a terminal program") << "minicom";
        QTest::newRow("ModemManager") << "ModemManager";
    }
    void holderIsNamed()
    {
        QFETCH(QString, program);
        QTemporaryDir dir;
        RawPty pty;
        NamedProcess holder(dir.path(), program, pty.path);
        QVERIFY(holder.pid() > 0);
        const PortChecks checks;
        // This process has the line open too, but is never its own obstacle.
        QCOMPARE(checks.holders(pty.path), (QList<PortHolder>{{holder.pid(), program}}));
        ::close(pty.slave); // for kelvra-flash --check below, the holder alone
        pty.slave = -1;
        const QList<PortCheck> all = checks.check(pty.path);
        const QString named =
            QStringLiteral("%1 is open in %2 (pid %3)").arg(pty.path, program).arg(holder.pid());
        QCOMPARE(checkNamed(all, "holders").verdict, PortCheck::Verdict::Problem);
        QCOMPARE(checkNamed(all, "holders").text, named);
        QCOMPARE(checkNamed(all, "ModemManager").verdict,
                 program == "ModemManager" ? PortCheck::Verdict::Problem : PortCheck::Verdict::Ok);
        QVERIFY(!PortChecks::usable(all));
        const QString reason = checks.reason(pty.path, EBUSY);
        QVERIFY2(reason.startsWith(named), qPrintable(reason));
        QCOMPARE(reason.contains("ID_MM_DEVICE_IGNORE"), program == "ModemManager");

        QProcess check;
        check.start(KELVRA_FLASH_BIN, {"--check", pty.path});
        QVERIFY(check.waitForFinished(10000));
        QCOMPARE(check.exitCode(), 3);
        const QString out = QString::fromUtf8(check.readAllStandardOutput());
        QVERIFY2(out.contains(
                     QRegularExpression("holders +problem +" + QRegularExpression::escape(named))),
                 qPrintable(out));
        QVERIFY(out.endsWith(pty.path + " is not usable.\n"));
    }

    // A holder's name is the kernel's copy of its program file's name, which may hold a
    // newline or an escape sequence: it is shown escaped, so it can neither add a line to
    // --check's verdicts nor drive the terminal.
    void holderNameShownSafely()
    {
        QTemporaryDir dir;
        RawPty pty;
        ::close(pty.slave);
        pty.slave = -1;
        NamedProcess holder(dir.path(), QStringLiteral("x\nusable\x1b[2J"), pty.path);
        QVERIFY(holder.pid() > 0);
        QCOMPARE(PortChecks().holders(pty.path),
                 (QList<PortHolder>{{holder.pid(), QStringLiteral("x\\x0ausable\\x1b[2J")}}));
        QProcess check;
        check.start(KELVRA_FLASH_BIN, {"--check", pty.path});
        QVERIFY(check.waitForFinished(10000));
        QCOMPARE(check.exitCode(), 3);
        const QByteArray out = check.readAllStandardOutput();
        QVERIFY2(!out.contains('\x1b'), out.constData());
        QCOMPARE(out.count('\n'), 7); // five verdicts, one fix, the whole
    }

    // A process in another mount namespace (a container, a sandbox) holding a line under
    // another line's name: the line it really holds names it, the other does not.
    void holderInAnotherMountNamespace()
    {
        if (::geteuid() != 0)
            QSKIP("a mount namespace of its own needs root");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare is not installed");
        RawPty shown, held;
        QProcess holder;
        holder.start(unshare, {"--mount", "--propagation", "private", "sh", "-c",
                               QStringLiteral("mount --bind %1 %2 && exec sleep 60 < %2")
                                   .arg(held.path, shown.path)});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/0").arg(holder.processId())) ==
                    shown.path ||
                holder.state() == QProcess::NotRunning,
            5000);
        if (holder.state() == QProcess::NotRunning)
            QSKIP("mount namespaces are not available here");
        const PortHolder sleeper{holder.processId(), QStringLiteral("sleep")};
        QVERIFY(PortChecks().holders(held.path).contains(sleeper));
        QVERIFY(!PortChecks().holders(shown.path).contains(sleeper));
        holder.kill();
        holder.waitForFinished();
    }

    // A free line passes every check, and --check says so with exit status 0.
    void freePortIsUsable()
    {
        RawPty pty;
        ::close(pty.slave); // the line stays while its master is open
        pty.slave = -1;
        const QList<PortCheck> all = PortChecks().check(pty.path);
        QVERIFY(PortChecks::usable(all));
        QCOMPARE(checkNamed(all, "holders").verdict, PortCheck::Verdict::Ok);
        QCOMPARE(PortChecks().reason(pty.path, EBUSY), QString());
        QProcess check;
        check.start(KELVRA_FLASH_BIN, {"--check", pty.path, "--json"});
        QVERIFY(check.waitForFinished(10000));
        QCOMPARE(check.exitCode(), 0);
        const QList<QByteArray> lines = check.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 6); // a verdict per check, then the whole
        for (const QByteArray &line : lines.mid(0, 5))
            QCOMPARE(QJsonDocument::fromJson(line)["verdict"].toString(), QStringLiteral("ok"));
        QCOMPARE(QJsonDocument::fromJson(lines.last())["usable"].toBool(), true);
    }

    // A port that is not there while brltty runs: brltty is named, with the fix; without
    // brltty nothing is blamed on it.
    void brlttyAndAMissingPort_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("brltty running") << true;
        QTest::newRow("brltty not running") << false;
    }
    void brlttyAndAMissingPort()
    {
        QFETCH(bool, running);
        QTemporaryDir dir;
        std::unique_ptr<NamedProcess> brltty;
        if (running)
            brltty = std::make_unique<NamedProcess>(dir.path(), QStringLiteral("brltty"));
        const QString gone = dir.filePath("ttyUSB0");
        const QList<PortCheck> all = PortChecks().check(gone);
        QCOMPARE(checkNamed(all, "present").verdict, PortCheck::Verdict::Problem);
        const PortCheck b = checkNamed(all, "brltty");
        const QString reason = PortChecks().reason(gone, ENOENT);
        if (!running) {
            QCOMPARE(b.verdict, PortCheck::Verdict::Ok);
            QCOMPARE(reason, QString());
            return;
        }
        const QString pid = QStringLiteral("brltty (pid %1)").arg(brltty->pid());
        QCOMPARE(b.verdict, PortCheck::Verdict::Problem);
        QVERIFY2(b.text.contains(pid), qPrintable(b.text));
        QVERIFY(b.fix.contains("apt remove brltty"));
        QVERIFY2(reason.contains(pid) && reason.contains("85-brltty.rules"), qPrintable(reason));
    }

    // A line that kelvra-flash opened and lost within a second, while brltty runs: the loss
    // names brltty. A line lost later, or with no brltty, is just lost.
    void portGoneWithinASecond_data()
    {
        QTest::addColumn<bool>("brlttyRuns");
        QTest::addColumn<int>("openMs");
        QTest::newRow("brltty, gone at once") << true << 0;
        QTest::newRow("brltty, gone after 1.2 s") << true << 1200;
        QTest::newRow("no brltty, gone at once") << false << 0;
    }
    void portGoneWithinASecond()
    {
        QFETCH(bool, brlttyRuns);
        QFETCH(int, openMs);
        QTemporaryDir dir;
        std::unique_ptr<NamedProcess> brltty;
        if (brlttyRuns)
            brltty = std::make_unique<NamedProcess>(dir.path(), QStringLiteral("brltty"));
        RawPty pty;
        QProcess flash;
        flash.start(KELVRA_FLASH_BIN, {"-p", pty.path, "--json", image(dir)});
        QVERIFY(flash.waitForStarted());
        QTRY_VERIFY(
            PortChecks().holders(pty.path).contains(PortHolder{flash.processId(), "kelvra-flash"}));
        QThread::msleep(openMs); // how long the line lives, the condition under test
        pty.close();
        QVERIFY(flash.waitForFinished(10000));
        QCOMPARE(flash.exitCode(), 3);
        const QString message = lastMessage(flash);
        if (brlttyRuns && openMs < PortChecks::VanishedSoonMs) {
            QVERIFY2(message.startsWith("connection lost: " + pty.path), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("brltty (pid %1)").arg(brltty->pid())),
                     qPrintable(message));
        } else {
            QCOMPARE(message, QStringLiteral("connection lost"));
        }
    }

    // Another kelvra-flash on the line: a second one, alone or as a station, says who has it.
    void anotherFlasherHasThePort_data()
    {
        QTest::addColumn<bool>("station");
        QTest::newRow("single") << false;
        QTest::newRow("station") << true;
    }
    void anotherFlasherHasThePort()
    {
        QFETCH(bool, station);
        QTemporaryDir dir;
        RawPty pty;
        const QString firmware = image(dir);
        QProcess first;
        first.start(KELVRA_FLASH_BIN, {"-p", pty.path, firmware});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY(
            PortChecks().holders(pty.path).contains(PortHolder{first.processId(), "kelvra-flash"}));
        const QString named = QStringLiteral("kelvra-flash (pid %1)").arg(first.processId());

        QProcess second;
        QStringList args{"-p", pty.path, "--json", firmware};
        if (station)
            args << "--station";
        second.start(KELVRA_FLASH_BIN, args);
        QString message;
        if (station) {
            QTRY_VERIFY_WITH_TIMEOUT(second.canReadLine(), 10000);
            const QJsonObject note = QJsonDocument::fromJson(second.readLine()).object();
            QCOMPARE(note["event"].toString(), QStringLiteral("note"));
            message = note["message"].toString();
            second.terminate();
            QVERIFY(second.waitForFinished(5000));
        } else {
            QVERIFY(second.waitForFinished(10000));
            QCOMPARE(second.exitCode(), 3);
            message = lastMessage(second);
        }
        QVERIFY2(message.startsWith("Can't open device.") && message.contains(named),
                 qPrintable(message));
        first.kill();
        first.waitForFinished();
    }

    // The other end of a pseudo-terminal is its device (a simulator, a relay to the network),
    // not another program on the line: a process holding the master, and the slave too, is
    // no holder; one holding only the slave is.
    void ptyMasterEndIsTheDevice_data()
    {
        QTest::addColumn<bool>("keepsMaster");
        QTest::newRow("master and slave") << true;
        QTest::newRow("slave only") << false;
    }
    void ptyMasterEndIsTheDevice()
    {
        QFETCH(bool, keepsMaster);
        RawPty pty;
        RawPty other; // another line's master, which says nothing about this one
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (!keepsMaster)
                ::close(pty.master);
            // Said only once the master is closed: the fds are looked at after that.
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            ::sleep(60);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        ::close(ready[1]);
        char byte = 0;
        QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
        ::close(ready[0]);
        QVERIFY(pty.isOpenIn(child));
        const QList<PortHolder> holders = PortChecks().holders(pty.path);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QCOMPARE(holders.contains(PortHolder{child, QStringLiteral("test_portcheck")}),
                 !keepsMaster);
    }

    // A second program reading the line (a forgotten cat or screen) takes what the device
    // sends: kelvra-flash opens the port all the same and says who else reads it, right after
    // the open and again in the time-out it then runs into; a station says it once its port is
    // open. In words on standard error, or as a JSON event of its own.
    void otherReaderIsSaid_data()
    {
        QTest::addColumn<bool>("station");
        QTest::addColumn<bool>("json");
        QTest::newRow("single") << false << false;
        QTest::newRow("single, json") << false << true;
        QTest::newRow("station") << true << false;
        QTest::newRow("station, json") << true << true;
    }
    void otherReaderIsSaid()
    {
        QFETCH(bool, station);
        QFETCH(bool, json);
        QTemporaryDir dir;
        RawPty pty;
        QProcess cat;
        cat.start(QStringLiteral("cat"), {pty.path});
        QVERIFY(cat.waitForStarted());
        QTRY_VERIFY(pty.isOpenIn(cat.processId()));
        const QString said =
            QStringLiteral("%1 is also open in cat (pid %2), which reads what the device sends")
                .arg(pty.path)
                .arg(cat.processId());
        const QJsonObject sharedEvent{
            {"event", "shared"},
            {"port", pty.path},
            {"holders", QJsonArray{QJsonObject{{"pid", cat.processId()}, {"program", "cat"}}}},
            {"message", said}};

        QStringList args{"-p", pty.path, "-t", "2", image(dir)};
        if (station)
            args << "--station";
        if (json)
            args << "--json";
        QProcess flash;
        flash.start(KELVRA_FLASH_BIN, args);
        QVERIFY(flash.waitForStarted());
        if (station) {
            // It waits for devices until stopped: the word comes once the port is open.
            QString err;
            QList<QJsonObject> events;
            auto sharedSeen = [&] {
                err += QString::fromLocal8Bit(flash.readAllStandardError());
                while (flash.canReadLine())
                    events << QJsonDocument::fromJson(flash.readLine()).object();
                return json ? events.contains(sharedEvent)
                            : err.contains("kelvra-flash: " + said + "\n");
            };
            QTRY_VERIFY2_WITH_TIMEOUT(sharedSeen(), qPrintable(err), 10000);
            QVERIFY(pty.isOpenIn(flash.processId())); // said, not refused
            flash.terminate();
            QVERIFY(flash.waitForFinished(5000));
        } else {
            QVERIFY(flash.waitForFinished(15000));
            QCOMPARE(flash.exitCode(), 5);
            const QString timedOut = "no answer from the device for 2 s; " + said;
            if (json) {
                const QList<QByteArray> lines = flash.readAllStandardOutput().trimmed().split('\n');
                QCOMPARE(QJsonDocument::fromJson(lines.first()).object(), sharedEvent);
                const QJsonObject done = QJsonDocument::fromJson(lines.last()).object();
                QCOMPARE(done["result"].toString(), QStringLiteral("timeout"));
                QCOMPARE(done["message"].toString(), timedOut);
            } else {
                QCOMPARE(QString::fromLocal8Bit(flash.readAllStandardError()),
                         "kelvra-flash: " + said + "\nkelvra-flash: " + pty.path + ": " + timedOut +
                             "\n");
            }
        }
        cat.kill();
        cat.waitForFinished();
    }

    // A lock file on the port names a live process, in any of the forms programs write it: the
    // port is left alone, the lock stays and its process is named, also for the port given by
    // another name (a link). With its process gone the lock is stale: the port is taken.
    void lockFiles_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("throughLink");
        for (const char *form :
             {"bare PID", "padded PID", "binary PID", "PID NAME USER", "QSerialPort's"}) {
            QTest::addRow("%s, live", form) << QString(form) << true << false;
            QTest::addRow("%s, dead", form) << QString(form) << false << false;
        }
        QTest::newRow("bare PID, live, through a link") << "bare PID" << true << true;
        QTest::newRow("QSerialPort's, live, through a link") << "QSerialPort's" << true << true;
        QTest::newRow("padded PID, dead, through a link") << "padded PID" << false << true;
    }
    void lockFiles()
    {
        QFETCH(QString, form);
        QFETCH(bool, live);
        QFETCH(bool, throughLink);
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock is not writable here");
        QTemporaryDir dir;
        RawPty pty;
        QProcess sleeper;
        qint64 pid = 0;
        if (live) {
            sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            QVERIFY(sleeper.waitForStarted());
            pid = sleeper.processId();
        } else {
            const pid_t child = ::fork();
            if (child == 0)
                ::_exit(0);
            QVERIFY(child > 0);
            QCOMPARE(::waitpid(child, nullptr, 0), child);
            pid = child;
        }
        QByteArray lock;
        if (form == "bare PID") {
            lock = QByteArray::number(pid);
        } else if (form == "padded PID") {
            lock = QByteArray::number(pid).rightJustified(10, ' ') + '\n';
        } else if (form == "binary PID") {
            const qint32 binary = qint32(pid);
            lock = QByteArray(reinterpret_cast<const char *>(&binary), sizeof binary);
        } else if (form == "PID NAME USER") {
            lock = QByteArray::number(pid).rightJustified(10, ' ') + " minicom root\n";
        } else {
            lock =
                QByteArray::number(pid) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8() + '\n';
        }
        const QString lockPath = "/var/lock/LCK.." + pty.path.mid(5).replace('/', '_');
        QVERIFY(writeFile(lockPath, lock));
        const RemovedAtEnd removeLock{lockPath};
        QString port = pty.path;
        if (throughLink) {
            port = dir.filePath(QStringLiteral("by-id-link"));
            QVERIFY(symlink(pty.path, port));
        }

        QProcess flash;
        flash.start(KELVRA_FLASH_BIN, {"-p", port, "-t", "1", "--json", image(dir)});
        QVERIFY(flash.waitForFinished(15000));
        const QString message = lastMessage(flash);
        if (live) {
            QCOMPARE(flash.exitCode(), 3);
            // QSerialPort judges its own form itself, and names no one.
            const QString locked = form == "QSerialPort's" && !throughLink
                                       ? QStringLiteral("the port is locked)")
                                       : QStringLiteral("the port is locked by sleep (pid %1): %2)")
                                             .arg(pid)
                                             .arg(lockPath);
            QVERIFY2(
                message.startsWith("Can't open device. It is in use by another program (" + locked),
                qPrintable(message));
            QFile f(lockPath);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), lock);
        } else {
            QCOMPARE(flash.exitCode(), 5); // the port was opened, and no device answered
            QVERIFY2(message.startsWith("no answer from the device"), qPrintable(message));
            QVERIFY(!QFile::exists(lockPath));
        }
        sleeper.kill();
        sleeper.waitForFinished();
    }

    // A port opened through a link is locked under the device's own name too: a second flasher
    // given that name leaves it alone instead of opening a port another one is flashing, as
    // it does the other way round. The lock goes with the first flasher.
    void portOpenedThroughALinkIsLockedUnderItsDevice()
    {
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock is not writable here");
        QTemporaryDir dir;
        RawPty pty;
        const QString link = dir.filePath(QStringLiteral("fixture-3"));
        QVERIFY(symlink(pty.path, link));
        const QString lockPath = "/var/lock/LCK.." + pty.path.mid(5).replace('/', '_');
        const RemovedAtEnd removeLock{lockPath};
        QProcess first;
        first.start(KELVRA_FLASH_BIN, {"-p", link, "-t", "60", image(dir)});
        QTRY_VERIFY_WITH_TIMEOUT(pty.isOpenIn(first.processId()), 10000);
        QTRY_VERIFY(QFile::exists(lockPath));

        QProcess second;
        second.start(KELVRA_FLASH_BIN, {"-p", pty.path, "-t", "1", "--json", image(dir)});
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitCode(), 3);
        const QString message = lastMessage(second);
        QVERIFY2(message.startsWith("Can't open device. It is in use by another program"),
                 qPrintable(message));
        QVERIFY(!pty.isOpenIn(second.processId()));

        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QVERIFY(!QFile::exists(lockPath));
    }

    // A user who may not open the port: in the port's group on file (/etc/group) but not in
    // the session (added since logging in), not in the group at all, or in it for real. The
    // checks run in a child process as nobody, against an /etc/group of the test's own.
    void groupOnFileButNotInTheSession_data()
    {
        QTest::addColumn<QString>("members");
        QTest::addColumn<bool>("inSession");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("fix");
        QTest::newRow("on file, not in the session")
            << "nobody" << false << 0660
            << "you (nobody) are in it in %1/group, but this session is not"
            << "newgrp dialout";
        QTest::newRow("not in the group")
            << "someone" << false << 0660 << "you (nobody) are not in it"
            << "sudo adduser nobody dialout";
        QTest::newRow("the group may not use it")
            << "nobody" << true << 0600 << "which may not read and write it (mode 0600)"
            << "--udev-rule";
        QTest::newRow("in the session") << "nobody" << true << 0660 << ""
                                        << "";
    }
    void groupOnFileButNotInTheSession()
    {
        QFETCH(QString, members);
        QFETCH(bool, inSession);
        QFETCH(int, mode);
        QFETCH(QString, says);
        QFETCH(QString, fix);
        if (::geteuid() != 0)
            QSKIP("running as another user (setpriv) needs root");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed");
        constexpr gid_t Gid = 54321; // a group this system does not have
        QTemporaryDir root;
        QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
        QVERIFY(writeFile(root.filePath("etc/group"),
                          QStringLiteral("root:x:0:\nusers:x:100:nobody\ndialout:x:%1:%2\n")
                              .arg(Gid)
                              .arg(members)
                              .toUtf8()));
        const QString port = root.filePath("ttyUSB0");
        QVERIFY(writeFile(port, {}));
        QCOMPARE(::chown(QFile::encodeName(port).constData(), 0, Gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(port).constData(), mode_t(mode)), 0);

        QProcess child;
        child.start(setpriv, {"--reuid=nobody", "--regid=nogroup",
                              inSession ? QStringLiteral("--groups=%1").arg(Gid)
                                        : QStringLiteral("--clear-groups"),
                              QCoreApplication::applicationFilePath(), "--access-check", port,
                              root.filePath("etc")});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList out = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
        QVERIFY2(out.size() >= 3,
                 qPrintable(out.join('|') + QString::fromUtf8(child.readAllStandardError())));
        if (says.isEmpty()) {
            QCOMPARE(out[0], QStringLiteral("ok"));
            QCOMPARE(out[2], QString()); // no reason for a port that opens
            return;
        }
        QCOMPARE(out[0], QStringLiteral("problem"));
        QVERIFY2(out[1].contains(port + " belongs to group dialout") &&
                     out[1].contains(QString(says).replace("%1", root.filePath("etc"))),
                 qPrintable(out[1]));
        QVERIFY2(out[2].contains(fix), qPrintable(out[2]));
    }
};

int main(int argc, char *argv[])
{
    // The child of groupOnFileButNotInTheSession: the access verdict, its text, and the
    // reason a failed open would be given, one a line.
    if (argc == 4 && qstrcmp(argv[1], "--access-check") == 0) {
        SystemRoots roots;
        roots.etc = QString::fromLocal8Bit(argv[3]);
        const PortChecks checks(roots);
        const QString port = QString::fromLocal8Bit(argv[2]);
        const PortCheck access = checkNamed(checks.check(port), QStringLiteral("access"));
        const QString reason =
            access.verdict == PortCheck::Verdict::Ok ? QString() : checks.reason(port, EACCES);
        std::printf("%s\n%s\n%s\n", qPrintable(PortCheck::verdictName(access.verdict)),
                    qPrintable(access.text), qPrintable(reason));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestPortCheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_portcheck.moc"
