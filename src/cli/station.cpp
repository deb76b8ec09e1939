/*
 * Runs a flashing station inside the Qt event loop and reports what it does, as text or as JSON
 * objects, and loads records from a spool or journal file into a database. The station speaks
 * through signals, so every handler is connected before it is started, and the loop runs until it
 * says it has finished. After that the records are settled, anything that did not reach the
 * database is accounted for, and the tally decides the exit status. The import is a separate path
 * that reads its file line by line and never enters the event loop.
 */
#include "station.h"

#include "cli/clicommon.h"
#include "link/portcheck.h"
#include "records/recordwriter.h"
#include "station/stationcore.h"
#include "transfer/outcome.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <csignal>
#include <cstdio>

namespace kelvra::cli
{

namespace
{

const QString Tool = QStringLiteral("kelvra-flash");
constexpr int RecordsStopMs = 1500; // what is left of the 2 s we allow ourselves on a signal

// What the station does, said once at start: a new user sees it is alive and where its
// records go before the first device comes.
void announce(Station &station, const StationOptions &opts, bool keepsRecords)
{
    // A failed load does not stop the start: the reason simply takes the place of the image's
    // description in the line printed below.
    QString problem;
    const std::optional<StationImage> img = station.loadImage(&problem);
    // The size is rounded up to whole KiB: 1024 bytes give 1, 1025 give (1025 + 1023) / 1024 = 2.
    const QString image = img ? QStringLiteral("%1 (sha256 %2…, %3 KiB)")
                                    .arg(QFileInfo(opts.imagePath).fileName(), img->sha256.left(8))
                                    .arg((img->bytes.size() + 1023) / 1024)
                              : problem;
    // "auto" anywhere in the list wins over the count, so "auto" beside two named ports still
    // reads as every port.
    const QString ports = opts.ports.contains(QStringLiteral("auto"))
                              ? QStringLiteral("every serial port with a device")
                              : QStringLiteral("%1 ports").arg(opts.ports.size());
    // This is plain text in JSON mode too; opts.json is not consulted here.
    printError(QStringLiteral("station"),
               QStringLiteral("%1, image %2, %3; waiting for devices")
                   .arg(ports, image,
                        keepsRecords ? QStringLiteral("records to ") + opts.recordShown
                                     : QStringLiteral("no records kept")));
}

} // namespace

// Blocks until the station has finished. `records` may be null, which means no records are kept;
// `serials` is handed to the station as it comes. The exit status puts lost records before devices
// that did not end well.
int runStation(const StationOptions &options, RecordWriter *records, SerialNumbers *serials)
{
    // Output to a terminal or pipe that has gone (ssh closed) must not kill the station on
    // its way out, before the records are safe.
    ::signal(SIGPIPE, SIG_IGN);
    // A limit on file sizes is a full disk to us: a write that says so, not the end.
    ::signal(SIGXFSZ, SIG_IGN);
    Station station(options, records);
    station.setSerials(serials);
    const bool json = options.json;
    // This is what ends the exec() below; nothing else in this function quits the loop.
    QObject::connect(&station, &Station::finished, qApp, &QCoreApplication::quit);
    // `json` is captured by value in these handlers. The text form passes port and message through
    // shownSafely before they reach the terminal, while the JSON form carries both strings
    // unchanged.
    QObject::connect(
        &station, &Station::portNote, &station,
        [json](const QString &port, const QString &message) {
            if (json)
                printJson({{"event", "note"}, {"port", port}, {"message", message}});
            else
                printError(Tool, PortChecks::shownSafely(port + QStringLiteral(": ") + message));
        });
    QObject::connect(
        &station, &Station::shared, &station,
        [json](const QString &port, const QList<PortHolder> &holders, const QString &message) {
            if (json)
                printJson({{"event", "shared"},
                           {"port", port},
                           {"holders", holdersJson(holders)},
                           {"message", message}});
            else
                printError(Tool, message);
        });
    QObject::connect(&station, &Station::problem, &station,
                     [](const QString &message) { printError(Tool, message); });
    QObject::connect(
        &station, &Station::imageNote, &station, [json](const QString &message, bool usable) {
            if (json)
                printJson({{"event", "image"}, {"usable", usable}, {"message", message}});
            else
                printError(Tool, QStringLiteral("image: ") + message);
        });
    QObject::connect(&station, &Station::recordsNote, &station, [json](const QString &message) {
        if (json)
            printJson({{"event", "records"}, {"message", message}});
        else
            printError(Tool, QStringLiteral("records: ") + message);
    });
    QObject::connect(&station, &Station::serialNote, &station, [json](const QString &message) {
        if (json)
            printJson({{"event", "serials"}, {"message", message}});
        else
            printError(Tool, QStringLiteral("serial numbers: ") + message);
    });
    // Connected in JSON mode alone, since in text mode the number appears at the end of the
    // device's result line. The pool's name is copied into the handler once, and is empty when no
    // pool is configured.
    if (json)
        QObject::connect(&station, &Station::numbered, &station,
                         [pool = options.serial ? options.serial->name : QString()](
                             const QString &port, const QString &uid, const QString &serial,
                             bool again, bool offline) {
                             printJson({{"event", "serial"},
                                        {"port", port},
                                        {"uid", uid},
                                        {"pool", pool},
                                        {"serial", serial},
                                        {"again", again},
                                        {"offline", offline}});
                         });
    // A board left on its fixture after its flash restarts into its bootloader now and then:
    // said once a device, so the results stay readable.
    auto toldSkipped = std::make_shared<QSet<QString>>();
    // The set sits behind a shared pointer because a lambda's captures are const when it is
    // called: a set captured by value could not be inserted into.
    QObject::connect(
        &station, &Station::skipped, &station,
        [json, toldSkipped](const QString &port, const QString &uid, const QString &version,
                            const QString &said) {
            const QString message = said + QStringLiteral(" (--again does)");
            // JSON reports every skip, text the first for each UID. A board that restarts five
            // times gives five objects but one line, even if it has moved to another port, because
            // the key is the UID and not the port.
            if (json) {
                printJson({{"event", "skipped"},
                           {"port", port},
                           {"uid", uid},
                           {"version", version},
                           {"message", message}});
            } else if (!toldSkipped->contains(uid)) {
                toldSkipped->insert(uid);
                printError(Tool, PortChecks::shownSafely(port + QStringLiteral(": ") + message));
            }
        });
    // One call for each ended attempt on a device. In the text line the serial part brings its own
    // leading space and follows the seconds directly, so a line without a number has no trailing
    // blank.
    QObject::connect(
        &station, &Station::deviceEnded, &station, [json](const FlashRecord &r, qint64 bytesSent) {
            if (json) {
                QJsonObject done = doneJson(r.port, r.result, r.detail);
                done[QStringLiteral("uid")] = orNull(r.uid);
                done[QStringLiteral("version")] = orNull(r.deviceVersion);
                done[QStringLiteral("image_sha256")] = orNull(r.imageSha256);
                // The byte count arrives beside the record, as an argument of the signal, not as
                // one of the record's fields.
                done[QStringLiteral("bytes")] = bytesSent;
                done[QStringLiteral("blocks")] = r.blocks;
                done[QStringLiteral("naks")] = r.naks;
                // Rounded to hundredths, as the text line shows them: 12.3456 becomes 1235 / 100 =
                // 12.35.
                done[QStringLiteral("seconds")] = std::round(r.seconds * 100) / 100;
                // Without a serial number these three keys are absent, not null, so a reader of
                // the JSON must test for them.
                if (!r.serial.isEmpty()) {
                    done[QStringLiteral("serial_pool")] = r.serialPool;
                    done[QStringLiteral("serial")] = r.serial;
                    done[QStringLiteral("sent_sha256")] = r.sentSha256;
                }
                printJson(done);
            } else {
                // A port named in a profile and a device's own words reach the terminal as text.
                const auto safe = &PortChecks::shownSafely;
                // The number comes last, so the fields before it keep their places.
                printLine(QStringLiteral("%1 %2 %3 %4 %5%6")
                              .arg(safe(r.port), r.uid, safe(r.deviceVersion), r.result)
                              .arg(r.seconds, 0, 'f', 2)
                              .arg(r.serial.isEmpty() ? QString()
                                                      : QStringLiteral(" serial ") + r.serial));
                // The record holds the result as a word, so it is compared with the word for Ok.
                // The detail is printed for the other results alone, which keeps good devices to
                // one line.
                if (r.result != resultWord(Outcome::Result::Ok))
                    printError(Tool, safe(r.port) + QStringLiteral(": ") + safe(r.detail));
            }
        });
    // A signal asks the station to stop instead of quitting the loop directly; the loop then ends
    // through Station::finished, connected above.
    onQuitSignals([&station] { station.stop(); });
    // The record writer's messages are sent out as the station's own recordsNote signal, so the
    // handler connected above prints them in the right form for either mode.
    if (records)
        records->setNotifier(
            &station, [&station](const QString &message) { Q_EMIT station.recordsNote(message); });
    // Comes after every connect and after the notifier is set, so that nothing emitted from within
    // start() goes unheard.
    station.start();
    announce(station, options, records != nullptr);
    QCoreApplication::exec();

    // What the database did not take: on disk in the journal (written at the next start)
    // and in the spool (to carry elsewhere: --import). A record in neither is printed whole
    // on standard error and counted lost.
    if (records)
        records->setNotifier(nullptr, {});
    // The loop has ended and the notifier has been taken off, so from here the outcome is reported
    // from `left` and not by messages. The call is made with null `records` as well.
    const RecordsLeft left = settleRecords(records, options, RecordsStopMs);
    if (left.unwritten > 0) {
        printError(Tool, QStringLiteral("%1 records are not in the database yet (%2)")
                             .arg(left.unwritten)
                             .arg(left.why));
        // The spool's problem is shown only when nothing was spooled. The path is given once but
        // fills both %2 places, as arg() replaces every occurrence of the lowest-numbered marker.
        if (left.spooled > 0)
            printError(Tool, QStringLiteral(
                                 "%1 records of this run spooled to %2 (kelvra-flash --record DEST "
                                 "--import %2 writes them)")
                                 .arg(left.spooled)
                                 .arg(options.spoolPath));
        else if (!left.spoolProblem.isEmpty())
            printError(Tool,
                       QStringLiteral("spool %1: %2").arg(options.spoolPath, left.spoolProblem));
        // Written by length, not through a format string, so the bytes of the record go out
        // unaltered. This loop must stay ahead of the message about lost records, which says they
        // are printed above.
        for (const FlashRecord &r : left.lostRecords) {
            const QByteArray line = r.jsonLine();
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        }
        if (left.journalled > 0)
            printError(Tool,
                       QStringLiteral("%1 records kept in the journal %2; the next start with this "
                                      "--record writes them")
                           .arg(left.journalled)
                           .arg(options.journalPath));
        if (left.lost > 0)
            printError(Tool, QStringLiteral(
                                 "%1 records LOST: neither the database, the journal nor the spool "
                                 "took them; they are printed above")
                                 .arg(left.lost));
    }
    // Read after the loop has ended, so the figures cover the whole run.
    const StationTally t = station.tally();
    const QList<FlashRecord> notOkDevices = station.notOkDevices();
    if (json) {
        QJsonArray notOk;
        for (const FlashRecord &r : notOkDevices)
            notOk.append(QJsonObject{
                {"uid", r.uid}, {"port", r.port}, {"result", r.result}, {"detail", r.detail}});
        // The closing object of a JSON run. Its three record counts are present even when they are
        // 0, whereas the text summary below mentions spooled and lost records only when there are
        // some.
        printJson({{"event", "station"},
                   {"devices", t.devices},
                   {"ok", t.ok},
                   {"not_ok", t.notOk},
                   {"attempts", t.attempts},
                   {"failed", t.failedAttempts},
                   {"not_ok_devices", notOk},
                   {"unwritten", left.unwritten},
                   {"spooled", left.spooled},
                   {"lost", left.lost}});
    } else {
        printLine(
            QStringLiteral("station: %1 devices, %2 ok, %3 not ok (%4 attempts)%5%6")
                .arg(t.devices)
                .arg(t.ok)
                .arg(t.notOk)
                .arg(t.attempts)
                .arg(left.spooled ? QStringLiteral(", %1 records spooled to %2")
                                        .arg(left.spooled)
                                        .arg(options.spoolPath)
                                  : QString())
                .arg(left.lost ? QStringLiteral(", %1 records LOST").arg(left.lost) : QString()));
        for (const FlashRecord &r : notOkDevices)
            printLine(QStringLiteral("not ok: %1 %2 %3 (%4)")
                          .arg(r.uid, PortChecks::shownSafely(r.port), r.result,
                               PortChecks::shownSafely(r.detail)));
    }
    // Lost records outrank the results of the devices: with one record lost the status is
    // ExitRecordsLost, whether three devices were not ok or none.
    if (left.lost > 0)
        return ExitRecordsLost;
    // Decided by notOk and not by failedAttempts, so failed attempts do not change the status by
    // themselves. A run in which no device came also ends with ExitOk.
    return t.notOk == 0 ? ExitOk : ExitCanceled;
}

// Copies the records of a spool or journal into the store. Records already there are recognised
// and not added again, so the same file can be imported repeatedly. ExitUsage means the file could
// not be opened or held no record, ExitUnavailable that the store failed; some unreadable lines
// among good ones still give ExitOk.
int importRecords(const RecordDestination &destination, const QString &file, bool json)
{
    QFile in(file);
    // Opened before the store, so a mistyped file name ends the import without touching the
    // database.
    if (!in.open(QIODevice::ReadOnly)) {
        printError(Tool, QStringLiteral("--import %1: %2").arg(file, in.errorString()));
        return ExitUsage;
    }
    RecordStore store(destination);
    QString problem;
    if (!store.open(&problem)) {
        printError(Tool, problem);
        return ExitUnavailable;
    }
    int lineNumber = 0;
    int found = 0;
    int fresh = 0;
    int unreadable = 0;
    bool failed = false;
    while (!in.atEnd() && !failed) {
        const QByteArray line = in.readLine();
        // Counted before blank lines are skipped, so the numbers in messages match the lines of
        // the file.
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        // A line that is not JSON gives an empty object here: it passes both checks for journal
        // lines and is then turned down by FlashRecord::fromJson, which supplies the reason.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QLatin1String("committed")))
            continue; // a journal's note that the record before it is in a store
        if (lineNumber == 1 && o.contains(QLatin1String("kelvra_journal")))
            continue; // a journal's first line, naming the store it was kept for
        QString why;
        const std::optional<FlashRecord> r = FlashRecord::fromJson(o, &why);
        if (!r) {
            ++unreadable;
            printError(Tool, QStringLiteral("%1:%2: not a record (%3); left out")
                                 .arg(file)
                                 .arg(lineNumber)
                                 .arg(why));
            continue;
        }
        // Counted before the insert, so a record whose insert fails is included; the sums below
        // take it off again.
        ++found;
        switch (store.insert(*r, &problem)) {
        case RecordStore::Insert::New:
            ++fresh;
            break;
        // Not counted here: the number is derived at the end from the other counters.
        case RecordStore::Insert::AlreadyThere:
            break;
        case RecordStore::Insert::Conflict:
            // A conflicting record counts as new because it is stored as well, under another key.
            ++fresh;
            printError(
                Tool,
                QStringLiteral("%1:%2: another record in the database has this record's key (%3); "
                               "both are kept, this one under a key of its own")
                    .arg(file)
                    .arg(lineNumber)
                    .arg(PortChecks::shownSafely(r->key())));
            break;
        case RecordStore::Insert::Failed:
            // Ends the loop by its condition, leaving lineNumber at the line that failed for the
            // message below.
            failed = true;
            break;
        }
    }
    if (failed)
        printError(
            Tool, problem + QStringLiteral(" (import stopped at line %1; running it again is safe)")
                                .arg(lineNumber));
    // The records already there are what remains of those found. With 10 found, 6 new and the
    // tenth failing to insert, that is 10 - 6 - 1 = 3.
    if (json) {
        printJson({{"event", "import"},
                   {"file", file},
                   {"records", found},
                   {"new", fresh},
                   {"already", found - fresh - int(failed)},
                   {"unreadable", unreadable},
                   {"complete", !failed}});
    } else {
        printLine(QStringLiteral("%1: %2 records, %3 new, %4 already recorded%5")
                      .arg(file)
                      .arg(found)
                      .arg(fresh)
                      .arg(found - fresh - int(failed))
                      .arg(unreadable ? QStringLiteral(", %1 lines unreadable").arg(unreadable)
                                      : QString()));
    }
    if (failed)
        return ExitUnavailable;
    // Needs at least one unreadable line: an empty file, or a journal holding nothing but its
    // first line and its notes, has no record either but ends with ExitOk.
    if (found == 0 && unreadable > 0) {
        // Not a spool at all (the station's --json output, a database, random bytes).
        printError(Tool,
                   QStringLiteral("--import %1: no record in it; a spool or journal holds one JSON "
                                  "record per line")
                       .arg(file));
        return ExitUsage;
    }
    return ExitOk;
}

} // namespace kelvra::cli
