// CRC-16/XMODEM of the data chunks: polynomial 0x1021, initial 0, MSB first, no final XOR.
#include <array>

#include "ravik_data.h"

namespace {

// Computes the chunk checksum byte by byte through a 256-entry table that is built at compile
// time.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; b++) {
            // For i = 1, seven shifts give 0x8000 and the eighth folds in the polynomial, so t[1]
            // is 0x1021.
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021)
                             : static_cast<uint16_t>(c << 1);
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

}  // namespace

uint16_t al_data_calc_crc(const void *data, uint16_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    // Null data gives 0, the same as a zero length.
    if (!p) {
        return crc;
    }
    for (uint32_t i = 0; i < len; i++) {
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ p[i]) & 0xFF]);
    }
    return crc;
}
