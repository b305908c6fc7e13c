// The vector floor of the EPC calculation's codes (AVX2 with FMA, sixteen pixels a step),
// written from the rule like floor_epc.h and giving its codes: amplitude, and distance with the
// amplitude hysteresis kept frame to frame, for four- and two-DCS frames of both chips.
// Samples, components, the octant reduction, hysteresis and codes in 16-bit lanes; the sum of
// squares, its root and the table index in 32-bit lanes: the root and the quotient in single
// precision, each corrected to the whole-number one the rule's double precision gives. The
// angle is a second pass over each readout span, the arctangent table read in a pass of its
// own, one load a pixel (a gather costs more on the processors measured).
#pragma once

#include <cstdint>

#include "floor_epc.h"

namespace epc_floor {

// Whether this processor runs the vector floor (AVX2 and FMA); the calls below return false
// and do nothing where it does not.
bool hasVectorFloor();

// As amplitudeCodes and distanceCodes of floor_epc.h.
bool amplitudeCodesVec(const Settings &s, const Frame &f, uint16_t *out);
bool distanceCodesVec(const Settings &s, const Frame &f, uint8_t *verdicts, uint16_t *distance,
                      uint16_t *amplitude);

}  // namespace epc_floor
