#include "station.h"

#include "cli/clicommon.h"
#include "link/portcheck.h"
#include "link/portlist.h"
#include "records/recordjournal.h"
#include "records/recordwriter.h"
#include "transfer/image.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace kelvra::cli {

namespace {

const QString Tool = QStringLiteral("kelvra-flash");
constexpr int AutoScanMs = 1000;
constexpr int RecordsStopMs = 1500; // what is left of the 2 s we allow ourselves on a signal

// What "flashed OK with this image in this run" is keyed by.
QString flashedKey(const QString &uid, const QString &sha256)
{
    return uid + QLatin1Char(':') + sha256;
}

} // namespace

// ---------------------------------------------------------------------------------------------

StationPort::StationPort(Station &station, const QString &name) : station(station), portName(name)
{
    // Boards are swapped on a fixture without a hang-up, and a flashed board's firmware talks
    // on the line: only an announcement that repeats is a bootloader.
    engine.setConfirmAnnouncements(true);
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, [this] {
        end(QStringLiteral("timeout"),
            QStringLiteral("no progress from the device for %1 s").arg(this->station.options().timeoutMs / 1000.0));
        engine.reset(); // wait for the device's next announcement
    });
    connect(&watcher, &PortWatcher::present, this, [this] {
        if (link.open(portName)) {
            watcher.stop();
            opened();
            return;
        }
        if (link.errorText() != lastOpenError) {
            lastOpenError = link.errorText();
            // It was there a moment ago: a port gone already was taken away (brltty).
            const QString why = PortChecks().reason(portName, link.errorNumber());
            this->station.note(portName, lastOpenError + (why.isEmpty() ? QString() : QLatin1Char(' ') + why) +
                                             QStringLiteral(" Trying again."));
        }
    });
    connect(&link, &SerialLink::readyRead, this, &StationPort::receive);
    connect(&link, &SerialLink::lost, this, [this] {
        if (flashing)
            end(QStringLiteral("lost"), QStringLiteral("connection lost"));
        engine.reset();
        uid.clear();
        if (!this->station.isStopping())
            watcher.watch(devicePath(portName));
    });
}

void StationPort::start()
{
    watcher.watch(devicePath(portName));
}

void StationPort::opened()
{
    lastOpenError.clear();
    engine.reset();
    uid.clear();
}

void StationPort::shutDown()
{
    if (flashing)
        end(QStringLiteral("interrupted"), QStringLiteral("interrupted"));
    watcher.stop();
    silence.stop();
    engine.reset();
    link.close();
}

void StationPort::feedWatchdog()
{
    if (station.options().timeoutMs > 0)
        silence.start(station.options().timeoutMs);
}

void StationPort::receive()
{
    const auto events = pump(link, engine);
    for (const TransferEvent &event : events)
        handle(event);
}

