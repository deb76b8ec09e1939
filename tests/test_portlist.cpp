#include "link/portlist.h"

#include <QDir>
#include <QFile>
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
        QTest::newRow("onboard in plain name order")
            << QStringList{"ttyS2", "ttyS10", "ttyS0", "ttyS1"}
            << QStringList{"ttyS0", "ttyS1", "ttyS10", "ttyS2"};
        QTest::newRow("pluggable sorted together")
            << QStringList{"ttyUSB0", "ttyACM0", "rfcomm0", "ttyACM1"}
            << QStringList{"rfcomm0", "ttyACM0", "ttyACM1", "ttyUSB0"};
        QTest::newRow("onboard first")
            << QStringList{"ttyUSB0", "ttyS3", "rfcomm1", "ttyS0"}
            << QStringList{"ttyS0", "ttyS3", "rfcomm1", "ttyUSB0"};
        QTest::newRow("not serial ports")
            << QStringList{"ttyS", "ttySX", "tty0", "ttyS1a", "ttys0", "sda", "ttyAMA0", "ttyS1"}
            << QStringList{"ttyS1"};
        QTest::newRow("case-sensitive order")
            << QStringList{"ttyUSBa", "ttyUSBB", "ttyACMz"}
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
        QTest::newRow("bare") << "ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("absolute") << "/dev/ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("pty path") << "/dev/pts/7" << "/dev/pts/7";
        QTest::newRow("empty") << "" << "/dev/";
    }
    void devicePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(kelvra::devicePath(name), path);
    }
};

QTEST_APPLESS_MAIN(TestPortList)
#include "test_portlist.moc"
