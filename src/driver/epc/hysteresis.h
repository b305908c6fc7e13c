// Amplitude hysteresis: a pixel turns valid at the upper threshold and dark below the lower one;
// between them it keeps its last verdict.
#pragma once

#include <cstdint>

namespace epc {

struct HysteresisState {};  // TODO(pipeline): state of this module

// One verdict per pixel of the full 328 x 252 array.
constexpr int kHysteresisSlots = 328 * 252;

extern int32_t upperThreshold;
extern int32_t lowerThreshold;
extern int32_t hysteresis;
extern uint8_t hysteresisMap[kHysteresisSlots];

int hysteresisSetThresholds(int upper, int width);
void hysteresisUpdateThresholds(int upper);
// Returns the verdict for amplitude a at slot (1 valid, 0 too dark) and records it.
int hysteresisUpdate(int slot, int a);
int hysteresisIsEnabled(int slot);

inline int hysteresisUpdateFast(uint32_t slot, int a) {
    if (a >= upperThreshold) {
        hysteresisMap[slot] = 1;
        return 1;
    }
    if (a >= lowerThreshold) return hysteresisMap[slot];
    hysteresisMap[slot] = 0;
    return 0;
}

}  // namespace epc