void StationPort::handle(const TransferEvent &event)
{
    switch (event.kind) {
    case TransferEvent::Kind::Identified: {
        const auto &id = engine.identity();
        uid = TransferEngine::uidHex(id);
        version = TransferEngine::versionText(id);
        if (station.isStopping())
            return; // nothing new starts; the engine keeps answering it
        if (flashing) {
            // Back after a restart, with a retry left: the same image from its first block.
            imageReader.seek(0);
            engine.arm(&imageReader, image.bytes.size());
            feedWatchdog();
            return;
        }
        beginFlash();
        return;
    }
    case TransferEvent::Kind::Started:
        blocks = 0;
        naks = 0;
        bytesSent = 0;
        feedWatchdog();
        return;
    case TransferEvent::Kind::Progress:
        ++blocks;
        bytesSent = event.bytes;
        feedWatchdog();
        return;
    case TransferEvent::Kind::Resent:
        ++naks; // not progress: see FlashJob
        return;
    case TransferEvent::Kind::Finished:
        // "ok" only once the EOT has left: a port that vanished as it was written took it
        // with it.
        if (!link.drain()) {
            end(QStringLiteral("lost"), QStringLiteral("connection lost before the end of the download was sent"));
            return;
        }
        end(QStringLiteral("ok"), event.text);
        return;
    case TransferEvent::Kind::Canceled:
        end(QStringLiteral("canceled"), event.text);
        return;
    case TransferEvent::Kind::Failed:
        if (event.cause == TransferEvent::Cause::DeviceRestart && restartsLeft > 0) {
            --restartsLeft;
            station.note(portName, QStringLiteral("%1 restarted during the download; flashing it again").arg(uid));
            return; // its announcement follows; Identified arms again
        }
        switch (event.cause) {
        case TransferEvent::Cause::DeviceRestart:
            end(QStringLiteral("restarted"), QStringLiteral("device restarted during the download"));
            return;
        case TransferEvent::Cause::DeviceChanged:
            // The new board is taken once its announcement repeats.
            end(QStringLiteral("failed"), QStringLiteral("another device announced itself during the download"));
            return;
        case TransferEvent::Cause::Resends:
            end(QStringLiteral("failed"), QStringLiteral("the device refused one block again after %1 resends")
                                              .arg(TransferEngine::MaxResends));
            return;
        case TransferEvent::Cause::NoRequest:
            end(QStringLiteral("failed"), QStringLiteral("the bytes after the start were no request: a running "
                                                         "firmware, not a bootloader"));
            return;
        case TransferEvent::Cause::AnnouncementBroken:
            end(QStringLiteral("failed"), QStringLiteral("the line paused inside an announcement during the download"));
            return;
        case TransferEvent::Cause::ImageRead:
        case TransferEvent::Cause::None:
            end(QStringLiteral("failed"), event.text);
            return;
        }
        return;
    }
}

void StationPort::beginFlash()
{
    // A station proves which board got which image: while endings cannot be kept on disk,
    // no new board is flashed. Unanswered, the device announces itself again and is taken
    // then, once the journal takes records again.
    if (!station.recordsKept(portName)) {
        engine.reset();
        return;
    }
    startedAt = QDateTime::currentDateTimeUtc();
    clock.start();
    blocks = 0;
    naks = 0;
    bytesSent = 0;
    QString problem;
    const std::optional<StationImage> loaded = station.loadImage(&problem);
    if (!loaded) {
        image = {};
        flashing = true;
        end(QStringLiteral("failed"), problem);
        // Not linked: the device, unanswered, announces itself again, and is handled afresh
        // then, with the image back by then or not.
        engine.reset();
        return;
    }
    // Left linked and answered (it stays in its bootloader, idle); another board placed on
    // the fixture announces itself, and that is taken once it repeats.
    if (!station.options().again && station.flashedBefore(uid, loaded->sha256)) {
        station.skipped(portName, uid, version);
        return;
    }
    if (station.failedAttempts(uid) >= station.options().attempts) {
        station.givenUp(portName, uid);
        return;
    }
    image = *loaded;
    imageReader.close();
    imageReader.setData(image.bytes);
    imageReader.open(QIODevice::ReadOnly);
    restartsLeft = station.options().retries;
    flashing = true;
    engine.arm(&imageReader, image.bytes.size());
    feedWatchdog();
}

void StationPort::end(const QString &result, const QString &detail)
{
    if (!flashing)
        return;
    flashing = false;
    // A failed download counts against the device; a missing image or a stop does not.
    if (result != QLatin1String("ok") && result != QLatin1String("interrupted") && !image.sha256.isEmpty())
        station.attemptFailed(uid);
    silence.stop();
    FlashRecord r;
    r.startedAt = startedAt;
    r.finishedAt = QDateTime::currentDateTimeUtc();
    r.station = station.options().stationName;
    r.port = portName;
    r.uid = uid;
    r.deviceVersion = version;
    r.imagePath = station.options().imagePath;
    r.imageSha256 = image.sha256;
    r.imageBytes = image.bytes.size();
    r.result = result;
    r.detail = detail;
    r.blocks = blocks;
    r.naks = naks;
    r.seconds = clock.isValid() ? clock.elapsed() / 1000.0 : 0;
    station.ended(r, bytesSent);
}

