#include "telemetryrecorder.h"

#include "telemetry/telemetryport.h"

#include <sys/stat.h>

namespace kelvra
{

TelemetryRecorder::TelemetryRecorder(QObject *parent) : QObject(parent)
{
    flushTimer.setInterval(FlushMs);
    connect(&flushTimer, &QTimer::timeout, this, [this] {
        if (!flush()) {
            file.close();
            flushTimer.stop();
            Q_EMIT failed(problem);
        }
    });
}

TelemetryRecorder::~TelemetryRecorder()
{
    stop();
}

bool TelemetryRecorder::start(const QString &path)
{
    stop();
    problem.clear();
    written = 0;
    file.setFileName(path);
    // The header goes to the disk at once: a file that cannot be written says so now, not
    // a second later.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(csvHeader()) < 0 ||
        !file.flush()) {
        problem = path + QStringLiteral(": ") + file.errorString();
        file.close();
        return false;
    }
    originNs = monotonicNs();
    flushTimer.start();
    return true;
}

void TelemetryRecorder::write(const TelemetryFrame &frame)
{
    if (!file.isOpen())
        return;
    if (file.write(csvRow(frame, originNs)) < 0) {
        problem = file.fileName() + QStringLiteral(": ") + file.errorString();
        file.close();
        flushTimer.stop();
        Q_EMIT failed(problem);
        return;
    }
    ++written;
}

bool TelemetryRecorder::flush()
{
    if (!file.flush()) {
        problem = file.fileName() + QStringLiteral(": ") + file.errorString();
        return false;
    }
    // A file removed while it is written takes every later row with it, unseen: said, as a
    // full disk is.
    struct stat st = {};
    if (::fstat(file.handle(), &st) == 0 && st.st_nlink == 0) {
        problem = file.fileName() + QStringLiteral(": the file was removed while recording");
        return false;
    }
    return true;
}

bool TelemetryRecorder::stop()
{
    flushTimer.stop();
    if (!file.isOpen())
        return problem.isEmpty();
    const bool ok = flush();
    file.close();
    return ok;
}

TelemetryReplay::TelemetryReplay(QObject *parent) : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &TelemetryReplay::tick);
}

TelemetryReplay::~TelemetryReplay() = default;

bool TelemetryReplay::start(const QString &path, int speed)
{
    stop();
    problem.clear();
    played = 0;
    firstNs = -1;
    pending.reset();
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    reader = std::make_unique<TelemetryCsvReader>(&file);
    if (!reader->readHeader()) {
        problem = path + QStringLiteral(": ") + reader->error();
        file.close();
        return false;
    }
    pace = speed;
    timer.setInterval(speed == AllAtOnce ? 0 : 10);
    clock.start();
    timer.start();
    return true;
}

void TelemetryReplay::stop()
{
    timer.stop();
    file.close();
    reader.reset();
}

void TelemetryReplay::tick()
{
    const qint64 due = clock.nsecsElapsed() * pace;
    for (int n = 0; n < SliceFrames; ++n) {
        if (!pending)
            pending = reader->next();
        if (!pending) {
            const QString error = reader->error().isEmpty()
                                      ? QString()
                                      : file.fileName() + QStringLiteral(": ") + reader->error();
            problem = error;
            stop();
            Q_EMIT finished(played, error);
            return;
        }
        if (firstNs < 0)
            firstNs = pending->monoNs;
        if (pace != AllAtOnce && pending->monoNs - firstNs > due)
            return;
        ++played;
        const TelemetryFrame f = *pending;
        pending.reset();
        Q_EMIT frame(f);
    }
}

} // namespace kelvra
