// Amplitude hysteresis: a pixel turns valid at the upper threshold and dark below the lower one;
// between them it keeps its last verdict.
#pragma once

#include <cstdint>

namespace epc {

// One verdict per pixel of the full 328 x 252 array.
constexpr int kHysteresisSlots = 328 * 252;

struct HysteresisState {
    int32_t upperThreshold = 0;
    int32_t lowerThreshold = 0;
    int32_t hysteresis = 0;  // upper minus lower threshold
    // Every verdict is 0 and nothing recorded one since: clearing again can be skipped (the
    // driver applies its minimum amplitude, which clears them, before every decode, a refused
    // one too).
    bool verdictsClear = false;
    // The verdicts count as 0 but the map still holds older ones: a clear was asked for and is
    // left to the next calculation, whose bands each clear the slots they are about to record
    // (a whole clear on the decode's thread took as long as a band).
    bool verdictsStale = false;
    uint8_t hysteresisMap[kHysteresisSlots];
};

// Clears the map now when a clear is pending.
void hysteresisSettle(HysteresisState &h);

// The verdicts for a calculation that records new ones.
inline HysteresisState &hysteresisForRecording(HysteresisState &h) {
    hysteresisSettle(h);
    h.verdictsClear = false;
    return h;
}

// For a calculation whose bands clear the slots they record while a clear is pending: returns
// whether a clear was pending and takes it over. The caller clears every slot of the map, the
// slots its frame does not reach too.
inline bool hysteresisTakeClear(HysteresisState &h) {
    const bool pending = h.verdictsStale;
    h.verdictsStale = false;
    h.verdictsClear = false;
    return pending;
}

int hysteresisSetThresholds(int upper, int width);
void hysteresisUpdateThresholds(int upper);
// The thresholds of hysteresisUpdateThresholds without clearing the verdicts: for a decode that
// refuses its frame, since the next decode clears them before any is read.
void hysteresisMoveThresholds(int upper);
// Returns the verdict for amplitude a at slot (1 valid, 0 too dark) and records it.
int hysteresisUpdate(int slot, int a);
int hysteresisIsEnabled(int slot);

// The per-pixel form for the calculation's loops, which take the pipeline's state once.
inline int hysteresisUpdateFast(HysteresisState &h, uint32_t slot, int a) {
    if (a >= h.upperThreshold) {
        h.hysteresisMap[slot] = 1;
        return 1;
    }
    if (a >= h.lowerThreshold) return h.hysteresisMap[slot];
    h.hysteresisMap[slot] = 0;
    return 0;
}

}  // namespace epc
