// The bootloader protocol, host side. Bytes in, bytes and events out: no port, no widget,
// no clock, so the dialog, the command line flasher and the tests all drive the same code.
//
// Theory of operation. The device announces itself with ETX and 16 identity bytes; we answer
// with eight ETX and from then on echo one ETX per device byte, which is how the device knows
// a host is listening. "Download" arms the engine; the next device byte, whatever it is,
// starts the transfer and is not answered, and the silence tells the device to pull blocks:
// every ACK fetches the next 1024 image bytes, sent as STX, data, CRC high, CRC low. NAK asks
// for the last block again, CAN aborts, and the ACK after the last block gets EOT. The device
// must announce itself again before another download.
//
// A device that restarts mid-download (brown-out, watchdog) announces itself again: ETX and
// its identity, repeated until answered. During Sending, ETX followed by the UID of the
// device being flashed is taken as that announcement: the download fails and the bytes are
// read as a fresh identification. Before the first block of a download it is more likely a
// repeat of the first announcement that crossed our answer on the line; it is answered and
// the download stays armed. Bytes that may still be the start of an announcement are held
// back (never more than nine) and keep their usual meaning the moment they cannot be.
//
// Invariants we keep beyond the bare protocol, since a wrong byte can brick a device:
// - the tail of the final block past the image end is 0xFF (erased flash), never leftovers;
// - a NAK resends only a block of the current download;
// - EOT ("Download OK") goes out only after every image byte did; a read error ends the
//   transfer with "Download failed" and nothing more is sent;
// - progress is computed in 64 bits from the bytes actually sent and ends at exactly 100.
#include "transferengine.h"

#include "crc16.h"

#include <QIODevice>

#include <algorithm>
#include <utility>

namespace kelvra {

void TransferEngine::feed(QByteArrayView bytes)
{
    for (char b : bytes)
        step(b);
}

void TransferEngine::step(char b)
{
    switch (fsm) {
    case State::WaitStart:
        if (b == ctl::ETX) {
            position = 0;
            fsm = State::ReadId;
        }
        return;
    case State::Armed:
        file_len = 0;
        haveBlock = false;
        heldCount = 0;
        fsm = State::Sending;
        events.append({TransferEvent::Kind::Started, {}, 0, file_size, 0});
        // An ETX here may open a repeat of the announcement that crossed our answer: its UID
        // bytes must not be taken as requests (a UID may hold an ACK, NAK or CAN byte).
        if (b == ctl::ETX)
            sendingStep(b);
        return;
    case State::ReadId:
        serial[position++] = static_cast<uint8_t>(b);
        if (position == IdentitySize) {
            out.append(8, ctl::ETX);
            if (std::exchange(rearmAfterIdentity, false)) {
                fsm = State::Armed;
                return;
            }
            fsm = State::Linked;
            events.append({TransferEvent::Kind::Identified, identityLine(serial)});
        }
        return;
    case State::Sending:
        sendingStep(b);
        return;
    case State::Linked:
        out.append(ctl::ETX);
        return;
    }
}

void TransferEngine::sendingStep(char b)
{
    if (heldCount > 0) {
        if (static_cast<uint8_t>(b) == serial[heldCount - 1]) {
            held[heldCount++] = b;
            if (heldCount == int(held.size())) {
                heldCount = 0;
                if (haveBlock) {
                    // The device we are flashing has restarted (brown-out, watchdog): the
                    // download is over, and what it sends now is a fresh identification, of
                    // which we hold the ETX and the UID already.
                    finish(TransferEvent::Kind::Failed, QStringLiteral("Download failed"),
                           TransferEvent::Cause::DeviceRestart);
                } else {
                    // No block asked for yet: a repeat of the announcement that crossed our
                    // answer on the line (a slow host), or a restart before the download
                    // began. Nothing is lost either way: answer it and stay armed.
                    rearmAfterIdentity = true;
                }
                fsm = State::ReadId;
                position = 8;
            }
            return;
        }
        // Not the announcement after all. The held ETX means nothing here; every byte after
        // it goes through again, since it may be a request or the start of the real
        // announcement.
        const auto replay = held;
        const int n = heldCount;
        heldCount = 0;
        for (int i = 1; i < n; ++i)
            step(replay[i]);
        step(b);
        return;
    }
    switch (b) {
    case ctl::ETX:
        held[0] = b;
        heldCount = 1;
        return;
    case ctl::ACK:
        if (file_len >= file_size) {
            out.append(ctl::EOT);
            finish(TransferEvent::Kind::Finished, QStringLiteral("Download OK"));
        } else {
            sendBlock();
        }
        return;
    case ctl::NAK:
        if (haveBlock) {
            out.append(ctl::STX);
            out.append(lastBlock.data(), lastBlock.size());
            events.append({TransferEvent::Kind::Resent, {}, file_len, file_size, percent()});
        }
        return;
    case ctl::CAN:
        finish(TransferEvent::Kind::Canceled, QStringLiteral("DOWNLOAD CANCELED"));
        return;
    default:
        return; // line noise between requests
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
    file_len += got;

    out.append(ctl::STX);
    out.append(lastBlock.data(), lastBlock.size());
    events.append({TransferEvent::Kind::Progress, {}, file_len, file_size, percent()});
}

void TransferEngine::finish(TransferEvent::Kind kind, const QString &text,
                            TransferEvent::Cause cause)
{
    fsm = State::WaitStart;
    heldCount = 0;
    events.append({kind, text, file_len, file_size, percent(), cause});
    file = nullptr;
    haveBlock = false;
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
    rearmAfterIdentity = false;
    position = 0;
    file = nullptr;
    file_len = 0;
    haveBlock = false;
    heldCount = 0;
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
           QString::asprintf("%.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X V%d.%d", id[0], id[1],
                             id[2], id[3], id[4], id[5], id[6], id[7], id[11], id[10]);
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
