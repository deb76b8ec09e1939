#include "station.h"

#include "cli/clicommon.h"
#include "link/portlist.h"
#include "records/recordwriter.h"
#include "transfer/image.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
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
            this->station.note(portName, lastOpenError + QStringLiteral(" Trying again."));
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
            end(QStringLiteral("failed"), QStringLiteral("the device refused one block %1 times")
                                              .arg(TransferEngine::MaxResends + 1));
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
        const QString key = QStringLiteral("%1:%2:%3:%4.%5")
                                .arg(st.st_dev)
                                .arg(st.st_ino)
                                .arg(st.st_size)
                                .arg(st.st_mtim.tv_sec)
                                .arg(st.st_mtim.tv_nsec);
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
    if (r.result == QLatin1String("ok")) {
        ++ok;
        flashedOk.insert(flashedKey(r.uid, r.imageSha256));
    } else {
        ++failed;
    }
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
    if (records)
        records->add(r);
    if (opts.count > 0 && ok + failed >= opts.count)
        stop();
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

int runStation(const StationOptions &options, RecordWriter *records)
{
    Station station(options, records);
    QObject::connect(&station, &Station::finished, qApp, &QCoreApplication::quit);
    onQuitSignals([&station] { station.stop(); });
    station.start();
    QCoreApplication::exec();

    int spooled = 0;
    QString spoolProblem;
    if (records) {
        const QList<FlashRecord> left = records->stop(RecordsStopMs);
        if (!left.isEmpty()) {
            // Nothing is lost: what the database did not take goes to the spool, and if even
            // that fails, to standard error.
            QFile spool(options.spoolPath);
            const bool open = spool.open(QIODevice::WriteOnly | QIODevice::Append);
            for (const FlashRecord &r : left) {
                const QByteArray line = QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact) + '\n';
                if (!open || spool.write(line) != line.size()) {
                    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
                    spoolProblem = spool.errorString();
                }
            }
            spooled = int(left.size());
            if (open && !spool.flush())
                spoolProblem = spool.errorString();
            printError(Tool, QStringLiteral("%1 records could not be written to the database (%2); %3")
                                 .arg(spooled)
                                 .arg(records->lastError())
                                 .arg(spoolProblem.isEmpty()
                                          ? QStringLiteral("spooled to ") + options.spoolPath
                                          : QStringLiteral("written above, as the spool failed: ") + spoolProblem));
        }
    }
    if (options.json) {
        printJson({{"event", "station"},
                   {"ok", station.okCount()},
                   {"failed", station.failedCount()},
                   {"spooled", spooled}});
    } else {
        printLine(QStringLiteral("station: %1 ok, %2 failed%3")
                      .arg(station.okCount())
                      .arg(station.failedCount())
                      .arg(spooled ? QStringLiteral(", %1 records spooled to %2").arg(spooled).arg(options.spoolPath)
                                   : QString()));
    }
    return station.exitStatus();
}

} // namespace kelvra::cli
