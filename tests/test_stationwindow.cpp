// kelvra-station's window against kelvra-devsim devices on pseudo-terminals: what each tile
// says (through the accessibility interface a screen reader uses), the counters, the record
// store's state, profiles and what a locked one allows.

#include "enginefixture.h"
#include "programfixture.h"
#include "rawpty.h"
#include "station/stationprofile.h"
#include "stationapp/recordsmodel.h"
#include "stationapp/recordsview.h"
#include "stationapp/slottile.h"
#include "stationapp/stationsetup.h"
#include "stationapp/stationwindow.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlError>
#include <QTableWidget>
#include <QTimer>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <cstdio>
#include <memory>

#include <csignal>
#include <cstdio>

using namespace kelvra;
using namespace fixture;

namespace
{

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
        QSqlDatabase c =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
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

// Answers the next message box with `button` once it shows; what it asked and whether No was
// its default are kept.
struct Answer {
    QString asked;
    bool defaultNo = false;
    QTimer timer;

    explicit Answer(QMessageBox::StandardButton button)
    {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this, button] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            timer.stop();
            asked = box->text();
            defaultNo = box->defaultButton() == box->button(QMessageBox::No);
            box->button(button)->click();
        });
        timer.start(20);
    }
};

// A slot showing `state` with the longest words it has: a three-digit label, a full flash, a
// failure's reason and next step, a given-up device.
SlotView longest(SlotView::State state)
{
    SlotView v;
    v.label = QStringLiteral("128");
    v.port = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2.4.3:1.0-port0");
    v.state = state;
    v.present = true;
    v.uid = QStringLiteral("0123456789ABCDEF");
    v.version = QStringLiteral("1.2");
    v.bytes = 99;
    v.total = 100;
    v.elapsedMs = 12345;
    v.changeCount = 7;
    switch (state) {
    case SlotView::State::Unusable:
        v.reason = QStringLiteral("the port is held by another program (ModemManager, pid 812)");
        break;
    case SlotView::State::Waiting:
        v.reason = QStringLiteral("not flashing: records cannot be kept on disk");
        break;
    case SlotView::State::Failed:
        v.result = Outcome::Result::Failed;
        v.cause = FailureCause::NoRequest;
        v.reason = causeText(v.cause);
        break;
    case SlotView::State::Aborted:
        v.result = Outcome::Result::Aborted;
        v.reason = QStringLiteral("aborted by the operator");
        break;
    case SlotView::State::Ok:
        v.done = true;
        break;
    case SlotView::State::NoAdapter:
    case SlotView::State::Identified:
    case SlotView::State::Flashing:
    case SlotView::State::Stopped:
        break;
    }
    return v;
}

