#include "PortListener.h"

#include <QIODevice>

namespace
{
constexpr uint8_t FrameStart = 0xff;
constexpr uint8_t TypeVolts = 0xfe;
constexpr uint8_t TypeData = 0xfd;
constexpr uint8_t TypeThresholdFirst = 0xf9; // channel 3
constexpr uint8_t TypeThresholdLast = 0xfc;  // channel 0
constexpr int ReadChunk = 1024;

// Decoder states.
enum : int {
    Hunt = 0,
    Type = 1,
    ThresholdValue = 2,
    ThresholdGreat = 3,
    ThresholdAlarm = 4,
    Volt1 = 5,
    Volt2 = 6,
    LinkQuality = 7,
    DataLength = 8,
    DataSkip = 9,
    DataPayload = 10,
};
} // namespace

PortListener::PortListener(QIODevice *port, QObject *parent) : QObject(parent), port(port) {}

void PortListener::receive()
{
    if (!port)
        return;
    // Every byte that has arrived is decoded now: a QSerialPort signals readyRead only for
    // new bytes, so a remainder would wait for the device's next one.
    char buf[ReadChunk];
    for (;;) {
        const qint64 n = port->read(buf, sizeof buf);
        if (n <= 0)
            return;
        feed(QByteArrayView(buf, n));
    }
}

void PortListener::feed(QByteArrayView bytes)
{
    for (char b : bytes)
        step(static_cast<uint8_t>(b));
}

void PortListener::step(uint8_t b)
{
    switch (fsm_rcv) {
    case Hunt:
        fsm_rcv = (b == FrameStart) ? Type : Hunt;
        return;
    case Type:
        if (b >= TypeThresholdFirst && b <= TypeThresholdLast) {
            threshold.channel = static_cast<uint8_t>(TypeThresholdLast - b);
            fsm_rcv = ThresholdValue;
        } else if (b == TypeVolts) {
            fsm_rcv = Volt1;
        } else if (b == TypeData) {
            fsm_rcv = DataLength;
        } else {
            fsm_rcv = Hunt; // includes a second 0xFF: it does not restart a frame
        }
        return;
    case ThresholdValue:
        threshold.value = b;
        fsm_rcv = ThresholdGreat;
        return;
    case ThresholdGreat:
        threshold.great = b;
        fsm_rcv = ThresholdAlarm;
        return;
    case ThresholdAlarm:
        threshold.alarm = b;
        fsm_rcv = Hunt;
        pushThreshold(&threshold);
        return;
    case Volt1:
        volt1 = static_cast<int8_t>(b);
        fsm_rcv = Volt2;
        return;
    case Volt2:
        volt2 = static_cast<int8_t>(b);
        fsm_rcv = LinkQuality;
        return;
    case LinkQuality:
        linkq = static_cast<int8_t>(b);
        fsm_rcv = Hunt;
        pushVolts(volt1, volt2, linkq);
        return;
    case DataLength:
        len = b;
        fsm_rcv = DataSkip;
        return;
    case DataSkip:
        position = 0;
        if (len == 0) {
            fsm_rcv = Hunt;
            pushBytes(userData, 0);
        } else {
            fsm_rcv = DataPayload;
        }
        return;
    case DataPayload:
        // A length beyond the record's 128 bytes cannot be delivered: its payload is
        // consumed so the stream stays in step, and only its length is reported.
        if (position < UserDataSize)
            userData[position] = static_cast<char>(b);
        ++position;
        if (position == len) {
            fsm_rcv = Hunt;
            if (len <= UserDataSize)
                pushBytes(userData, position);
            else
                Q_EMIT reportOversized(len);
        }
        return;
    }
    fsm_rcv = Hunt;
}

void PortListener::pushThreshold(Threshold *t)
{
    Q_EMIT reportThreshold(t);
}

void PortListener::pushVolts(int8_t v1, int8_t v2, int8_t q)
{
    Q_EMIT reportVolts(v1, v2, q);
}

void PortListener::pushBytes(char *buf, int length)
{
    Q_EMIT reportData(buf, length);
}
