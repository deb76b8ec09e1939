#pragma once

#include "link/portwatcher.h"
#include "link/seriallink.h"
#include "telemetry/PortListener.h"
#include "telemetry/telemetryframe.h"

#include <QObject>

#include <memory>

namespace kelvra
{

// A serial port that a device sends telemetry on, decoded into time-stamped frames. A port
// that goes away is waited for and opened again when it comes back (unless reopening is off),
// as a board reset or a USB device re-enumerating does not end the session.
class TelemetryPort : public QObject
{
    Q_OBJECT

public:
    enum class State { Closed, Open, Lost };

    explicit TelemetryPort(QObject *parent = nullptr);

    // Opens the named port (115200 8N1); on failure errorText() says why.
    bool open(const QString &portName);
    void close();
    State state() const { return current; }
    QString devicePath() const { return link.devicePath(); }
    QString errorText() const { return link.errorText(); }
    void setReopen(bool on) { reopenLost = on; }
    // Given to every frame as its port (TelemetryFrame::port); empty by default.
    void setLabel(const QString &text) { portLabel = text; }
    QString label() const { return portLabel; }

    // Frames that arrived but were not read yet (say between open and the event loop).
    void receive();

Q_SIGNALS:
    void frame(const kelvra::TelemetryFrame &frame);
    void lost();
    void reopened();

private:
    void onLost();
    void onPresent(const QString &path);
    void emitFrame(TelemetryFrame &f);
    void newListener();

    SerialLink link;
    // A fresh decoder for every open: a frame cut off by the loss must not take its first
    // bytes from the old line and its last from the new one.
    std::unique_ptr<PortListener> listener;
    PortWatcher watcher;
    State current = State::Closed;
    bool reopenLost = true;
    QString portLabel;
    qint64 stampNs = 0;
    qint64 stampMs = 0;
};

// CLOCK_MONOTONIC in nanoseconds, the steady clock of TelemetryFrame::monoNs.
qint64 monotonicNs();

} // namespace kelvra
