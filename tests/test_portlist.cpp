/*
 * Checks the serial port helpers against folder trees built in temporary directories, so the
 * results don't depend on the hardware of the machine running them. Qt Test pairs each data-driven
 * slot with the slot of the same name ending in _data and runs it once per row. Listing is
 * compared as an ordered list, path building as plain strings, and the description of a port as
 * one complete line of text. Each row of the listing and description tests builds its own tree,
 * which is deleted when the row ends, so rows share no state.
 */
#include "link/portlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TestPortList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every entry is created as a symlink to /dev/null (a real character device), unless its
    // name is marked: "f:" a regular file, "d:" a folder, "n:" a link whose target is gone.
    void order_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("empty folder") << QStringList{} << QStringList{};
        // Names compare character by character, not by number: ttyS10 comes before ttyS2 because
        // '1' sorts below '2'.
        QTest::newRow("onboard in plain name order")
            << QStringList{"ttyS2", "ttyS10", "ttyS0", "ttyS1"}
            << QStringList{"ttyS0", "ttyS1", "ttyS10", "ttyS2"};
        QTest::newRow("pluggable sorted together")
            << QStringList{"ttyUSB0", "ttyACM0", "rfcomm0", "ttyACM1"}
            << QStringList{"rfcomm0", "ttyACM0", "ttyACM1", "ttyUSB0"};
        // Plain name order would put rfcomm1 before ttyS0, so this row shows that the ttyS group
        // is sorted and placed ahead of the rest.
        QTest::newRow("onboard first") << QStringList{"ttyUSB0", "ttyS3", "rfcomm1", "ttyS0"}
                                       << QStringList{"ttyS0", "ttyS3", "rfcomm1", "ttyUSB0"};
        // A ttyS name needs digits, and nothing but digits, after the prefix: ttyS, ttySX and
        // ttyS1a all drop out, as does the lower-case ttys0.
        QTest::newRow("not serial ports")
            << QStringList{"ttyS", "ttySX", "tty0", "ttyS1a", "ttys0", "sda", "ttyAMA0", "ttyS1"}
            << QStringList{"ttyS1"};
        // 'B' (0x42) sorts below 'a' (0x61), so ttyUSBB precedes ttyUSBa; a comparison ignoring
        // case would swap them.
        QTest::newRow("case-sensitive order") << QStringList{"ttyUSBa", "ttyUSBB", "ttyACMz"}
                                              << QStringList{"ttyACMz", "ttyUSBB", "ttyUSBa"};
        QTest::newRow("only nodes and links count")
            << QStringList{"f:ttyS0", "d:ttyS1", "f:ttyUSB0", "ttyUSB1", "n:ttyACM0"}
            << QStringList{"ttyACM0", "ttyUSB1"};
    }
    void order()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const QString &entry : entries) {
            // The marker is cut at the first colon, so "f:ttyS0" creates ttyS0; an unmarked entry
            // is used whole.
            const QString name = entry.contains(':') ? entry.section(':', 1) : entry;
            const QString path = dir.filePath(name);
            if (entry.startsWith("f:")) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
            } else if (entry.startsWith("d:")) {
                QVERIFY(QDir(dir.path()).mkdir(name));
            } else if (entry.startsWith("n:")) {
                QVERIFY(QFile::link(dir.filePath("gone"), path)); // dangling: still listed
            } else {
                QVERIFY(QFile::link("/dev/null", path));
            }
        }
        QCOMPARE(kelvra::serialPortNames(dir.path()), expected);
    }

    void missingFolderListsNothing()
    {
        QCOMPARE(kelvra::serialPortNames("/nonexistent-folder-for-test"), QStringList{});
    }

    void devicePath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::newRow("bare") << "ttyUSB0"
                              << "/dev/ttyUSB0";
        QTest::newRow("absolute") << "/dev/ttyUSB0"
                                  << "/dev/ttyUSB0";
        QTest::newRow("pty path") << "/dev/pts/7"
                                  << "/dev/pts/7";
        // An empty name still gets the prefix, leaving just the folder.
        QTest::newRow("empty") << ""
                               << "/dev/";
    }
    void devicePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(kelvra::devicePath(name), path);
    }

    // What -l shows of each port, from a /dev and a /sys laid out as the kernel and udev do.
    void describePort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // %1: the fake /dev
        QTest::newRow("on-board UART") << "ttyS0"
                                       << "ttyS0";
        QTest::newRow("phantom ttyS") << "ttyS1"
                                      << "ttyS1 (no UART behind it)";
        QTest::newRow("USB adapter")
            << "ttyUSB0"
            << "ttyUSB0 0403:6001 \"FT232R USB UART\" serial=A50285BI "
               "%1/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        QTest::newRow("CDC device without a serial number") << "ttyACM0"
                                                            << "ttyACM0 2e8a:000a";
        // Control characters must come out as visible \x escapes, here ESC as \x1b, newline as
        // \x0a and BEL as \x07, so a device's strings can't drive the terminal or split the line.
        QTest::newRow("device strings with control characters")
            << "ttyACM1"
            << "ttyACM1 1209:0001 \"Evil\\x1b[2J\\x0aline\" serial=\\x07X";
        QTest::newRow("udev link")
            << "ttyKELVRA"
            << "ttyKELVRA -> %1/ttyUSB0 0403:6001 \"FT232R USB UART\" "
               "serial=A50285BI %1/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    }
    void describePort()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QTemporaryDir root;
        const QString dev = root.filePath("dev"), sys = root.filePath("sys");
        auto put = [](const QString &path, const QByteArray &text) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The added newline has to be gone from the description, while one inside the text, as
            // in the ttyACM1 product, must survive as \x0a.
            f.write(text + "\n");
        };
        auto link = [](const QString &target, const QString &at) {
            QDir().mkpath(QFileInfo(at).absolutePath());
            QVERIFY(QFile::link(target, at));
        };
        // Regular files are enough here, because the port is named directly; serialPortNames()
        // would leave them out.
        for (const char *node : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "ttyACM1"})
            put(dev + "/" + node, {});
        // No class/tty entry is made for ttyKELVRA, so its USB details can only be found through
        // the ttyUSB0 it points to.
        link(dev + "/ttyUSB0", dev + "/ttyKELVRA");
        // The relative target resolves from serial/by-id, two levels up to the fake dev folder, so
        // matching it to ttyUSB0 takes more than comparing the link text.
        link("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        put(sys + "/class/tty/ttyS0/type", "4");
        // Only the type value sets ttyS1 apart from ttyS0: 0 marks the phantom, 4 a port that is
        // present.
        put(sys + "/class/tty/ttyS1/type", "0");
        // The ID files sit in the 1-1 folder, two levels above the target of the ttyUSB0 device
        // link, but just one level above it for the ttyACM ports below. The lookup therefore has
        // to cope with both depths.
        const QString ftdi = sys + "/devices/pci0000:00/usb1/1-1";
        put(ftdi + "/idVendor", "0403");
        put(ftdi + "/idProduct", "6001");
        put(ftdi + "/product", "FT232R USB UART");
        put(ftdi + "/serial", "A50285BI");
        QDir().mkpath(ftdi + "/1-1:1.0/ttyUSB0");
        link(ftdi + "/1-1:1.0/ttyUSB0", sys + "/class/tty/ttyUSB0/device");
        // With no product, serial or by-id link, the description must end after the IDs, with no
        // empty quotes or bare "serial=".
        const QString pico = sys + "/devices/pci0000:00/usb1/1-2";
        put(pico + "/idVendor", "2e8a");
        put(pico + "/idProduct", "000a");
        QDir().mkpath(pico + "/1-2:1.0");
        link(pico + "/1-2:1.0", sys + "/class/tty/ttyACM0/device");
        const QString evil = sys + "/devices/pci0000:00/usb1/1-3";
        put(evil + "/idVendor", "1209");
        put(evil + "/idProduct", "0001");
        put(evil + "/product", "Evil\x1b[2J\nline");
        put(evil + "/serial", "\aX");
        QDir().mkpath(evil + "/1-3:1.0");
        link(evil + "/1-3:1.0", sys + "/class/tty/ttyACM1/device");

        // Both %1 markers in the udev link row receive the same folder; rows without a marker keep
        // their text.
        QCOMPARE(kelvra::describePort(name, dev, sys), expected.arg(dev));
        // Checked on every row, so USB ports, which have no type file here, and the ttyKELVRA link
        // must also count as real.
        QCOMPARE(kelvra::isPhantomPort(dev + "/" + name, sys), name == "ttyS1");
    }
};

// Generates a main() that creates no application object. The .moc include after it is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestPortList)
#include "test_portlist.moc"
