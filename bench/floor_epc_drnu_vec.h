// The vector floor of DRNU mode 2 with the temperature shift and the phase offset (AVX2, sixteen
// pixels a step), from the rule like floor_epc_drnu.h and giving its codes, the pair search
// included: the sixteen values are compared with every image of their pixels at once (one
// comparison an image), which gives each pixel a bit per image (above the value or not); the
// pair the rule's walk from its starting guess reaches is read off those bits (the last image
// at or below the value before the guess, or the one before the first above it after), and the
// interpolation runs in double precision as the rule computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "floor_epc_drnu.h"

namespace epc_floor {

// DrnuImages (turned as it turns them) laid out for the search: in tiles of sixteen pixels, image
// by image within a tile, biased by 0x8000 so that a signed comparison orders them as
// unsigned. Every array holds a step of padding past its end.
struct DrnuPlanes {
    int n = 0, pixels = 0, width = 0, height = 0;
    std::vector<int16_t> biased;  // [biasedIndex(c, k)]
    size_t biasedIndex(int c, int k) const {
        return (static_cast<size_t>(c / 16) * n + k) * 16 + c % 16;
    }
    int16_t biasedAt(int c, int k) const { return biased[biasedIndex(c, k)]; }
    std::vector<uint16_t> lo, hi, turn;

    // Empty (n 0) for fewer than 2 or more than 31 images.
    static DrnuPlanes of(const DrnuImages &cal);
};

// As drnuCorrect; false (and nothing done) on a processor without AVX2 or for empty planes.
bool drnuCorrectVec(const DrnuPlanes &cal, const DrnuSettings &s, int phaseOffset, uint16_t *codes,
                    int w, int h);

}  // namespace epc_floor
