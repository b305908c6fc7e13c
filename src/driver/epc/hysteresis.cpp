#include "driver/epc/hysteresis.h"

#include <cstring>

#include "driver/epc/pipeline.h"

namespace epc {

namespace {

// The verdicts count as 0 from now on; the map is cleared when a calculation next needs it.
void clearVerdicts(HysteresisState &h) {
    if (!h.verdictsClear) h.verdictsStale = true;
}

}  // namespace

void hysteresisSettle(HysteresisState &h) {
    if (!h.verdictsStale) return;
    memset(h.hysteresisMap, 0, sizeof h.hysteresisMap);
    h.verdictsStale = false;
    h.verdictsClear = true;
}

int hysteresisSetThresholds(int upper, int width) {
    HysteresisState &h = pipe().hysteresis;
    h.upperThreshold = upper;
    h.hysteresis = width;
    h.lowerThreshold = upper - width;
    clearVerdicts(h);
    return width;
}

void hysteresisUpdateThresholds(int upper) {
    HysteresisState &h = pipe().hysteresis;
    h.upperThreshold = upper;
    h.lowerThreshold = upper - h.hysteresis;
    clearVerdicts(h);
}

void hysteresisMoveThresholds(int upper) {
    HysteresisState &h = pipe().hysteresis;
    h.upperThreshold = upper;
    h.lowerThreshold = upper - h.hysteresis;
}

int hysteresisUpdate(int slot, int a) {
    HysteresisState &h = hysteresisForRecording(pipe().hysteresis);
    if (slot >= 0 && slot < kHysteresisSlots)
        return hysteresisUpdateFast(h, static_cast<uint32_t>(slot), a);
    // A slot outside the array keeps no verdict: valid only at or above the upper threshold.
    return a >= h.upperThreshold ? 1 : 0;
}

int hysteresisIsEnabled(int slot) {
    const HysteresisState &h = pipe().hysteresis;
    if (slot < 0 || slot >= kHysteresisSlots || h.verdictsStale) return 0;
    return h.hysteresisMap[slot];
}

}  // namespace epc
