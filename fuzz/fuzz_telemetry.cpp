// Fuzzes the telemetry decoder with arbitrary bytes. Every frame reported must be made of
// the very input bytes just consumed, user data never longer than the 128-byte record, and
// the frames must be the same whether the input comes whole, byte by byte or cut anywhere.
//
// Cheap per input: frames are kept as small records in buffers that live across inputs, so
// an input costs three decoders and no allocation per frame.
#include "telemetry/PortListener.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Frame {
    char kind; // 'T', 'V', 'D'
    uint8_t a, b, c, d;
    int dataAt = 0; // user data: offset into the run's payload bytes, and length
    int dataLen = 0;
    bool operator==(const Frame &) const = default;
};

struct Run {
    std::vector<Frame> frames;
    std::vector<char> payload;
    void clear()
    {
        frames.clear();
        payload.clear();
    }
    bool sameAs(const Run &o) const { return frames == o.frames && payload == o.payload; }
};

// Decodes `input` fed in two reads cut at `cut`, or byte by byte when `cut` is negative. Fed
// byte by byte, each frame is also checked against the input bytes that completed it.
void decode(const uint8_t *input, size_t size, long cut, Run &run)
{
    run.clear();
    const bool perByte = cut < 0;
    PortListener l(nullptr);
    size_t at = 0; // index of the byte being fed
    auto endsWith = [&](std::initializer_list<int> values) {
        if (values.size() > at + 1)
            return false;
        const uint8_t *p = input + at + 1 - values.size();
        for (int v : values)
            if (*p++ != uint8_t(v))
                return false;
        return true;
    };
    QObject::connect(&l, &PortListener::reportThreshold, [&](Threshold *t) {
        expect(t->channel <= 3, "channel 0..3");
        if (perByte)
            expect(endsWith({0xfc - t->channel, t->value, t->great, t->alarm}),
                   "threshold made of the bytes just read");
        run.frames.push_back({'T', t->channel, t->value, t->great, t->alarm});
    });
    QObject::connect(&l, &PortListener::reportVolts, [&](qint8 a, qint8 b, qint8 c) {
        if (perByte)
            expect(endsWith({uint8_t(a), uint8_t(b), uint8_t(c)}),
                   "volts made of the bytes just read");
        run.frames.push_back({'V', uint8_t(a), uint8_t(b), uint8_t(c), 0});
    });
    QObject::connect(&l, &PortListener::reportData, [&](char *data, int length) {
        expect(length >= 0 && length <= PortListener::UserDataSize, "length within the record");
        expect(data == l.userData, "points at the record");
        if (perByte && length > 0)
            expect(size_t(length) <= at + 1 &&
                       std::memcmp(data, input + at + 1 - size_t(length), size_t(length)) == 0,
                   "payload is the bytes just read");
        run.frames.push_back({'D', 0, 0, 0, 0, int(run.payload.size()), length});
        run.payload.insert(run.payload.end(), data, data + length);
    });
    const char *bytes = reinterpret_cast<const char *>(input);
    if (perByte) {
        for (at = 0; at < size; ++at)
            l.feed(QByteArrayView(bytes + at, 1));
    } else {
        l.feed(QByteArrayView(bytes, cut));
        l.feed(QByteArrayView(bytes + cut, qsizetype(size) - cut));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Run byByte, split, whole;
    if (size < 1)
        return 0;
    const uint8_t *input = data + 1;
    const size_t n = size - 1;
    const long cut = long(data[0] % (n + 1));
    decode(input, n, -1, byByte);
    decode(input, n, cut, split);
    expect(split.sameAs(byByte), "same frames whatever the split");
    decode(input, n, long(n), whole);
    expect(whole.sameAs(byByte), "same frames whole");
    return 0;
}
