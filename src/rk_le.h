// Little-endian values in byte buffers: the camera's replies, commands, parameter values and
// packages all carry their numbers low byte first. Byte by byte, so that neither the host's
// byte order nor the buffer's alignment matters.
#pragma once

#include <cstdint>

inline uint16_t rk_load_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t rk_load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t rk_load_le64(const uint8_t *p) {
    return rk_load_le32(p) | static_cast<uint64_t>(rk_load_le32(p + 4)) << 32;
}

inline void rk_store_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void rk_store_le32(uint8_t *p, uint32_t v) {
    rk_store_le16(p, static_cast<uint16_t>(v));
    rk_store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline void rk_store_le64(uint8_t *p, uint64_t v) {
    rk_store_le32(p, static_cast<uint32_t>(v));
    rk_store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
