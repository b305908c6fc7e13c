// Readout-order iterators: walk a raw DCS plane in the order the chip reads it out and give
// each sample's place in the image (row 0 at the top).
#pragma once

#include <cstdint>

namespace epc {

// Position of one walk.
struct IteratorState {
    uint16_t nHalves;
    uint32_t y;
    uint32_t x;
    uint16_t w;
    uint16_t h;
    uint32_t nPxDcs;
    uint32_t index;
    uint32_t indexCal;
};

struct IteratorsState {
    IteratorState gDefault{};
    IteratorState gMGX{};
};

struct IteratorValue {
    uint16_t x;         // output column
    uint8_t y;          // output row
    uint32_t src;       // position within the plane, in readout order
    uint32_t dst;       // output column + output row * width
    uint32_t indexCal;  // dual MGX: running pixel counter
    uint8_t upperHalf;  // dual MGX: the pixel lies in the upper half
};

// Default readout: one line carries a row of each half, read from the middle outwards
// (two halves), or the image flipped vertically (one half).
void iteratorDefaultInit(uint32_t sampleCount, uint16_t width, uint8_t height);
bool iteratorDefaultHasNext();
void iteratorDefaultNext(IteratorValue *value);

// Dual-MGX readout: line pairs carry the two gates of the same pixels; the walk visits the
// first line of each pair and the partner sample is nHalves * width further on.
void iteratorMGXInit(uint32_t sampleCount, uint16_t width, uint8_t height);
bool iteratorMGXHasNext();
void iteratorMGXNext(IteratorValue *value);

}  // namespace epc
