#pragma once

#include <cstdint>

// Alarm thresholds of one channel, as the device reports them.
struct Threshold {
    uint8_t channel; // 0 to 3
    uint8_t value;
    uint8_t great;
    uint8_t alarm;
};
