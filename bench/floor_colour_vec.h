// The vector floor of the colour map (AVX2), from the rule like floor_colour.h and giving its
// bytes: eight distances a step to their palette place (an entry, the transparent black past
// the range or a marker's colour, all in one extended palette), the palette read one load a
// pixel (a gather of eight costs more here), then packed eight pixels a step.
#pragma once

#include <cstdint>
#include <vector>

#include "floor_colour.h"

namespace floors {

// A map's palette with four places after its entries: past the range, then the three markers
// (65300, 65400, 65500). The map's range is read at each call.
struct ExtendedPalette {
    const ColourMap &map;
    std::vector<uint32_t> colours;
    explicit ExtendedPalette(const ColourMap &m);
};

// As colourFloor; -1 (nothing written) on a processor without AVX2.
int colourFloorVec(const ExtendedPalette &p, const float *src, int n, uint8_t *dst, int dstBytes,
                   int format);

}  // namespace floors
