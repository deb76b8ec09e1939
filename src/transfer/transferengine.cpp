// The bootloader protocol, host side. Bytes in, bytes and events out: no port, no widget,
// no clock of its own (the front end says when bytes were read), so the dialog, the command
// line flasher and the tests all drive the same code, byte by byte and instant by instant.
//
// Theory of operation. The device announces itself with ETX and 16 identity bytes; we answer
// with eight ETX and from then on echo one ETX per device byte, which is how the device knows
// a host is listening. "Download" arms the engine; the next device byte, whatever it is,
// starts the transfer and is not answered, and the silence tells the device to pull blocks:
// every ACK fetches the next 1024 image bytes, sent as STX, data, CRC high, CRC low. NAK asks
// for the last block again, CAN aborts, and the ACK after the last block gets EOT. The device
// must announce itself again before another download.
//
// An announcement is ETX and 16 identity bytes, and its identity bytes may hold any value,
// ACK, NAK and CAN included. Once linked we therefore read an ETX from the device as the start
// of an announcement, and the 16 bytes after it as identity, never as requests, whatever
// state we are in by the time they come and however the reads cut them:
// - while linked, a repeat of the announcement that crossed our answer (the device repeats
//   until answered) may be cut by the arming; its rest is identity, and the download stays
//   armed;
// - during a download, the device we flash announces itself when it restarted (brown-out,
//   watchdog), and another device does when a board is swapped on a fixture without a
//   hang-up. Either ends the download as failed, never as done, and the announcement is read
//   as a fresh identification. Before the first block, the same device announcing is a repeat
//   that crossed our answer, or a restart that lost nothing: answered, and still armed.
// An ETX that is line noise would hold back the request behind it; a pause inside the 16 bytes
// (see AnnouncementGapMs) drops what was held. During a download the front end is told when
// that pause will have lasted long enough (deadline()) and feeds the engine the time then, so
// a held announcement resolves whether or not the device says anything more. Before a download that
// is harmless. Armed or sending, it ends the download as failed: what comes after the pause may be
// the rest of an announcement (a device's own pause, or our own process stalled between two reads),
// and identity bytes read as requests would pull blocks nobody asked for. Replaying the held bytes
// is no better: the device's second request would pull a block twice.
//
// Invariants we keep beyond the bare protocol, since a wrong byte can brick a device:
// - the tail of the final block past the image end is 0xFF (erased flash), never leftovers;
// - a NAK resends only a block of the current download, and one block at most MaxResends
//   times: a device that keeps refusing it is not pulling blocks;
// - at a production fixture (setConfirmAnnouncements), a device is taken only when its
//   announcement repeats identically, and nothing is sent before then: a flashed board's
//   firmware talks on the line, and its output may hold an ETX and anything after it; and
//   until the first block, a byte that is no request ends the download before a block goes;
// - EOT ("Download OK") goes out only after every image byte did; a read error ends the
//   transfer with "Download failed" and nothing more is sent;
// - progress is computed in 64 bits from the bytes actually sent and ends at exactly 100.
#include "transferengine.h"

#include "crc16.h"

#include <QIODevice>

#include <algorithm>
#include <utility>

namespace kelvra
{

void TransferEngine::feed(QByteArrayView bytes, qint64 nowMs)
{
    const bool idle = fsm == State::WaitStart || fsm == State::Linked;
    if (candidateLen >= 0 &&
        nowMs - candidateAt > (confirm && idle ? BurstGapMs : AnnouncementGapMs)) {
        candidateLen = -1;
        havePrevious = false;
        if (fsm == State::Armed || fsm == State::Sending)
            finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
                   TransferEvent::Cause::AnnouncementBroken);
    }
    now = nowMs;
    for (char b : bytes)
        step(b);
}

