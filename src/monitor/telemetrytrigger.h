#pragma once

#include "telemetry/kelvra_structs.h"

#include <QList>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace kelvra
{

// What a trigger waits for: a channel of one port crossing a level, or a channel's thresholds
// going into alarm.
struct TriggerSetup {
    enum class Kind { Level, Alarm };
    enum class Edge { Rising, Falling, Either };
    enum class Mode { Single, Normal };
    Kind kind = Kind::Level;
    int source = 0;  // which port (index the owner gives)
    int channel = 0; // Level: 0 volt1, 1 volt2, 2 linkq; Alarm: threshold channel 0-3
    int level = 0;   // Level only
    Edge edge = Edge::Rising;
    Mode mode = Mode::Single;
    qint64 preMs = 1000;  // shown before the event
    qint64 holdoffMs = 0; // Normal: no new event within this after one
};

// Finds trigger events in the frames as they arrive; it keeps no frames and does no I/O. Fed
// every point of every port (thousands a second), it allocates nothing per point.
//
// A channel is in alarm when its value has reached its alarm level (value >= alarm): the
// device reports value, great and alarm in rising order (a reading, its warning level and
// its alarm level). It enters alarm on a frame in alarm after one that was not, or on the
// first frame seen of that channel when that is already in alarm. Which channels are in
// alarm is followed whether armed or not, so arming while one is in alarm does not fire on
// its next frame that stays there.
class TelemetryTrigger
{
public:
    void arm(const TriggerSetup &setup);
    void disarm();
    // Forgets every source (the ports were replaced): disarmed, no alarm states, no events.
    void reset();
    bool isArmed() const { return armed; }
    const TriggerSetup &setup() const { return current; }

    // One volts point of `source` (time, value of each channel); returns the event time if it
    // fires.
    std::optional<qint64> volts(int source, qint64 utcMs, const std::array<qint8, 3> &values);
    // A threshold frame of `source`; fires (Alarm kind) when its channel enters alarm.
    std::optional<qint64> threshold(int source, qint64 utcMs, const Threshold &t);
    // A connection lost or a gap: the next point does not cross from the one before.
    void breakAt(int source);
    // What was seen is gone (the window cleared, a replay from its start, other ports): no
    // channel is known in alarm, no event holds the next one off, nothing crosses from
    // before. Armed stays armed.
    void startOver();

    const QList<qint64> &events() const { return fired; }
    void clearEvents() { fired.clear(); }

private:
    enum class AlarmState : quint8 { Unseen, Below, InAlarm };

    std::optional<qint64> fire(qint64 utcMs);

    TriggerSetup current;
    bool armed = false;
    std::optional<int> previous; // the watched channel's last value since arm() or a break
    std::optional<qint64> lastEvent;
    // Per source and threshold channel; grows only when a new source is first seen.
    std::vector<std::array<AlarmState, 4>> alarms;
    QList<qint64> fired;
};

} // namespace kelvra
