// The floor of DRNU mode 2 with temperature compensation and the phase offset: an oracle tells
// each pixel the pair of distance images that holds its value, so that what is left is to check
// the pair, interpolate and add the offset, sixteen pixels a step (AVX2), in single precision
// or, as the rule computes, in double precision. The image lies on the calibration grid.
#pragma once

#include <cstdint>
#include <vector>

namespace floors {

// One frame's inputs of the rule.
struct Drnu2Frame {
    const uint16_t *images;   // n planes of `pixels` values
    const uint16_t *lo, *hi;  // each pixel's smallest and largest image value
    int n, pixels;
    double s;      // step between images, in phase units
    double tk;     // temperature shift
    uint16_t add;  // phase offset
};

// Per pixel the pair k, k + 1 (images m0 <= v < m1), or kDirect with the pixel's code (before
// the offset) in m0.
constexpr uint16_t kDirect = 0xFFFF;
struct Drnu2Oracle {
    std::vector<uint16_t> m0, m1, slot;
};

// The rule, per pixel: the codes into out and the oracle of the frame.
void drnu2Rule(const Drnu2Frame &f, const uint16_t *raw, uint16_t *out, Drnu2Oracle *oracle);

// The floors; each returns the steps of sixteen pixels in which a pair did not hold (0 when the
// oracle is the frame's).
// -1 on a processor without AVX2.
int drnu2FloorSingle(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw, uint16_t *out);
int drnu2FloorDouble(const Drnu2Frame &f, const Drnu2Oracle &o, const uint16_t *raw, uint16_t *out);

}  // namespace floors
