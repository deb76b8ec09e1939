#include "stationcore.h"

#include "link/portcheck.h"
#include "link/portlist.h"
#include "records/recordjournal.h"
#include "records/recordstore.h"
#include "records/seriallease.h"
#include "station/serialnumbers.h"
#include "station/stationprofile.h"
#include "transfer/image.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra
{

namespace
{

constexpr int AutoScanMs = 1000;

const QString NotFlashing = QStringLiteral("not flashing: ");
// How long a port waits for its device's serial number before it lets the device announce
// itself again: a store at hand answers in a few milliseconds, and the device's answer must
// not wait much longer than that.
constexpr int SerialWaitMs = 15;

bool isResultState(SlotView::State s)
{
    return s == SlotView::State::Ok || s == SlotView::State::Failed ||
           s == SlotView::State::Aborted;
}

} // namespace

// ---------------------------------------------------------------------------------------------

StationPort::StationPort(StationPortHost &station, int slot, const QString &name,
                         const QString &label)
    : station(station), slot(slot), portName(name), label(label)
{
    // Boards are swapped on a fixture without a hang-up, and a flashed board's firmware talks
    // on the line: only an announcement that repeats is a bootloader.
    session.engine().setConfirmAnnouncements(true);
    session.setTimeout(station.options().timeoutMs);
    connect(&session, &PortSession::silent, this, [this] {
        // Silence may be another program taking what the device sent.
        const QString readers = checkOtherReaders();
        Outcome ending{Outcome::Result::Timeout, FailureCause::None,
                       QStringLiteral("no progress from the device for %1 s")
                               .arg(this->station.options().timeoutMs / 1000.0) +
                           (readers.isEmpty() ? QString() : QStringLiteral("; ") + readers)};
        ending.timeoutMs = this->station.options().timeoutMs;
        end(ending);
        session.reset(); // wait for the device's next announcement
    });
    connect(&watcher, &PortWatcher::present, this, [this] {
        if (leftToAnotherSlot())
            return;
        if (session.link().open(portName)) {
            watcher.stop();
            opened();
            return;
        }
        if (session.link().errorText() != lastOpenError) {
            lastOpenError = session.link().errorText();
            // What outside the program keeps it: another program holding it, access, ...
            const QString why = PortChecks().reason(portName, session.link().errorNumber());
            this->station.note(portName, lastOpenError +
                                             (why.isEmpty() ? QString() : QLatin1Char(' ') + why) +
                                             QStringLiteral(" Trying again."));
            show(SlotView::State::Unusable, why.isEmpty() ? lastOpenError : why);
        }
    });
    connect(&session, &PortSession::identified, this, &StationPort::identified);
    connect(&session, &PortSession::started, this, [this](qint64 total) {
        this->station.updateSlot(this->slot, [&](SlotView &v) {
            v.state = SlotView::State::Flashing;
            v.bytes = 0;
            v.total = total;
            v.elapsedMs = clock.elapsed();
        });
    });
    connect(&session, &PortSession::progressed, this, [this](qint64 bytes, qint64 total) {
        this->station.updateSlot(this->slot, [&](SlotView &v) {
            v.bytes = bytes;
            v.total = total;
            v.elapsedMs = clock.elapsed();
        });
    });
    connect(&session, &PortSession::retrying, this, [this] {
        this->station.note(
            portName,
            QStringLiteral("%1 restarted during the download; flashing it again").arg(uid));
    });
    connect(&session, &PortSession::ended, this, [this](const Outcome &ending) {
        // The device got the image as it was read; an image file changed since is not what
        // the line was told to flash (and may have been read half-written).
        if (ending.isOk() && fileKey(this->station.options().imagePath) != image.fileKey) {
            end(Outcome{Outcome::Result::Failed, FailureCause::ImageChanged,
                        causeText(FailureCause::ImageChanged)});
            return;
        }
        // A device fault: the next board is taken once its announcement repeats.
        end(ending);
    });
    connect(&session.link(), &SerialLink::lost, this, [this] {
        if (flashing)
            end(Outcome{Outcome::Result::Lost, FailureCause::None,
                        QStringLiteral("connection lost")});
        session.reset();
        uid.clear();
        if (!this->station.isStopping())
            watcher.watch(devicePath(portName));
        // An adapter gone a moment after it appeared was most likely taken away (brltty).
        const qint64 presentMs = openedAt.isValid() ? openedAt.elapsed() : -1;
        const QString why = presentMs >= 0 && presentMs < PortChecks::VanishedSoonMs
                                ? PortChecks().reason(portName, 0, presentMs)
                                : QString();
        if (!why.isEmpty())
            this->station.note(
                portName,
                QStringLiteral("gone %1 ms after it appeared: %2").arg(presentMs).arg(why));
        // A result stays shown after its device has gone (USB devices re-enumerate after a flash).
        readersSaid.clear();
        this->station.updateSlot(this->slot, [&why](SlotView &v) {
            v.present = false;
            v.shared.clear();
            if (!why.isEmpty()) {
                v.state = SlotView::State::Unusable;
                v.reason = why;
            } else if (!isResultState(v.state)) {
                v.state = SlotView::State::NoAdapter;
            }
        });
    });
}

void StationPort::show(SlotView::State state, const QString &reason)
{
    station.updateSlot(slot, [&](SlotView &v) {
        v.state = state;
        v.reason = reason;
        if (state == SlotView::State::Identified) {
            v.uid = uid;
            v.version = version;
            v.serial = serial;
        }
    });
}

void StationPort::start()
{
    watcher.watch(devicePath(portName));
}

void StationPort::opened()
{
    openedAt.start();
    lastOpenError.clear();
    session.reset();
    uid.clear();
    station.updateSlot(slot, [](SlotView &v) {
        v.present = true;
        if (!isResultState(v.state)) {
            v.state = SlotView::State::Waiting;
            v.reason.clear();
        }
    });
    // Another program reading the line (a forgotten terminal, ModemManager) takes bytes meant
    // for us: announcements that never arrive whole. It may be harmless, so it is said, not
    // refused.
    readersSaid.clear();
    checkOtherReaders();
}

QString StationPort::checkOtherReaders()
{
    const QList<PortHolder> readers = PortChecks().holders(portName);
    const QString text = PortChecks::alsoOpenText(portName, readers);
    if (!readers.isEmpty() && readers != readersSaid)
        station.sharedPort(portName, readers, text);
    readersSaid = readers;
    station.updateSlot(slot, [&](SlotView &v) { v.shared = text; });
    return text;
}

// Two slots may name one device (a link and its target) that was not there at start, when
// the names could not be compared: the first to open it has it, and the other leaves it
// alone, or neither would get a whole announcement.
bool StationPort::leftToAnotherSlot()
{
    const std::optional<StationPortHost::OtherSlot> other =
        station.slotWithDevice(devicePath(portName), slot);
    if (!other)
        return false;
    const QString why = QStringLiteral("the same device as slot %1 (%2), which has it open")
                            .arg(other->label, other->port);
    if (why != lastOpenError) {
        lastOpenError = why;
        station.note(
            portName,
            QStringLiteral("ports %1 and %2 are the same device: slot %3 has it open, so slot "
                           "%4 leaves it alone")
                .arg(other->port, portName, other->label, label));
        show(SlotView::State::Unusable, why);
    }
    return true;
}

void StationPort::shutDown(bool aborted)
{
    if (flashing)
        end(aborted ? Outcome{Outcome::Result::Aborted, FailureCause::None,
                              QStringLiteral("aborted by the operator")}
                    : Outcome{Outcome::Result::Interrupted, FailureCause::None,
                              QStringLiteral("interrupted")});
    watcher.stop();
    session.reset();
    session.link().close();
    station.updateSlot(slot, [](SlotView &v) {
        if (!isResultState(v.state))
            v.state = SlotView::State::Stopped;
    });
}

void StationPort::identified(const QString &, bool again)
{
    const auto &id = session.engine().identity();
    uid = TransferEngine::uidHex(id);
    version = TransferEngine::versionText(id);
    if (station.isStopping())
        return; // nothing new starts; the engine keeps answering it
    if (again && flashing) {
        // Back after a restart, with a retry left: the same image from its first block.
        show(SlotView::State::Identified);
        imageReader.seek(0);
        session.arm(&imageReader, image.bytes.size(), station.options().retries);
        session.feedWatchdog();
        return;
    }
    serial.clear(); // a new device, or one that started over: its number is asked for again
    sentSha256.clear();
    if (station.isFinishing()) {
        // Stopping once the downloads in flight end: this one waits for the next run.
        show(SlotView::State::Waiting, QStringLiteral("not started: the station is stopping"));
        return;
    }
    beginFlash();
}

void StationPort::beginFlash()
{
    // A station proves which board got which image: while endings cannot be kept on disk,
    // no new board is flashed. Unanswered, the device announces itself again and is taken
    // then, once the journal takes records again.
    if (!station.recordsKept(portName)) {
        session.reset();
        show(SlotView::State::Waiting,
             QStringLiteral("not flashing: records cannot be kept on disk"));
        return;
    }
    startedAt = FlashRecord::now();
    clock.start();
    DeviceStart start = station.decide(portName, uid, version);
    switch (start.action) {
    case DeviceStart::Action::Pending:
        // Unanswered, as for Wait: the number is asked for on another thread, and the device's
        // next announcement finds it. Armed in between, the download would start on whatever
        // byte came next, as likely as not one of an announcement under way.
        session.reset();
        show(SlotView::State::Identified, QStringLiteral("getting its serial number"));
        return;
    case DeviceStart::Action::Wait:
        // No device is started on an image that is not there (or not settled), and none is
        // recorded as failed for it: the device, unanswered, announces itself again, and is
        // taken then, once the image is back.
        session.reset();
        show(SlotView::State::Waiting, start.reason);
        return;
    case DeviceStart::Action::Done:
        // Left linked and answered (it stays in its bootloader, idle); another board placed
        // on the fixture announces itself, and that is taken once it repeats. Until then the
        // slot stays OK: a good board reads as done, not as something left undone.
        station.updateSlot(slot, [&](SlotView &v) {
            if (v.uid != uid) {
                v.elapsedMs = 0; // flashed on another slot: its time is not this slot's
                v.serial.clear();
            }
            v.state = SlotView::State::Ok;
            v.done = true;
            v.reason.clear();
            v.result = Outcome::Result::Ok;
            v.cause = FailureCause::None;
            v.uid = uid;
            v.version = version;
        });
        return;
    case DeviceStart::Action::GiveUp:
        station.updateSlot(slot, [&](SlotView &v) {
            v.state = SlotView::State::Failed;
            v.done = false;
            v.reason = start.reason;
            v.result = Outcome::Result::GivenUp;
            v.cause = FailureCause::None;
            if (v.uid != uid)
                v.serial.clear();
            v.uid = uid;
            v.version = version;
        });
        return;
    case DeviceStart::Action::Flash:
        break;
    }
    show(SlotView::State::Identified);
    serial = start.serial;
    sentSha256 = start.sentSha256;
    station.updateSlot(slot, [&](SlotView &v) { v.serial = serial; });
    image = std::move(start.image);
    imageReader.close();
    imageReader.setData(image.bytes);
    imageReader.open(QIODevice::ReadOnly);
    flashing = true;
    session.arm(&imageReader, image.bytes.size(), station.options().retries);
    session.feedWatchdog();
}

void StationPort::end(const Outcome &ending)
{
    if (!flashing)
        return;
    flashing = false;
    session.stopWatchdog();
    const qint64 bytesSent = session.bytesSent();
    FlashRecord r;
    r.startedAt = startedAt;
    r.finishedAt = FlashRecord::now();
    r.station = station.options().stationName;
    r.port = portName;
    r.uid = uid;
    r.deviceVersion = version;
    r.imagePath = station.options().imagePath;
    r.imageSha256 = image.sha256;
    r.imageBytes = image.bytes.size();
    if (!serial.isEmpty()) {
        r.serialPool = station.options().serial->name;
        r.serial = serial;
        r.sentSha256 = sentSha256;
    }
    r.result = resultWord(ending.result);
    r.detail = ending.detail;
    r.blocks = session.blocks();
    r.naks = session.naks();
    r.seconds = clock.isValid() ? clock.elapsed() / 1000.0 : 0;
    // The operator reads the reason in plain words; the record keeps the device's own.
    station.updateSlot(slot, [&](SlotView &v) {
        v.state = ending.isOk()                               ? SlotView::State::Ok
                  : ending.result == Outcome::Result::Aborted ? SlotView::State::Aborted
                                                              : SlotView::State::Failed;
        v.done = false;
        v.result = ending.result;
        v.cause = ending.cause;
        v.reason = ending.text();
        v.uid = uid;
        v.version = version;
        v.bytes = bytesSent;
        v.elapsedMs = clock.isValid() ? clock.elapsed() : 0;
        ++v.endings;
    });
    station.ended(r, bytesSent);
}

// ---------------------------------------------------------------------------------------------

Station::Station(StationOptions options, RecordWriter *records, QObject *parent)
    : QObject(parent), opts(std::move(options)), records(records),
      runId(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      image(opts.imagePath, opts.expectedSha256), autoScan(this)
{
    autoScan.setInterval(AutoScanMs);
    connect(&autoScan, &QTimer::timeout, this, &Station::scanAuto);
}

Station::~Station() = default;

void Station::start()
{
    for (int i = 0; i < opts.ports.size(); ++i) {
        const QString &name = opts.ports[i];
        if (name == QLatin1String("auto")) {
            scanAuto();
            autoScan.start();
            continue;
        }
        addPort(name, i < opts.labels.size() && !opts.labels[i].isEmpty() ? opts.labels[i]
                                                                          : QString::number(i + 1));
    }
}

void Station::addPort(const QString &name, const QString &label)
{
    known.insert(devicePath(name));
    const int slot = board.add(label, name);
    StationPortHost &host = *this;
    ports.push_back(std::make_unique<StationPort>(host, slot, name, label));
    ports.back()->start();
}

// Every serial port with a device behind it, now and whenever one appears.
void Station::scanAuto()
{
    for (const QString &name : serialPortNames()) {
        const QString path = devicePath(name);
        if (known.contains(path) || isPhantomPort(path))
            continue;
        addPort(name, name);
    }
}

std::optional<StationPortHost::OtherSlot> Station::slotWithDevice(const QString &path,
                                                                  int slot) const
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (int(i) != slot && ports[i]->openDevice() == quint64(st.st_rdev))
            return OtherSlot{board.label(int(i)), ports[i]->name()};
    }
    return std::nullopt;
}