// ---------------------------------------------------------------------------------------------

Station::Station(StationOptions options, RecordWriter *records)
    : opts(std::move(options)), records(records)
{
    autoScan.setInterval(AutoScanMs);
    connect(&autoScan, &QTimer::timeout, this, &Station::scanAuto);
}

Station::~Station() = default;

void Station::start()
{
    for (const QString &name : std::as_const(opts.ports)) {
        if (name == QLatin1String("auto")) {
            scanAuto();
            autoScan.start();
            continue;
        }
        known.insert(devicePath(name));
        ports.push_back(std::make_unique<StationPort>(*this, name));
        ports.back()->start();
    }
}

// Every serial port with a device behind it, now and whenever one appears.
void Station::scanAuto()
{
    for (const QString &name : serialPortNames()) {
        const QString path = devicePath(name);
        if (known.contains(path) || isPhantomPort(path))
            continue;
        known.insert(path);
        ports.push_back(std::make_unique<StationPort>(*this, name));
        ports.back()->start();
    }
}

std::optional<StationImage> Station::loadImage(QString *problem)
{
    struct stat st {};
    const QByteArray path = QFile::encodeName(opts.imagePath);
    if (::stat(path.constData(), &st) == 0) {
        // The change time too: a writer may put the modification time back, and no program
        // can set the change time.
        const QString key = QStringLiteral("%1:%2:%3:%4.%5:%6.%7")
                                .arg(st.st_dev)
                                .arg(st.st_ino)
                                .arg(st.st_size)
                                .arg(st.st_mtim.tv_sec)
                                .arg(st.st_mtim.tv_nsec)
                                .arg(st.st_ctim.tv_sec)
                                .arg(st.st_ctim.tv_nsec);
        if (key == cachedKey)
            return cached;
        QFile file;
        const ImageStatus status = openImage(file, opts.imagePath);
        if (status == ImageStatus::Ready) {
            StationImage img;
            img.bytes = file.readAll();
            if (img.bytes.size() == st.st_size) {
                img.sha256 = QString::fromLatin1(
                    QCryptographicHash::hash(img.bytes, QCryptographicHash::Sha256).toHex());
                cached = img;
                cachedKey = key;
                return img;
            }
            *problem = QStringLiteral("%1: changed while being read; try again").arg(opts.imagePath);
            return std::nullopt;
        }
        *problem = imageProblemText(status, opts.imagePath);
        return std::nullopt;
    }
    *problem = imageProblemText(ImageStatus::Missing, opts.imagePath);
    return std::nullopt;
}

bool Station::flashedBefore(const QString &uid, const QString &sha) const
{
    return flashedOk.contains(flashedKey(uid, sha));
}

void Station::note(const QString &port, const QString &message)
{
    if (opts.json)
        printJson({{"event", "note"}, {"port", port}, {"message", message}});
    else
        printError(Tool, port + QStringLiteral(": ") + message);
}

void Station::givenUp(const QString &port, const QString &uid)
{
    if (toldGivenUp.contains(uid))
        return;
    toldGivenUp.insert(uid);
    note(port, QStringLiteral("UID %1 failed %2 times; not trying again: take it off the line")
                   .arg(uid)
                   .arg(failedAttempts(uid)));
}

void Station::recordsNote(const QString &message)
{
    if (opts.json)
        printJson({{"event", "records"}, {"message", message}});
    else
        printError(Tool, QStringLiteral("records: ") + message);
}

