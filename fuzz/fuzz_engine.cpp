// Fuzzes the transfer engine with arbitrary device byte streams interleaved with "Download"
// presses, over images of arbitrary size, and checks the protocol's promises on every byte:
// each block is STX + the right 1024 image bytes (0xFF past the end) + their CRC, a NAK
// resends the last block of this download only, EOT comes only after the last block,
// progress stays within 0..100 and never falls, and the state is always a defined one.
#include "transfer/crc16.h"
#include "transfer/transferengine.h"

#include <QBuffer>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

using kelvra::State;
using kelvra::TransferEngine;
using kelvra::TransferEvent;
namespace ctl = kelvra::ctl;

namespace {

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QByteArray block(const QByteArray &image, qint64 index)
{
    QByteArray data = image.mid(index * 1024, 1024);
    data.append(QByteArray(1024 - data.size(), char(0xff)));
    const uint16_t crc = crc16_ccitt(data.constData(), 1024);
    return QByteArray(1, ctl::STX) + data + char(crc >> 8) + char(crc & 0xff);
}

bool defined(State s)
{
    switch (s) {
    case State::WaitStart:
    case State::Armed:
    case State::ReadId:
    case State::Sending:
    case State::Linked:
        return true;
    }
    return false;
}

// Device bytes drawn mostly from what the protocol reacts to.
char deviceByte(uint8_t op)
{
    static const char alphabet[] = {ctl::ACK, ctl::ACK, ctl::ACK, ctl::NAK, ctl::CAN,
                                    ctl::ETX, ctl::STX, ctl::EOT};
    return (op & 0x80) ? char(op) : alphabet[op % sizeof alphabet];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int imageSize = in.ConsumeIntegralInRange<int>(0, 6 * 1024);
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    QByteArray image(imageSize, Qt::Uninitialized);
    for (int i = 0; i < imageSize; ++i)
        image[i] = char((i * 31 + seed + i / 1024) & 0xff);
    QBuffer file(&image);
    file.open(QIODevice::ReadOnly);

    TransferEngine engine;
    qint64 blocks = 0;     // blocks sent in the current download
    int lastPercent = 0;   // within the current download
    const qint64 totalBlocks = (imageSize + 1023) / 1024;

    auto check = [&](char b) {
        const State before = engine.state();
        engine.feed(QByteArrayView(&b, 1));
        const QByteArray out = engine.takeOutgoing();
        const auto events = engine.takeEvents();
        const State after = engine.state();
        expect(defined(after), "state defined");
        for (const TransferEvent &e : events) {
            expect(e.percent >= 0 && e.percent <= 100, "percent within 0..100");
            if (e.kind == TransferEvent::Kind::Progress || e.kind == TransferEvent::Kind::Finished) {
                expect(e.percent >= lastPercent, "progress never falls");
                lastPercent = e.percent;
            }
        }

        switch (before) {
        case State::WaitStart:
            expect(out.isEmpty(), "nothing sent while waiting");
            expect(after == (b == ctl::ETX ? State::ReadId : State::WaitStart), "ETX starts identity");
            break;
        case State::ReadId:
            expect(out.isEmpty() ? after == State::ReadId
                                 : out == QByteArray(8, ctl::ETX) && after == State::Linked,
                   "eight ETX after the 16th identity byte, and linked");
            break;
        case State::Linked:
            expect(out == QByteArray(1, ctl::ETX), "one ETX per byte while linked");
            break;
        case State::Armed:
            expect(out.isEmpty(), "the starting byte is not answered");
            expect(after == State::Sending, "armed -> sending");
            blocks = 0;
            lastPercent = 0;
            break;
        case State::Sending:
            if (b == ctl::ACK && blocks == totalBlocks) {
                expect(out == QByteArray(1, ctl::EOT), "EOT only after the last block");
                expect(after == State::WaitStart, "done after EOT");
                expect(events.size() == 1 && events[0].kind == TransferEvent::Kind::Finished &&
                           events[0].percent == 100,
                       "Download OK at 100%");
            } else if (b == ctl::ACK) {
                expect(out == block(image, blocks), "block i is image bytes [1024i, 1024i+1024)");
                ++blocks;
                expect(events.size() == 1 && events[0].bytes == std::min<qint64>(imageSize, blocks * 1024),
                       "progress counts image bytes sent");
            } else if (b == ctl::NAK) {
                expect(blocks == 0 ? out.isEmpty() : out == block(image, blocks - 1),
                       "NAK resends the last block of this download");
            } else if (b == ctl::CAN) {
                expect(out.isEmpty() && after == State::WaitStart, "CAN ends silently");
            } else {
                expect(out.isEmpty() && after == State::Sending, "other bytes ignored");
            }
            break;
        }
    };

    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        const State before = engine.state();

        if (op < 12) { // "Download": the front ends open the image afresh, except mid-transfer
            if (before != State::Sending)
                file.seek(0);
            const bool armed = engine.arm(&file, imageSize);
            const bool mayArm = (before == State::Linked || before == State::Armed) && imageSize > 0;
            expect(armed == mayArm, "arm accepted exactly while linked or armed with an image");
            expect(engine.state() == (armed ? State::Armed : before), "arm changes only Linked/Armed");
            continue;
        }
        // One device byte, or now and then a whole announcement to reach the linked states.
        QByteArray bytes(1, deviceByte(op));
        if (op < 20)
            bytes = QByteArray(1, ctl::ETX) + QByteArray::fromStdString(in.ConsumeBytesAsString(16));
        for (char b : bytes)
            check(b);
    }
    return 0;
}