Station::Snapshot Station::snapshot() const
{
    // The board first: an ending is in the ledger before the board counts it as a change, so
    // a reader never keeps an old tally under a new change count.
    Snapshot s = board.snapshot();
    const qint64 now = FlashRecord::now().toMSecsSinceEpoch(); // the clock of finishedAt
    QMutexLocker lock(&ledgerMutex);
    s.tally = ledger.tally(now);
    return s;
}

quint64 Station::changes() const
{
    return board.changes();
}

std::optional<StationImage> Station::loadImage(QString *problem)
{
    std::optional<StationImage> img = image.load(problem);
    // An image read before was said and shown then.
    if (!img || img->fileKey == imageKeyShown)
        return img;
    imageKeyShown = img->fileKey;
    if (!imageProblem.isEmpty()) {
        imageProblem.clear();
        Q_EMIT imageNote(QStringLiteral("%1 can be read again; flashing again").arg(opts.imagePath),
                         true);
        board.updateEach([](SlotView &v) {
            if (v.state != SlotView::State::Waiting || !v.reason.startsWith(NotFlashing))
                return false;
            v.reason.clear();
            return true;
        });
    }
    board.showImage(img->sha256, img->bytes.size());
    return img;
}

DeviceStart Station::decide(const QString &port, const QString &uid, const QString &version)
{
    DeviceStart out;
    QString problem;
    std::optional<StationImage> img = loadImage(&problem);
    if (!img) {
        imageUnusable(problem);
        out.reason = NotFlashing + problem;
        return out;
    }
    StationLedger::Verdict verdict;
    {
        QMutexLocker lock(&ledgerMutex);
        verdict = ledger.decide(uid, img->sha256, opts.again, opts.attempts);
    }
    switch (verdict.decision) {
    case StationLedger::Decision::Done:
        out.action = DeviceStart::Action::Done;
        Q_EMIT skipped(port, uid, version,
                       QStringLiteral("%1 was flashed with this image in this run already; "
                                      "not flashing it again")
                           .arg(uid));
        return out;
    case StationLedger::Decision::GiveUp:
        out.action = DeviceStart::Action::GiveUp;
        out.reason = verdict.failures == 1
                         ? QStringLiteral("failed once in this run")
                         : QStringLiteral("failed %1 times in this run").arg(verdict.failures);
        if (verdict.sayGivenUp) {
            note(port, QStringLiteral("UID %1 failed %2; not trying again: take it off the line")
                           .arg(uid, verdict.failures == 1
                                         ? QStringLiteral("once")
                                         : QStringLiteral("%1 times").arg(verdict.failures)));
            // Giving up is recorded once, as the operator is told once: the records show the
            // device was left alone on purpose, not forgotten.
            FlashRecord r;
            r.startedAt = r.finishedAt = FlashRecord::now();
            r.station = opts.stationName;
            r.port = port;
            r.uid = uid;
            r.deviceVersion = version;
            r.imagePath = opts.imagePath;
            r.imageSha256 = img->sha256;
            r.imageBytes = img->bytes.size();
            r.result = resultWord(Outcome::Result::GivenUp);
            r.detail = out.reason + QStringLiteral("; not flashed again");
            keep(r);
        }
        return out;
    case StationLedger::Decision::Flash:
        break;
    }
    if (!serials) {
        out.action = DeviceStart::Action::Flash;
        out.image = std::move(*img);
        return out;
    }
    const SerialPool &pool = serials->pool();
    if (const QString misfit = pool.imageProblem(img->bytes.size()); !misfit.isEmpty()) {
        imageUnusable(misfit);
        out.reason = NotFlashing + misfit;
        return out;
    }
    const SerialAnswer answer = serials->numberFor(uid, SerialWaitMs);
    switch (answer.kind) {
    case SerialAnswer::Kind::Pending:
        out.action = DeviceStart::Action::Pending;
        return out;
    case SerialAnswer::Kind::Refused:
        if (answer.everyDevice)
            serialsUnusable(answer.reason);
        out.reason = NotFlashing + answer.reason;
        return out;
    case SerialAnswer::Kind::Ready:
        break;
    }
    // A board that had its number says nothing of whether new ones can be given.
    if (!answer.again)
        serialsUsable();
    out.action = DeviceStart::Action::Flash;
    out.serial = answer.value;
    out.image = std::move(*img);
    out.image.bytes = pool.patched(out.image.bytes, answer.value);
    if (out.image.bytes.isEmpty()) {
        // Never an image without its number: a store that holds a value this pool cannot
        // write (another station's list, edited) stops the line rather than flash it.
        const QString problem =
            QStringLiteral("serial number %1 cannot be written as pool %2 writes its numbers")
                .arg(answer.value, pool.name);
        if (!unwritableSaid.contains(uid + answer.value)) { // not at every announcement
            unwritableSaid.insert(uid + answer.value);
            note(port, NotFlashing + problem);
        }
        out.action = DeviceStart::Action::Wait;
        out.reason = NotFlashing + problem;
        return out;
    }
    out.sentSha256 = QString::fromLatin1(
        QCryptographicHash::hash(out.image.bytes, QCryptographicHash::Sha256).toHex());
    Q_EMIT numbered(port, uid, answer.value, answer.again, answer.offline);
    return out;
}

