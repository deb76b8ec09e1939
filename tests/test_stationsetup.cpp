// The line engineer's side of kelvra-station: Setup and --save-profile, with real files in a
// temporary folder while the process works in another one, so a path taken relative to the
// wrong folder shows as a file in the wrong place.

#include "enginefixture.h"
#include "programfixture.h"
#include "station/stationprofile.h"
#include "stationapp/stationsetup.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kelvra;
using namespace fixture;

namespace
{

QJsonObject jsonOf(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QLineEdit *fieldNamed(const QWidget &w, const QString &name)
{
    for (QLineEdit *edit : w.findChildren<QLineEdit *>())
        if (edit->accessibleName() == name)
            return edit;
    return nullptr;
}

// The text a label shows: a '&' is a mnemonic only where the label has a buddy to take it,
// else it is drawn as it is.
QString shownText(const QLabel *label)
{
    return label->buddy() ? QString(label->text()).remove(QRegularExpression("&(?!&)"))
                          : label->text();
}

// The mnemonic letter of a text that has one ("&Image:" → 'i'), else a null character.
QChar mnemonic(const QString &text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

} // namespace

class TestStationSetup : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;       // the line's folder and its files
    QTemporaryDir elsewhere; // the working folder of this process and of the programs it starts
    QByteArray img = patternImage(200 * 1024 + 7);
    QString imagePath;

    QString path(const QString &name) const { return dir.filePath(name); }
    QStringList strayFiles() const
    {
        return QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    StationProfile lineProfile() const
    {
        StationProfile p;
        p.imagePath = imagePath;
        p.slots = {{"1", path("ttyLine0")}};
        p.timeoutSeconds = 20;
        return p;
    }

    // Answers the next question box within 10 s with `button`, and keeps its text.
    void answerQuestion(QMessageBox::StandardButton button, QString *text, bool *asked,
                        int tries = 500)
    {
        QTimer::singleShot(20, this, [=, this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                if (tries > 0)
                    answerQuestion(button, text, asked, tries - 1);
                return;
            }
            *asked = true;
            *text = box->text();
            text->append(QStringLiteral("|default:") +
                         (box->defaultButton() ? box->defaultButton()->text() : QString()));
            box->button(button)->click();
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid() && elsewhere.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(elsewhere.filePath("state")));
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        QVERIFY(QDir(dir.path()).mkpath("line"));
        imagePath = writeFile(dir, "line/fw.kvx", img);
        QVERIFY(!imagePath.isEmpty());
    }
    void init() { QDir(elsewhere.filePath("state")).removeRecursively(); }
    void cleanup()
    {
        // Nothing a test did lands in the working folder (removed, so that it is not laid at
        // the next test's door).
        QDir(elsewhere.filePath("state")).removeRecursively();
        const QStringList stray = strayFiles();
        for (const QString &name : stray)
            QFile::remove(elsewhere.filePath(name));
        QVERIFY2(stray.isEmpty(), qPrintable(stray.join(", ")));
    }

    // One rule for every path a profile holds: relative to the profile's folder, read or
    // written, whoever writes it (Setup, the command line, code) and from wherever.
    void profilePathsRule_data()
    {
        QTest::addColumn<QString>("given");  // as the profile in memory holds it
        QTest::addColumn<QString>("stored"); // as the file holds it ("@" for its folder)
        QTest::addColumn<QString>("read");   // as read back ("@" for its folder)
        QTest::newRow("relative") << "line.db"
                                  << "line.db"
                                  << "@/line.db";
        QTest::newRow("relative below") << "db/line.db"
                                        << "db/line.db"
                                        << "@/db/line.db";
        QTest::newRow("relative above") << "../shared.db"
                                        << "@/../shared.db"
                                        << "@/../shared.db";
        QTest::newRow("absolute inside") << "@/x/line.db"
                                         << "x/line.db"
                                         << "@/x/line.db";
        QTest::newRow("absolute elsewhere") << "/var/lib/line.db"
                                            << "/var/lib/line.db"
                                            << "/var/lib/line.db";
    }
    void profilePathsRule()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        QFETCH(QString, read);
        const QString folder = path("line");
        auto at = [&](QString s) { return QDir::cleanPath(s.replace('@', folder)); };
        StationProfile p = lineProfile();
        p.record = given.replace('@', folder);
        p.spool = given + ".jsonl";
        const QString file = path("line/rule.kstation");
        QString problem;
        QVERIFY2(p.save(file, &problem), qPrintable(problem));
        const QJsonObject o = jsonOf(file);
        QCOMPARE(o["record"].toString(), at(stored));
        QCOMPARE(o["spool"].toString(), at(stored) + ".jsonl");
        QCOMPARE(o["image"].toString(), QString("fw.kvx"));
        const std::optional<StationProfile> back = StationProfile::load(file, &problem);
        QVERIFY2(back, qPrintable(problem));
        QCOMPARE(back->record, at(read));
        QCOMPARE(back->spool, at(read) + ".jsonl");
        QCOMPARE(back->imagePath, imagePath);
    }

    // Setup's Test of a relative SQLite path: the profile's folder, never the working one,
    // and a file it had to make is gone again (a Cancel leaves nothing); saved relative.
    void setupTestsInTheProfilesFolder_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "setup.db"
                               << "setup.db";
        QTest::newRow("sqlite:") << "sqlite:setup.db"
                                 << "setup.db";
        QTest::newRow("below") << "db/setup.db"
                               << "db/setup.db";
    }
    void setupTestsInTheProfilesFolder()
    {
        QFETCH(QString, typed);
        QFETCH(QString, file);
        QVERIFY(QDir(path("line")).mkpath("db"));
        const QString profileFile = path("line/setup.kstation");
        QString problem;
        QVERIFY(lineProfile().save(profileFile, &problem));
        StationSetup setup(*StationProfile::load(profileFile, &problem), profileFile);
        QLineEdit *record = fieldNamed(setup, "Record destination");
        QVERIFY(record);
        record->setText(typed);
        QVERIFY(setup.testRecords());
        const QString said = setup.findChild<QLabel *>("recordResult")->text();
        QVERIFY2(said.contains(path("line/" + file)), qPrintable(said));
        QVERIFY2(said.contains("removed again"), qPrintable(said));
        QVERIFY(!QFileInfo::exists(path("line/" + file)));
        QVERIFY(QDir(path("line")).entryList({"setup.db*"}, QDir::Files).isEmpty());
        QVERIFY(QDir(path("line/db")).entryList(QDir::Files).isEmpty());
        QVERIFY(!QFileInfo::exists(elsewhere.filePath("state"))); // no journal either
        // (cleanup() checks the working folder)

        // A store that is there already stays, as it was.
        const QString existing = writeFile(dir, "line/" + file, {});
        QVERIFY(setup.testRecords());
        QVERIFY(QFileInfo::exists(existing));
        QVERIFY(QFile::remove(existing));

        QVERIFY(setup.saveAs(profileFile));
        QCOMPARE(jsonOf(profileFile)["record"].toString(), typed);
        QCOMPARE(jsonOf(profileFile)["image"].toString(), QString("fw.kvx"));
        QVERIFY(StationProfile::load(profileFile, &problem)->record.endsWith(path("line/" + file)));
        QCOMPARE(setup.profile().record, StationProfile::load(profileFile, &problem)->record);
    }

