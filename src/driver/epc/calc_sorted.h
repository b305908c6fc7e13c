// DCS sorting: walks a raw frame in readout order, feeds each pixel's samples to the calculator
// and writes the results into an image in row order. One variant per combination of the
// pi-delay, dual-MGX and PN switches, and the raw plane sorting without calculation.
#pragma once

#include <cstdint>

#include "driver/epc/adapter/adapter.h"

namespace epc {

// The full pixel array of the EPC660.
constexpr int kMaxCols = 328;
constexpr int kMaxRows = 252;
constexpr int kMaxPixels = kMaxCols * kMaxRows;

// Output kinds of the variants.
enum : int { kOutDistance = 0, kOutAmplitude = 1, kOutDistanceAndAmplitude = 2 };

enum SortVariant : int {
    kVarDefPiDelay = 0,
    kVarDefNoPiDelay,
    kVarMGXPiDelay,
    kVarMGXNoPiDelay,
    kVarPNDefPiDelay,
    kVarPNDefNoPiDelay,
    kVarPNMGXPiDelay,
    kVarPNMGXNoPiDelay,
    kVarCount
};

// Buffer of the raw outputs (sorted planes, masked gray samples): as large as the biggest frame
// the frame source hands out.
constexpr int kRawOutSamples = static_cast<int>(kPruCaptureFbBytes / 2);

struct SortedState {
    // Result images, one per variant: distance or amplitude at [d]; for kind 2 the amplitude at
    // [d + pixel count].
    uint16_t pixelData[kVarCount][2 * kMaxPixels];
    // Working copy of a four-plane frame for the DCS sum check.
    uint16_t pMemPiDelay[4 * kMaxPixels];
    // Sorted raw planes.
    uint16_t gBWSorted[kRawOutSamples];
};

// Every variant takes the frame from the frame source and on return points *data at its
// pixelData; the result is the value count.
int calcDefPiDelayGetDataSorted(int kind, uint16_t **data);
int calcDefNoPiDelayGetDataSorted(int kind, uint16_t **data);
int calcMGXPiDelayGetDataSorted(int kind, uint16_t **data);
int calcMGXNoPiDelayGetDataSorted(int kind, uint16_t **data);
int calcPNDefPiDelayGetDataSorted(int kind, uint16_t **data);
int calcPNDefNoPiDelayGetDataSorted(int kind, uint16_t **data);
int calcPNMGXPiDelayGetDataSorted(int kind, uint16_t **data);
int calcPNMGXNoPiDelayGetDataSorted(int kind, uint16_t **data);

// Raw DCS planes sorted into image order with the saturation and overflow markers.
int calcBWSorted(uint16_t **data);

}  // namespace epc