void Station::setSerials(SerialNumbers *source)
{
    serials = source;
    if (serials) // said on the worker's thread
        connect(serials, &SerialNumbers::note, this, &Station::serialNote, Qt::QueuedConnection);
}

void Station::serialsUnusable(const QString &problem)
{
    // Every slot waiting for a board says why none is flashed, as for an image that is away.
    notFlashingOnIdleSlots(problem);
    if (problem == serialProblem)
        return;
    serialProblem = problem;
    Q_EMIT serialNote(NotFlashing + problem);
}

void Station::serialsUsable()
{
    if (serialProblem.isEmpty())
        return;
    const QString shown = NotFlashing + serialProblem;
    serialProblem.clear();
    Q_EMIT serialNote(QStringLiteral("given again; flashing again"));
    board.updateEach([&shown](SlotView &v) {
        if (v.state != SlotView::State::Waiting || v.reason != shown)
            return false;
        v.reason.clear();
        return true;
    });
}

void Station::ended(const FlashRecord &ending, qint64 bytesSent)
{
    FlashRecord r = ending;
    if (serials)
        serials->forget(r.uid);
    ++endings;
    // On disk before anyone is told: a station killed after saying "ok" has the record.
    keep(r);
    {
        QMutexLocker lock(&ledgerMutex);
        ledger.ended(r);
    }
    board.touch();
    Q_EMIT deviceEnded(r, bytesSent);
    if (opts.count > 0 && endings >= opts.count)
        stop();
    portFinished();
}

