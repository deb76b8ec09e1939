/*
 * Turns the incoming points and threshold frames into event times. volts() looks for a level
 * crossing between two successive points of the watched channel and threshold() for a channel
 * entering alarm; both pass a hit to fire(), which applies the mode and logs the time. The
 * remembered point is shared state that arming, disarming and breaks drop, so a crossing needs two
 * points seen since then.
 */
#include "telemetrytrigger.h"

namespace kelvra
{

void TelemetryTrigger::arm(const TriggerSetup &setup)
{
    current = setup;
    armed = true;
    previous.reset();
    lastEvent.reset();
}

void TelemetryTrigger::disarm()
{
    armed = false;
    previous.reset();
}

void TelemetryTrigger::reset()
{
    armed = false;
    previous.reset();
    lastEvent.reset();
    alarms.clear();
    fired.clear();
}

void TelemetryTrigger::breakAt(int source)
{
    if (source == current.source)
        previous.reset();
}

// The armed flag and the list of fired events survive this, unlike in reset().
void TelemetryTrigger::startOver()
{
    previous.reset();
    lastEvent.reset();
    alarms.clear();
}

std::optional<qint64> TelemetryTrigger::fire(qint64 utcMs)
{
    switch (current.mode) {
    case TriggerSetup::Mode::Single:
        armed = false;
        break;
    case TriggerSetup::Mode::Normal:
        // With a hold-off of 500 and an event at 1000, a hit at 1499 is dropped and one at 1500
        // fires. A dropped hit does not restart the wait.
        if (lastEvent && utcMs - *lastEvent < current.holdoffMs)
            return std::nullopt;
        break;
    }
    lastEvent = utcMs;
    fired.append(utcMs);
    return utcMs;
}

std::optional<qint64> TelemetryTrigger::volts(int source, qint64 utcMs,
                                              const std::array<qint8, 3> &values)
{
    if (!armed || current.kind != TriggerSetup::Kind::Level || source != current.source ||
        current.channel < 0 || current.channel > 2)
        return std::nullopt;
    const int value = values[size_t(current.channel)];
    const std::optional<int> before = previous;
    previous = value;
    if (!before)
        return std::nullopt;
    const int level = current.level;
    // Reaching the level counts, leaving it does not: with level 10, 9 then 10 is a rise, 10 then
    // 11 is none.
    const bool rising = *before < level && value >= level;
    const bool falling = *before > level && value <= level;
    bool crossed = false;
    switch (current.edge) {
    case TriggerSetup::Edge::Rising:
        crossed = rising;
        break;
    case TriggerSetup::Edge::Falling:
        crossed = falling;
        break;
    case TriggerSetup::Edge::Either:
        crossed = rising || falling;
        break;
    }
    return crossed ? fire(utcMs) : std::nullopt;
}

std::optional<qint64> TelemetryTrigger::threshold(int source, qint64 utcMs, const Threshold &t)
{
    if (source < 0 || t.channel > 3)
        return std::nullopt;
    // The source indexes the table directly, so a first frame from source 5 grows it to six rows.
    if (size_t(source) >= alarms.size())
        alarms.resize(size_t(source) + 1, {AlarmState::Unseen, AlarmState::Unseen,
                                           AlarmState::Unseen, AlarmState::Unseen});
    AlarmState &state = alarms[size_t(source)][t.channel];
    const bool inAlarm = t.value >= t.alarm;
    const bool entered = inAlarm && state != AlarmState::InAlarm;
    state = inAlarm ? AlarmState::InAlarm : AlarmState::Below;
    if (!armed || current.kind != TriggerSetup::Kind::Alarm || source != current.source ||
        current.channel != t.channel || !entered)
        return std::nullopt;
    return fire(utcMs);
}

} // namespace kelvra
