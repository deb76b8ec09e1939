#pragma once

#include "telemetry/telemetryframe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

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

    // Creates (or replaces) the file and writes the header; false with errorText() when the
    // file cannot be written.
    bool start(const QString &path);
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

// Plays a recording back as frames: at its own pace, ten times faster, or all at once (in
// slices, so the window stays responsive).
class TelemetryReplay : public QObject
{
    Q_OBJECT

public:
    static constexpr int AllAtOnce = 0;
    static constexpr int SliceFrames = 20'000;

    explicit TelemetryReplay(QObject *parent = nullptr);
    ~TelemetryReplay() override;

    // speed: 1, 10, or AllAtOnce. False with errorText() when the file cannot be read or is
    // no recording.
    bool start(const QString &path, int speed);
    void stop();
    bool isRunning() const { return timer.isActive(); }
    QString errorText() const { return problem; }
    qint64 frames() const { return played; }

Q_SIGNALS:
    void frame(const kelvra::TelemetryFrame &frame);
    // The end of the file, or the first row that is no frame (its line in `error`).
    void finished(qint64 frames, const QString &error);

private:
    void tick();

    QFile file;
    std::unique_ptr<TelemetryCsvReader> reader;
    std::optional<TelemetryFrame> pending;
    QTimer timer;
    QElapsedTimer clock;
    int pace = 1;
    qint64 firstNs = -1;
    qint64 played = 0;
    QString problem;
};

} // namespace kelvra