void Station::skipped(const QString &port, const QString &uid, const QString &version)
{
    const QString message = QStringLiteral("%1 was flashed with this image in this run already; "
                                           "not flashing it again (--again does)")
                                .arg(uid);
    if (opts.json)
        printJson({{"event", "skipped"}, {"port", port}, {"uid", uid}, {"version", version},
                   {"message", message}});
    else
        printError(Tool, port + QStringLiteral(": ") + message);
}

void Station::ended(const FlashRecord &r, qint64 bytesSent)
{
    // On disk before anyone is told: a station killed after saying "ok" has the record.
    if (records) {
        QString problem;
        if (!records->add(r, &problem)) {
            if (problem != journalProblem)
                printError(Tool, problem + QStringLiteral("; this record is held in memory, and no board is "
                                                          "flashed until the journal takes it"));
            journalProblem = problem;
            refusedWhileFull = false;
        }
    }
    ++attempts;
    if (r.result == QLatin1String("ok"))
        flashedOk.insert(flashedKey(r.uid, r.imageSha256));
    else
        ++failedEndings;
    if (!lastEnding.contains(r.uid))
        deviceOrder.append(r.uid);
    lastEnding.insert(r.uid, r);
    if (opts.json) {
        QJsonObject done = doneJson(r.port, r.result, r.detail);
        done[QStringLiteral("uid")] = orNull(r.uid);
        done[QStringLiteral("version")] = orNull(r.deviceVersion);
        done[QStringLiteral("image_sha256")] = orNull(r.imageSha256);
        done[QStringLiteral("bytes")] = bytesSent;
        done[QStringLiteral("blocks")] = r.blocks;
        done[QStringLiteral("naks")] = r.naks;
        done[QStringLiteral("seconds")] = std::round(r.seconds * 100) / 100;
        printJson(done);
    } else {
        printLine(QStringLiteral("%1 %2 %3 %4 %5")
                      .arg(r.port, r.uid, r.deviceVersion, r.result)
                      .arg(r.seconds, 0, 'f', 2));
        if (r.result != QLatin1String("ok"))
            printError(Tool, r.port + QStringLiteral(": ") + r.detail);
    }
    if (opts.count > 0 && attempts >= opts.count)
        stop();
}

bool Station::recordsKept(const QString &port)
{
    if (!records)
        return true;
    // The endings held in memory go to the journal first, and the next board's ending must
    // find room there however full the disk gets while it is flashed.
    QString problem;
    int kept = 0;
    if (records->keep(&problem, &kept) && records->reserve(&problem)) {
        if (!journalProblem.isEmpty())
            note(port, QStringLiteral("the journal has room again (%1 records held in memory are on disk now); "
                                      "flashing again")
                           .arg(kept));
        journalProblem.clear();
        return true;
    }
    if (problem != journalProblem || !refusedWhileFull) {
        note(port, QStringLiteral("%1: endings cannot be kept on disk; not flashing until they can").arg(problem));
        refusedWhileFull = true;
    }
    journalProblem = problem;
    return false;
}

// What the station does, said once at start: a new user sees it is alive and where its
// records go before the first device comes.
void Station::announce()
{
    QString problem;
    const std::optional<StationImage> img = loadImage(&problem);
    const QString image = img ? QStringLiteral("%1 (sha256 %2…, %3 KiB)")
                                    .arg(QFileInfo(opts.imagePath).fileName(), img->sha256.left(8))
                                    .arg((img->bytes.size() + 1023) / 1024)
                              : problem;
    const QString ports = opts.ports.contains(QStringLiteral("auto"))
                              ? QStringLiteral("every serial port with a device")
                              : QStringLiteral("%1 ports").arg(opts.ports.size());
    printError(QStringLiteral("station"),
               QStringLiteral("%1, image %2, %3; waiting for devices")
                   .arg(ports, image,
                        records ? QStringLiteral("records to ") + opts.recordShown : QStringLiteral("no records kept")));
}