void Station::keep(FlashRecord &r)
{
    // Its identity comes from the run and its place in it, not from a clock: two endings in
    // one millisecond (a clock held still or stepped back) are two records.
    r.run = runId;
    r.sequence = ++sequence;
    if (!records)
        return;
    QString why;
    if (!records->add(r, &why)) {
        if (why != journalProblem)
            Q_EMIT problem(why + QStringLiteral("; this record is held in memory, and no board is "
                                                "flashed until the journal takes it"));
        journalProblem = why;
        refusedWhileFull = false;
    }
}

void Station::notFlashingOnIdleSlots(const QString &problem)
{
    board.updateEach([&problem](SlotView &v) {
        if (v.state != SlotView::State::Waiting && v.state != SlotView::State::Identified)
            return false;
        v.state = SlotView::State::Waiting;
        v.reason = NotFlashing + problem;
        return true;
    });
}

void Station::imageUnusable(const QString &problem)
{
    notFlashingOnIdleSlots(problem);
    if (problem == imageProblem)
        return;
    imageProblem = problem;
    Q_EMIT imageNote(NotFlashing + problem, false);
}

bool Station::recordsKept(const QString &port)
{
    if (!records)
        return true;
    // The endings held in memory go to the journal first, and the next board's ending must
    // find room there however full the disk gets while it is flashed.
    QString why;
    int kept = 0;
    if (records->keep(&why, &kept) && records->reserve(&why)) {
        if (!journalProblem.isEmpty())
            note(port,
                 QStringLiteral(
                     "the journal has room again (%1 records held in memory are on disk now); "
                     "flashing again")
                     .arg(kept));
        journalProblem.clear();
        return true;
    }
    if (why != journalProblem || !refusedWhileFull) {
        note(port, QStringLiteral("%1: endings cannot be kept on disk; not flashing until they can")
                       .arg(why));
        refusedWhileFull = true;
    }
    journalProblem = why;
    return false;
}

