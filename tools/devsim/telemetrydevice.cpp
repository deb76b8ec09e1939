/*
 * Plays a generated telemetry stream into a pseudo-terminal, where a host can read it like a
 * serial port. Each timer tick measures the time since start(), the model turns that into the
 * frames due by then, and the device writes their bytes to the master end and, if a CSV is set,
 * their rows to the file. The model reads no clock itself; its generator, thresholds and counters
 * carry over between calls, so the order of random draws is part of what a seed reproduces. Call
 * open() before start(), since ticks write to the master descriptor.
 */
#include "telemetrydevice.h"

#include "ptydevice.h"
#include "telemetry/telemetryport.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <termios.h>
#include <unistd.h>

namespace kelvra::sim
{

namespace
{
// 11520 / 5 = 2304 voltage frames a second, the time base when no rate is set.
constexpr int MaxRate = TelemetryModel::LineBytesPerSecond / TelemetryModel::VoltsFrameSize;
constexpr int OversizedEvery = 8; // user-data frames

qint8 clampToByte(double v)
{
    return qint8(std::clamp(std::lround(v), -128L, 127L));
}

QByteArray frameBytes(const TelemetryFrame &f)
{
    QByteArray b("\xff", 1);
    switch (f.kind) {
    case TelemetryFrame::Kind::Threshold:
        // Channels 0 to 3 give 0xfc down to 0xf9, clear of the 0xfd and 0xfe used below.
        b += char(0xfc - f.threshold.channel);
        b += char(f.threshold.value);
        b += char(f.threshold.great);
        b += char(f.threshold.alarm);
        break;
    case TelemetryFrame::Kind::Volts:
        b += char(0xfe);
        b += char(f.volt1);
        b += char(f.volt2);
        b += char(f.linkq);
        break;
    case TelemetryFrame::Kind::Data:
    case TelemetryFrame::Kind::Oversized:
        b += char(0xfd);
        b += char(f.length);
        b += char(0); // the byte receivers skip
        b += f.data;
        break;
    }
    return b;
}
} // namespace

TelemetryModel::TelemetryModel(const TelemetryOptions &options) : opts(options), rng(options.seed)
{
    // Channel 2, for example, starts with 60, 92 and 112.
    for (uint8_t c = 0; c < 4; ++c)
        thresholds[c] = {c, uint8_t(40 + 10 * c), uint8_t(90 + c), uint8_t(110 + c)};
}

// Time comes from the frame index, not from a clock, so late calls don't bend the waves. Three
// noise values are drawn for every frame, even when a spike then replaces the first, so spikes
// don't shift the random sequence. Spikes alternate in sign: frame 500 gets -120, frame 1497 gets
// 120.
TelemetryFrame TelemetryModel::volts(qint64 index)
{
    const int rate = opts.rate > 0 ? opts.rate : MaxRate;
    const double t = double(index) / rate;
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    constexpr double Tau = 2 * std::numbers::pi;
    double v1 = 60 * std::sin(Tau * t / 20) + 6 * noise(rng);
    const double v2 = 40 * std::sin(Tau * t / 7 + 1) + 4 * noise(rng);
    const double q = std::clamp(85 + 10 * std::sin(Tau * t / 45) + 3 * noise(rng), 0.0, 100.0);
    // A short spike now and then, the kind of event someone zooms in on.
    if (index % 997 == 500)
        v1 = (index / 997) % 2 ? 120 : -120;
    TelemetryFrame f;
    f.volt1 = clampToByte(v1);
    f.volt2 = clampToByte(v2);
    f.linkq = clampToByte(q);
    return f;
}

// Channels take turns by thresholdChanges, which the caller raises afterwards. The stored
// thresholds are changed in place, so each one drifts from its last value. Clamping happens in
// int, before narrowing: 254 + 5 becomes 255 instead of wrapping to 3.
TelemetryFrame TelemetryModel::thresholdChange()
{
    Threshold &t = thresholds[thresholdChanges % 4];
    std::uniform_int_distribution<int> step(-5, 5);
    t.value = uint8_t(std::clamp(int(t.value) + step(rng), 0, 255));
    t.great = uint8_t(std::clamp(int(t.great) + step(rng), 0, 255));
    t.alarm = uint8_t(std::clamp(int(t.alarm) + step(rng), 0, 255));
    TelemetryFrame f;
    f.kind = TelemetryFrame::Kind::Threshold;
    f.threshold = t;
    return f;
}

// Counts itself in dataFrames, which advance() relies on to leave its loop.
TelemetryFrame TelemetryModel::userData()
{
    TelemetryFrame f;
    ++dataFrames;
    if (dataFrames % OversizedEvery == 0) {
        f.kind = TelemetryFrame::Kind::Oversized;
        // More than the 128 bytes a receiver holds, yet still within the one-byte length field.
        f.length = std::uniform_int_distribution<int>(129, 255)(rng);
    } else {
        f.kind = TelemetryFrame::Kind::Data;
        // Mostly a line of text, as firmware logs it, with a binary byte now and then.
        const QByteArray text =
            QByteArrayLiteral("uptime=") + QByteArray::number(dataFrames) +
            QByteArrayLiteral(" heap=") +
            QByteArray::number(std::uniform_int_distribution<int>(1000, 9999)(rng));
        f.data = text;
        const int extra = std::uniform_int_distribution<int>(0, 100)(rng);
        for (int i = 0; i < extra; ++i)
            f.data += char(std::uniform_int_distribution<int>(0, 255)(rng));
        f.length = int(f.data.size());
    }
    // Does nothing for an ordinary frame, whose length was taken from its data.
    while (f.data.size() < f.length) // an oversized frame's payload still crosses the line
        f.data += char(std::uniform_int_distribution<int>(0, 255)(rng));
    return f;
}

void TelemetryModel::add(TelemetryFrame f, qint64 atNs, QByteArray &bytes,
                         QList<TelemetryFrame> &frames, QList<qsizetype> &ends)
{
    // Must come before the payload is cleared below, or the line would carry a length without its
    // bytes.
    const QByteArray b = frameBytes(f);
    bytes += b;
    lineBytes += b.size();
    ends << bytes.size();
    f.monoNs = atNs;
    if (f.kind == TelemetryFrame::Kind::Oversized)
        f.data.clear(); // a receiver keeps only the length
    frames << f;
}

void TelemetryModel::advance(qint64 elapsedNs, QByteArray &bytes, QList<TelemetryFrame> &frames,
                             QList<qsizetype> &ends)
{
    if (finished())
        return;
    // All four channels go out whatever the elapsed time, but not when the frame limit is 0, as
    // finished() has already returned.
    if (!started) {
        started = true;
        for (const Threshold &t : thresholds) {
            TelemetryFrame f;
            f.kind = TelemetryFrame::Kind::Threshold;
            f.threshold = t;
            add(f, 0, bytes, frames, ends);
        }
    }
    // Thresholds and user data fall due on the voltages' own clock (the frame count), so a
    // seed gives the same frames in the same order however the process is scheduled.
    const qint64 msNs = 1'000'000;
    const int rate = opts.rate > 0 ? opts.rate : MaxRate;
    for (;;) {
        if (finished())
            return;
        qint64 at = 0;
        // At 50 a second, frame 3 is due at 60 ms. A late call loops until it has caught up, and
        // each frame keeps its own due time.
        if (opts.rate > 0) {
            at = voltsSent * 1'000'000'000 / opts.rate;
            if (at > elapsedNs)
                return;
        } else {
            // The line is full: the next frame goes once the line has carried the ones before.
            if (double(lineBytes + VoltsFrameSize) * 1e9 / LineBytesPerSecond > double(elapsedNs))
                return;
            // All frames of one call share this time. Thresholds and user data count in lineBytes
            // too and so take room from the voltages: a first call at 10 ms has room for 115
            // bytes, the 20 of the opening thresholds and 19 voltage frames.
            at = elapsedNs;
        }
        const qint64 clock = voltsSent * 1'000'000'000 / rate;
        // A loop, because several changes can fall due between two voltage frames: at 1 frame a
        // second and 300 ms, three go out before frame 1. Zero or less turns them off.
        while (opts.thresholdMs > 0 && (thresholdChanges + 1) * opts.thresholdMs * msNs <= clock) {
            add(thresholdChange(), at, bytes, frames, ends);
            ++thresholdChanges;
        }
        while (opts.dataMs > 0 && (dataFrames + 1) * opts.dataMs * msNs <= clock)
            add(userData(), at, bytes, frames, ends);
        add(volts(voltsSent), at, bytes, frames, ends);
        ++voltsSent;
    }
}

TelemetryDevice::TelemetryDevice(const TelemetryOptions &options, QObject *parent)
    : QObject(parent), model(options)
{
    timer.setInterval(TickMs);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &TelemetryDevice::tick);
}

