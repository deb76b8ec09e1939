// Fuzzes the transfer engine with arbitrary device byte streams interleaved with "Download"
// presses, over images of arbitrary size, and checks every byte against a plain model of the
// protocol: each block is STX + the right 1024 image bytes (0xFF past the end) + their CRC,
// a NAK resends the last block of this download only and at most ten times, EOT comes only
// after the last block, the 16 bytes after an ETX once linked are identity and never requests,
// an announcement mid-download ends it as failed (a restart for the same UID, another device
// else), at a fixture only a repeated announcement is taken and nothing is sent before, nor
// for bytes after the start that are no request, a pause inside an announcement fails a
// download under way, progress stays within 0..100 and never falls within a download.
//
// Cheap per input: the expected blocks are computed once, and the buffers live across inputs.
#include "transfer/crc16.h"
#include "transfer/transferengine.h"

#include <QBuffer>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

using kelvra::State;
using kelvra::TransferEngine;
using kelvra::TransferEvent;
using Kind = TransferEvent::Kind;
namespace ctl = kelvra::ctl;

namespace
{

constexpr int MaxImage = 6 * 1024;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// What a correct host does, written as plainly as possible.
struct Model {
    struct Event {
        Kind kind;
        qint64 bytes; // image bytes sent by then
        TransferEvent::Cause cause;
    };
    using Id = std::array<uint8_t, 16>;

    State state = State::WaitStart;
    bool confirm = false; // a fixture: announcements are taken when repeated
    int position = 0;
    Id id{};
    int candidateLen = -1; // an announcement under way outside ReadId
    Id candidate{};
    bool havePrevious = false;
    Id previous{};
    qint64 blocks = 0; // blocks sent in this download
    int resends = 0;
    qint64 totalBlocks = 0;
    const std::vector<QByteArray> *table = nullptr;
    qint64 imageSize = 0;
    QByteArray out;
    std::vector<Event> events;

    void event(Kind kind, qint64 bytes = 0, TransferEvent::Cause cause = TransferEvent::Cause::None)
    {
        events.push_back({kind, bytes, cause});
    }
    void end(Kind kind, TransferEvent::Cause cause = TransferEvent::Cause::None)
    {
        event(kind, std::min<qint64>(imageSize, blocks * 1024), cause);
        state = State::WaitStart;
        candidateLen = -1;
        havePrevious = false;
    }
    // A pause in the middle of an announcement: it was none, or its rest cannot be told from
    // requests. The host sees it when the next bytes come: a download armed or under way by
    // then fails (armed meanwhile too: the rest of a repeat may cross the arming).
    bool brokenByPause = false;
    void pause()
    {
        if (candidateLen >= 0) {
            candidateLen = -1;
            havePrevious = false;
            brokenByPause = true;
        }
    }
    void identify()
    {
        id = candidate;
        havePrevious = false;
        out.append(8, ctl::ETX);
        state = State::Linked;
        event(Kind::Identified);
    }
    bool repeated()
    {
        const bool same = havePrevious && candidate == previous;
        previous = candidate;
        havePrevious = !same;
        return same;
    }
    void announced()
    {
        switch (state) {
        case State::WaitStart:
        case State::Linked:
            if (confirm && repeated())
                identify();
            return;
        case State::ReadId:
            return;
        case State::Armed:
        case State::Sending: {
            const bool same = std::equal(candidate.begin(), candidate.begin() + 8, id.begin());
            if (same && blocks == 0) {
                id = candidate;
                out.append(8, ctl::ETX);
                state = State::Armed;
                return;
            }
            end(Kind::Failed,
                same ? TransferEvent::Cause::DeviceRestart : TransferEvent::Cause::DeviceChanged);
            if (confirm) {
                previous = candidate;
                havePrevious = true;
            } else {
                identify();
            }
            return;
        }
        }
    }