StationTally Station::tally() const
{
    QMutexLocker lock(&ledgerMutex);
    return ledger.tally(FlashRecord::now().toMSecsSinceEpoch());
}

QList<FlashRecord> Station::notOkDevices() const
{
    QMutexLocker lock(&ledgerMutex);
    return ledger.notOkDevices();
}

void Station::stop()
{
    if (stopping)
        return;
    stopping = true;
    board.showStopping(); // snapshot() reads it from the window's thread
    autoScan.stop();
    for (const auto &port : ports)
        port->shutDown(aborting);
    // Not from inside a port's own handler, which may still be on the stack.
    QTimer::singleShot(0, this, [this] {
        if (!done) {
            done = true;
            Q_EMIT finished();
        }
    });
}

void Station::abort()
{
    if (stopping)
        return;
    aborting = true;
    stop();
}

void Station::finishDownloads()
{
    if (stopping || draining)
        return;
    draining = true;
    board.showStopping();
    portFinished();
}

void Station::portFinished()
{
    if (!draining || stopping)
        return;
    for (const auto &port : ports)
        if (port->isFlashing())
            return;
    // The last download in flight has ended: stop from the loop, not from inside its handler.
    QTimer::singleShot(0, this, &Station::stop);
}

// ---------------------------------------------------------------------------------------------