    // A new profile has no folder yet: Test of a relative path says so and makes nothing;
    // saved, the path is the folder's the profile went to.
    void newProfileRelativePaths()
    {
        StationSetup setup(StationProfile{}, {});
        fieldNamed(setup, "Image file")->setText("fw.kvx");
        QLineEdit *record = fieldNamed(setup, "Record destination");
        record->setText("new.db");
        QVERIFY(!setup.testRecords());
        const QString said = setup.findChild<QLabel *>("recordResult")->text();
        QVERIFY2(said.contains("relative to the profile's folder"), qPrintable(said));
        const QString info = setup.findChild<QLabel *>("imageInfo")->text();
        QVERIFY2(info.contains("relative to the profile's folder"), qPrintable(info));

        auto *table = setup.findChild<QTableWidget *>();
        fieldNamed(setup, "Another port")->setText(path("ttyNew"));
        for (QPushButton *b : setup.findChildren<QPushButton *>())
            if (b->text() == "A&dd")
                b->click();
        QVERIFY(table->rowCount() > 0);
        const QString file = path("line/new.kstation");
        QVERIFY(setup.saveAs(file));
        QCOMPARE(jsonOf(file)["record"].toString(), QString("new.db"));
        QCOMPARE(jsonOf(file)["image"].toString(), QString("fw.kvx"));
        QCOMPARE(setup.profile().imagePath, imagePath);
        QCOMPARE(setup.profile().record, path("line/new.db"));
        QVERIFY(!QFileInfo::exists(path("line/new.db")));
    }

