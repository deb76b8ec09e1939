#pragma once

#include "telemetry/telemetryframe.h"

#include <QFile>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <random>

class QSocketNotifier;

namespace kelvra::sim
{

struct TelemetryOptions {
    int rate = 50;          // voltage frames a second; 0: as many as the 115200-baud line carries
    quint32 seed = 1;       // the same seed plays the same frames
    int thresholdMs = 3000; // one channel's thresholds change this often
    int dataMs = 1000;      // a user-data frame this often
    qint64 frames = -1;     // stop sending after this many voltage frames; -1: never
};

// The frames a telemetry device sends, as a plain object: given how long it has run, it hands
// out the bytes due by then and the frames they carry. Voltages follow slow waves with noise
// and a spike now and then; every channel's thresholds go out at the start and again
// whenever they change (one channel at a time); user data comes now and then, every eighth
// frame announcing more than the 128 bytes a receiver holds.
class TelemetryModel
{
public:
    static constexpr int LineBytesPerSecond = 115200 / 10; // 8N1: ten bits a byte
    static constexpr int VoltsFrameSize = 5;

    explicit TelemetryModel(const TelemetryOptions &options);

    // Appends the frames due up to `elapsedNs` after the start to `bytes` and `frames` (their
    // monoNs being the time each fell due); `ends` gets the offset in `bytes` after each frame.
    void advance(qint64 elapsedNs, QByteArray &bytes, QList<TelemetryFrame> &frames,
                 QList<qsizetype> &ends);
    bool finished() const { return opts.frames >= 0 && voltsSent >= opts.frames; }
    qint64 voltsFrames() const { return voltsSent; }

private:
    void add(TelemetryFrame f, qint64 atNs, QByteArray &bytes, QList<TelemetryFrame> &frames,
             QList<qsizetype> &ends);
    TelemetryFrame volts(qint64 index);
    TelemetryFrame thresholdChange();
    TelemetryFrame userData();

    TelemetryOptions opts;
    std::mt19937 rng;
    Threshold thresholds[4];
    bool started = false;
    qint64 voltsSent = 0;
    qint64 lineBytes = 0; // sent so far; at --rate max the voltages fill what the line has left
    qint64 thresholdChanges = 0;
    qint64 dataFrames = 0;
};

// A TelemetryModel on the master side of a pseudo-terminal, written every 10 ms.
class TelemetryDevice : public QObject
{
    Q_OBJECT

public:
    static constexpr int TickMs = 10;

    explicit TelemetryDevice(const TelemetryOptions &options, QObject *parent = nullptr);
    ~TelemetryDevice() override;

    bool open();
    // Every frame sent goes to this CSV file as well (the recording format).
    bool setCsv(const QString &path);
    QString errorString() const { return error; }
    QString slavePath() const { return slave; }
    void start();

Q_SIGNALS:
    // --frames reached: nothing more goes out.
    void finished(qint64 voltsFrames);

private:
    void tick();
    void write(const QByteArray &bytes, const QList<qsizetype> &ends);

    TelemetryModel model;
    int masterFd = -1;
    int slaveFd = -1;
    QString slave;
    QString error;
    QTimer timer;
    qint64 startNs = 0;
    QFile csv;
};

} // namespace kelvra::sim