Station::Tally Station::tally() const
{
    Tally t;
    t.attempts = attempts;
    t.failedAttempts = failedEndings;
    for (const QString &uid : deviceOrder) {
        const FlashRecord &last = lastEnding[uid];
        ++t.devices;
        if (last.result == QLatin1String("ok")) {
            ++t.ok;
        } else {
            ++t.notOk;
            t.notOkDevices.append(last);
        }
    }
    return t;
}

int Station::exitStatus() const
{
    return tally().notOk == 0 ? ExitOk : ExitCanceled;
}

void Station::stop()
{
    if (stopping)
        return;
    stopping = true;
    autoScan.stop();
    for (const auto &port : ports)
        port->shutDown();
    // Not from inside a port's own handler, which may still be on the stack.
    QTimer::singleShot(0, this, &Station::finished);
}

namespace {

// Appends the records to the spool in one unbuffered write and syncs it; false with `problem`
// when any of it may not be on disk.
bool spool(const QString &path, const QList<RecordWriter::Unwritten> &records, QString *problem)
{
    QByteArray lines;
    for (const RecordWriter::Unwritten &u : records)
        lines += u.record.jsonLine();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const bool ok = writeFully(fd, lines) && ::fsync(fd) == 0;
    if (!ok)
        *problem = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return ok;
}

} // namespace