    void byte(char b)
    {
        if (std::exchange(brokenByPause, false) &&
            (state == State::Armed || state == State::Sending))
            end(Kind::Failed, TransferEvent::Cause::AnnouncementBroken);
        if (candidateLen >= 0) {
            candidate[size_t(candidateLen++)] = uint8_t(b);
            if (state == State::Linked && !confirm)
                out.append(ctl::ETX);
            if (candidateLen == 16) {
                candidateLen = -1;
                announced();
            }
            return;
        }
        switch (state) {
        case State::WaitStart:
            if (b != ctl::ETX) {
                havePrevious = false;
            } else if (confirm) {
                candidateLen = 0;
            } else {
                state = State::ReadId;
                position = 0;
            }
            return;
        case State::ReadId:
            id[size_t(position++)] = uint8_t(b);
            if (position == 16) {
                out.append(8, ctl::ETX);
                state = State::Linked;
                event(Kind::Identified);
            }
            return;
        case State::Linked:
            if (b == ctl::ETX)
                candidateLen = 0;
            else
                havePrevious = false;
            if (!confirm || b != ctl::ETX)
                out.append(ctl::ETX);
            return;
        case State::Armed:
            if (b == ctl::ETX) {
                candidateLen = 0;
                return;
            }
            state = State::Sending;
            blocks = 0;
            resends = 0;
            event(Kind::Started);
            return;
        case State::Sending:
            if (b == ctl::ETX) {
                candidateLen = 0;
            } else if (b == ctl::ACK && blocks == totalBlocks) {
                out.append(ctl::EOT);
                end(Kind::Finished);
            } else if (b == ctl::ACK) {
                out.append((*table)[size_t(blocks++)]);
                resends = 0;
                event(Kind::Progress, std::min<qint64>(imageSize, blocks * 1024));
            } else if (b == ctl::NAK && blocks > 0 && resends == TransferEngine::MaxResends) {
                end(Kind::Failed, TransferEvent::Cause::Resends);
            } else if (b == ctl::NAK && blocks > 0) {
                ++resends;
                out.append((*table)[size_t(blocks - 1)]);
                event(Kind::Resent);
            } else if (b == ctl::CAN) {
                end(Kind::Canceled);
            } else if (confirm && blocks == 0 && b != ctl::NAK) {
                end(Kind::Failed,
                    TransferEvent::Cause::NoRequest); // a firmware talking, not asking
            }
            return;
        }
    }
};

// Device bytes drawn mostly from what the protocol reacts to.
char deviceByte(uint8_t op, const std::array<uint8_t, 16> &id)
{
    static const char alphabet[] = {ctl::ACK, ctl::ACK, ctl::ACK, ctl::NAK,
                                    ctl::CAN, ctl::ETX, ctl::STX, ctl::EOT};
    if (op >= 0xf0)
        return char(id[op & 7]); // bytes of the identity, to build (near) announcements
    return (op & 0x80) ? char(op) : alphabet[op % sizeof alphabet];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<QByteArray> table;
    static QByteArray image;

    FuzzedDataProvider in(data, size);
    const int imageSize = in.ConsumeIntegralInRange<int>(0, MaxImage);
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    image.resize(imageSize);
    for (int i = 0; i < imageSize; ++i)
        image[i] = char((i * 31 + seed + i / 1024) & 0xff);
    const qint64 totalBlocks = (imageSize + 1023) / 1024;
    table.resize(size_t(totalBlocks));
    for (qint64 i = 0; i < totalBlocks; ++i) {
        QByteArray &blk = table[size_t(i)];
        blk.resize(1027);
        blk[0] = ctl::STX;
        const qint64 n = std::min<qint64>(1024, imageSize - i * 1024);
        std::memcpy(blk.data() + 1, image.constData() + i * 1024, size_t(n));
        std::memset(blk.data() + 1 + n, 0xff, size_t(1024 - n));
        const uint16_t crc = crc16_ccitt(blk.constData() + 1, 1024);
        blk[1025] = char(crc >> 8);
        blk[1026] = char(crc & 0xff);
    }
    QBuffer file(&image);
    file.open(QIODevice::ReadOnly);

    TransferEngine engine;
    Model model;
    model.confirm = in.ConsumeBool();
    engine.setConfirmAnnouncements(model.confirm);
    qint64 now = 0;
    model.table = &table;
    model.totalBlocks = totalBlocks;
    model.imageSize = imageSize;
    int lastPercent = 0; // within the current download

    // Device bytes between two "Download" presses go to the model one by one as they are
    // drawn, and to the engine as one read cut in two somewhere: the engine must answer the
    // same whatever the reads (an allocation per run of bytes, not per byte, keeps the fuzzer
    // fast and its memory flat).
    static QByteArray chunk;
    chunk.clear();
    model.out.clear();
    model.events.clear();
    auto check = [&] {
        if (chunk.isEmpty())
            return;
        const qsizetype cut = uint8_t(chunk.back()) % (chunk.size() + 1);
        engine.feed(QByteArrayView(chunk).first(cut), now);
        engine.feed(QByteArrayView(chunk).sliced(cut), now);
        chunk.clear();
        const QByteArray out = engine.takeOutgoing();
        const auto events = engine.takeEvents();
        expect(out == model.out, "bytes sent as the model sends them");
        expect(engine.state() == model.state, "state as the model's");
        expect(size_t(events.size()) == model.events.size(), "as many events as the model");
        for (qsizetype i = 0; i < events.size(); ++i) {
            const TransferEvent &e = events[i];
            expect(e.kind == model.events[size_t(i)].kind, "events as the model's");
            expect(e.percent >= 0 && e.percent <= 100, "percent within 0..100");
            if (e.kind == Kind::Started)
                lastPercent = 0;
            if (e.kind == Kind::Progress || e.kind == Kind::Finished) {
                expect(e.percent >= lastPercent, "progress never falls");
                lastPercent = e.percent;
            }
            if (e.kind == Kind::Finished)
                expect(e.percent == 100, "Download OK at 100%");
            if (e.kind == Kind::Failed)
                expect(e.cause == model.events[size_t(i)].cause, "a failure for the model's cause");
            if (e.kind == Kind::Progress || e.kind == Kind::Finished || e.kind == Kind::Failed)
                expect(e.bytes == model.events[size_t(i)].bytes,
                       "progress counts image bytes sent");
        }
        model.out.clear();
        model.events.clear();
    };

    auto queue = [&](char b) {
        model.byte(b);
        chunk.append(b);
        if (chunk.size() == 16) // bounded reads keep the buffers small and alike
            check();
    };

    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();

        if (op < 12) { // "Download": the front ends open the image afresh, except mid-transfer
            check();
            const State before = engine.state();
            if (before != State::Sending)
                file.seek(0);
            const bool armed = engine.arm(&file, imageSize);
            const bool mayArm =
                (before == State::Linked || before == State::Armed) && imageSize > 0;
            expect(armed == mayArm, "arm accepted exactly while linked or armed with an image");
            expect(engine.state() == (armed ? State::Armed : before),
                   "arm changes only Linked/Armed");
            if (armed) {
                model.state = State::Armed;
                model.blocks = 0; // nothing of this download sent yet
            }
            continue;
        }
        if (op < 14) { // a pause longer than any announcement takes
            check();
            now += TransferEngine::AnnouncementGapMs + 1;
            model.pause();
            continue;
        }
        if (op < 20) { // a whole announcement, to reach the linked states
            queue(ctl::ETX);
            for (const std::string id = in.ConsumeBytesAsString(16); char b : id)
                queue(b);
            continue;
        }
        queue(deviceByte(op, model.id));
    }
    check();
    return 0;
}
