// Floor kernel of the colour map, written here from the rule and independent of the library's
// code: the palette of `colours` entries, then every distance (metres) as millimetres truncated,
// its palette entry or fixed colour, packed in the output format (0 RGB, 1 RGB32, 2 BGR).
#pragma once

#include <cstdint>
#include <vector>

namespace floors {

struct ColourMap {
    std::vector<uint32_t> palette;  // red in bits 0-7, green 8-15, blue 16-23
    int lo = 0, hi = 256;
    float scale = 0;  // palette entries per millimetre

    explicit ColourMap(int colours);
    // The range in metres as the conversion sets it.
    void setRange(float minMetres, float maxMetres);
};

// The pixels written: min(room, n).
int colourFloor(const ColourMap &m, const float *src, int n, uint8_t *dst, int dstBytes,
                int format);

}  // namespace floors