qint64 TransferEngine::deadline() const
{
    // Outside a download a held announcement costs nothing: the next byte resolves it. During
    // one, the request behind it may be all the device sends until it times out (an ETX that
    // was noise), so the download must not wait on the device's next byte.
    if (candidateLen < 0 || (fsm != State::Armed && fsm != State::Sending))
        return -1;
    return candidateAt + AnnouncementGapMs + 1;
}

void TransferEngine::step(char b)
{
    if (candidateLen >= 0) {
        candidate[size_t(candidateLen++)] = static_cast<uint8_t>(b);
        candidateAt = now;
        if (fsm == State::Linked && !confirm)
            out.append(ctl::ETX); // as written, every byte is answered while linked
        if (candidateLen == IdentitySize) {
            candidateLen = -1;
            announced();
        }
        return;
    }
    switch (fsm) {
    case State::WaitStart:
        if (b != ctl::ETX) {
            havePrevious = false; // a repeat follows its announcement with nothing between
            return;
        }
        if (confirm) {
            startCandidate();
        } else {
            position = 0;
            fsm = State::ReadId;
        }
        return;
    case State::Armed:
        if (b == ctl::ETX) {
            startCandidate();
            return;
        }
        file_len = 0;
        haveBlock = false;
        resends = 0;
        fsm = State::Sending;
        events.append({TransferEvent::Kind::Started, {}, 0, file_size, 0});
        return;
    case State::ReadId:
        serial[size_t(position++)] = static_cast<uint8_t>(b);
        if (position == IdentitySize) {
            out.append(8, ctl::ETX);
            fsm = State::Linked;
            events.append({TransferEvent::Kind::Identified, identityLine(serial)});
        }
        return;
    case State::Sending:
        sendingStep(b);
        return;
    case State::Linked:
        if (b == ctl::ETX)
            startCandidate();
        else
            havePrevious = false;
        if (!confirm || b != ctl::ETX)
            out.append(ctl::ETX);
        return;
    }
}

void TransferEngine::startCandidate()
{
    candidateLen = 0;
    candidateAt = now;
}

bool TransferEngine::confirmed()
{
    const bool repeated = havePrevious && candidate == previous;
    previous = candidate;
    havePrevious = !repeated;
    return repeated;
}

void TransferEngine::identified()
{
    serial = candidate;
    havePrevious = false;
    out.append(8, ctl::ETX);
    fsm = State::Linked;
    events.append({TransferEvent::Kind::Identified, identityLine(serial)});
}

void TransferEngine::announced()
{
    switch (fsm) {
    case State::WaitStart:
        if (confirmed())
            identified();
        return;
    case State::Linked:
        // As written, the identity stays while linked: a repeat was answered byte by byte, and
        // anything else may be noise. At a fixture, a confirmed announcement is a device that
        // (re)started, possibly a new board: it is handled afresh.
        if (confirm && confirmed())
            identified();
        return;
    case State::Armed:
    case State::Sending: {
        const bool sameDevice =
            std::equal(candidate.begin(), candidate.begin() + 8, serial.begin());
        if (sameDevice && !haveBlock) {
            serial = candidate;
            out.append(8, ctl::ETX);
            fsm = State::Armed;
            return;
        }
        finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
               sameDevice ? TransferEvent::Cause::DeviceRestart
                          : TransferEvent::Cause::DeviceChanged);
        if (confirm) {
            previous = candidate; // taken once it repeats
            havePrevious = true;
        } else {
            identified();
        }
        return;
    }
    case State::ReadId:
        return; // never: ReadId reads its own identity bytes
    }
}

