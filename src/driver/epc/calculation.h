// Frame calculation: sorting with the per-pixel calculator, then the image filters, then the
// DRNU or temperature correction and the phase offset. Also the calculation switches and the
// raw and gray outputs.
#pragma once

#include <cstdint>

#include "driver/epc/calc_sorted.h"

namespace epc {

struct CalculationState {
    // The calculation switches.
    bool piDelay = true;
    bool dualMGX = false;
    bool pn = false;
    bool hdr = false;
    // Masked gray samples.
    uint16_t gBW[kRawOutSamples];
};

// Distance image; pixel count.
int calculationDistanceSorted(uint16_t **data);
// The distance image, each of its pixels handed to `done` as the band that corrected it finishes
// (on that band's thread, the pixels in cache): ranges [i0, i1) of image indices, disjoint,
// covering the image. Pixel count, as calculationDistanceSorted.
struct DistancePixelsDone {
    void (*pixels)(void *ctx, const uint16_t *image, int i0, int i1);
    void *ctx;
};
int calculationDistanceSortedThen(uint16_t **data, const DistancePixelsDone &done);
// Distance image followed by amplitude image; twice the pixel count.
int calculationDistanceAndAmplitudeSorted(uint16_t **data);
// Amplitude image; pixel count. No filter, no correction.
int calculationAmplitudeSorted(uint16_t **data);

int calculationEnablePiDelay(int on);
int calculationEnableDualMGX(int on);
int calculationEnablePN(int on);
int calculationEnableHDR(int on);
int calculationIsPiDelay();
int calculationIsDualMGX();
int calculationIsPN();
int calculationIsHDR();
void calculationEnableLinear();

// Raw samples masked in place of a copy (gray), the sorted raw planes with the grayscale or FLIM
// correction, and the same for DCS output with the ambient-light correction.
int calculationBW(uint16_t **data);
int calculationBWSorted(uint16_t **data);
int calculationDCSSorted(uint16_t **data);

// The sorting variant the switches choose, run with an output kind.
int calculationSortedByKind(int kind, uint16_t **data);

}  // namespace epc
