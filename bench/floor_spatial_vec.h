// The vector floor of the EPC spatial filter (AVX2, eight pixels a step), from the rule: each
// interior pixel (rows 2 ... h - 3, not the first or last column) becomes the integer mean of
// the valid values (not 65300) among itself and its four neighbours (left, right, two rows up
// and down), or 65300 with 2 or fewer of them; with eight neighbours (also the pixels beside
// the ones two rows up and down) 5 or fewer. With four neighbours a border pixel becomes the
// mean of the valid values among itself and those of its four neighbours in the image (65300
// with none); with eight it stays.
#pragma once

#include <cstdint>

namespace epc_floor {

// in -> out (w x h, distinct); neighbours 4 or 8. False (nothing written) on a processor
// without AVX2.
bool spatialFilterVec(const uint16_t *in, uint16_t *out, int w, int h, int neighbours);

}  // namespace epc_floor
