// Floor kernel of a flash download's host side, written here from the rule and independent of
// the library's code: the file cut into chunks of 1018 bytes, each packed as its record (the
// CRC-16/XMODEM of its data, its length, the data). What is left of a download is the camera's:
// four commands per chunk, each waiting for its completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace floors {

constexpr size_t kChunkBytes = 1018;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, most significant bit first), by a table.
uint16_t crc16Xmodem(const uint8_t *data, size_t n);

// The chunk records of `file` one after another into `records` (resized); the chunk count.
size_t packChunks(const std::vector<uint8_t> &file, std::vector<uint8_t> &records);

}  // namespace floors