void TransferEngine::sendingStep(char b)
{
    switch (b) {
    case ctl::ETX:
        startCandidate();
        return;
    case ctl::ACK:
        if (file_len >= file_size) {
            // The image must end where its size said: a file that grew while it was sent is
            // not the image we sent, and EOT would tell the device to start a splice.
            char beyond = 0;
            if (file->read(&beyond, 1) != 0) {
                finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
                       TransferEvent::Cause::ImageRead);
                return;
            }
            out.append(ctl::EOT);
            finish(TransferEvent::Kind::Finished, QStringLiteral("Download OK"));
        } else {
            sendBlock();
        }
        return;
    case ctl::NAK:
        if (!haveBlock)
            return;
        if (resends == MaxResends) {
            finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
                   TransferEvent::Cause::Resends);
            return;
        }
        ++resends;
        out.append(ctl::STX);
        out.append(lastBlock.data(), lastBlock.size());
        events.append({TransferEvent::Kind::Resent, {}, file_len, file_size, percent()});
        return;
    case ctl::CAN:
        finish(TransferEvent::Kind::Canceled, QStringLiteral("DOWNLOAD CANCELED"));
        return;
    default:
        // Line noise between requests; but at a fixture, a device that has not pulled its first
        // block yet and sends other bytes is talking, not asking.
        if (confirm && !haveBlock)
            finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
                   TransferEvent::Cause::NoRequest);
        return;
    }
}

void TransferEngine::sendBlock()
{
    const qint64 want = std::min<qint64>(BlockSize, file_size - file_len);
    std::fill(lastBlock.begin(), lastBlock.begin() + BlockSize, char(0xff));
    const qint64 got = file->read(lastBlock.data(), want);
    if (got != want) {
        // Short or failed read: the image changed under us or the medium failed. Sending
        // what we have would put a wrong image on the device and call it good.
        finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
               TransferEvent::Cause::ImageRead);
        return;
    }
    const uint16_t crc = crc16_ccitt(lastBlock.data(), BlockSize);
    lastBlock[BlockSize] = char(crc >> 8);
    lastBlock[BlockSize + 1] = char(crc & 0xff);
    haveBlock = true;
    resends = 0;
    file_len += got;

    out.append(ctl::STX);
    out.append(lastBlock.data(), lastBlock.size());
    events.append({TransferEvent::Kind::Progress, {}, file_len, file_size, percent()});
}

void TransferEngine::finish(TransferEvent::Kind kind, const QString &text,
                            TransferEvent::Cause cause)
{
    fsm = State::WaitStart;
    candidateLen = -1;
    havePrevious = false;
    events.append({kind, text, file_len, file_size, percent(), cause});
    file = nullptr;
    haveBlock = false;
    resends = 0;
}

int TransferEngine::percent() const
{
    if (file_size <= 0)
        return 0;
    return static_cast<int>(std::min(file_len, file_size) * 100 / file_size);
}

bool TransferEngine::arm(QIODevice *image, qint64 size)
{
    if (fsm != State::Linked && fsm != State::Armed)
        return false;
    if (!image || size <= 0)
        return false;
    file = image;
    file_size = size;
    file_len = 0;
    haveBlock = false;
    fsm = State::Armed;
    return true;
}

void TransferEngine::disarm()
{
    if (fsm != State::Armed)
        return;
    fsm = State::Linked;
    file = nullptr;
}

void TransferEngine::reset()
{
    fsm = State::WaitStart;
    position = 0;
    candidateLen = -1;
    havePrevious = false;
    file = nullptr;
    file_len = 0;
    haveBlock = false;
    resends = 0;
}

QByteArray TransferEngine::takeOutgoing()
{
    return std::exchange(out, {});
}

QList<TransferEvent> TransferEngine::takeEvents()
{
    return std::exchange(events, {});
}

QString TransferEngine::identityLine(const Identity &id)
{
    return QStringLiteral("UID: ") +
           QString::asprintf("%.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X V%d.%d", id[0], id[1], id[2],
                             id[3], id[4], id[5], id[6], id[7], id[11], id[10]);
}

QString TransferEngine::uidHex(const Identity &id)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(id.data()), 8).toHex())
        .toUpper();
}

QString TransferEngine::versionText(const Identity &id)
{
    return QStringLiteral("%1.%2").arg(id[11]).arg(id[10]);
}

} // namespace kelvra