    // Every label shows its words, not a '&' meant as a mnemonic, and no two controls share
    // one mnemonic letter (the second would never be reached by Alt and its letter), those
    // shown only at times (Reload) among them.
    void labelsShowNoAmpersand()
    {
        StationSetup setup(lineProfile(), {});
        setup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&setup));
        QStringList shown;
        QMap<QChar, QStringList> letters;
        for (QLabel *label : setup.findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            shown << shownText(label);
            if (label->buddy()) {
                letters[mnemonic(label->text())] << label->text();
                // What a screen reader says of the field: its label's words.
                QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(label);
                QVERIFY(iface);
                QCOMPARE(iface->text(QAccessible::Name), shownText(label));
            }
        }
        for (QAbstractButton *b : setup.findChildren<QAbstractButton *>())
            if (!b->text().isEmpty())
                letters[mnemonic(b->text())] << b->text();
        QVERIFY(shown.size() >= 8);
        for (const QString &text : shown)
            QVERIFY2(!text.contains(QRegularExpression("&(?!&)")), qPrintable(text));
        letters.remove(QChar());
        for (auto it = letters.cbegin(); it != letters.cend(); ++it)
            QVERIFY2(it.value().size() == 1, qPrintable(it.value().join(" / ")));
        QVERIFY(letters.contains('i') && letters.contains('r'));
    }

    // Saving locked asks first, No being the default: No keeps Setup open and the file as
    // it was; Yes saves and closes.
    void savingLockedAsksFirst()
    {
        const QString file = path("line/lock.kstation");
        QString problem;
        QVERIFY(lineProfile().save(file, &problem));
        StationSetup setup(*StationProfile::load(file, &problem), file);
        setup.show();
        QCheckBox *lock = nullptr;
        for (QCheckBox *c : setup.findChildren<QCheckBox *>())
            if (c->text().contains("Locked"))
                lock = c;
        QVERIFY(lock);
        lock->setChecked(true);
        QPushButton *save = setup.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save);
        QString asked;
        bool wasAsked = false;
        answerQuestion(QMessageBox::No, &asked, &wasAsked);
        save->click();
        QTRY_VERIFY(wasAsked);
        QVERIFY2(asked.contains("final for this window"), qPrintable(asked));
        QVERIFY2(asked.endsWith("|default:&No"), qPrintable(asked));
        QVERIFY(setup.isVisible());
        QCOMPARE(setup.result(), 0);
        QCOMPARE(jsonOf(file)["locked"].toBool(), false);

        wasAsked = false;
        answerQuestion(QMessageBox::Yes, &asked, &wasAsked);
        save->click();
        QTRY_VERIFY(wasAsked);
        QTRY_VERIFY(!setup.isVisible());
        QCOMPARE(setup.result(), int(QDialog::Accepted));
        QCOMPARE(jsonOf(file)["locked"].toBool(), true);

        // Unlocked, Save asks nothing (a box would be answered No, and nothing saved).
        QVERIFY(lineProfile().save(file, &problem));
        StationSetup open(*StationProfile::load(file, &problem), file);
        open.show();
        wasAsked = false;
        answerQuestion(QMessageBox::No, &asked, &wasAsked, 50);
        open.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        QVERIFY(!wasAsked);
        QCOMPARE(open.result(), int(QDialog::Accepted));
        QTest::qWait(1200); // the watcher has given up: nothing left to answer later tests' boxes
    }

    // Save refuses records or a spool whose folder is not there (a line that could never
    // start, with no Setup to mend it once locked), as --save-profile does: it says why in
    // Setup, which stays open, and the file is as it was.
    void saveRefusesAMissingFolder_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("spool");
        QTest::addColumn<bool>("lock");
        QTest::addColumn<QString>("said");
        QTest::newRow("records") << "<line>/none/line.db"
                                 << "" << false << "no folder <line>/none for the records";
        QTest::newRow("records, relative")
            << "sqlite:none/line.db"
            << "" << false << "no folder <line>/none for the records";
        QTest::newRow("records, locked") << "<line>/none/line.db"
                                         << "" << true << "no folder <line>/none for the records";
        QTest::newRow("spool") << ""
                               << "<line>/none/s.jsonl" << false
                               << "no folder <line>/none for the spool";
        QTest::newRow("spool, relative")
            << ""
            << "none/s.jsonl" << false << "no folder <line>/none for the spool";
    }
    void saveRefusesAMissingFolder()
    {
        QFETCH(QString, record);
        QFETCH(QString, spool);
        QFETCH(bool, lock);
        QFETCH(QString, said);
        const QString line = path("line");
        said.replace("<line>", line);
        const QString file = path("line/folders.kstation");
        QString problem;
        QVERIFY(lineProfile().save(file, &problem));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();

        StationProfile wanted = *StationProfile::load(file, &problem);
        wanted.record = QString(record).replace("<line>", line);
        wanted.spool = QString(spool).replace("<line>", line);
        wanted.locked = lock;
        StationSetup setup(wanted, file);
        setup.show();
        QString asked;
        bool wasAsked = false;
        if (lock)
            answerQuestion(QMessageBox::Yes, &asked, &wasAsked);
        setup.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        if (lock)
            QTRY_VERIFY(wasAsked);
        const QString shown = setup.findChild<QLabel *>("recordResult")->accessibleName();
        QVERIFY2(shown.contains(said), qPrintable(shown));
        QCOMPARE(setup.findChild<QLabel *>("recordResult")->text(), shown);
        QVERIFY(setup.isVisible());
        QCOMPARE(setup.result(), 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QVERIFY(!QFileInfo::exists(path("line/none")));
        // The folder made, the same Save goes through.
        QVERIFY(QDir(line).mkdir("none"));
        if (lock)
            answerQuestion(QMessageBox::Yes, &asked, &wasAsked);
        setup.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        QTRY_VERIFY(!setup.isVisible());
        QCOMPARE(setup.result(), int(QDialog::Accepted));
        QCOMPARE(StationProfile::load(file, &problem)->locked, lock);
        QVERIFY(QDir(path("line/none")).removeRecursively());
        QVERIFY(QFile::remove(file));
    }

    // Setup's serial numbers: what the text sets up, or what is wrong with it, said at once;
    // a wrong one is not saved; a right one is saved as the profile's pool and read back.
    void serialNumbersInSetup_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("saved");
        QTest::newRow("a range") << "pool=board,offset=0x100,format=le32,range=1000-1999"
                                 << "line.db"
                                 << "pool board: 1000 numbers" << true;
        QTest::newRow("none") << ""
                              << "line.db"
                              << "every device gets the same image" << true;
        QTest::newRow("past the image's end") << "pool=big,offset=1000000,format=le32,range=1-9"
                                              << "line.db"
                                              << "does not fit in the image" << false;
        QTest::newRow("no record store") << "pool=board,offset=0,format=le32,range=1-9"
                                         << ""
                                         << "the record store hands the numbers out" << false;
        QTest::newRow("a key misspelt") << "pool=board,ofset=0,format=le32,range=1-9"
                                        << "line.db"
                                        << "ofset" << false;
        QTest::newRow("a list line that does not parse")
            << "pool=mac,offset=0,format=bytes,width=6,list=macs.txt"
            << "line.db"
            << "macs.txt line 2" << false;
    }
    void serialNumbersInSetup()
    {
        QFETCH(QString, poolText);
        QFETCH(QString, record);
        QFETCH(QString, said);
        QFETCH(bool, saved);
        QFile list(path("line/macs.txt"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("00:1A:2B:00:00:01\nnot a MAC\n");
        list.close();
        const QString file = path("line/serial.kstation");
        QString problem;
        StationProfile p = lineProfile();
        p.record = record;
        QVERIFY(p.save(file, &problem));
        StationSetup setup(*StationProfile::load(file, &problem), file);
        setup.show();
        QLineEdit *serial = fieldNamed(setup, "Serial numbers");
        QVERIFY(serial);
        serial->setText(poolText);
        auto *info = setup.findChild<QLabel *>("serialInfo");
        QVERIFY2(info->text().contains(said), qPrintable(info->text()));
        QCOMPARE(info->accessibleName(), info->text());
        setup.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        const std::optional<StationProfile> back = StationProfile::load(file, &problem);
        QVERIFY2(back, qPrintable(problem));
        if (saved) {
            QTRY_VERIFY(!setup.isVisible());
            QCOMPARE(back->serial.has_value(), !poolText.isEmpty());
            if (back->serial)
                QCOMPARE(back->serial->text(),
                         SerialPool::fromText(poolText, QDir(path("line")), &problem)->text());
            // Read again, the profile's pool is the text Setup shows.
            StationSetup again(*back, file);
            QCOMPARE(fieldNamed(again, "Serial numbers")->text(),
                     back->serial ? back->serial->text() : QString());
        } else {
            QVERIFY(setup.isVisible());
            QVERIFY(!back->serial); // the file keeps what it had
            const QString shown = setup.findChild<QLabel *>("recordResult")->text();
            QVERIFY2(shown.contains(said) || shown.contains("Serial numbers"), qPrintable(shown));
        }
        QVERIFY(QFile::remove(file));
    }

    // A new profile's time-out fits its image at the line's rate, finite with none chosen
    // yet; the engineer's own value is kept; a profile read from a file keeps its own.
    void newProfileTimeout_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<double>("seconds");
        QTest::newRow("no image") << qint64(-1) << 60.0;
        QTest::newRow("empty") << qint64(0) << 30.0;
        QTest::newRow("small") << qint64(64 * 1024) << 30.0;
        // 200 blocks of 1027 bytes at 11520 bytes/s: 17.8 s, three times that
        QTest::newRow("200 KiB") << qint64(200 * 1024) << 54.0;
        QTest::newRow("1 MiB") << qint64(1024 * 1024) << 274.0;
        QTest::newRow("1 MiB and a byte") << qint64(1024 * 1024 + 1) << 275.0;
    }
    void newProfileTimeout()
    {
        QFETCH(qint64, bytes);
        QFETCH(double, seconds);
        QCOMPARE(defaultTimeoutSeconds(bytes), seconds);
    }
    void setupTimeoutFollowsTheImage()
    {
        StationSetup setup(StationProfile{}, {});
        auto *timeout = setup.findChild<QDoubleSpinBox *>();
        QVERIFY(timeout);
        QCOMPARE(timeout->value(), 60.0);
        QLineEdit *image = fieldNamed(setup, "Image file");
        image->setText(imagePath); // 201 blocks: 53.7 s, three times
        QCOMPARE(timeout->value(), defaultTimeoutSeconds(img.size()));
        QCOMPARE(timeout->value(), 54.0);
        const QString big = writeFile(dir, "line/big.kvx", patternImage(1024 * 1024));
        image->setText(big);
        QCOMPARE(timeout->value(), 274.0);
        timeout->setValue(45);
        image->setText(imagePath);
        QCOMPARE(timeout->value(), 45.0);

        StationProfile old = lineProfile();
        old.timeoutSeconds = 0; // "wait for ever", as an older profile says
        const QString file = path("line/forever.kstation");
        QString problem;
        QVERIFY(old.save(file, &problem));
        StationSetup again(*StationProfile::load(file, &problem), file);
        QCOMPARE(again.findChild<QDoubleSpinBox *>()->value(), 0.0);
        QVERIFY(QFile::remove(big));
    }

    // --save-profile says what it saved; a folder that is not there is refused with status 2
    // and nothing written; --lock and --pin set what Setup's lock and pin set.
    void saveProfileFromTheCommandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("saved") << QStringList{"--record", "cl.db"} << 0 << "saved <line>";
        QTest::newRow("no password said")
            << QStringList{"--record", "postgresql://line:Secr3t@db.example/x"} << 0
            << "records postgresql://line@db.example/x";
        QTest::newRow("no profile folder")
            << QStringList{"--save-profile", "<line>/none/x.kstation"} << 2
            << "no folder <line>/none";
        QTest::newRow("no record folder")
            << QStringList{"--record", "<line>/none/line.db"} << 2 << "no folder <line>/none";
        QTest::newRow("no sqlite: record folder")
            << QStringList{"--record", "sqlite:none/line.db"} << 2 << "none";
        QTest::newRow("no spool folder")
            << QStringList{"--spool", "none/s.jsonl"} << 2 << "for the spool";
        QTest::newRow("pin without an image")
            << QStringList{"--pin"} << 2 << "--pin wants an image";
        QTest::newRow("pin of no image")
            << QStringList{"--pin", "<line>/nothing.kvx"} << 4 << "--pin: <line>/nothing.kvx";
    }
    void saveProfileFromTheCommandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, said);
        const QString folder = path("line");
        said.replace("<line>", folder);
        for (QString &a : args)
            a.replace("<line>", folder);
        const QString file = path("line/cl.kstation");
        QFile::remove(file);
        QStringList all{"--save-profile", file, "-p", "ttyUSB0"};
        all += args;
        if (!args.contains("--pin"))
            all << imagePath;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        Program save(KELVRA_STATION_BIN, all, env);
        QCOMPARE(save.finish(), status);
        const QString text = status == 0 ? save.out : save.err;
        QVERIFY2(text.contains(said), qPrintable(save.out + save.err));
        QCOMPARE(QFileInfo::exists(file), status == 0);
        QVERIFY(QDir(path("line")).entryList({"*.db"}).isEmpty());
        if (status != 0)
            return;
        QVERIFY2(save.out.contains("saved " + file + ": 1 slot(s), image " + imagePath),
                 qPrintable(save.out));
        QVERIFY2(!save.out.contains("Secr3t"), qPrintable(save.out));
        if (args.contains("cl.db"))
            QCOMPARE(jsonOf(file)["record"].toString(), elsewhere.filePath("cl.db"));
        QCOMPARE(jsonOf(file)["locked"].toBool(), false);
        QVERIFY(!jsonOf(file).contains("image_sha256"));
    }
    // --save-profile replaces only a station profile: the image, a records database, any
    // other file (or the profile's own image, records or spool, there or not yet) is refused
    // with status 2, its bytes as they were.
    void saveProfileReplacesOnlyAProfile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("holds"); // image, sqlite, text, profile, nothing
        QTest::addColumn<bool>("itsImage"); // the file is the image the station is given
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("the image") << "own.kvx"
                                   << "image" << true << QStringList{} << 2
                                   << "<file> is the profile's image: not replaced";
        QTest::newRow("another image") << "old.kvx"
                                       << "image" << false << QStringList{} << 2
                                       << "<file> is not a station profile: not replaced";
        QTest::newRow("the records")
            << "line.db"
            << "sqlite" << false << QStringList{"--record", "<line>/line.db"} << 2
            << "<file> is the profile's records: not replaced";
        QTest::newRow("other records") << "other.db"
                                       << "sqlite" << false << QStringList{} << 2
                                       << "<file> is not a station profile: not replaced";
        QTest::newRow("records not there yet")
            << "new.db"
            << "nothing" << false << QStringList{"--record", "sqlite:<line>/new.db"} << 2
            << "<file> is the profile's records: not replaced";
        QTest::newRow("spool not there yet")
            << "s.jsonl"
            << "nothing" << false << QStringList{"--spool", "<line>/s.jsonl"} << 2
            << "<file> is the profile's spool: not replaced";
        QTest::newRow("a text") << "notes.kstation"
                                << "text" << false << QStringList{} << 2
                                << "<file> is not a station profile: not replaced";
        QTest::newRow("a profile")
            << "old.kstation"
            << "profile" << false << QStringList{} << 0 << "saved <file>: 1 slot(s)";
        QTest::newRow("nothing there")
            << "fresh.kstation"
            << "nothing" << false << QStringList{} << 0 << "saved <file>: 1 slot(s)";
    }
    void saveProfileReplacesOnlyAProfile()
    {
        QFETCH(QString, file);
        QFETCH(QString, holds);
        QFETCH(bool, itsImage);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, said);
        file = path("line/" + file);
        said.replace("<file>", file);
        for (QString &a : args)
            a.replace("<line>", path("line"));
        if (holds == "image") {
            QVERIFY(!writeFile(dir, "line/" + QFileInfo(file).fileName(), patternImage(4096))
                         .isEmpty());
        } else if (holds == "sqlite") {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "made");
                db.setDatabaseName(file);
                QVERIFY(db.open());
                QVERIFY(QSqlQuery(db).exec("CREATE TABLE flash (uid TEXT)"));
                QVERIFY(QSqlQuery(db).exec("INSERT INTO flash VALUES ('7000000000000007')"));
                db.close();
            }
            QSqlDatabase::removeDatabase("made");
        } else if (holds == "text") {
            QVERIFY(!writeFile(dir, "line/notes.kstation", "shift notes\n").isEmpty());
        } else if (holds == "profile") {
            StationProfile old = lineProfile();
            old.stationName = "old";
            QString problem;
            QVERIFY2(old.save(file, &problem), qPrintable(problem));
        }
        const auto bytes = [&file] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = bytes();
        QCOMPARE(before.isEmpty(), holds == "nothing");

        QStringList all{"--save-profile", file, "-p", "ttyUSB0"};
        all << args << (itsImage ? file : imagePath);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        Program save(KELVRA_STATION_BIN, all, env);
        const int ended = save.finish();
        const QByteArray after = bytes();
        QFile::remove(file);
        QCOMPARE(ended, status);
        QVERIFY2((status == 0 ? save.out : save.err).contains(said),
                 qPrintable(save.out + save.err));
        if (status == 0) {
            // The station given, not the old profile's ("old").
            const QJsonObject now = QJsonDocument::fromJson(after).object();
            QVERIFY2(!now.contains("station_name"), after.constData());
            QCOMPARE(now["slots"].toArray().size(), 1);
            QCOMPARE(now["slots"][0]["port"].toString(), QString("ttyUSB0"));
        } else {
            QCOMPARE(after, before);
        }
    }

    // A profile opened from a file manager or an autostart entry has no terminal: one the
    // station cannot read is named in a box that waits for the engineer, not only on stderr.
    void unreadableProfileSaysSoInAWindow()
    {
        const QString file = writeFile(dir, "line/broken.kstation", "{\"image\": \"fw.kvx\"");
        Program station(KELVRA_STATION_BIN, {"--start", file});
        QVERIFY(station.waitForError("broken.kstation: not a station profile"));
        // Still there for the engineer to read (an exit would come at once).
        QVERIFY(!station.proc.waitForFinished(3000));
        station.proc.kill();
    }

    void saveProfileLockedAndPinned()
    {
        const QString file = path("line/pinned.kstation");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        Program save(KELVRA_STATION_BIN,
                     {"--save-profile", file, "--lock", "--pin", "-p", "ttyUSB0", imagePath}, env);
        QCOMPARE(save.finish(), 0);
        QVERIFY2(save.out.contains("pinned to sha256 " + sha256(img).left(8) + "…"),
                 qPrintable(save.out));
        QVERIFY2(save.out.contains(", locked"), qPrintable(save.out));
        QString problem;
        const std::optional<StationProfile> p = StationProfile::load(file, &problem);
        QVERIFY2(p, qPrintable(problem));
        QVERIFY(p->locked);
        QCOMPARE(p->imageSha256, sha256(img));
        // A new station's time-out fits its image, as in Setup.
        QCOMPARE(p->timeoutSeconds, defaultTimeoutSeconds(img.size()));
        QCOMPARE(jsonOf(file)["image"].toString(), QString("fw.kvx"));
    }
};

QTEST_MAIN(TestStationSetup)
#include "test_stationsetup.moc"
