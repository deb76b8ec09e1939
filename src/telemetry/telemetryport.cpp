/*
 * Decodes telemetry from a serial link into time-stamped frames and keeps the port going through
 * loss and return. A read first takes the time, then lets the listener decode; the listener's
 * signals, wired in newListener(), each build a frame that emitFrame() stamps, labels and sends
 * on. A lost link hands its path to the watcher, whose reports lead to onPresent() until an open
 * succeeds.
 */
#include "telemetryport.h"

#include "link/portlist.h"

#include <QDateTime>

#include <ctime>

namespace kelvra
{

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is 64 bits even where time_t is narrower: 3 s and
    // 5 ns give 3000000005.
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TelemetryPort::TelemetryPort(QObject *parent) : QObject(parent)
{
    connect(&link, &SerialLink::readyRead, this, &TelemetryPort::receive);
    connect(&link, &SerialLink::lost, this, &TelemetryPort::onLost);
    connect(&watcher, &PortWatcher::present, this, &TelemetryPort::onPresent);
    // receive() uses the listener unchecked, so one must exist before the first open.
    newListener();
}

void TelemetryPort::newListener()
{
    // Replacing the old listener destroys it, which also ends its connections; no frame is
    // reported twice.
    listener = std::make_unique<PortListener>(&link.serialPort());
    PortListener *l = listener.get();
    // The pointers refer to the listener's storage: the frame copies what it keeps.
    connect(l, &PortListener::reportThreshold, this, [this](Threshold *t) {
        TelemetryFrame f;
        f.kind = TelemetryFrame::Kind::Threshold;
        f.threshold = *t;
        emitFrame(f);
    });
    connect(l, &PortListener::reportVolts, this, [this](qint8 v1, qint8 v2, qint8 q) {
        TelemetryFrame f;
        // The kind stays at its default, Volts.
        f.volt1 = v1;
        f.volt2 = v2;
        f.linkq = q;
        emitFrame(f);
    });
    connect(l, &PortListener::reportData, this, [this](char *data, int length) {
        TelemetryFrame f;
        f.kind = TelemetryFrame::Kind::Data;
        f.length = length;
        f.data = QByteArray(data, length);
        emitFrame(f);
    });
    connect(l, &PortListener::reportOversized, this, [this](int length) {
        TelemetryFrame f;
        f.kind = TelemetryFrame::Kind::Oversized;
        f.length = length;
        emitFrame(f);
    });
}

bool TelemetryPort::open(const QString &portName)
{
    // The same port again keeps its decoder, and with it a frame half received.
    if (current == State::Open && link.isOpen() &&
        link.devicePath() == kelvra::devicePath(portName))
        return true;
    watcher.stop();
    if (!link.open(portName)) {
        current = State::Closed;
        return false;
    }
    newListener();
    current = State::Open;
    return true;
}

void TelemetryPort::close()
{
    watcher.stop();
    link.close();
    current = State::Closed;
}

void TelemetryPort::receive()
{
    // Every frame of one read gets the time the read was made.
    stampNs = monotonicNs();
    stampMs = QDateTime::currentMSecsSinceEpoch();
    listener->receive();
}

void TelemetryPort::emitFrame(TelemetryFrame &f)
{
    f.monoNs = stampNs;
    f.utcMs = stampMs;
    f.port = portLabel; // shared, not copied
    Q_EMIT frame(f);
}

void TelemetryPort::onLost()
{
    // Set before lost() goes out, so a slot asking state() already sees Lost.
    current = State::Lost;
    if (reopenLost)
        watcher.watch(link.devicePath());
    Q_EMIT lost();
}

// Tried again on the watcher's next call while the open fails (udev still setting the new
// node's permissions).
void TelemetryPort::onPresent(const QString &path)
{
    if (!link.open(path))
        return;
    newListener();
    watcher.stop();
    current = State::Open;
    Q_EMIT reopened();
}

} // namespace kelvra
