// The vector floor of the EPC temporal average (AVX2, eight pixels a step), from the rule: with
// depth N and the running value l of a pixel (l taken as v where it is above 65299), a value v
// up to 65299 becomes (v + (N - 1) l) / N and so does l; any other v is kept and becomes l.
#pragma once

#include <cstdint>
#include <vector>

namespace epc_floor {

struct AverageState {
    int depth = 1;
    std::vector<uint16_t> last;  // the running values, 0xFFFF (none yet) at the start
};

// The image (n pixels) in place. False (nothing done) on a processor without AVX2 or for a
// depth outside 2 ... 255 (or below 2, where the filter is off: nothing to do).
bool temporalAverageVec(AverageState &s, uint16_t *image, int n);

}  // namespace epc_floor