namespace
{

// Appends the records to the spool in one unbuffered write and syncs it; false with `problem`
// when any of it may not be on disk.
bool spool(const QString &path, const QList<RecordWriter::Unwritten> &records, QString *problem)
{
    QByteArray lines;
    for (const RecordWriter::Unwritten &u : records)
        lines += u.record.jsonLine();
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PrivateFileMode);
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

std::unique_ptr<RecordWriter> openStationRecords(const RecordDestination &destination,
                                                 const QString &journalPath,
                                                 StationOptions *options, QString *problem,
                                                 QStringList *notes,
                                                 const std::function<bool()> &cancelled)
{
    options->recordShown = destination.shown;
    // The journal before the store: records an earlier run left are written first.
    auto journal = std::make_shared<RecordJournal>();
    const bool chosen = !journalPath.isEmpty();
    // The database given as its own journal would be written over by both.
    if (chosen && destination.driver == QLatin1String("QSQLITE")) {
        const QString journalFile = QFileInfo(journalPath).absoluteFilePath();
        const QString database = QFileInfo(destination.path).absoluteFilePath();
        const QString canonical = QFileInfo(journalPath).canonicalFilePath();
        for (const QString &suffix : sqliteFileSuffixes()) {
            if (journalFile == database + suffix ||
                (!canonical.isEmpty() &&
                 canonical == QFileInfo(destination.path + suffix).canonicalFilePath())) {
                *problem =
                    QStringLiteral(
                        "journal %1 is the record database %2 itself; it is left as it is: give "
                        "--journal a file of its own")
                        .arg(journalPath, destination.shown + suffix);
                return nullptr;
            }
        }
    }
    if (!journal->open(chosen ? journalPath : RecordJournal::defaultPath(destination.identity()),
                       !chosen, destination.identity(), problem))
        return nullptr;
    options->journalPath = journal->path();
    if (journal->upgraded())
        notes->append(
            QStringLiteral(
                "journal %1 was written by an earlier version, which did not name its store "
                "in it: its records are taken for %2, and it names that store now")
                .arg(journal->path(), destination.identity()));
    if (journal->unreadableLines() > 0)
        notes->append(
            QStringLiteral(
                "journal %1: %2 lines that hold no record (a write the power or a kill cut "
                "short before its ending was reported) are kept aside in %3")
                .arg(journal->path())
                .arg(journal->unreadableLines())
                .arg(journal->setAsidePath()));
    if (!journal->leftOver().isEmpty())
        notes->append(
            QStringLiteral("journal %1: %2 records of an earlier run are not in the database yet; "
                           "writing them")
                .arg(journal->path())
                .arg(journal->leftOver().size()));
    auto writer = std::make_unique<RecordWriter>(destination, journal);
    if (!writer->start(problem, cancelled))
        return nullptr;
    // Which record is the latest is the store's to say (by arrival), but the times this station
    // writes into its records would mislead whoever reads them.
    if (const qint64 off = writer->clockOffsetMs(); qAbs(off) > RecordStore::ClockToleranceMs)
        notes->append(
            QStringLiteral(
                "this station's clock is %1 s %2 the record store's; its records keep the "
                "station's times, the store orders them by when they arrived (set the clock "
                "right: NTP)")
                .arg(qAbs(off) / 1000.0, 0, 'f', 1)
                .arg(off < 0 ? QStringLiteral("ahead of") : QStringLiteral("behind")));
    return writer;
}

std::unique_ptr<SerialNumbers> openStationSerials(const RecordDestination &destination,
                                                  const StationOptions &options, QString *problem,
                                                  QStringList *notes,
                                                  const std::function<bool()> &cancelled,
                                                  bool *setupProblem)
{
    const SerialPool &pool = *options.serial;
    // An image that is not there yet is waited for; one that is must have room for the number.
    const QFileInfo image(options.imagePath);
    if (image.isFile() && image.size() > 0) {
        if (const QString misfit = pool.imageProblem(image.size()); !misfit.isEmpty()) {
            *problem = QStringLiteral("serial pool %1: %2").arg(pool.name, misfit);
            return nullptr;
        }
    }
    SerialNumbers::Settings settings;
    settings.pool = pool;
    settings.destination = destination;
    settings.leasePath = SerialLeaseFile::pathFor(options.journalPath);
    settings.station = options.stationName;
    // Enough for every slot twice over, so a short outage does not stop the line.
    settings.lease = pool.lease > 0 ? pool.lease : std::max(8, 2 * int(options.ports.size()));
    auto numbers = std::make_unique<SerialNumbers>(settings);
    if (!numbers->start(problem, notes, cancelled, setupProblem))
        return nullptr;
    return numbers;
}

RecordsLeft settleRecords(RecordWriter *records, const StationOptions &options, int ms)
{
    RecordsLeft out;
    if (!records)
        return out;
    const QList<RecordWriter::Unwritten> left = records->stop(ms);
    out.unwritten = int(left.size());
    if (left.isEmpty())
        return out;
    out.why = records->lastError();
    if (out.why.isEmpty())
        out.why = QStringLiteral("the database did not answer in time");
    // This run's records only: an earlier run's went to the spool when that run ended (or it
    // was killed, and they are in the journal, as they still are).
    QList<RecordWriter::Unwritten> ours;
    for (const RecordWriter::Unwritten &u : left)
        if (!u.earlierRun)
            ours.append(u);
    if (!ours.isEmpty()) {
        if (spool(options.spoolPath, ours, &out.spoolProblem))
            out.spooled = int(ours.size());
    }
    // A journal removed meanwhile holds nothing anyone finds.
    const bool journalKept = records->journalInPlace();
    for (const RecordWriter::Unwritten &u : left) {
        const bool journalled = u.journalled && journalKept;
        out.journalled += journalled;
        if (journalled || (out.spooled && !u.earlierRun))
            continue;
        ++out.lost;
        out.lostRecords.append(u.record);
    }
    return out;
}

} // namespace kelvra
