// Fuzzes the telemetry decoder with arbitrary bytes. Every frame reported must be made of
// the very input bytes just consumed, user data never longer than the 128-byte record, and
// the frames must be the same whether the input comes whole, byte by byte or cut anywhere.
#include "telemetry/PortListener.h"

#include <QByteArray>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Decodes `input` fed in two reads cut at `cut`, or byte by byte when `cut` is negative. Fed
// byte by byte, each frame is also checked against the input bytes that completed it.
QStringList decode(const QByteArray &input, qsizetype cut)
{
    const bool perByte = cut < 0;
    PortListener l(nullptr);
    QStringList frames;
    qsizetype at = 0; // index of the byte being fed
    auto tail = [&](int n) { return input.mid(at - n + 1, n); };
    QObject::connect(&l, &PortListener::reportThreshold, [&](Threshold *t) {
        expect(t->channel <= 3, "channel 0..3");
        if (perByte)
            expect(tail(4) == bytes({0xfc - t->channel, t->value, t->great, t->alarm}),
                   "threshold made of the bytes just read");
        frames << QStringLiteral("T%1,%2,%3,%4").arg(t->channel).arg(t->value).arg(t->great).arg(t->alarm);
    });
    QObject::connect(&l, &PortListener::reportVolts, [&](qint8 a, qint8 b, qint8 c) {
        if (perByte)
            expect(tail(3) == bytes({a, b, c}), "volts made of the bytes just read");
        frames << QStringLiteral("V%1,%2,%3").arg(int(a)).arg(int(b)).arg(int(c));
    });
    QObject::connect(&l, &PortListener::reportData, [&](char *data, int length) {
        expect(length >= 0 && length <= PortListener::UserDataSize, "length within the record");
        expect(data == l.userData, "points at the record");
        if (perByte && length > 0)
            expect(QByteArray(data, length) == tail(length), "payload is the bytes just read");
        frames << QStringLiteral("D") + QString::fromLatin1(QByteArray(data, length).toHex());
    });
    if (perByte) {
        for (at = 0; at < input.size(); ++at)
            l.feed(QByteArrayView(input).sliced(at, 1));
    } else {
        l.feed(QByteArrayView(input).first(cut));
        l.feed(QByteArrayView(input).sliced(cut));
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const qsizetype cut = input.isEmpty() ? 0 : data[0] % (input.size() + 1);
    const QStringList byByte = decode(input, -1);
    expect(decode(input, cut) == byByte, "same frames whatever the split");
    expect(decode(input, input.size()) == byByte, "same frames whole");
    return 0;
}
