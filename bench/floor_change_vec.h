// The vector floor of the EPC change mask (AVX2, sixteen pixels a step), from the rule: the
// first image is kept as the reference and left as it is; in every later one a pixel that
// differs from the reference by less than the threshold (absolute difference of the 16-bit
// values) becomes 65300.
#pragma once

#include <cstdint>
#include <vector>

namespace epc_floor {

struct ChangeState {
    int threshold = 0;                // 0: off
    std::vector<uint16_t> reference;  // empty until the first image
};

// The image (n pixels) in place. False (nothing done) on a processor without AVX2.
bool changeMaskVec(ChangeState &s, uint16_t *image, int n);

}  // namespace epc_floor
