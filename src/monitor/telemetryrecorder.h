#pragma once

#include "telemetry/telemetryframe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QSaveFile>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace kelvra
{

// Writes every frame to a CSV file as it arrives (csvRow's format, header first), handed to
// the system at least once a second, so a crash loses at most the last second.
class TelemetryRecorder : public QObject
{
    Q_OBJECT

public:
    static constexpr int FlushMs = 500;

    explicit TelemetryRecorder(QObject *parent = nullptr);
    ~TelemetryRecorder() override;

    // Creates (or replaces) the file and writes the header, then the `known` threshold frames
    // (those in force as the recording starts, of any port) with time_s 0 and the utc they
    // were received at, earlier than the start: a replay shows them before any live frame.
    // False with errorText() when the file cannot be written.
    bool start(const QString &path, const QList<TelemetryFrame> &known = {});
    void write(const TelemetryFrame &frame);
    // Writes what is left and closes the file; false when some of it could not be written.
    bool stop();
    bool isRecording() const { return file.isOpen(); }
    QString path() const { return file.fileName(); }
    QString errorText() const { return problem; }
    qint64 frames() const { return written; }

Q_SIGNALS:
    // Writing failed (disk full, file system gone): the recording has ended.
    void failed(const QString &message);

private:
    bool flush();

    QFile file;
    QTimer flushTimer;
    qint64 originNs = 0;
    qint64 written = 0;
    QString problem;
};

// Writes frames held in memory as a recording (header and rows) through a QSaveFile: a file
// already there is replaced only once everything was written, and stays as it was on a
// failure. Carried frames, the thresholds in force before the first live frame, go first
// with time_s 0. The live frames' time_s counts from the utc of the first of them (frames in
// memory keep no steady time); one earlier than that (the wall clock set back) gets 0, as a
// negative time is no recording's. Rows reach the file in blocks.
class RecordingWriter
{
public:
    explicit RecordingWriter(const QString &path) : out(path) {}

    // Creates the file's replacement and writes the header.
    bool open();
    bool addCarried(const TelemetryFrame &frame);
    bool add(const TelemetryFrame &frame);
    // Writes what is left and puts the file in place; false when any of it failed.
    bool commit();
    // Leaves the file as it was.
    void cancel() { out.cancelWriting(); }
    qint64 rows() const { return written; }
    QString errorText() const { return out.errorString(); }

private:
    bool addRow(const TelemetryFrame &frame, qint64 monoNs);
    bool writeBlock();

    QSaveFile out;
    QByteArray block;
    std::optional<qint64> originMs;
    qint64 written = 0;
};

// The frames of a vector, the first `carried` of them carried: false with `error` naming
// the path and why, the file as it was.
bool saveRecording(const QString &path, const std::vector<TelemetryFrame> &frames, int carried,
                   QString *error);

// Plays a recording back as frames: at its own pace, ten times faster, or all at once (in
// slices, so the window stays responsive). Positions are recording times (time_s, in ns).
// It can be paused, sped up or slowed down while it plays, and moved to any time: forward,
// the frames up to there come at once; backward, rewound() tells the owner to clear what
// it shows and the frames come again from the start.
class TelemetryReplay : public QObject
{
    Q_OBJECT

public:
    static constexpr int AllAtOnce = 0;
    static constexpr int SliceFrames = 20'000;
    static constexpr int ProgressMs = 100;

    explicit TelemetryReplay(QObject *parent = nullptr);
    ~TelemetryReplay() override;

    // speed: 1, 10, or AllAtOnce. False with errorText() when the file cannot be read or is
    // no recording.
    bool start(const QString &path, int speed);
    void stop();
    // From start() until finished() or stop(), paused or not. After finished() a seek back
    // plays the file again; after stop() nothing does.
    // A recording is loaded: it can be moved through, even once it has played to its end.
    bool isLoaded() const { return !source.isEmpty(); }
    bool isRunning() const { return running; }
    QString errorText() const { return problem; }
    // Frames delivered since the start or the last rewind.
    qint64 frames() const { return played; }

    // The time_s of the recording's last row, read from its tail at start(); 0 when unknown.
    qint64 durationNs() const { return duration; }
    // The recording time played up to.
    qint64 positionNs() const;
    // Paused, the recording's time stands still; resumed, it goes on from there.
    void setPaused(bool on);
    bool isPaused() const { return paused; }
    // 1, 10 or AllAtOnce, from the current position on.
    void setSpeed(int speed);
    int speed() const { return pace; }
    // Moves to recording time `ns`; paused stays paused (with the frames up to there shown).
    void seek(qint64 ns);

Q_SIGNALS:
    void frame(const kelvra::TelemetryFrame &frame);
    // The end of the file, or the first row that is no frame (its line in `error`).
    void finished(qint64 frames, const QString &error);
    // A seek went back: the frames come again from the start.
    void rewound();
    // Where the replay is, at most every ProgressMs.
    void progress(qint64 positionNs);

private:
    bool open(const QString &path);
    void close();
    void tick();
    void finish();
    void updateTimer();

    QString source;
    QFile file;
    std::unique_ptr<TelemetryCsvReader> reader;
    std::optional<TelemetryFrame> pending;
    QTimer timer;
    QTimer progressTimer;
    QElapsedTimer clock; // runs from basePos while playing at a pace
    int pace = 1;
    bool running = false;
    bool paused = false;
    qint64 basePos = -1;  // the position when `clock` started; -1 before the first row
    qint64 target = -1;   // a seek's position while its frames are delivered
    qint64 lastNs = -1;   // the time of the last frame delivered
    qint64 reported = -1; // the position progress() last gave
    qint64 duration = 0;
    qint64 played = 0;
    // Changes with what decides the frames due (pause, speed, seek, the file closed): a frame's
    // receiver may change them, and the rest of the turn must not go on as before.
    quint64 generation = 0;
    QString problem;
};

} // namespace kelvra
