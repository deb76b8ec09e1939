#include "telemetryrecorder.h"

#include "telemetry/telemetryport.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

bool TelemetryRecorder::start(const QString &path, const QList<TelemetryFrame> &known)
{
    stop();
    problem.clear();
    written = 0;
    file.setFileName(path);
    QByteArray head = csvHeader();
    // time_s 0 with a utc before the start: what a reader tells carried thresholds by.
    for (const TelemetryFrame &f : known)
        head += csvRow(f, f.monoNs);
    // The header goes to the disk at once: a file that cannot be written says so now, not
    // a second later.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) < 0 ||
        !file.flush()) {
        problem = path + QStringLiteral(": ") + file.errorString();
        file.close();
        return false;
    }
    originNs = monotonicNs();
    written = known.size();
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

namespace
{
constexpr qsizetype BlockBytes = 1 << 20;
} // namespace

bool RecordingWriter::open()
{
    if (!out.open(QIODevice::WriteOnly))
        return false;
    block = csvHeader();
    return true;
}

bool RecordingWriter::addCarried(const TelemetryFrame &frame)
{
    return addRow(frame, 0);
}

bool RecordingWriter::add(const TelemetryFrame &frame)
{
    if (!originMs)
        originMs = frame.utcMs;
    return addRow(frame, std::max<qint64>(frame.utcMs - *originMs, 0) * 1'000'000);
}

bool RecordingWriter::addRow(const TelemetryFrame &frame, qint64 monoNs)
{
    TelemetryFrame f = frame; // its data and port are shared, not copied
    f.monoNs = monoNs;
    block += csvRow(f, 0);
    ++written;
    return block.size() < BlockBytes || writeBlock();
}

bool RecordingWriter::writeBlock()
{
    const bool ok = out.write(block) == block.size();
    block.clear();
    return ok;
}

bool RecordingWriter::commit()
{
    // The last block is written by the flush: a disk that refuses it fails here, not after
    // the file was put in place.
    if (writeBlock() && out.flush() && out.commit())
        return true;
    out.cancelWriting();
    return false;
}

bool saveRecording(const QString &path, const std::vector<TelemetryFrame> &frames, int carried,
                   QString *error)
{
    RecordingWriter out(path);
    bool ok = out.open();
    const qsizetype count = qsizetype(frames.size());
    const qsizetype firstLive = std::clamp<qsizetype>(carried, 0, count);
    for (qsizetype i = 0; ok && i < count; ++i)
        ok = i < firstLive ? out.addCarried(frames[size_t(i)]) : out.add(frames[size_t(i)]);
    if (ok && out.commit())
        return true;
    out.cancel();
    if (error)
        *error = path + QStringLiteral(": ") + out.errorText();
    return false;
}

namespace
{
// The time_s of a recording's last row, read from its end: the file may be gigabytes long. A
// row longer than a chunk (a long port label) widens the look back, up to the longest row
// a reader takes.
qint64 lastRowNs(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const qint64 size = f.size();
    for (qint64 chunk = 4096;; chunk *= 4) {
        const qint64 from = std::max<qint64>(size - chunk, 0);
        if (!f.seek(from))
            return 0;
        const QByteArray tail = f.read(size - from);
        qsizetype end = tail.size();
        while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r'))
            --end;
        if (end == 0)
            return 0;
        qsizetype lineStart = tail.lastIndexOf('\n', end - 1) + 1;
        // A last line without a comma was cut within its time (its writer stopped mid-row):
        // the row before it tells how long the recording is.
        if (lineStart > 0 && tail.indexOf(',', lineStart) < 0) {
            end = lineStart;
            while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r'))
                --end;
            lineStart = end > 0 ? tail.lastIndexOf('\n', end - 1) + 1 : 0;
        }
        if (lineStart == 0 && from > 0) {
            if (chunk > 2 * TelemetryCsvReader::MaxRowBytes)
                return 0;
            continue;
        }
        QByteArray first = tail.mid(lineStart, end - lineStart);
        first.truncate(first.indexOf(',') < 0 ? first.size() : first.indexOf(','));
        if (first.size() >= 2 && first.startsWith('"') && first.endsWith('"'))
            first = first.mid(1, first.size() - 2);
        bool ok = false;
        const double seconds = first.toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 9e9)
            return 0;
        return qint64(std::llround(seconds * 1e9));
    }
}
} // namespace

TelemetryReplay::TelemetryReplay(QObject *parent) : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &TelemetryReplay::tick);
    progressTimer.setInterval(ProgressMs);
    connect(&progressTimer, &QTimer::timeout, this, [this] {
        const qint64 at = positionNs();
        if (at != reported) {
            reported = at;
            Q_EMIT progress(at);
        }
    });
}

TelemetryReplay::~TelemetryReplay() = default;

