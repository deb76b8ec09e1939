// What a station is started with: the same options from a profile, whichever front end
// starts it, and the image looked at before any port opens.
#include "station/stationstart.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace kelvra;

class TestStationStart : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString file(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return f.fileName();
    }

private Q_SLOTS:
    // A profile's own settings reach the station as they are; what it leaves out is the default.
    void fromProfile()
    {
        StationProfile p;
        p.imagePath = QStringLiteral("/images/fw.kvx");
        p.imageSha256 = QStringLiteral("ab").repeated(32);
        p.slots = {{QStringLiteral("left"), QStringLiteral("ttyUSB3")},
                   {QStringLiteral("right"), QStringLiteral("ttyUSB1")}};
        p.timeoutSeconds = 1.5;
        p.retries = 2;
        p.attempts = 5;
        p.again = true;
        p.stationName = QStringLiteral("line-3");
        p.spool = QStringLiteral("/var/spool/line.jsonl");
        const StationOptions o = stationOptions(p);
        QCOMPARE(o.imagePath, p.imagePath);
        QCOMPARE(o.ports, (QStringList{"ttyUSB3", "ttyUSB1"}));
        QCOMPARE(o.labels, (QStringList{"left", "right"}));
        QCOMPARE(o.timeoutMs, 1500);
        QCOMPARE(o.retries, 2);
        QCOMPARE(o.attempts, 5);
        QVERIFY(o.again);
        QCOMPARE(o.stationName, QString("line-3"));
        QCOMPARE(o.spoolPath, QString("/var/spool/line.jsonl"));
        QCOMPARE(o.expectedSha256, p.imageSha256);

        const StationOptions d = stationOptions(StationProfile{});
        QCOMPARE(d.stationName, QSysInfo::machineHostName());
        QCOMPARE(d.spoolPath, QString("kelvra-spool.jsonl"));
        QCOMPARE(d.attempts, 3);
        QCOMPARE(d.timeoutMs, 0);
        QVERIFY(!d.again);
    }

    void timeout_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("ms");
        QTest::newRow("none") << 0.0 << 0;
        QTest::newRow("a tenth of a millisecond is still a time-out") << 0.0001 << 1;
        QTest::newRow("2.5 s") << 2.5 << 2500;
        QTest::newRow("a day") << 86400.0 << 86400000;
    }
    void timeout()
    {
        QFETCH(double, seconds);
        QFETCH(int, ms);
        QCOMPARE(timeoutMs(seconds), ms);
        StationProfile p;
        p.timeoutSeconds = seconds;
        QCOMPARE(stationOptions(p).timeoutMs, ms);
    }

    // Options given beside a profile override it, and only what they give.
    void overrides()
    {
        StationProfile p;
        p.imagePath = QStringLiteral("/images/fw.kvx");
        p.slots = {{QStringLiteral("left"), QStringLiteral("ttyUSB3")}};
        p.stationName = QStringLiteral("line-3");
        p.spool = QStringLiteral("/var/spool/line.jsonl");
        p.record = QStringLiteral("line.db");
        p.again = true;

        QCOMPARE(overridden(p, {}), p);
        StationOverrides given;
        given.imagePath = QStringLiteral("fw2.kvx");
        given.ports = {QStringLiteral("ttyACM0"), QStringLiteral("ttyACM1")};
        given.record = QStringLiteral("other.db");
        const StationProfile q = overridden(p, given);
        QCOMPARE(q.imagePath,
                 QDir::current().absoluteFilePath("fw2.kvx")); // records outlive the working folder
        QCOMPARE(q.slots, (QList<StationProfile::Slot>{{"1", "ttyACM0"}, {"2", "ttyACM1"}}));
        QCOMPARE(q.record, QString("other.db"));
        QVERIFY(q.again); // --again only ever adds
        QCOMPARE(q.stationName, QString("line-3"));
        QCOMPARE(stationOptions(p, given).labels, (QStringList{"1", "2"}));

        // A name or spool given empty: kelvra-flash runs with it empty; kelvra-station, which
        // keeps it in the profile, with the default.
        StationOverrides empty;
        empty.stationName = QString();
        empty.spool = QString();
        const StationOptions asGiven = stationOptions(p, empty);
        QCOMPARE(asGiven.stationName, QString());
        QCOMPARE(asGiven.spoolPath, QString());
        const StationOptions kept = stationOptions(overridden(p, empty));
        QCOMPARE(kept.stationName, QSysInfo::machineHostName());
        QCOMPARE(kept.spoolPath, QString("kelvra-spool.jsonl"));
    }

    void image_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes"); // no file when null
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("wrongImage");
        QTest::addColumn<QString>("says"); // %1: the path
        const QByteArray image("\x02firmware", 9);
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
        QTest::newRow("no pin") << "a.kvx" << image << QString() << int(ImageStatus::Ready) << false
                                << QString();
        QTest::newRow("pinned, same, in capitals")
            << "b.kvx" << image << sha.toUpper() << int(ImageStatus::Ready) << false << QString();
        QTest::newRow("pinned, another")
            << "c.kvx" << image << QString("ab").repeated(32) << int(ImageStatus::Ready) << true
            << QString("%1: the image is not the one this station was set up for (sha256 %2…, set "
                       "up for abababab…)")
                   .arg("%1", sha.left(8));
        QTest::newRow("missing, pinned")
            << "d.kvx" << QByteArray() << sha << int(ImageStatus::Missing) << false
            << "%1: no such file";
        QTest::newRow("empty") << "e.kvx" << QByteArray("") << QString() << int(ImageStatus::Empty)
                               << false << "%1: the file is empty (0 bytes); nothing to flash";
    }
    void image()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, pinned);
        QFETCH(int, status);
        QFETCH(bool, wrongImage);
        QFETCH(QString, says);
        const QString path = bytes.isNull() ? dir.filePath(name) : file(name, bytes);
        QVERIFY(!path.isEmpty());
        const StationImageCheck check = checkStationImage(path, pinned);
        QCOMPARE(int(check.status), status);
        QCOMPARE(check.wrongImage, wrongImage);
        QCOMPARE(check.ok(), says.isEmpty());
        QCOMPARE(stationImageProblem(check, path),
                 says.isEmpty() ? QString() : QString(says).arg(path));
    }
};

QTEST_GUILESS_MAIN(TestStationStart)
#include "test_stationstart.moc"
