#include "floor_data.h"

#include <cstring>

namespace floors {

namespace {

struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            entry[i] = c;
        }
    }
};

const CrcTable &table() {
    static const CrcTable t;
    return t;
}

}  // namespace

uint16_t crc16Xmodem(const uint8_t *data, size_t n) {
    const uint16_t *t = table().entry;
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>(crc << 8 ^ t[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

size_t packChunks(const std::vector<uint8_t> &file, std::vector<uint8_t> &records) {
    const size_t chunks = (file.size() + kChunkBytes - 1) / kChunkBytes;
    records.resize(file.size() + 6 * chunks);
    uint8_t *out = records.data();
    for (size_t k = 0; k < chunks; ++k) {
        const size_t at = k * kChunkBytes;
        const size_t n = file.size() - at < kChunkBytes ? file.size() - at : kChunkBytes;
        const uint16_t crc = crc16Xmodem(file.data() + at, n);
        const uint32_t len = static_cast<uint32_t>(n);
        out[0] = static_cast<uint8_t>(crc);
        out[1] = static_cast<uint8_t>(crc >> 8);
        std::memcpy(out + 2, &len, 4);  // little-endian, as the host is
        std::memcpy(out + 6, file.data() + at, n);
        out += 6 + n;
    }
    return chunks;
}

}  // namespace floors