bool TelemetryReplay::open(const QString &path)
{
    file.close();
    reader.reset();
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    reader = std::make_unique<TelemetryCsvReader>(&file);
    if (!reader->readHeader()) {
        problem = path + QStringLiteral(": ") + reader->error();
        file.close();
        reader.reset();
        return false;
    }
    pending.reset();
    played = 0;
    basePos = -1;
    lastNs = -1;
    target = -1;
    return true;
}

bool TelemetryReplay::start(const QString &path, int speed)
{
    // A file that is no recording leaves the replay going on as it was.
    {
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly)) {
            problem = path + QStringLiteral(": ") + probe.errorString();
            return false;
        }
        TelemetryCsvReader header(&probe);
        if (!header.readHeader()) {
            problem = path + QStringLiteral(": ") + header.error();
            return false;
        }
    }
    stop();
    problem.clear();
    source = path;
    duration = 0;
    reported = -1;
    if (!open(path))
        return false;
    duration = lastRowNs(path);
    pace = speed;
    running = true;
    updateTimer();
    progressTimer.start();
    return true;
}

void TelemetryReplay::stop()
{
    close();
    source.clear();
}

void TelemetryReplay::close()
{
    ++generation;
    timer.stop();
    progressTimer.stop();
    file.close();
    reader.reset();
    running = false;
    paused = false;
    target = -1;
}

void TelemetryReplay::updateTimer()
{
    if (!running || (paused && target < 0)) {
        timer.stop();
        return;
    }
    timer.setInterval(target >= 0 || pace == AllAtOnce ? 0 : 10);
    if (!timer.isActive())
        timer.start();
}

qint64 TelemetryReplay::positionNs() const
{
    if (!running)
        return std::max<qint64>(lastNs, 0);
    if (target >= 0)
        return target;
    if (basePos < 0)
        return 0;
    if (paused)
        return basePos;
    if (pace == AllAtOnce)
        return std::max(basePos, lastNs);
    const qint64 at = basePos + clock.nsecsElapsed() * pace;
    return duration > 0 ? std::min(at, std::max(duration, lastNs)) : at;
}

void TelemetryReplay::setPaused(bool on)
{
    if (!running || on == paused)
        return;
    ++generation;
    if (on) {
        if (target < 0 && basePos >= 0)
            basePos = positionNs();
        paused = true;
    } else {
        paused = false;
        clock.start();
    }
    updateTimer();
}

void TelemetryReplay::setSpeed(int speed)
{
    if (running && target < 0 && basePos >= 0)
        basePos = positionNs();
    pace = speed;
    ++generation;
    clock.start();
    updateTimer();
}

void TelemetryReplay::seek(qint64 ns)
{
    if (source.isEmpty())
        return;
    ns = std::max<qint64>(ns, 0);
    ++generation;
    // Every frame up to lastNs is out: a time before it can only be reached from the start.
    if (ns < lastNs || !reader) {
        if (!reader && ns >= lastNs)
            return; // at the end already, nothing more to give
        const bool wasPaused = paused;
        Q_EMIT rewound();
        if (!open(source)) {
            const QString error = problem;
            stop();
            Q_EMIT finished(played, error);
            return;
        }
        running = true;
        paused = wasPaused;
        progressTimer.start();
    }
    target = ns;
    updateTimer();
}

void TelemetryReplay::finish()
{
    const QString error = reader->error().isEmpty()
                              ? QString()
                              : file.fileName() + QStringLiteral(": ") + reader->error();
    problem = error;
    close(); // the file stays known: a seek back plays it again
    Q_EMIT finished(played, error);
}

void TelemetryReplay::tick()
{
    const quint64 now = generation;
    std::optional<qint64> due; // taken once a turn: the clock is read once, not per frame
    for (int n = 0; n < SliceFrames; ++n) {
        if (!pending)
            pending = reader->next();
        if (!pending) {
            finish();
            return;
        }
        if (basePos < 0) {
            basePos = pending->monoNs;
            clock.start();
        }
        if (!due) {
            if (target >= 0)
                due = target;
            else if (paused)
                due = basePos;
            else if (pace != AllAtOnce)
                due = basePos + clock.nsecsElapsed() * pace;
            else
                due = std::numeric_limits<qint64>::max();
        }
        if (pending->monoNs > *due) {
            if (target >= 0) { // the seek is done: on at the pace from there
                basePos = target;
                target = -1;
                clock.start();
                updateTimer();
            }
            return;
        }
        ++played;
        lastNs = pending->monoNs;
        const TelemetryFrame f = *pending;
        pending.reset();
        Q_EMIT frame(f);
        if (generation != now) // paused, moved, sped up or stopped by whoever took the frame
            return;
    }
}

} // namespace kelvra
