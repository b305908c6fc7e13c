#include "driver/epc/hysteresis.h"

#include <cstring>

namespace epc {

int32_t upperThreshold = 0;
int32_t lowerThreshold = 0;
int32_t hysteresis = 0;
uint8_t hysteresisMap[kHysteresisSlots];

int hysteresisSetThresholds(int upper, int width) {
    upperThreshold = upper;
    hysteresis = width;
    lowerThreshold = upper - width;
    memset(hysteresisMap, 0, sizeof hysteresisMap);
    return width;
}

void hysteresisUpdateThresholds(int upper) {
    upperThreshold = upper;
    lowerThreshold = upper - hysteresis;
    memset(hysteresisMap, 0, sizeof hysteresisMap);
}

int hysteresisUpdate(int slot, int a) {
    if (slot >= 0 && slot < kHysteresisSlots)
        return hysteresisUpdateFast(static_cast<uint32_t>(slot), a);
    // A slot outside the array keeps no verdict: valid only at or above the upper threshold.
    return a >= upperThreshold ? 1 : 0;
}

int hysteresisIsEnabled(int slot) {
    if (slot < 0 || slot >= kHysteresisSlots) return 0;
    return hysteresisMap[slot];
}

}  // namespace epc
