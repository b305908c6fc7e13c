// The point-cloud floor: the rule's points (distance times the pixel's unit ray, rounded once to
// single precision) from rays computed beforehand, by the shortest vector loop this file's
// author could write. It may write one point's room past its last point.
#pragma once

#include <vector>

#include "ravik/ravik_types.h"

namespace floors {

// The rays of the rule, x y z of each pixel in turn.
struct PclRays {
    int w = 0, h = 0;
    std::vector<double> xyz;
};
PclRays pclRays(const ravik_lens_param_t &lens, int w, int h);

// Points of dist into out (room for every pixel's point and one more); the point count. AVX2;
// -1 on a processor without it.
int pclAvx2(const PclRays &r, const float *dist, float *out);

}  // namespace floors
