// Numbers stored low byte first: the recording's fields and the camera's parameter values.
#pragma once

#include <cstdint>

namespace ravik::tool {

// The n-byte little-endian number at p (n up to 8).
inline uint64_t load_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace ravik::tool