QPushButton *buttonNamed(const QWidget &window, const QString &text)
{
    for (QPushButton *b : window.findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class TestStationWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray img = fixture::patternImage(4 * 1024 + 5);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }

    // The window as it shows `profile` read from `file` (saved there first).
    static bool showSaved(StationWindow &window, const StationProfile &profile, const QString &file)
    {
        QString problem;
        if (!profile.save(file, &problem)) {
            qWarning("cannot save %s: %s", qPrintable(file), qPrintable(problem));
            return false;
        }
        window.setProfile(profile, file);
        window.show();
        return true;
    }

    static QPushButton *setupButton(const StationWindow &window)
    {
        for (QPushButton *b : window.findChildren<QPushButton *>())
            if (b->text() == "Set&up…")
                return b;
        return nullptr;
    }

    // The profile file as another hand changes it: locked or not and pinned, written over in
    // place or written beside it and renamed over it.
    static bool rewriteProfile(const QString &file, bool lock, const QString &pin, bool renamed)
    {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        QJsonObject o = QJsonDocument::fromJson(in.readAll()).object();
        in.close();
        o["locked"] = lock;
        o["image_sha256"] = pin;
        const QString target = renamed ? file + ".new" : file;
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(QJsonDocument(o).toJson()) < 0)
            return false;
        out.close();
        return !renamed || ::rename(QFile::encodeName(target).constData(),
                                    QFile::encodeName(file).constData()) == 0;
    }

    static StationProfile profileOnDisk(const QString &file)
    {
        QString problem;
        const std::optional<StationProfile> p = StationProfile::load(file, &problem);
        return p ? *p : StationProfile{};
    }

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
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config"))); // the recent profiles
        imagePath = fixture::writeFile(dir, "fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }

    // A shift in small: a slot empty at start that gets a device later, a device flashed and
    // back in its bootloader (still OK: done, to be taken off), one canceling, one restarting;
    // each step as the tiles say it, with what to do next, and the counters.
    void shiftInSmall()
    {
        const QString db = path("shift.db");
        Program good(KELVRA_DEVSIM_BIN,
                     {"--link", path("s1"), "--uid", "1000000000000001", "--restart-ms", "300"});
        Program canceling(KELVRA_DEVSIM_BIN, {"--link", path("s3"), "--uid", "3000000000000003",
                                              "--once", "--cancel-after", "2"});
        QTRY_VERIFY(QFileInfo::exists(path("s1")) && QFileInfo::exists(path("s3")));
        StationWindow window;
        window.setProfile(profile({"s1", "s2", "s3"}, db));
        window.show();
        QList<bool> chimes;
        connect(&window, &StationWindow::chimed, this, [&](bool ok) { chimes << ok; });
        QVERIFY(window.startStation());

        QTRY_COMPARE_WITH_TIMEOUT(accessibleName(window.tiles()[1]),
                                  QString("Slot 2, s2: no adapter"), 5000);
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0] ==
                "Slot 1, s1: OK — already flashed, take it off, 1000000000000001 V1.2",
            qPrintable(tileTexts(window).join(" | ")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(
            tileTexts(window)[2],
            QString("Slot 3, s3: FAILED, 3000000000000003 V1.2: canceled by the device; reseat "
                    "the board and check its cable"),
            15000);

        // The empty slot gets a device that restarts during its download; announcing itself
        // again, it is flashed again (its second attempt), and stays quiet after.
        Program restarting(KELVRA_DEVSIM_BIN, {"--link", path("s2"), "--uid", "2000000000000002",
                                               "--reset-after", "2", "--restart-ms", "100000"});
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[1],
                                  QString("Slot 2, s2: FAILED, 2000000000000002 V1.2: the device "
                                          "restarted during the download; check the board's "
                                          "power, then reseat it"),
                                  15000);
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[1].startsWith("Slot 2, s2: OK, 2000000000000002 V1.2, "),
            qPrintable(tileTexts(window)[1]), 15000);
        QTRY_COMPARE(window.countersText(),
                     QString("OK 2 · failed 1 · yield 66.7 % · 3 devices in the last hour"));
        QCOMPARE(accessibleName(window.findChild<QLabel *>("counters")), window.countersText());
        QTRY_VERIFY(window.recordsText().contains("connected, 4 written"));
        QCOMPARE(chimes.count(true), 2);
        QCOMPARE(chimes.count(false), 2);

        // Quality's view of the same store, from the window.
        window.showRecords();
        QVERIFY(window.recordsView() && window.recordsView()->isVisible());
        QTRY_COMPARE(window.recordsView()->model()->rowCount(), 4);

        // Stop: nothing in flight, so the run ends; the tiles keep their results.
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());
        QVERIFY(window.countersText().endsWith(" · stopped"));
        QVERIFY(tileTexts(window)[0].contains("OK — already flashed"));
        window.close();
        QCOMPARE(sqliteRows(db), 4);
        QCOMPARE(
            sqliteRows(db, "result = 'ok' AND uid = '1000000000000001' AND station = 'line-1'"), 1);
        QCOMPARE(sqliteRows(db, "uid = '2000000000000002' AND result IN ('restarted', 'ok')"), 2);
    }

    // Stop lets the device in flight finish; Abort (also while stopping) interrupts it and
    // records it so.
    void stopFinishesAbortInterrupts_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("abort");
        QTest::addColumn<QString>("result");
        QTest::newRow("stop") << true << false << "ok";
        QTest::newRow("abort") << false << true << "aborted";
        QTest::newRow("abort while stopping") << true << true << "aborted";
    }
    void stopFinishesAbortInterrupts()
    {
        QFETCH(bool, stop);
        QFETCH(bool, abort);
        QFETCH(QString, result);
        const QString db = path(QStringLiteral("stop-%1-%2.db").arg(stop).arg(abort));
        // Slow enough to be caught in flight.
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("slow"), "--uid", "5000000000000005",
                                           "--once", "--flash-ms", "150"});
        QTRY_VERIFY(QFileInfo::exists(path("slow")));
        StationWindow window;
        window.setProfile(profile({"slow"}, db));
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0].startsWith("Slot 1, slow: flashing 5000000000000005 V1.2, "),
            qPrintable(tileTexts(window).join(" | ")), 10000);
        if (stop)
            window.stopStation();
        if (abort)
            window.abortStation();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isRunning(), 15000);
        QVERIFY2(tileTexts(window)[0].startsWith(
                     result == "ok" ? "Slot 1, slow: OK"
                                    : "Slot 1, slow: ABORTED, 5000000000000005 V1.2: aborted by "
                                      "the operator; press Start to flash it again"),
                 qPrintable(tileTexts(window)[0]));
        QVERIFY(window.countersText().endsWith(" · stopped"));
        window.close();
        QCOMPARE(sqliteRows(db, QStringLiteral("result = '%1'").arg(result)), 1);
        QCOMPARE(sqliteRows(db), 1);
    }

    // Closing the window while a device is flashed asks first; "No" keeps the station running,
    // "Yes" interrupts the download and records it so.
    void closingWhileFlashingAsks()
    {
        const QString db = path("close.db");
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("closing"), "--uid", "8000000000000008",
                                           "--once", "--flash-ms", "150"});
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
        QCOMPARE(asked, QString("1 device is being flashed. Stop it and close? Its download is "
                                "recorded as interrupted."));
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
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("pgdev"), "--uid",
                                            "6000000000000000", "--restart-ms", "100000"});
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
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0].startsWith("Slot 1, pgdev1: OK, 6000000000000001 V1.2"),
            qPrintable(tileTexts(window).join(" | ")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(window.recordsText().contains("1 records waiting ("), 15000);
        QVERIFY(window.recordsText().contains("spooled to " + path("spool.jsonl")));
        QVERIFY(pg.restart());
        QTRY_VERIFY_WITH_TIMEOUT(window.recordsText().contains("connected, 2 written"), 30000);
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QSqlDatabase sql = pg.connect("window-check");
        QCOMPARE(rows(sql, "SELECT count(*) FROM flashes WHERE result = 'ok'"),
                 QList<QVariantList>{{2}});
    }

    // What the engineer set up is what the station runs: the profile round trip, a pinned
    // image, a locked profile.
    void profileRoundTrip()
    {
        StationProfile p = profile(
            {"a", "b"},
            "postgresql://line:secret@db.example:5433/records?sslpassword=x&connect_timeout=5");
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
        QTest::newRow("no slots") << QByteArray(R"({"image": "fw.kvx", "slots": []})")
                                  << "\"slots\" must be";
        QTest::newRow("bad sha")
            << QByteArray(R"({"image": "fw.kvx", "image_sha256": "12ab", "slots": ["a"]})")
            << "\"image_sha256\" must be 64 hex digits";
        QTest::newRow("bad timeout")
            << QByteArray(R"({"image": "fw.kvx", "slots": ["a"], "timeout": "30"})")
            << "\"timeout\" must be";
        QTest::newRow("bad locked")
            << QByteArray(R"({"image": "fw.kvx", "slots": ["a"], "locked": "yes"})")
            << "\"locked\" must be true or false";
        // A misspelt key would leave a station the engineer locked open to change, or its
        // slots labelled otherwise than set up: named, not passed over.
        QTest::newRow("unknown key")
            << QByteArray(R"({"image": "fw.kvx", "slots": ["a"], "lock": true})")
            << "unknown key \"lock\"";
        QTest::newRow("unknown slot key")
            << QByteArray(R"({"image": "fw.kvx", "slots": [{"port": "a", "lable": "Left"}]})")
            << "unknown key \"lable\" in a slot";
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
        window.show();
        const QString said =
            QStringLiteral(
                "the image is not the one this station was set up for (sha256 %1…, set up for %2…)")
                .arg(sha256(fixture::patternImage(999)).left(8), sha256(img).left(8));
        // Refused before Start is pressed: Start is off, and says why beside it and on it, and
        // the stopped banner says so instead of "press Start".
        QPushButton *start = buttonNamed(window, "&Start");
        QVERIFY(start && !start->isEnabled());
        QVERIFY2(window.startRefusal().contains(said), qPrintable(window.startRefusal()));
        QCOMPARE(start->toolTip(), window.startRefusal());
        QCOMPARE(accessibleName(window.findChild<QLabel *>("startWhy")), window.startRefusal());
        QCOMPARE(window.bannerText(), "STOPPED — " + window.startRefusal());
        QVERIFY2(window.bannerText().startsWith("STOPPED — Start is off: ") &&
                     window.bannerText().endsWith(said),
                 qPrintable(window.bannerText()));
        QCOMPARE(accessibleName(window.findChild<QLabel *>("banner")), window.bannerText());
        QVERIFY(!window.startStation());
        QVERIFY(!window.isRunning());
        QVERIFY2(window.problemText().contains(said), qPrintable(window.problemText()));
        // The right image put in its place: Start is on again.
        QVERIFY(QFile::remove(other));
        QVERIFY(QFile::copy(imagePath, other));
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
        QVERIFY(window.startRefusal().isEmpty());
        QCOMPARE(window.bannerText(), QString("STOPPED — no device is flashed: press Start"));
        // The wrong one back while the station stands: the banner follows Start at once.
        QVERIFY(QFile::remove(other));
        QVERIFY(!fixture::writeFile(dir, "other.kvx", fixture::patternImage(999)).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!start->isEnabled(), 5000);
        QCOMPARE(window.bannerText(), "STOPPED — " + window.startRefusal());
        QVERIFY2(window.bannerText().endsWith(said), qPrintable(window.bannerText()));

        const QString file = path("pinned.kstation");
        QString problem;
        QVERIFY(p.save(file, &problem));
        Program flash(KELVRA_FLASH_BIN, {"--station", "--profile", file});
        QCOMPARE(flash.finish(), 4);
        QVERIFY2(flash.err.contains(said), qPrintable(flash.err));
        // The right image given beside the profile overrides its path and passes the pin.
        Program device(KELVRA_DEVSIM_BIN,
                       {"--link", path("pinned"), "--once", "--uid", "7000000000000007"});
        QTRY_VERIFY(QFileInfo::exists(path("pinned")));
        Program right(KELVRA_FLASH_BIN,
                      {"--station", "--profile", file, "--json", "--count", "1", imagePath});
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
        QCOMPARE(accessibleName(info),
                 QStringLiteral("%1 bytes, sha256 %2").arg(img.size()).arg(sha256(img)));
        setup.findChild<QCheckBox *>()->setChecked(true); // pin it

        auto *record = setup.findChildren<QLineEdit *>().at(2);
        QCOMPARE(accessibleName(record), QString("Record destination"));
        auto resultText = [&] { return accessibleName(setup.findChild<QLabel *>("recordResult")); };
        record->setText(path("no-such-folder/line.db"));
        QVERIFY(!setup.testRecords());
        QVERIFY2(resultText().contains("no-such-folder"), qPrintable(resultText()));
        record->setText(path("setup.db"));
        QVERIFY(setup.testRecords());
        QVERIFY2(resultText().contains(
                     "takes records: connected, the table is there and a test row was written "
                     "and rolled back"),
                 qPrintable(resultText()));
        QVERIFY(!QFileInfo::exists(path("setup.db"))); // made for the test, and removed again

        // The second slot first, relabelled.
        auto *table = setup.findChild<QTableWidget *>();
        table->item(1, 1)->setText("left");
        table->setCurrentCell(1, 1);
        for (QPushButton *b : setup.findChildren<QPushButton *>())
            if (b->text() == "Move &up")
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
        Program save(KELVRA_STATION_BIN,
                     {"--save-profile", file, "-p", path("boot0"), "-p", path("boot1"), "-t", "7",
                      "--retries", "2", "--again", "--record",
                      "postgresql://line:secret@db.example/x", "--station-name", "bench-2",
                      imagePath},
                     env);
        QCOMPARE(save.finish(), 0);
        QString problem;
        std::optional<StationProfile> saved = StationProfile::load(file, &problem);
        QVERIFY2(saved, qPrintable(problem));
        QCOMPARE(saved->slots,
                 (QList<StationProfile::Slot>{{"1", path("boot0")}, {"2", path("boot1")}}));
        QCOMPARE(saved->timeoutSeconds, 7.0);
        QCOMPARE(saved->retries, 2);
        QVERIFY(saved->again);
        QCOMPARE(saved->record, QString("postgresql://line@db.example/x"));
        QCOMPARE(saved->stationName, QString("bench-2"));
        QCOMPARE(saved->imagePath, imagePath);

        saved->record = db;
        QVERIFY(saved->save(file, &problem));
        Program quick(KELVRA_DEVSIM_BIN,
                      {"--link", path("boot0"), "--uid", "9000000000000001", "--once"});
        Program slow(KELVRA_DEVSIM_BIN, {"--link", path("boot1"), "--uid", "9000000000000002",
                                         "--once", "--flash-ms", "300"});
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

    // The engineer locks and pins the profile on disk (an editor, a copy from the line's
    // share) while the window is open: the window reads it again at once, whether written in
    // place or renamed over, says what changed, and a lock takes Setup away.
    void profileChangedOnDiskIsTaken_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("lock");
        QTest::addColumn<bool>("otherImage");
        QTest::newRow("locked and pinned, written in place") << false << true << false;
        QTest::newRow("locked and pinned, renamed over") << true << true << false;
        QTest::newRow("pinned to another image") << false << false << true;
    }
    void profileChangedOnDiskIsTaken()
    {
        QFETCH(bool, renamed);
        QFETCH(bool, lock);
        QFETCH(bool, otherImage);
        const QString file = path(
            QStringLiteral("watched-%1.kstation").arg(QTest::currentDataTag()).replace(' ', '-'));
        const StationProfile open = profile({"w1"});
        StationWindow window;
        QVERIFY(showSaved(window, open, file));
        auto *setup = setupButton(window);
        QVERIFY(setup && setup->isVisible());

        const QString pin = otherImage ? QString(64, 'e') : sha256(img);
        QVERIFY(rewriteProfile(file, lock, pin, renamed));
        QTRY_VERIFY_WITH_TIMEOUT(window.profile().imageSha256 == pin, 10000);
        QCOMPARE(window.profile().locked, lock);
        QCOMPARE(setup->isVisible(), !lock);
        const QString said = accessibleName(window.findChild<QLabel *>("note"));
        QVERIFY2(said.contains("changed on disk and was read again") &&
                     said.contains(QStringLiteral("\"image_sha256\": none → %1").arg(pin)) &&
                     said.contains("\"locked\": false → true") == lock,
                 qPrintable(said));
        // A pin that the image on disk does not match is said at once, not first at Start.
        QCOMPARE(window.problemText().contains("not the one this station was set up for"),
                 otherImage);
        if (lock) {
            window.editProfile(); // asked directly: a locked station still offers no dialog
            QVERIFY(!QApplication::activeModalWidget());
        }
        QVERIFY(profileOnDisk(file).locked == lock && profileOnDisk(file).imageSha256 == pin);
    }

    // Setup open while the profile is locked and pinned on disk: Save is refused, naming the
    // change, the file keeps its lock and pin, and Reload takes the file's profile.
    void setupRefusesToWriteOverAChangedProfile()
    {
        const QString file = path("setup-raced.kstation");
        const StationProfile open = profile({"s1"});
        StationWindow window;
        QVERIFY(showSaved(window, open, file));

        QString refused;
        bool stillOpen = false;
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<StationSetup *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            driver.stop();
            if (!rewriteProfile(file, true, sha256(img), false))
                return dialog->reject();
            // The engineer's edit, then OK.
            dialog->findChildren<QLineEdit *>().at(3)->setText("line-9"); // station name
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
            stillOpen = dialog->isVisible();
            auto *note = dialog->findChild<QLabel *>("changeNote");
            refused = note && note->isVisible() ? accessibleName(note) : QString();
            for (QPushButton *b : dialog->findChildren<QPushButton *>())
                if (b->text() == "R&eload the profile" && b->isVisible())
                    return b->click();
            dialog->reject();
        });
        driver.start(20);
        window.editProfile();
        driver.stop();
        QVERIFY(stillOpen);
        QVERIFY2(
            refused.startsWith(
                "Not saved: setup-raced.kstation changed on disk since it was read") &&
                refused.contains("\"locked\": false → true") &&
                refused.contains(QStringLiteral("\"image_sha256\": none → %1").arg(sha256(img))),
            qPrintable(refused));
        const StationProfile onDisk = profileOnDisk(file);
        QVERIFY(onDisk.locked);
        QCOMPARE(onDisk.imageSha256, sha256(img));
        QCOMPARE(onDisk.stationName, QString("line-1"));
        QVERIFY(window.profile().locked); // reloaded
        QCOMPARE(window.profile(), onDisk);
        QVERIFY(!setupButton(window)->isVisible());
    }

    // A change during a run does not alter the run; it is said at once and taken when the
    // run stops.
    void profileChangedDuringARun()
    {
        const QString file = path("running.kstation");
        const StationProfile open = profile({"r1"});
        StationWindow window;
        QVERIFY(showSaved(window, open, file));
        QVERIFY2(window.startStation(), qPrintable(window.problemText()));
        QVERIFY(rewriteProfile(file, true, sha256(img), false));
        QTRY_VERIFY_WITH_TIMEOUT(window.problemText().contains("this run goes on as it started"),
                                 10000);
        QVERIFY2(window.problemText().contains("\"locked\": false → true"),
                 qPrintable(window.problemText()));
        QCOMPARE(window.profile(), open);
        QSignalSpy stopped(&window, &StationWindow::stationStopped);
        window.abortStation();
        QTRY_VERIFY_WITH_TIMEOUT(stopped.count() == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.profile().locked, 10000);
        QCOMPARE(window.profile().imageSha256, sha256(img));
        QVERIFY(!setupButton(window)->isVisible());
    }

    // Stop: the device in flight finishes and no new one starts, though one announces itself
    // on another slot meanwhile; Start again flashes it, and the counters count from Start.
    void stopStartsNoNewDevice()
    {
        const QString db = path("drain.db");
        // Five blocks of two seconds each: still in flight when the second device comes.
        Program slow(KELVRA_DEVSIM_BIN, {"--link", path("drainA"), "--uid", "A000000000000001",
                                         "--once", "--flash-ms", "2000"});
        QTRY_VERIFY(QFileInfo::exists(path("drainA")));
        StationWindow window;
        window.setProfile(profile({"drainA", "drainB"}, db));
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0].startsWith("Slot 1, drainA: flashing A000000000000001"),
            qPrintable(tileTexts(window).join(" | ")), 10000);
        window.stopStation();
        Program late(KELVRA_DEVSIM_BIN,
                     {"--link", path("drainB"), "--uid", "B000000000000002", "--once"});
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[1],
                                  QString("Slot 2, drainB: not started: the station is stopping"),
                                  8000);
        QVERIFY2(tileTexts(window)[0].startsWith("Slot 1, drainA: flashing A000000000000001"),
                 qPrintable(tileTexts(window)[0]));
        QTRY_VERIFY_WITH_TIMEOUT(!window.isRunning(), 30000);
        QVERIFY2(tileTexts(window)[0].startsWith("Slot 1, drainA: OK, A000000000000001"),
                 qPrintable(tileTexts(window).join(" | ")));
        QVERIFY2(!tileTexts(window)[1].contains("B000000000000002"),
                 qPrintable(tileTexts(window).join(" | ")));
        QCOMPARE(sqliteRows(db, "uid = 'B000000000000002'"), 0);
        QCOMPARE(window.countersText(),
                 QString("OK 1 · failed 0 · yield 100.0 % · 1 device in the last hour · stopped"));

        // Start again: the device that waited is flashed; the counters start from nothing.
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[1].startsWith("Slot 2, drainB: OK, B000000000000002"),
            qPrintable(tileTexts(window).join(" | ")), 15000);
        QTRY_COMPARE(window.countersText(),
                     QString("OK 1 · failed 0 · yield 100.0 % · 1 device in the last hour"));
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QCOMPARE(sqliteRows(db, "uid = 'B000000000000002' AND result = 'ok'"), 1);
        QCOMPARE(sqliteRows(db), 2);
    }

    // The engineer points the station at another store between two runs (Setup, or another
    // profile opened): the next run's records go there, not to the store of the first run.
    void recordsFollowTheProfile()
    {
        const QString first = path("first.db");
        const QString second = path("second.db");
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("move"), "--uid",
                                            "C000000000000000", "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("move0")) && QFileInfo::exists(path("move1")));
        StationWindow window;
        window.setProfile(profile({"move0"}, first));
        QVERIFY(window.startStation());
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, move0: OK"), 15000);
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());

        // The tiles are the new profile's from the moment it is set, not the last run's.
        window.setProfile(profile({"move1"}, second));
        QCOMPARE(tileTexts(window), QStringList{"Slot 1, move1: stopped, adapter present"});
        QVERIFY2(window.startStation(), qPrintable(window.problemText()));
        QTRY_VERIFY2(window.recordsText().startsWith("Records: " + second),
                     qPrintable(window.recordsText()));
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, move1: OK"), 15000);
        QTRY_VERIFY(window.recordsText().contains("connected, 1 written"));
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QCOMPARE(sqliteRows(first, "uid = 'C000000000000000'"), 1);
        QCOMPARE(sqliteRows(first), 1);
        QCOMPARE(sqliteRows(second, "uid = 'C000000000000001'"), 1);

        // No store in the profile any more: nothing is written anywhere, and the header says so.
        window.setProfile(profile({"move0"}));
        QCOMPARE(window.recordsText(), QString("Records: none kept"));
    }

    // A station window with serial numbers: the tile says which number its board got, the
    // board received it, and a pool the store defines otherwise is refused before any port
    // is opened.
    void tilesShowTheSerialNumber()
    {
        const QString db = path("serials.db");
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("sn0"), "--uid", "5E00000000000001",
                                           "--once", "--out", path("sn0.bin")});
        QTRY_VERIFY(QFileInfo::exists(path("sn0")));
        StationProfile p = profile({"sn0"}, db);
        QString problem;
        p.serial = SerialPool::fromText(QStringLiteral("pool=win,offset=16,format=dec,width=6,"
                                                       "range=4200-4299"),
                                        QDir(dir.path()), &problem);
        QVERIFY2(p.serial, qPrintable(problem));
        StationWindow window;
        window.setProfile(p);
        QVERIFY2(window.startStation(), qPrintable(window.problemText()));
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, sn0: OK"), 15000);
        // The number stays with its "SN" where the line wraps.
        QVERIFY2(tileTexts(window)[0].contains("5E00000000000001 V1.2 SN" + QString(QChar(0xA0)) +
                                               "4200"),
                 qPrintable(tileTexts(window)[0]));
        QFile got(path("sn0.bin"));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.read(32), img.left(16) + QByteArray("004200") + img.mid(22, 10));
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());

        p.serial->first = 4201; // the same pool with other numbers: never
        window.setProfile(p);
        QVERIFY(!window.startStation());
        QVERIFY2(window.problemText().contains("holds the range 4200-4299"),
                 qPrintable(window.problemText()));
        window.close();
    }

    // One device given as two slots (the same path twice, or a link and its target) would have
    // two slots fight over one line: refused before any port is opened, as on the command line.
    void samePortTwice_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("said");
        QTest::newRow("same path") << "twice"
                                   << "port %1 given twice";
        QTest::newRow("link and target") << "twice-link"
                                         << "ports %1 and %2 are the same device";
    }
    void samePortTwice()
    {
        QFETCH(QString, second);
        QFETCH(QString, said);
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("twice"), "--uid", "D000000000000001",
                                           "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("twice")));
        QFile::remove(path("twice-link"));
        QVERIFY(QFile::link(QFileInfo(path("twice")).symLinkTarget(), path("twice-link")));
        StationProfile p = profile({"twice", second});
        StationWindow window;
        window.setProfile(p);
        QVERIFY(!window.startStation());
        QVERIFY(!window.isRunning());
        const QString expected = said.arg(p.slots[0].port, p.slots[1].port);
        QVERIFY2(window.problemText().contains(expected), qPrintable(window.problemText()));
        // The command line refuses the same profile the same way.
        const QString file = path("twice.kstation");
        QString problem;
        QVERIFY(p.save(file, &problem));
        Program flash(KELVRA_FLASH_BIN, {"--station", "--profile", file});
        QCOMPARE(flash.finish(), 2);
        QVERIFY2(flash.err.contains(expected), qPrintable(flash.err));
    }

    // The image replaced on disk mid-shift (no hash pinned): the station flashes the new one,
    // and the header names the image being flashed, not the one there at Start.
    void headerNamesTheImageFlashed()
    {
        const QByteArray before = fixture::patternImage(3000);
        const QByteArray after = fixture::patternImage(7000);
        const QString file = fixture::writeFile(dir, "shift.kvx", before);
        Program devices(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("swapimg"), "--uid",
                                            "E000000000000000", "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("swapimg0")) && QFileInfo::exists(path("swapimg1")));
        StationProfile p = profile({"swapimg0", "swapimg1x"});
        p.imagePath = file;
        StationWindow window;
        window.setProfile(p);
        QLabel *header = nullptr;
        for (QLabel *l : window.findChildren<QLabel *>())
            if (l->text().startsWith("Image: "))
                header = l;
        QVERIFY(header);
        QVERIFY2(header->text().contains(sha256(before).left(8)), qPrintable(header->text()));
        QVERIFY(window.startStation());
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, swapimg0: OK"), 15000);

        QVERIFY(!fixture::writeFile(dir, "shift.kvx.new", after).isEmpty());
        QVERIFY(::rename(QFile::encodeName(path("shift.kvx.new")).constData(),
                         QFile::encodeName(file).constData()) == 0);
        QVERIFY(QFile::link(path("swapimg1"), path("swapimg1x")));
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[1].startsWith("Slot 2, swapimg1x: OK"), 15000);
        QTRY_VERIFY2(header->text().contains(sha256(after).left(8)), qPrintable(header->text()));
        QVERIFY(header->text().contains("7 KiB"));
        QCOMPARE(accessibleName(header), header->text());
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
    }

    // A profile names its files relative to its own folder, whoever starts it from wherever:
    // the image, the SQLite store and the spool alike, so the window started from a desktop
    // and the command line started in the line's folder write the same store.
    void profilePathsRelativeToItsFolder()
    {
        QVERIFY(QDir(dir.path()).mkpath("line"));
        const QString file = path("line/rel.kstation");
        const QByteArray rel =
            R"({"image": "../fw.kvx", "slots": ["x"], "record": "line.db", "spool": "spool.jsonl"})";
        QVERIFY(!fixture::writeFile(dir, "line/rel.kstation", rel).isEmpty());
        QString problem;
        const std::optional<StationProfile> p = StationProfile::load(file, &problem);
        QVERIFY2(p, qPrintable(problem));
        QCOMPARE(p->imagePath, imagePath);
        QCOMPARE(p->record, path("line/line.db"));
        QCOMPARE(p->spool, path("line/spool.jsonl"));
        // A PostgreSQL address and an absolute path stay as they are; sqlite: keeps its prefix.
        const QByteArray abs =
            R"({"image": "/fw.kvx", "slots": ["x"], "record": "postgresql://u@h/db", "spool": "/var/s.jsonl"})";
        QVERIFY(!fixture::writeFile(dir, "line/pg.kstation", abs).isEmpty());
        const std::optional<StationProfile> pg =
            StationProfile::load(path("line/pg.kstation"), &problem);
        QVERIFY2(pg, qPrintable(problem));
        QCOMPARE(pg->record, QString("postgresql://u@h/db"));
        QCOMPARE(pg->spool, QString("/var/s.jsonl"));
        const QByteArray sqlite =
            R"({"image": "fw.kvx", "slots": ["x"], "record": "sqlite:line.db"})";
        QVERIFY(!fixture::writeFile(dir, "line/sq.kstation", sqlite).isEmpty());
        const std::optional<StationProfile> sq =
            StationProfile::load(path("line/sq.kstation"), &problem);
        QVERIFY2(sq, qPrintable(problem));
        QCOMPARE(sq->record, "sqlite:" + path("line/line.db"));

        // Saved and read back from elsewhere: the same files.
        QVERIFY(p->save(path("elsewhere.kstation"), &problem));
        const std::optional<StationProfile> moved =
            StationProfile::load(path("elsewhere.kstation"), &problem);
        QVERIFY2(moved, qPrintable(problem));
        QCOMPARE(moved->record, p->record);
        QCOMPARE(moved->spool, p->spool);

        // --save-profile given relative names: they are the ones of the folder it ran in.
        QVERIFY(QDir(dir.path()).mkpath("cwd"));
        QProcess save;
        save.setWorkingDirectory(path("cwd"));
        save.start(KELVRA_STATION_BIN,
                   {"-p", "ttyUSB9", "--record", "here.db", "--spool", "here.jsonl",
                    "--save-profile", path("line/saved.kstation"), imagePath});
        QVERIFY(save.waitForFinished(10000));
        QCOMPARE(save.exitCode(), 0);
        const std::optional<StationProfile> saved =
            StationProfile::load(path("line/saved.kstation"), &problem);
        QVERIFY2(saved, qPrintable(problem));
        QCOMPARE(saved->record, path("cwd/here.db"));
        QCOMPARE(saved->spool, path("cwd/here.jsonl"));
    }

    // A password in a PostgreSQL address never reaches a profile's file, however it is written.
    void passwordNeverStored_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "postgresql://line:Secr3t@db.example/records"
                               << "postgresql://line@db.example/records";
        QTest::newRow("postgres scheme") << "postgres://line:Secr3t@db.example:5433/records"
                                         << "postgres://line@db.example:5433/records";
        QTest::newRow("escaped") << "postgresql://line:Secr3t%40x@db.example/records"
                                 << "postgresql://line@db.example/records";
        QTest::newRow("at sign") << "postgresql://line:Secr3t@x@db.example/records"
                                 << "postgresql://line@db.example/records";
        QTest::newRow("hash") << "postgresql://line:Secr3t#1@db.example/records"
                              << "postgresql://line@db.example/records";
        QTest::newRow("slash") << "postgresql://line:Secr3t/1@db.example/records"
                               << "postgresql://line@db.example/records";
        QTest::newRow("space") << "postgresql://line:Secr3t 1@db.example/records"
                               << "postgresql://line@db.example/records";
        QTest::newRow("question mark")
            << "postgresql://line:Secr3t?1@db.example/records?connect_timeout=3"
            << "postgresql://line@db.example/records?connect_timeout=3";
        QTest::newRow("sslpassword")
            << "postgresql://line@db.example/records?sslpassword=Secr3t&sslmode=require"
            << "postgresql://line@db.example/records?sslmode=require";
        QTest::newRow("password option")
            << "postgresql://line@db.example/records?connect_timeout=3&password=Secr3t"
            << "postgresql://line@db.example/records?connect_timeout=3";
        QTest::newRow("upper-case scheme") << "PostgreSQL://line:Secr3t@db.example/records"
                                           << "PostgreSQL://line@db.example/records";
        QTest::newRow("no password")
            << "postgresql://line@db.example:5433/records?application_name=a@b"
            << "postgresql://line@db.example:5433/records?application_name=a@b";
    }
    void passwordNeverStored()
    {
        QFETCH(QString, record);
        QFETCH(QString, stored);
        StationProfile p = profile({"a"}, record);
        const QString file = path("pw.kstation");
        QString problem;
        QVERIFY2(p.save(file, &problem), qPrintable(problem));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY2(!text.contains("Secr3t"), text.constData());
        const std::optional<StationProfile> back = StationProfile::load(file, &problem);
        QVERIFY2(back, qPrintable(problem));
        QCOMPARE(back->record, stored);
        // The scheme is read as a URL's is, whatever its case: a PostgreSQL address, not a file.
        const std::optional<RecordDestination> d = RecordDestination::parse(stored, &problem);
        QVERIFY2(d, qPrintable(problem));
        QCOMPARE(d->driver, QString("QPSQL"));
    }

    // The window closed while devices are being flashed asks first; No leaves it flashing,
    // Yes records the downloads as interrupted, and what the store did not take (it is locked
    // by another program) is spooled.
    void closeWhileFlashing()
    {
        const QString db = path("close.db");
        const QString spool = path("close-spool.jsonl");
        Program slow(KELVRA_DEVSIM_BIN, {"--count", "2", "--link", path("closing"), "--uid",
                                         "F000000000000000", "--flash-ms", "1500"});
        QTRY_VERIFY(QFileInfo::exists(path("closing0")) && QFileInfo::exists(path("closing1")));
        StationProfile p = profile({"closing0", "closing1"}, db);
        p.spool = spool;
        auto window = std::make_unique<StationWindow>();
        window->setProfile(p);
        window->show();
        QVERIFY(window->startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(*window).filter(": flashing F00000000000000").size() ==
                                      2,
                                  qPrintable(tileTexts(*window).join(" | ")), 10000);
        // The store is held by another program from now on.
        QSqlDatabase other =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        other.setDatabaseName(db);
        QVERIFY(other.open());
        QSqlQuery lock(other);
        QVERIFY2(lock.exec("BEGIN EXCLUSIVE"), qPrintable(lock.lastError().text()));

        // Each message box as it comes: its text kept, answered with the next button given.
        QStringList asked;
        QList<QMessageBox::StandardButton> answers{QMessageBox::No};
        QTimer answering;
        connect(&answering, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || answers.isEmpty())
                return;
            asked << box->text();
            box->button(answers.takeFirst())->click();
        });
        answering.start(20);
        QVERIFY(!window->close());
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].startsWith("2 devices are being flashed."), qPrintable(asked[0]));
        QVERIFY(window->isRunning());

        // Yes, then the warning about the records the store did not take.
        answers = {QMessageBox::Yes, QMessageBox::Ok};
        QVERIFY(window->close());
        QVERIFY(!window->isRunning());
        QCOMPARE(asked.size(), 3);
        QVERIFY2(asked[2].startsWith("2 records are not in the database yet"),
                 qPrintable(asked[2]));
        QVERIFY2(asked[2].contains("2 records of this run are in the spool " + spool),
                 qPrintable(asked[2]));
        window.reset();
        QFile spooled(spool);
        QVERIFY(spooled.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = spooled.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        for (const QByteArray &line : lines)
            QCOMPARE(QJsonDocument::fromJson(line)["result"].toString(), QString("interrupted"));
        lock.exec("ROLLBACK");
        other.close();
    }

    // An adapter pulled during a download and put back: the tile says the connection was
    // lost while it is away, and the device is flashed once it is back; the counters count
    // the device by its last ending.
    void adapterPulledAndBack()
    {
        const QString db = path("pulled.db");
        StationWindow window;
        window.setProfile(profile({"pulled"}, db));
        QVERIFY(window.startStation());
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[0], QString("Slot 1, pulled: no adapter"),
                                  5000);
        {
            Program device(KELVRA_DEVSIM_BIN, {"--link", path("pulled"), "--uid",
                                               "9000000000000009", "--flash-ms", "1000"});
            QTRY_VERIFY_WITH_TIMEOUT(
                tileTexts(window)[0].startsWith("Slot 1, pulled: flashing 9000000000000009"),
                10000);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0] ==
                "Slot 1, pulled: FAILED, 9000000000000009 V1.2: connection lost; check the "
                "adapter and its cable (no adapter now)",
            qPrintable(tileTexts(window)[0]), 10000);
        QCOMPARE(window.countersText(),
                 QString("OK 0 · failed 1 · yield 0.0 % · 1 device in the last hour"));
        Program back(KELVRA_DEVSIM_BIN,
                     {"--link", path("pulled"), "--uid", "9000000000000009", "--once"});
        QTRY_VERIFY2_WITH_TIMEOUT(
            tileTexts(window)[0].startsWith("Slot 1, pulled: OK, 9000000000000009 V1.2"),
            qPrintable(tileTexts(window)[0]), 15000);
        QTRY_COMPARE(window.countersText(),
                     QString("OK 1 · failed 0 · yield 100.0 % · 1 device in the last hour"));
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QCOMPARE(sqliteRows(db, "result = 'lost'"), 1);
        QCOMPARE(sqliteRows(db, "result = 'ok'"), 1);
    }

    // A slot whose port another program holds says so on its tile, naming the program, and
    // takes the port once it is let go.
    void portHeldByAnotherProgram()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        QFile::remove(path("held"));
        QVERIFY(QFile::link(pty.path, path("held")));
        // kelvra-flash waits on it for a device that never comes.
        auto holder = std::make_unique<Program>(
            KELVRA_FLASH_BIN, QStringList{"-p", path("held"), "-t", "60", imagePath});
        QTRY_VERIFY(pty.isOpenIn(holder->proc.processId()));
        StationWindow window;
        window.setProfile(profile({"held"}));
        QVERIFY(window.startStation());
        QTRY_VERIFY2(tileTexts(window)[0].startsWith("Slot 1, held: cannot be used: "),
                     qPrintable(tileTexts(window)[0]));
        // The holder by name and pid, and what to do about it.
        const QString said =
            QStringLiteral("is open in kelvra-flash (pid %1)").arg(holder->proc.processId());
        QVERIFY2(tileTexts(window)[0].contains(said), qPrintable(tileTexts(window)[0]));
        holder.reset();
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[0],
                                  QString("Slot 1, held: waiting for a device"), 10000);
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
    }

    // A second program reading the slot's port (a forgotten cat) is named on the tile: the
    // station takes the port all the same, and the operator sees why no device comes.
    void otherReaderOnTheTile()
    {
        RawPty pty;
        QVERIFY(pty.isOpen());
        QFile::remove(path("read-too"));
        QVERIFY(QFile::link(pty.path, path("read-too")));
        QProcess cat;
        cat.start(QStringLiteral("cat"), {pty.path});
        QVERIFY(cat.waitForStarted());
        QTRY_VERIFY(pty.isOpenIn(cat.processId()));
        StationWindow window;
        window.setProfile(profile({"read-too"}));
        QVERIFY(window.startStation());
        const QString expected =
            QStringLiteral("Slot 1, read-too: waiting for a device (%1 is also open in cat "
                           "(pid %2), which reads what the device sends)")
                .arg(path("read-too"))
                .arg(cat.processId());
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[0], expected, 10000);
        cat.kill();
        cat.waitForFinished();
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
    }

    // One device under two slots' names, there only after Start: one slot flashes it, the
    // other's tile says which slot has it.
    void oneDeviceUnderTwoNamesAfterStart()
    {
        QFile::remove(path("twice-late"));
        QFile::remove(path("twice-late-link"));
        QVERIFY(QFile::link(path("twice-late"), path("twice-late-link"))); // nothing behind it yet
        StationWindow window;
        window.setProfile(profile({"twice-late", "twice-late-link"}));
        QVERIFY(window.startStation());
        Program device(KELVRA_DEVSIM_BIN,
                       {"--link", path("twice-late"), "--uid", "D000000000000002", "--once"});
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(window).filter(": OK, D000000000000002").size() == 1,
                                  qPrintable(tileTexts(window).join(" | ")), 15000);
        const bool firstHasIt = tileTexts(window)[0].contains(": OK, ");
        const QString other = tileTexts(window)[firstHasIt ? 1 : 0];
        const QString expected =
            QStringLiteral("cannot be used: the same device as slot %1 (%2), which has it open")
                .arg(firstHasIt ? "1" : "2", path(firstHasIt ? "twice-late" : "twice-late-link"));
        QVERIFY2(other.contains(expected), qPrintable(other));
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
    }

    // Abort is the operator's: it asks first (No, the default, changes nothing); Yes ends the
    // download as aborted on the tile, in the record and in the header, whose yield leaves it
    // out and says so.
    void abortAsksAndIsTheOperators()
    {
        const QString db = path("abort.db");
        Program device(KELVRA_DEVSIM_BIN, {"--link", path("abort"), "--uid", "A000000000000001",
                                           "--once", "--flash-ms", "2000"});
        QTRY_VERIFY(QFileInfo::exists(path("abort")));
        StationWindow window;
        QList<bool> chimes;
        connect(&window, &StationWindow::chimed, this, [&](bool ok) { chimes << ok; });
        window.setProfile(profile({"abort"}, db));
        window.show();
        QVERIFY(window.startStation());
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].contains(": flashing A000000000000001"),
                                 10000);
        QPushButton *abort = buttonNamed(window, "&Abort");
        QVERIFY(abort && abort->isEnabled());
        {
            Answer no(QMessageBox::No);
            abort->click();
            QVERIFY2(no.asked.startsWith("Abort the devices being flashed?"), qPrintable(no.asked));
            QVERIFY(no.defaultNo);
        }
        QVERIFY(window.isRunning());
        QVERIFY(tileTexts(window)[0].contains(": flashing A000000000000001"));
        {
            Answer yes(QMessageBox::Yes);
            abort->click();
            QVERIFY(!yes.asked.isEmpty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!window.isRunning(), 15000);
        QVERIFY2(tileTexts(window)[0].startsWith(
                     "Slot 1, abort: ABORTED, A000000000000001 V1.2: aborted by the operator; "
                     "press Start to flash it again"),
                 qPrintable(tileTexts(window)[0]));
        QCOMPARE(window.countersText(),
                 QString("OK 0 · failed 0 · yield – (1 aborted, not counted) · 1 device in the "
                         "last hour · stopped"));
        // Not the three beeps of a failed device: the operator knows what Abort did.
        QCOMPARE(chimes, QList<bool>{});
        window.close();
        QCOMPARE(sqliteRows(db, "result = 'aborted' AND uid = 'A000000000000001'"), 1);
        QCOMPARE(sqliteRows(db), 1);
    }

    // A stopped station is unmistakable: a banner across the tiles, which dim; and each tile
    // still says whether its adapter is there, as adapters come and go.
    void stoppedLooksStopped()
    {
        auto device = std::make_unique<Program>(
            KELVRA_DEVSIM_BIN, QStringList{"--link", path("here"), "--uid", "B100000000000001",
                                           "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("here")));
        QFile::remove(path("absent"));
        StationWindow window;
        window.setProfile(profile({"here", "absent"}));
        window.show();
        auto dimmed = [&] {
            int n = 0;
            for (SlotTile *tile : window.tiles())
                n += tile->isDimmed();
            return n;
        };
        QCOMPARE(tileTexts(window), (QStringList{"Slot 1, here: stopped, adapter present",
                                                 "Slot 2, absent: stopped, no adapter"}));
        QCOMPARE(window.bannerText(), QString("STOPPED — no device is flashed: press Start"));
        QCOMPARE(accessibleName(window.findChild<QLabel *>("banner")), window.bannerText());
        QCOMPARE(dimmed(), 2);
        // What a small tile cuts short is whole in its tooltip and accessible description.
        QAccessibleInterface *tile = QAccessible::queryAccessibleInterface(window.tiles()[1]);
        QVERIFY(tile);
        QCOMPARE(tile->text(QAccessible::Description), tileTexts(window)[1]);
        QCOMPARE(window.tiles()[1]->toolTip(), tileTexts(window)[1]);

        QVERIFY(window.startStation());
        QTRY_VERIFY(window.bannerText().isEmpty());
        QCOMPARE(dimmed(), 0);
        QTRY_COMPARE(tileTexts(window)[1], QString("Slot 2, absent: no adapter"));
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].startsWith("Slot 1, here: OK"), 15000);
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());
        QCOMPARE(window.bannerText(), QString("STOPPED — no device is flashed: press Start"));
        QCOMPARE(dimmed(), 2);
        QCOMPARE(tileTexts(window)[1], QString("Slot 2, absent: stopped, no adapter"));

        // Pulled while stopped: the result stays, and says its adapter has gone; one plugged
        // in says it is there.
        device.reset();
        QTRY_VERIFY_WITH_TIMEOUT(tileTexts(window)[0].endsWith(" (no adapter now)"), 5000);
        QVERIFY(tileTexts(window)[0].startsWith("Slot 1, here: OK"));
        Program later(KELVRA_DEVSIM_BIN, {"--link", path("absent")});
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[1],
                                  QString("Slot 2, absent: stopped, adapter present"), 5000);
    }

    // Closing a running station asks, even with nothing in flight (default No); notes belong
    // to their run; Start is the default button.
    void runningIdleStation()
    {
        StationWindow window;
        window.setProfile(profile({"idle"}));
        window.show();
        QPushButton *start = buttonNamed(window, "&Start");
        QVERIFY(start && start->isDefault() && start->isEnabled());
        QVERIFY(window.startStation());
        QVERIFY(!start->isEnabled());
        {
            Answer no(QMessageBox::No);
            QVERIFY(!window.close());
            QCOMPARE(no.asked, QString("The station is running. Stop it and close?"));
            QVERIFY(no.defaultNo);
        }
        QVERIFY(window.isRunning());
        window.stopStation();
        QVERIFY(accessibleName(window.findChild<QLabel *>("note")).startsWith("stopping: "));
        QTRY_VERIFY(!window.isRunning());
        QVERIFY(window.startStation());
        QCOMPARE(accessibleName(window.findChild<QLabel *>("note")), QString());
        Answer yes(QMessageBox::Yes);
        QVERIFY(window.close());
        QVERIFY(!window.isRunning());
    }

    // The open-profile dialog starts where the last profile came from, and the latest
    // profiles are offered again, the latest first.
    void recentProfilesAreRemembered()
    {
        QSettings(SettingsName).clear();
        StationWindow window;
        const QString a = path("recent/a.kstation");
        const QString b = path("recent/b.kstation");
        QVERIFY(QDir().mkpath(path("recent")));
        QString problem;
        QVERIFY(profile({"ra"}).save(a, &problem));
        QVERIFY(profile({"rb"}).save(b, &problem));
        QVERIFY(window.openProfileFile(a));
        QVERIFY(window.openProfileFile(b));
        QVERIFY(window.openProfileFile(a));
        QCOMPARE(window.recentProfiles(), (QStringList{a, b}));
        QCOMPARE(QSettings(SettingsName).value("profiles/folder").toString(), path("recent"));
        // Where the manual says the window keeps them.
        QVERIFY(QFile::exists(path("config/kelvra-station.conf")));
        StationWindow another;
        QCOMPARE(another.recentProfiles(), (QStringList{a, b}));
    }

    // Nothing essential is cut at any size a tile gets on a line's screen (8 to 128 slots,
    // 1366x768 to 1920x1080): the label and the state word whole, the label the largest, then
    // the word, then the rest, of which at least a line shows.
    void tileWordsFit_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("state");
        const QList<QSize> sizes = {{96, 40},   {104, 57},  {113, 59},  {150, 87},
                                    {225, 110}, {270, 150}, {450, 210}, {630, 310}};
        for (const QSize &size : sizes)
            for (int state = int(SlotView::State::NoAdapter);
                 state <= int(SlotView::State::Stopped); ++state)
                QTest::addRow("%dx%d, state %d", size.width(), size.height(), state)
                    << size << state;
    }
    void tileWordsFit()
    {
        QFETCH(QSize, size);
        QFETCH(int, state);
        SlotTile tile;
        tile.resize(size);
        tile.setView(longest(SlotView::State(state)));
        const SlotTile::TextSizes t = tile.textSizes();
        const QByteArray got = QStringLiteral("label %1 px%2, word %3 px%4, rest %5 px x %6")
                                   .arg(t.labelPx)
                                   .arg(t.labelWhole ? "" : " (cut)")
                                   .arg(t.wordPx)
                                   .arg(t.wordWhole ? "" : " (cut)")
                                   .arg(t.detailPx)
                                   .arg(t.detailLines)
                                   .toUtf8();
        QVERIFY2(t.labelWhole && t.wordWhole, got.constData());
        QVERIFY2(t.labelPx >= t.wordPx && t.wordPx >= t.detailPx, got.constData());
        if (!SlotTile::detailText(tile.view()).isEmpty())
            QVERIFY2(t.detailLines >= 1, got.constData());
    }

    // A device's serial number stays with its "SN" when the tile's text wraps, at every width
    // and size the tile wraps it at as long as the two fit on one line.
    void tileSerialWrapsWhole()
    {
        SlotView v = longest(SlotView::State::Ok);
        v.serial = QStringLiteral("100001");
        const QString text = SlotTile::detailText(v);
        QVERIFY2(text.contains("SN") && text.contains("100001"), qPrintable(text));
        SlotTile tile;
        QFont font = tile.font();
        int checked = 0;
        for (int px : {9, 14, 22, 30}) {
            font.setPixelSize(px);
            const QFontMetrics m(font);
            for (int width = m.horizontalAdvance("SN 100001") + 2; width < 700; width += 7) {
                QTextLayout layout(text, font);
                QTextOption option;
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere); // as the tile
                layout.setTextOption(option);
                layout.beginLayout();
                QStringList lines;
                for (QTextLine line = layout.createLine(); line.isValid();
                     line = layout.createLine()) {
                    line.setLineWidth(width);
                    lines << text.mid(line.textStart(), line.textLength()).trimmed();
                }
                layout.endLayout();
                for (const QString &line : std::as_const(lines))
                    QVERIFY2(!line.endsWith("SN") && !line.startsWith("100001"),
                             qPrintable(QStringLiteral("%1 px, %2 px wide: %3")
                                            .arg(px)
                                            .arg(width)
                                            .arg(lines.join(" | "))));
                checked += lines.size() > 1;
            }
        }
        QVERIFY(checked > 0); // some widths wrapped
    }

    // The words grow with the tile.
    void tileWordsGrow()
    {
        int lastWord = 0;
        int lastLabel = 0;
        for (const QSize &size :
             {QSize(150, 87), QSize(225, 110), QSize(450, 210), QSize(630, 310), QSize(900, 450)}) {
            SlotTile tile;
            tile.resize(size);
            tile.setView(longest(SlotView::State::Failed));
            const SlotTile::TextSizes t = tile.textSizes();
            QVERIFY2(t.wordPx > lastWord && t.labelPx > lastLabel,
                     qPrintable(QStringLiteral("%1x%2: label %3, word %4")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(t.labelPx)
                                    .arg(t.wordPx)));
            lastWord = t.wordPx;
            lastLabel = t.labelPx;
        }
        QVERIFY2(lastWord >= 48, qPrintable(QString::number(lastWord)));
    }

    // Every state's words read against its tile's colour (WCAG AA, 4.5:1), dimmed or not, and
    // Start's and the banner's.
    void contrast_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("fill");
        const QList<std::pair<const char *, SlotView::State>> all = {
            {"no adapter", SlotView::State::NoAdapter}, {"unusable", SlotView::State::Unusable},
            {"waiting", SlotView::State::Waiting},      {"identified", SlotView::State::Identified},
            {"flashing", SlotView::State::Flashing},    {"ok", SlotView::State::Ok},
            {"failed", SlotView::State::Failed},        {"aborted", SlotView::State::Aborted},
            {"stopped", SlotView::State::Stopped}};
        for (const auto &[name, state] : all) {
            for (const bool dim : {false, true}) {
                const QColor fill = SlotTile::stateColor(state, dim);
                QTest::addRow("%s%s", name, dim ? ", dimmed" : "")
                    << SlotTile::textColor(fill) << fill;
            }
        }
        QTest::newRow("start") << QColor(StationWindow::StartText)
                               << QColor(StationWindow::StartFill);
        QTest::newRow("start, off")
            << QColor(StationWindow::StartOffText) << QColor(StationWindow::StartOffFill);
        QTest::newRow("banner") << QColor(StationWindow::BannerText)
                                << QColor(StationWindow::BannerFill);
    }
    void contrast()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, fill);
        const double ratio = SlotTile::contrastRatio(text, fill);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                              .arg(text.name(), fill.name())
                                              .arg(ratio, 0, 'f', 2)));
    }

    // The ratio itself, against the figures WCAG gives.
    void contrastRatio()
    {
        QCOMPARE(qRound(SlotTile::contrastRatio(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(qRound(SlotTile::contrastRatio(Qt::white, Qt::white) * 100), 100);
        // #767676 on white is the lightest grey that passes AA: 4.54:1.
        QCOMPARE(qRound(SlotTile::contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white) * 100), 454);
        // White on the old green was 2.5:1; the tile's text on it now is not white.
        QVERIFY(SlotTile::contrastRatio(Qt::white, SlotTile::stateColor(SlotView::State::Ok)) < 3);
        QCOMPARE(SlotTile::textColor(SlotTile::stateColor(SlotView::State::Ok)), QColor(Qt::black));
    }

    // Each way a download fails, as the tile says it in plain words and the record keeps it.
    void failureReasons_data()
    {
        QTest::addColumn<QStringList>("device");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("said"); // the tile, after "Slot 1, why: FAILED, <uid> V1.2: "
        QTest::addColumn<QStringList>("results"); // what the records keep, one row each at least
        QTest::newRow("time-out")
            << QStringList{"--flash-ms", "3000", "--once"} << 1.0 << 3
            << "no answer within the time-out (1 s); reseat the board and check its cable"
            << QStringList{"timeout"};
        QTest::newRow("canceled") << QStringList{"--cancel-after", "1", "--restart-ms", "100000"}
                                  << 10.0 << 3
                                  << "canceled by the device; reseat the board and check its cable"
                                  << QStringList{"canceled"};
        // Given up: said once on the tile with what to do, and recorded as such.
        QTest::newRow("given up") << QStringList{"--cancel-after", "1", "--restart-ms", "200"}
                                  << 10.0 << 1 << "failed once in this run; take it off the line"
                                  << QStringList{"canceled", "given-up"};
    }
    void failureReasons()
    {
        QFETCH(QStringList, device);
        QFETCH(double, timeout);
        QFETCH(int, attempts);
        QFETCH(QString, said);
        QFETCH(QStringList, results);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const QString db = path(tag + ".db");
        StationProfile p = profile({"why"}, db);
        p.timeoutSeconds = timeout;
        p.attempts = attempts;
        StationWindow window;
        window.setProfile(p);
        QVERIFY(window.startStation());
        Program sim(KELVRA_DEVSIM_BIN,
                    QStringList{"--link", path("why"), "--uid", "ABCDEF0123456789"} + device);
        QTRY_COMPARE_WITH_TIMEOUT(
            tileTexts(window)[0],
            QStringLiteral("Slot 1, why: FAILED, ABCDEF0123456789 V1.2: ") + said, 15000);
        QTRY_COMPARE(window.countersText(),
                     QString("OK 0 · failed 1 · yield 0.0 % · 1 device in the last hour"));
        if (results.contains("given-up"))
            QTest::qWait(1000); // time for the device to announce itself a few times more
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        for (const QString &result : std::as_const(results))
            QVERIFY2(sqliteRows(db, QStringLiteral("result = '%1' AND uid = 'ABCDEF0123456789'")
                                        .arg(result)) >= 1,
                     qPrintable(result));
        QCOMPARE(sqliteRows(db, "result = 'ok'"), 0);
        // The device went on announcing after the give-up (every 200 ms in that case, for the
        // second waited above): the give-up is recorded once all the same.
        if (results.contains("given-up"))
            QCOMPARE(sqliteRows(db, "result = 'given-up'"), 1);
        QFile::remove(path("why"));
    }

    // While the image cannot be used (gone, or not the pinned one) no device is started or
    // recorded: every idle tile says why, and once the image is back the device is flashed.
    void imageUnusableStartsNoDevice_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("said");
        QTest::newRow("image gone") << "delete"
                                    << "IMAGE: no such file";
        QTest::newRow("pinned image replaced") << "replace"
                                               << "the image is not the one this station was set "
                                                  "up for (sha256 OTHER…, set up for PINNED…)";
    }
    void imageUnusableStartsNoDevice()
    {
        QFETCH(QString, change);
        QFETCH(QString, said);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const QString db = path(tag + "-unusable.db");
        const QString file = fixture::writeFile(dir, tag + "-unusable.kvx", img);
        const QByteArray other = fixture::patternImage(2048);
        StationProfile p = profile({"unus1", "unus2"}, db);
        p.imagePath = file;
        p.imageSha256 = change == "replace" ? sha256(img) : QString();
        StationWindow window;
        window.setProfile(p);
        QVERIFY(window.startStation());
        if (change == "delete")
            QVERIFY(QFile::remove(file));
        else
            QVERIFY(!fixture::writeFile(dir, tag + "-unusable.kvx", other).isEmpty());
        Program sim(KELVRA_DEVSIM_BIN,
                    QStringList{"--link", path("unus1"), "--uid", "ABCDEF0123456789", "--once"});
        Program idle(KELVRA_DEVSIM_BIN,
                     QStringList{"--link", path("unus2"), "--uid", "ABCDEF0123456780", "--once"});
        const QString why =
            QStringLiteral("not flashing: ") + QString(said)
                                                   .replace("IMAGE", file)
                                                   .replace("OTHER", sha256(other).left(8))
                                                   .replace("PINNED", sha256(img).left(8));
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[0], QStringLiteral("Slot 1, unus1: ") + why,
                                  15000);
        QTRY_COMPARE_WITH_TIMEOUT(tileTexts(window)[1], QStringLiteral("Slot 2, unus2: ") + why,
                                  15000);
        QTest::qWait(1000); // the devices keep announcing themselves
        QCOMPARE(sqliteRows(db), 0);
        QVERIFY(!fixture::writeFile(dir, tag + "-unusable.kvx", img).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            window.countersText(),
            QString("OK 2 · failed 0 · yield 100.0 % · 2 devices in the last hour"), 20000);
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QCOMPARE(sqliteRows(db), 2);
        QCOMPARE(sqliteRows(db, "result = 'ok'"), 2);
        QFile::remove(path("unus1"));
        QFile::remove(path("unus2"));
    }

    // The grid fits the window's width for 1 to 128 slots (rows beyond its height scroll),
    // tiles in slot order row by row; at 1366×768 eight slots need no scrolling at all.
    void gridFitsTheWindow_data()
    {
        QTest::addColumn<int>("slots");
        QTest::addColumn<QSize>("size");
        for (int n : {1, 8, 24, 32, 64, 128})
            QTest::addRow("%d at 1366x768", n) << n << QSize(1366, 768);
        for (int n : {8, 32, 128})
            QTest::addRow("%d at 1920x1080", n) << n << QSize(1920, 1080);
        QTest::newRow("128 at 1024x640") << 128 << QSize(1024, 640);
        QTest::newRow("8 at 800x600") << 8 << QSize(800, 600);
    }
    void gridFitsTheWindow()
    {
        QFETCH(int, slots);
        QFETCH(QSize, size);
        QStringList ports;
        for (int i = 0; i < slots; ++i)
            ports << QStringLiteral("grid%1").arg(i);
        StationWindow window;
        window.setProfile(profile(ports));
        // Shown at another size first, as a window maximized at start is: the tiles follow.
        window.resize(size == QSize(1024, 640) ? QSize(1366, 768) : QSize(1024, 640));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(size);
        const QList<SlotTile *> tiles = window.tiles();
        QCOMPARE(tiles.size(), slots);
        auto *area = qobject_cast<QAbstractScrollArea *>(
            tiles[0]->parentWidget()->parentWidget()->parentWidget());
        QVERIFY(area);
        QTRY_VERIFY2(!area->horizontalScrollBar()->isVisible(),
                     qPrintable(QStringLiteral("%1 wide for a viewport of %2")
                                    .arg(tiles[0]->parentWidget()->width())
                                    .arg(area->viewport()->width())));
        for (int i = 1; i < slots; ++i) {
            const QPoint a = tiles[i - 1]->pos();
            const QPoint b = tiles[i]->pos();
            QVERIFY2(b.y() > a.y() || (b.y() == a.y() && b.x() > a.x()),
                     qPrintable(QString::number(i)));
        }
        // On a line's screen every tile is seen at once, up to 128, and none is below its
        // smallest.
        if (size.width() >= 1366) {
            QTRY_VERIFY2(
                !area->verticalScrollBar()->isVisible(),
                qPrintable(
                    QStringLiteral("tiles %1x%2").arg(tiles[0]->width()).arg(tiles[0]->height())));
            QVERIFY(tiles[0]->height() >= tiles[0]->minimumSizeHint().height());
            QVERIFY(tiles[0]->width() >= tiles[0]->minimumSizeHint().width());
        }
        if (slots <= 8 && size.width() >= 1366)
            QVERIFY2(tiles[0]->height() >= 150, qPrintable(QString::number(tiles[0]->height())));
    }

    // However long the header's texts get (a store's error, a deep spool folder), the window
    // stays within a 1366×768 screen: Stop and Abort are never pushed off it.
    void longHeaderStaysOnScreen()
    {
        const QString deep = path(QString("very-long-folder-name-of-the-line/").repeated(8));
        QVERIFY(QDir().mkpath(deep));
        StationProfile p =
            profile({"long1", "long2"}, deep + "records-of-the-line-three-station.db");
        p.spool = deep + "spool-of-the-line-three-station.jsonl";
        StationWindow window;
        window.setProfile(p);
        window.resize(1366, 768);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.startStation());
        QTRY_VERIFY(window.recordsText().contains("connected"));
        QVERIFY2(window.minimumSizeHint().width() <= 1366,
                 qPrintable(QString::number(window.minimumSizeHint().width())));
        QTRY_VERIFY2(window.width() <= 1366, qPrintable(QString::number(window.width())));
        window.abortStation();
        QTRY_VERIFY(!window.isRunning());
    }

    // Stop with several devices in flight: each finishes and is recorded once, the run ends
    // after the last; Start again counts from nothing and records nothing twice.
    void stopWithSeveralInFlight()
    {
        const QString db = path("several.db");
        Program devices(KELVRA_DEVSIM_BIN,
                        {"--count", "3", "--link", path("several"), "--uid", "5100000000000000",
                         "--flash-ms", "600", "--restart-ms", "100000"});
        QTRY_VERIFY(QFileInfo::exists(path("several0")) && QFileInfo::exists(path("several2")));
        StationWindow window;
        window.setProfile(profile({"several0", "several1", "several2"}, db));
        QList<bool> chimes;
        connect(&window, &StationWindow::chimed, this, [&](bool ok) { chimes << ok; });
        QVERIFY(window.startStation());
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(window).filter(": flashing 51000000000000").size() == 3,
                                  qPrintable(tileTexts(window).join(" | ")), 10000);
        window.stopStation();
        QVERIFY(window.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!window.isRunning(), 20000);
        QCOMPARE(tileTexts(window)
                     .filter(QRegularExpression(": OK, 510000000000000[012] V1.2, "))
                     .size(),
                 3);
        QCOMPARE(window.countersText(),
                 QString("OK 3 · failed 0 · yield 100.0 % · 3 devices in the last hour · stopped"));
        QCOMPARE(chimes, (QList<bool>{true, true, true}));

        QVERIFY(window.startStation());
        QTRY_COMPARE(tileTexts(window).filter(": waiting for a device").size(), 3);
        QCOMPARE(window.countersText(),
                 QString("OK 0 · failed 0 · yield – · 0 devices in the last hour"));
        window.stopStation();
        QTRY_VERIFY(!window.isRunning());
        window.close();
        QCOMPARE(sqliteRows(db, "result = 'ok'"), 3);
        QCOMPARE(sqliteRows(db), 3);
    }

    // Closing while the lines are stuck (adapters that stopped taking bytes, each port's close
    // waiting for its output in vain): the window waits for the station to end before it lets
    // go of the records, so every download is recorded as interrupted, none lost.
    void closeWithStuckLines()
    {
        const int n = 6;
        const QString file = fixture::writeFile(dir, "big.kvx", fixture::patternImage(400 * 1024));
        const QString db = path("stuck.db");
        std::vector<std::unique_ptr<RawPty>> lines;
        StationProfile p = profile({}, db);
        p.imagePath = file;
        p.spool = path("stuck-spool.jsonl");
        for (int i = 0; i < n; ++i) {
            lines.push_back(std::make_unique<RawPty>());
            QVERIFY(lines.back()->isOpen());
            p.slots.append({QString::number(i + 1), lines.back()->path});
        }
        auto window = std::make_unique<StationWindow>();
        window->setProfile(p);
        window->show();
        QVERIFY(window->startStation());
        QTRY_COMPARE(tileTexts(*window).filter(": waiting for a device").size(), n);
        auto send = [](const RawPty &line, const QByteArray &bytes) {
            return ::write(line.master, bytes.constData(), size_t(bytes.size())) ==
                   ssize_t(bytes.size());
        };
        auto received = [](const RawPty &line) {
            QByteArray got;
            char buf[8192];
            for (ssize_t r; (r = ::read(line.master, buf, sizeof buf)) > 0;)
                got.append(buf, r);
            return got;
        };
        for (int i = 0; i < n; ++i) {
            const RawPty &line = *lines[size_t(i)];
            QByteArray identity = QByteArray::fromHex("DEAD000000000000") + QByteArray(8, '\0');
            identity[7] = char(i);
            identity[10] = 2; // V1.2
            identity[11] = 1;
            const QByteArray announcement = kelvra::ctl::ETX + identity;
            QVERIFY(send(line, announcement));
            QTest::qWait(60); // a bootloader's pause between two announcements
            QVERIFY(send(line, announcement));
            QByteArray answer;
            QTRY_VERIFY((answer += received(line)).count(kelvra::ctl::ETX) >= 8);
            // The probe the armed host takes as the start, then requests it never gets to
            // the end of: the line takes none of the blocks after the first few.
            QVERIFY(send(line, QByteArray(1, '\0')));
            QTest::qWait(100); // the device's wait for an answer to its probe
            QVERIFY(send(line, QByteArray(1, kelvra::ctl::ACK)));
            QByteArray first;
            QTRY_VERIFY2((first += received(line)).contains(kelvra::ctl::STX),
                         first.toHex().constData());
            QVERIFY(send(line, QByteArray(300, kelvra::ctl::ACK)));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(tileTexts(*window).filter(": flashing DEAD0000000000").size() ==
                                      n,
                                  qPrintable(tileTexts(*window).join(" | ")), 10000);
        QStringList asked;
        QTimer answering;
        connect(&answering, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            asked << box->text();
            box->button(box->buttons().size() > 1 ? QMessageBox::Yes : QMessageBox::Ok)->click();
        });
        answering.start(20);
        QVERIFY(window->close());
        QVERIFY2(asked.size() >= 1 &&
                     asked[0].startsWith(QString::number(n) + " devices are being flashed."),
                 qPrintable(asked.join(" | ")));
        window.reset();
        QCOMPARE(sqliteRows(db, "result = 'interrupted'"), n);
    }
};

QTEST_MAIN(TestStationWindow)
#include "test_stationwindow.moc"
