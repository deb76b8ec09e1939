// kelvra-station's window against kelvra-devsim devices on pseudo-terminals: what each tile
// says (through the accessibility interface a screen reader uses), the counters, the record
// store's state, profiles and what a locked one allows.

#include "enginefixture.h"
#include "programfixture.h"
#include "station/recordsmodel.h"
#include "station/recordsview.h"
#include "station/slottile.h"
#include "station/stationprofile.h"
#include "station/stationsetup.h"
#include "station/stationwindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QAccessible>
#include <QLabel>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kelvra;
using namespace fixture;

namespace {

QString accessibleName(QWidget *w)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Every tile's accessible name, in slot order.
QStringList tileTexts(const StationWindow &window)
{
    QStringList out;
    for (SlotTile *tile : window.tiles())
        out << accessibleName(tile);
    return out;
}

int sqliteRows(const QString &db, const QString &where = QStringLiteral("1=1"))
{
    int n = -1;
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        c.setDatabaseName(db);
        if (c.open()) {
            QSqlQuery q(c);
            if (q.exec(QStringLiteral("SELECT count(*) FROM flashes WHERE ") + where) && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

} // namespace

class TestStationWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(4 * 1024 + 5);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }

    StationProfile profile(const QStringList &ports, const QString &record = {})
    {
        StationProfile p;
        p.imagePath = imagePath;
        for (const QString &port : ports)
            p.slots.append({QString::number(p.slots.size() + 1), path(port)});
        p.record = record;
        p.stationName = QStringLiteral("line-1");
        p.spool = path("spool.jsonl");
        p.timeoutSeconds = 10;
        return p;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_STATE_HOME", QFile::encodeName(path("state")));
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }

    // A shift in small: a slot empty at start that gets a device later, a device flashed and
    // back in its bootloader (skipped), one canceling, one restarting; each step as the
    // tiles say it, and the counters.
    void shiftInSmall()
    {
        const QString db = path("shift.db");
        Program good(KELVRA_DEVSIM_BIN, {"--link", path("s1"), "--uid", "1000000000000001", "--restart-ms", "300"});
        Program canceling(KELVRA_DEVSIM_BIN, {"--link", path("s3"), "--uid", "3000000000000003", "--once",
                                              "--cancel-after", "2"});
        QTRY_VERIFY(QFileInfo::exists(path("s1")) && QFileInfo::exists(path("s3")));
        StationWindow window;
        window.setProfile(profile({"s1", "s2", "s3"}, db));
        window.show();
        QList<bool> chimes;
        connect(&window, &StationWindow::chimed, this, [&](bool ok) { chimes << ok; });
        QVERIFY(window.startStation());

        QTRY_COMPARE_WITH_TIMEOUT(accessibleName(window.tiles()[1]), QString("Slot 2, s2: no adapter"), 5000);
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, s1: skipped, 1000000000000001 V1.2"), qPrintable(tileTexts(window).join(" | ")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[2], QString("Slot 3, s3: FAILED, 3000000000000003 V1.2: canceled by the device"), 15000);

        // The empty slot gets a device that restarts during its download.
        Program restarting(KELVRA_DEVSIM_BIN, {"--link", path("s2"), "--uid", "2000000000000002",
                                               "--reset-after", "2"});
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[1],
                                  QString("Slot 2, s2: FAILED, 2000000000000002 V1.2: the device restarted during the download"),
                                  15000);
        QTRY_COMPARE(window.countersText(), QString("OK 1 · failed 2 · yield 33.3 % · 3 devices in the last hour"));
        QCOMPARE(accessibleName(window.findChild<QLabel *>("counters")), window.countersText());
        QTRY_VERIFY(window.recordsText().contains("connected, 3 written"));
        QCOMPARE(chimes.count(true), 1);
        QCOMPARE(chimes.count(false), 2);

        // Quality's view of the same store, from the window.
        window.showRecords();
        QVERIFY(window.recordsView() && window.recordsView()->isVisible());
        QTRY_COMPARE(window.recordsView()->model()->rowCount(), 3);

        // Stop: nothing in flight, so the run ends; the tiles keep their results.
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());
        QVERIFY(window.countersText().endsWith(" · stopped"));
        QVERIFY(tileTexts(window)[0].contains("skipped"));
        window.close();
        QCOMPARE(sqliteRows(db), 3);
        QCOMPARE(sqliteRows(db, "result = 'ok' AND uid = '1000000000000001' AND station = 'line-1'"), 1);
    }

    // Stop lets the device in flight finish; Abort interrupts it and records it so.
    void stopFinishesAbortInterrupts_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::addColumn<QString>("result");
        QTest::newRow("stop") << false << "ok";
        QTest::newRow("abort") << true << "interrupted";
    }
    void stopFinishesAbortInterrupts()
    {
        QFETCH(bool, abort);
        QFETCH(QString, result);
        const QString db = path(QStringLiteral("stop-%1.db").arg(abort));
        // Slow enough to be caught in flight.
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("slow"), "--uid", "5000000000000005", "--once",
                                           "--flash-ms", "150"});
        QTRY_VERIFY(QFileInfo::exists(path("slow")));
        StationWindow window;
        window.setProfile(profile({"slow"}, db));
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, slow: flashing 5000000000000005 V1.2, "), qPrintable(tileTexts(window).join(" | ")), 10000);
        if (abort)
            window.abortStation();
        else
            window.stopStation();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isRunning(), 15000);
        window.close();
        QCOMPARE(sqliteRows(db, QStringLiteral("result = '%1'").arg(result)), 1);
        QCOMPARE(sqliteRows(db), 1);
    }

    // Closing the window while a device is flashed asks first; "No" keeps the station running,
    // "Yes" interrupts the download and records it so.
    void closingWhileFlashingAsks()
    {
        const QString db = path("close.db");
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("closing"), "--uid", "8000000000000008", "--once",
                                           "--flash-ms", "150"});
        QTRY_VERIFY(QFileInfo::exists(path("closing")));
        StationWindow window;
        window.setProfile(profile({"closing"}, db));
        window.show();
        QVERIFY(window.startStation());
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].contains("flashing"), 10000);
        QString asked;
        auto answer = [&](QMessageBox::StandardButton button) {
            QTimer::singleShot(0, this, [&asked, button] {
                QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                asked = box->text();
                box->button(button)->click();
            });
        };
        answer(QMessageBox::No);
        QVERIFY(!window.close());
        QCOMPARE(asked, QString("1 devices are being flashed. Stop them and close? Their downloads are recorded "
                                "as interrupted."));
        QVERIFY(window.isRunning());
        answer(QMessageBox::Yes);
        QVERIFY(window.close());
        QVERIFY(!window.isRunning());
        QCOMPARE(sqliteRows(db, "result = 'interrupted' AND uid = '8000000000000008'"), 1);
    }

    // The record store goes away mid-run: the header says how many records wait, in words;
    // when it is back they are written.
    void storeAwayAndBack()
    {
        PostgresServer pg;
        QVERIFY2(pg.start(), qPrintable(pg.problem));
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("pgdev"), "--uid", "6000000000000000",
                                            "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("pgdev0")) && QFileInfo::exists(path("pgdev1")));
        StationWindow window;
        StationProfile p = profile({"pgdev0"}, pg.url());
        window.setProfile(p);
        QVERIFY2(window.startStation(), qPrintable(window.problemText()));
        QTRY_VERIFY_WITH_TIMEOUT(window.recordsText().contains("connected, 1 written"), 15000);
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());

        pg.stop();
        p.slots = {{"1", path("pgdev1")}};
        window.setProfile(p);
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, pgdev1: OK, 6000000000000001 V1.2"), qPrintable(tileTexts(window).join(" | ")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(window.recordsText().contains("1 records waiting ("), 15000);
        QVERIFY(window.recordsText().contains("spooled to " + path("spool.jsonl")));
        QVERIFY(pg.restart());
        QTRY_VERIFY_WITH_TIMEOUT(window.recordsText().contains("connected, 2 written"), 30000);
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QSqlDatabase sql = pg.connect("window-check");
        QCOMPARE(rows(sql, "SELECT count(*) FROM flashes WHERE result = 'ok'"), QList<QVariantList>{{2}});
    }

    // What the engineer set up is what the station runs: the profile round trip, a pinned
    // image, a locked profile.
    void profileRoundTrip()
    {
        StationProfile p = profile({"a", "b"}, "postgresql://line:secret@db.example:5433/records?sslpassword=x&connect_timeout=5");
        p.slots[1].label = "right, \"B\"";
        p.imageSha256 = sha256(img);
        p.retries = 2;
        p.attempts = 4;
        p.again = true;
        p.locked = true;
        const QString file = path("line.kstation");
        QString problem;
        QVERIFY2(p.save(file, &problem), qPrintable(problem));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY2(!text.contains("secret") && !text.contains("sslpassword"), text.constData());
        QVERIFY(text.contains("\"image\": \"fw.kvx\"")); // beside the profile: relative
        const std::optional<StationProfile> back = StationProfile::load(file, &problem);
        QVERIFY2(back, qPrintable(problem));
        StationProfile expected = p;
        expected.record = "postgresql://line@db.example:5433/records?connect_timeout=5";
        QCOMPARE(back->record, expected.record);
        QVERIFY(*back == expected);
    }

    void badProfiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("said");
        QTest::newRow("not json") << QByteArray("image=fw.kvx\n") << "not a station profile";
        QTest::newRow("no image") << QByteArray(R"({"slots": ["ttyUSB0"]})") << "\"image\" must be";
        QTest::newRow("no slots") << QByteArray(R"({"image": "fw.kvx", "slots": []})") << "\"slots\" must be";
        QTest::newRow("bad sha") << QByteArray(R"({"image": "fw.kvx", "image_sha256": "12ab", "slots": ["a"]})")
                                 << "\"image_sha256\" must be 64 hex digits";
        QTest::newRow("bad timeout") << QByteArray(R"({"image": "fw.kvx", "slots": ["a"], "timeout": "30"})")
                                     << "\"timeout\" must be";
        QTest::newRow("bad locked") << QByteArray(R"({"image": "fw.kvx", "slots": ["a"], "locked": "yes"})")
                                    << "\"locked\" must be true or false";
    }
    void badProfiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, said);
        const QString file = fixture::writeFile(dir, "bad.kstation", text);
        QString problem;
        QVERIFY(!StationProfile::load(file, &problem));
        QVERIFY2(problem.contains(said), qPrintable(problem));
        // The command line says the same and touches no port.
        Program flash(KELVRA_FLASH_BIN, {"--station", "--profile", file});
        QCOMPARE(flash.finish(), 2);
        QVERIFY2(flash.err.contains(said), qPrintable(flash.err));
    }

    // A station set up for one image flashes no other, in the window and on the command line.
    void pinnedImageRefusesAnother()
    {
        const QString other = fixture::writeFile(dir, "other.kvx", fixture::patternImage(999));
        StationProfile p = profile({"pinned"});
        p.imagePath = other;
        p.imageSha256 = sha256(img);
        StationWindow window;
        window.setProfile(p);
        QVERIFY(!window.startStation());
        QVERIFY(!window.isRunning());
        const QString said = QStringLiteral("the image is not the one this station was set up for (sha256 %1…, set up for %2…)")
                                 .arg(sha256(fixture::patternImage(999)).left(8), sha256(img).left(8));
        QVERIFY2(window.problemText().contains(said), qPrintable(window.problemText()));

        const QString file = path("pinned.kstation");
        QString problem;
        QVERIFY(p.save(file, &problem));
        Program flash(KELVRA_FLASH_BIN, {"--station", "--profile", file});
        QCOMPARE(flash.finish(), 4);
        QVERIFY2(flash.err.contains(said), qPrintable(flash.err));
        // The right image given beside the profile overrides its path and passes the pin.
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("pinned"), "--once", "--uid", "7000000000000007"});
        QTRY_VERIFY(QFileInfo::exists(path("pinned")));
        Program right(KELVRA_FLASH_BIN, {"--station", "--profile", file, "--json", "--count", "1", imagePath});
        QCOMPARE(right.waitForDone("7000000000000007")["result"].toString(), QString("ok"));
        QCOMPARE(right.finish(), 0);
    }

    // Setup as the engineer uses it: the image's hash shown and pinned, the record destination
    // tested and the result said in words, the slots in the order chosen, saved and read back.
    void setupMakesTheProfile()
    {
        StationProfile start = profile({"p1", "p2"});
        start.imageSha256.clear();
        StationSetup setup(start, {});
        auto *info = setup.findChild<QLabel *>("imageInfo");
        QVERIFY(info);
        QCOMPARE(accessibleName(info), QStringLiteral("%1 bytes, sha256 %2").arg(img.size()).arg(sha256(img)));
        setup.findChild<QCheckBox *>()->setChecked(true); // pin it

        auto *record = setup.findChildren<QLineEdit *>().at(2);
        QCOMPARE(accessibleName(record), QString("Record destination"));
        auto resultText = [&] { return accessibleName(setup.findChild<QLabel *>("recordResult")); };
        record->setText(path("no-such-folder/line.db"));
        QVERIFY(!setup.testRecords());
        QVERIFY2(resultText().contains("no-such-folder"), qPrintable(resultText()));
        record->setText(path("setup.db"));
        QVERIFY(setup.testRecords());
        QVERIFY2(resultText().contains("takes records: connected, the table is there and a test row was written "
                                       "and rolled back"),
                 qPrintable(resultText()));
        QCOMPARE(sqliteRows(path("setup.db")), 0); // the test row left nothing behind

        // The second slot first, relabelled.
        auto *table = setup.findChild<QTableWidget *>();
        table->item(1, 1)->setText("left");
        table->setCurrentCell(1, 1);
        for (QPushButton *b : setup.findChildren<QPushButton *>())
            if (b->text() == "Move u&p")
                b->click();
        const QString file = path("setup.kstation");
        QVERIFY(setup.saveAs(file));
        QString problem;
        const std::optional<StationProfile> saved = StationProfile::load(file, &problem);
        QVERIFY2(saved, qPrintable(problem));
        QCOMPARE(saved->imageSha256, sha256(img));
        QCOMPARE(saved->record, path("setup.db"));
        QCOMPARE(saved->slots.size(), 2);
        QCOMPARE(saved->slots[0], (StationProfile::Slot{"left", path("p2")}));
        QCOMPARE(saved->slots[1], (StationProfile::Slot{"1", path("p1")}));
    }

    // The program as a station PC runs it: a quick station saved as a profile from the command
    // line, then started with --start from that profile at boot, then shut down (SIGTERM):
    // the device in flight is recorded as interrupted, the one done as ok.
    void programSavesStartsAndShutsDown()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        const QString file = path("boot.kstation");
        const QString db = path("boot.db");
        Program save(KELVRA_STATION_BIN, {"--save-profile", file, "-p", path("boot0"), "-p", path("boot1"), "-t", "7",
                                          "--retries", "2", "--again", "--record", "postgresql://line:secret@db.example/x",
                                          "--station-name", "bench-2", imagePath}, env);
        QCOMPARE(save.finish(), 0);
        QString problem;
        std::optional<StationProfile> saved = StationProfile::load(file, &problem);
        QVERIFY2(saved, qPrintable(problem));
        QCOMPARE(saved->slots, (QList<StationProfile::Slot>{{"1", path("boot0")}, {"2", path("boot1")}}));
        QCOMPARE(saved->timeoutSeconds, 7.0);
        QCOMPARE(saved->retries, 2);
        QVERIFY(saved->again);
        QCOMPARE(saved->record, QString("postgresql://line@db.example/x"));
        QCOMPARE(saved->stationName, QString("bench-2"));
        QCOMPARE(saved->imagePath, imagePath);

        saved->record = db;
        QVERIFY(saved->save(file, &problem));
        Program quick(KELVRA_DEVSIM_BIN, {"--link", path("boot0"), "--uid", "9000000000000001", "--once"});
        Program slow(KELVRA_DEVSIM_BIN, {"--link", path("boot1"), "--uid", "9000000000000002", "--once",
                                         "--flash-ms", "300"});
        QTRY_VERIFY(QFileInfo::exists(path("boot0")) && QFileInfo::exists(path("boot1")));
        Program station(KELVRA_STATION_BIN, {"--start", file}, env);
        QCOMPARE(quick.finish(20000), 0); // flashed whole
        QTRY_VERIFY_WITH_TIMEOUT(sqliteRows(db, "result = 'ok'") == 1, 10000);
        station.signal(SIGTERM);
        QCOMPARE(station.finish(), 0);
        QCOMPARE(sqliteRows(db, "result = 'interrupted' AND uid = '9000000000000002'"), 1);
        QCOMPARE(sqliteRows(db), 2);
    }

    void lockedProfileOffersNoSetup()
    {
        StationProfile p = profile({"x"});
        p.locked = true;
        StationWindow window;
        window.setProfile(p);
        window.show();
        QStringList visible;
        for (QAbstractButton *b : window.findChildren<QAbstractButton *>())
            if (b->isVisible())
                visible << accessibleName(b) + b->text();
        QVERIFY2(!visible.join('|').contains("Setup") && !visible.join('|').contains("Set&up"),
                 qPrintable(visible.join('|')));
        window.editProfile(); // even asked directly: no dialog, nothing changed
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(window.profile(), p);

        p.locked = false;
        window.setProfile(p);
        bool offered = false;
        for (QAbstractButton *b : window.findChildren<QAbstractButton *>())
            offered |= b->isVisible() && b->text() == "Set&up…";
        QVERIFY(offered);
    }
};

QTEST_MAIN(TestStationWindow)
#include "test_stationwindow.moc"
