// A bootloader as the host sees it. It announces itself (ETX and 16 identity bytes) until
// the host answers with eight ETX, then probes with keep-alive bytes: an answered probe means
// the host is idle, an unanswered one means the host armed a download and took the probe as
// its start. From then on the device pulls 1024-byte blocks with ACK, checks each CRC, asks
// again with NAK on a mismatch, and ends at EOT.
#include "devicemodel.h"

#include "transfer/crc16.h"
#include "transfer/transferengine.h"

namespace kelvra::sim
{

namespace
{
constexpr int BlockSize = kelvra::TransferEngine::BlockSize;
constexpr int BlockBytes = BlockSize + 2; // data and CRC after the STX
} // namespace

QByteArray DeviceOptions::makeIdentity(const QByteArray &uid8, int major, int minor)
{
    QByteArray id = uid8.left(8);
    id.append(QByteArray(16 - id.size(), '\0'));
    id[10] = char(minor);
    id[11] = char(major);
    return id;
}

DeviceModel::DeviceModel(DeviceOptions options)
{
    setOptions(std::move(options));
}

void DeviceModel::setOptions(DeviceOptions options)
{
    opts = std::move(options);
    if (opts.identity.size() != 16)
        opts.identity = DeviceOptions::makeIdentity(QByteArray::fromHex("0123456789ABCDEF"), 1, 2);
    if (opts.swapIdentity.size() != 16)
        opts.swapIdentity = opts.identity;
}

void DeviceModel::start()
{
    out.clear();
    forgetDownload();
    heardByFirmware = 0;
    chatterLines = 0;
    announce(opts.announceEveryMs);
}

void DeviceModel::swapBoard()
{
    swapped = true;
    opts.identity = opts.swapIdentity;
    forgetDownload();
    announce(opts.announceEveryMs);
}

void DeviceModel::forgetDownload()
{
    image.clear();
    hash.reset();
    blockCount = 0;
    nakCount = 0;
    badCrcCount = 0;
    resendDiffers = false;
    nakedCopy.clear();
    block.clear();
    inBlock = false;
    flashing = false;
    retries = 0;
}

void DeviceModel::announce(int everyMs)
{
    state = Phase::Announcing;
    etxCount = 0;
    announceEveryMs = everyMs;
    out.append(kelvra::ctl::ETX);
    out.append(opts.identity);
    setTimer(everyMs);
    // Every announcement carries the cut repeat until one of them is answered with the rest
    // still to come: announcements made before the host opened the line are flushed with it.
    if (opts.repeatCut > 0 && !repeatDone) {
        const QByteArray repeat = kelvra::ctl::ETX + opts.identity;
        out.append(repeat.left(opts.repeatCut));
        repeatRest = repeat.mid(opts.repeatCut);
        setTimer(RepeatRestMs);
    }
}

void DeviceModel::probe()
{
    out.append(KeepAlive);
    awaitingAnswer = true;
    setTimer(opts.answerWaitMs);
}

void DeviceModel::request(char what)
{
    if (opts.noise) {
        // Bytes a host must ignore while sending: none is ACK, NAK or CAN.
        static const char strays[] = {0x00, 0x55, char(0xaa), 0x7f, char(0xff), 0x11};
        noiseSeed = noiseSeed * 1103515245u + 12345u;
        const int n = 1 + int((noiseSeed >> 16) % 3);
        for (int i = 0; i < n; ++i)
            out.append(strays[(noiseSeed >> (8 + i * 3)) % sizeof strays]);
    }
    out.append(what);
    lastRequest = what;
    inBlock = false;
    block.clear();
    setTimer(opts.blockWaitMs);
}

void DeviceModel::feed(QByteArrayView bytes)
{
    for (char b : bytes) {
        switch (state) {
        case Phase::Announcing:
            if (b == kelvra::ctl::ETX && ++etxCount == 8) {
                state = Phase::Linked;
                repeatDone = repeatDone || !repeatRest.isEmpty();
                awaitingAnswer = false;
                idleMs = 0;
                setTimer(opts.keepAliveEveryMs);
            }
            break;
        case Phase::Linked:
            if (b == kelvra::ctl::ETX && awaitingAnswer) {
                awaitingAnswer = false;
                setTimer(opts.keepAliveEveryMs);
            }
            break;
        case Phase::Receiving:
            if (flashing)
                break; // nothing is due from the host while we write flash
            if (!inBlock) {
                if (b == kelvra::ctl::STX) {
                    inBlock = true;
                } else if (b == kelvra::ctl::EOT) {
                    state = Phase::Finished;
                    setTimer(opts.chatter ? ChatterEveryMs : -1);
                    return;
                } // anything else: late keep-alive answers
                break;
            }
            block.append(b);
            if (block.size() == BlockBytes)
                onBlock();
            break;
        case Phase::Finished:
            if (opts.chatter)
                ++heardByFirmware;
            break;
        case Phase::Canceled:
        case Phase::HangUp:
            break;
        }
    }
}

void DeviceModel::onBlock()
{
    inBlock = false;
    retries = 0;
    const uint16_t crc = crc16_ccitt(block.constData(), BlockSize);
    const uint16_t got = uint16_t((uint8_t(block[BlockSize]) << 8) | uint8_t(block[BlockSize + 1]));
    if (crc != got) {
        ++badCrcCount;
        ++nakCount;
        request(kelvra::ctl::NAK);
        return;
    }
    if (!nakedCopy.isEmpty()) {
        // The answer to our deliberate NAK must be the very same block.
        if (nakedCopy != block)
            resendDiffers = true;
        nakedCopy.clear();
    } else if (opts.nakEvery > 0 && (blockCount + 1) % opts.nakEvery == 0) {
        nakedCopy = block;
        ++nakCount;
        request(kelvra::ctl::NAK);
        return;
    }
    if (opts.keepImage)
        image.append(block.constData(), BlockSize);
    hash.addData(QByteArrayView(block).first(BlockSize));
    ++blockCount;
    block.clear();

    if (blockCount == opts.cancelAfter) {
        out.append(kelvra::ctl::CAN);
        state = Phase::Canceled;
        setTimer(-1);
        return;
    }
    if (blockCount == opts.resetAfter && restartCount == 0) {
        // A brown-out: the bootloader starts over and knows nothing of the download.
        ++restartCount;
        forgetDownload();
        announce(RestartAnnounceMs);
        return;
    }
    if (blockCount == opts.swapAfter && !swapped) {
        swapBoard(); // pulled without a word; the next one announces itself
        return;
    }
    if (blockCount == opts.hangupAfter) {
        state = Phase::HangUp;
        setTimer(-1);
        return;
    }
    if (opts.flashMs > 0) {
        flashing = true;
        setTimer(opts.flashMs);
        return;
    }
    request(kelvra::ctl::ACK);
}

void DeviceModel::timeout()
{
    if (!repeatRest.isEmpty()) {
        out.append(std::exchange(repeatRest, {}));
        setTimer(state == Phase::Announcing ? announceEveryMs : opts.keepAliveEveryMs);
        return;
    }
    switch (state) {
    case Phase::Announcing:
        announce(announceEveryMs);
        return;
    case Phase::Linked:
        if (!awaitingAnswer) {
            idleMs += opts.keepAliveEveryMs;
            if (opts.swapIdleMs > 0 && !swapped && idleMs >= opts.swapIdleMs) {
                swapBoard();
                return;
            }
            probe();
            return;
        }
        // The host kept quiet: it is armed and took the probe as the start.
        awaitingAnswer = false;
        state = Phase::Receiving;
        forgetDownload();
        request(kelvra::ctl::ACK);
        return;
    case Phase::Receiving:
        if (flashing) {
            flashing = false;
            request(kelvra::ctl::ACK);
            return;
        }
        if (++retries > opts.maxRetries) {
            announce(opts.announceEveryMs); // the host is gone; start over
            return;
        }
        request(lastRequest);
        return;
    case Phase::Finished:
        if (opts.chatter) {
            // Firmware output: a counter makes every line differ, as real output does.
            out.append(kelvra::ctl::ETX +
                       QByteArray::number(chatterLines++).rightJustified(10, '0') +
                       kelvra::ctl::ACK + kelvra::ctl::NAK + "ok\r\n" + kelvra::ctl::ACK);
            setTimer(ChatterEveryMs);
        }
        return;
    case Phase::Canceled:
    case Phase::HangUp:
        return;
    }
}

QByteArray DeviceModel::takeOutgoing()
{
    return std::exchange(out, {});
}

std::optional<int> DeviceModel::takeTimer()
{
    return std::exchange(timer, std::nullopt);
}

} // namespace kelvra::sim
