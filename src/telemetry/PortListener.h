#pragma once

#include "kelvra_structs.h"

#include <QByteArrayView>
#include <QObject>

#include <cstdint>

class QIODevice;

// Decodes the telemetry frames a device sends:
//   threshold  FF, FC..F9 (channel 0..3 = FC - type), value, great, alarm
//   voltages   FF, FE, volt1, volt2, linkq             (signed bytes)
//   user data  FF, FD, length, one skipped byte, length payload bytes
// There is no checksum, escaping or end marker; a frame may arrive split over any number
// of reads. The pointers the signals carry refer to this object's own storage, which the
// next frame of the same kind overwrites: receivers copy what they keep.
class PortListener : public QObject
{
    Q_OBJECT

public:
    static constexpr int UserDataSize = 128;

    // Reads `port` (a QSerialPort in use), which stays the caller's: the caller connects
    // its readyRead() to receive(), and the listener never closes it.
    explicit PortListener(QIODevice *port, QObject *parent = nullptr);

    // Runs bytes through the frame decoder, as if they had been read from the port.
    void feed(QByteArrayView bytes);

    Threshold threshold{};
    int8_t volt1 = 0;
    int8_t volt2 = 0;
    int8_t linkq = 0;
    char userData[UserDataSize] = {};
    int len = 0; // payload length announced by the current user-data frame, 0 to 255

public Q_SLOTS:
    // Decodes everything that has arrived on the port.
    void receive();

Q_SIGNALS:
    void reportThreshold(Threshold *threshold);
    void reportVolts(qint8 volt1, qint8 volt2, qint8 linkq);
    void reportData(char *data, int length);
    // A user-data frame announced more than UserDataSize bytes: its payload was consumed, so
    // the stream stays in step, and dropped.
    void reportOversized(int length);

private:
    void step(uint8_t b);
    void pushThreshold(Threshold *t);
    void pushVolts(int8_t v1, int8_t v2, int8_t q);
    void pushBytes(char *buf, int length);

    QIODevice *port;
    int fsm_rcv = 0;
    int position = 0; // payload bytes of the current user-data frame consumed so far
};