TelemetryDevice::~TelemetryDevice()
{
    csv.close();
    for (int fd : {masterFd, slaveFd})
        if (fd >= 0)
            ::close(fd);
}

// The master end comes back non-blocking, which write() needs to notice a full line instead of
// stalling the event loop.
bool TelemetryDevice::open()
{
    return openRawPty(masterFd, slaveFd, slave, error);
}

bool TelemetryDevice::setCsv(const QString &path)
{
    csv.setFileName(path);
    if (!csv.open(QIODevice::WriteOnly | QIODevice::Truncate) || csv.write(csvHeader()) < 0) {
        error = csv.errorString();
        return false;
    }
    return true;
}

void TelemetryDevice::start()
{
    // Set before the first tick, which measures from it.
    startNs = monotonicNs();
    tick();
    timer.start();
}

void TelemetryDevice::tick()
{
    const qint64 elapsed = monotonicNs() - startNs;
    // Worked out anew each tick, so the UTC times follow changes to the system clock. A frame due
    // at 40 ms and sent at 50 ms is stamped 10 ms before now.
    const qint64 startUtcMs = QDateTime::currentMSecsSinceEpoch() - elapsed / 1'000'000;
    QByteArray bytes;
    QList<TelemetryFrame> frames;
    QList<qsizetype> ends;
    model.advance(elapsed, bytes, frames, ends);
    write(bytes, ends);
    if (csv.isOpen() && !frames.isEmpty()) {
        QByteArray rows;
        for (TelemetryFrame &f : frames) {
            f.utcMs = startUtcMs + f.monoNs / 1'000'000;
            rows += csvRow(f, 0);
        }
        csv.write(rows);
        // Lets other programs see the rows after each tick.
        csv.flush();
    }
    if (model.finished()) {
        timer.stop();
        Q_EMIT finished(model.voltsFrames());
    }
}

void TelemetryDevice::write(const QByteArray &bytes, const QList<qsizetype> &ends)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // Nobody reads the line: a real UART would have dropped these bytes long ago, but
            // the pty keeps them for whoever opens it next. Drop the stale ones, the frame cut
            // short among them, and go on with the next whole frame.
            ::tcflush(slaveFd, TCIFLUSH);
            // With ends 5, 10, 15 and done at 7, sending resumes at 10. With done at 12 the next
            // end is the end of the buffer, so no whole frame is left and the call returns.
            const auto next = std::lower_bound(ends.begin(), ends.end(), done);
            if (next == ends.end() || *next == bytes.size())
                return;
            done = *next;
        } else {
            // Any other failure gives up the rest of this tick's bytes; the next tick starts with
            // new frames.
            return;
        }
    }
}

} // namespace kelvra::sim