int runStation(const StationOptions &options, RecordWriter *records)
{
    // Output to a terminal or pipe that has gone (ssh closed) must not kill the station on
    // its way out, before the records are safe.
    ::signal(SIGPIPE, SIG_IGN);
    // A limit on file sizes is a full disk to us: a write that says so, not the end.
    ::signal(SIGXFSZ, SIG_IGN);
    Station station(options, records);
    QObject::connect(&station, &Station::finished, qApp, &QCoreApplication::quit);
    onQuitSignals([&station] { station.stop(); });
    if (records)
        records->setNotifier(&station, [&station](const QString &message) { station.recordsNote(message); });
    station.start();
    station.announce();
    QCoreApplication::exec();

    // What the database did not take: on disk in the journal (written at the next start)
    // and in the spool (to carry elsewhere: --import). A record in neither is printed whole
    // on standard error and counted lost.
    int unwritten = 0;
    int spooled = 0;
    int lost = 0;
    if (records) {
        records->setNotifier(nullptr, {});
        const QList<RecordWriter::Unwritten> left = records->stop(RecordsStopMs);
        unwritten = int(left.size());
        if (!left.isEmpty()) {
            QString why = records->lastError();
            if (why.isEmpty())
                why = QStringLiteral("the database did not answer in time");
            printError(Tool, QStringLiteral("%1 records are not in the database yet (%2)").arg(unwritten).arg(why));
            // This run's records only: an earlier run's went to the spool when that run ended
            // (or it was killed, and they are in the journal, as they still are).
            QList<RecordWriter::Unwritten> ours;
            for (const RecordWriter::Unwritten &u : left)
                if (!u.earlierRun)
                    ours.append(u);
            QString problem;
            bool spoolOk = true;
            if (!ours.isEmpty() && (spoolOk = spool(options.spoolPath, ours, &problem))) {
                spooled = int(ours.size());
                printError(Tool, QStringLiteral("%1 records of this run spooled to %2 (kelvra-flash --record DEST "
                                                "--import %2 writes them)")
                                     .arg(spooled)
                                     .arg(options.spoolPath));
            } else if (!spoolOk) {
                printError(Tool, QStringLiteral("spool %1: %2").arg(options.spoolPath, problem));
            }
            int journalled = 0;
            for (const RecordWriter::Unwritten &u : left) {
                journalled += u.journalled;
                if (u.journalled || (spooled && !u.earlierRun))
                    continue;
                ++lost;
                const QByteArray line = u.record.jsonLine();
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
            if (journalled > 0)
                printError(Tool, QStringLiteral("%1 records kept in the journal %2; the next start with this "
                                                "--record writes them")
                                     .arg(journalled)
                                     .arg(options.journalPath));
            if (lost > 0)
                printError(Tool, QStringLiteral("%1 records LOST: neither the database, the journal nor the spool "
                                                "took them; they are printed above")
                                     .arg(lost));
        }
    }
    const Station::Tally t = station.tally();
    if (options.json) {
        QJsonArray notOk;
        for (const FlashRecord &r : t.notOkDevices)
            notOk.append(QJsonObject{{"uid", r.uid}, {"port", r.port}, {"result", r.result}, {"detail", r.detail}});
        printJson({{"event", "station"},
                   {"devices", t.devices},
                   {"ok", t.ok},
                   {"not_ok", t.notOk},
                   {"attempts", t.attempts},
                   {"failed", t.failedAttempts},
                   {"not_ok_devices", notOk},
                   {"unwritten", unwritten},
                   {"spooled", spooled},
                   {"lost", lost}});
    } else {
        printLine(QStringLiteral("station: %1 devices, %2 ok, %3 not ok (%4 attempts)%5%6")
                      .arg(t.devices)
                      .arg(t.ok)
                      .arg(t.notOk)
                      .arg(t.attempts)
                      .arg(spooled ? QStringLiteral(", %1 records spooled to %2").arg(spooled).arg(options.spoolPath)
                                   : QString())
                      .arg(lost ? QStringLiteral(", %1 records LOST").arg(lost) : QString()));
        for (const FlashRecord &r : t.notOkDevices)
            printLine(QStringLiteral("not ok: %1 %2 %3 (%4)").arg(r.uid, r.port, r.result, r.detail));
    }
    return lost > 0 ? ExitRecordsLost : station.exitStatus();
}

int importRecords(const RecordDestination &destination, const QString &file, bool json)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        printError(Tool, QStringLiteral("--import %1: %2").arg(file, in.errorString()));
        return ExitUsage;
    }
    RecordStore store(destination);
    QString problem;
    if (!store.open(&problem)) {
        printError(Tool, problem);
        return ExitPort;
    }
    int lineNumber = 0;
    int found = 0;
    int fresh = 0;
    int unreadable = 0;
    bool failed = false;
    while (!in.atEnd() && !failed) {
        const QByteArray line = in.readLine();
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QLatin1String("committed")))
            continue; // a journal's note that the record before it is in a store
        QString why;
        const std::optional<FlashRecord> r = FlashRecord::fromJson(o, &why);
        if (!r) {
            ++unreadable;
            printError(Tool, QStringLiteral("%1:%2: not a record (%3); left out").arg(file).arg(lineNumber).arg(why));
            continue;
        }
        ++found;
        switch (store.insert(*r, &problem)) {
        case RecordStore::Insert::New:
            ++fresh;
            break;
        case RecordStore::Insert::AlreadyThere:
            break;
        case RecordStore::Insert::Failed:
            failed = true;
            break;
        }
    }
    if (failed)
        printError(Tool, problem + QStringLiteral(" (import stopped at line %1; running it again is safe)").arg(lineNumber));
    if (json) {
        printJson({{"event", "import"}, {"file", file}, {"records", found}, {"new", fresh},
                   {"already", found - fresh - int(failed)}, {"unreadable", unreadable}, {"complete", !failed}});
    } else {
        printLine(QStringLiteral("%1: %2 records, %3 new, %4 already recorded%5")
                      .arg(file)
                      .arg(found)
                      .arg(fresh)
                      .arg(found - fresh - int(failed))
                      .arg(unreadable ? QStringLiteral(", %1 lines unreadable").arg(unreadable) : QString()));
    }
    if (failed)
        return ExitPort;
    if (found == 0 && unreadable > 0) {
        // Not a spool at all (the station's --json output, a database, random bytes).
        printError(Tool, QStringLiteral("--import %1: no record in it; a spool or journal holds one JSON "
                                        "record per line").arg(file));
        return ExitUsage;
    }
    return ExitOk;
}

} // namespace kelvra::cli
