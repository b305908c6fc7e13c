// The lane operations of src/rk_vec_ops.h (and the phase offset of offset_vec.h) at the AVX-512
// width (thirty-two 16-bit lanes), in plain C++ with the x86 instructions' rules (saturation, the
// unpacks and packs within 128-bit parts, conversions of values out of range to INT32_MIN,
// rounding by the current mode).
// The kernels written over the lane operations, built with these, run their 32-lane logic on
// any processor; the tests compare them with the per-pixel code. Only the mapping of each
// operation onto its AVX-512 instruction is left to the processors that have it.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/epc/offset_vec.h"

namespace lanes_emulated {

struct I {
    uint16_t h[32];
};
struct F {
    float f[16];
};
struct D {
    double d[8];
};
struct H {
    int32_t v[8];
};

inline uint32_t word(const I &a, int j) {
    return a.h[2 * j] | static_cast<uint32_t>(a.h[2 * j + 1]) << 16;
}
inline void setWord(I &a, int j, uint32_t v) {
    a.h[2 * j] = static_cast<uint16_t>(v);
    a.h[2 * j + 1] = static_cast<uint16_t>(v >> 16);
}
inline int16_t s16(uint16_t v) {
    return static_cast<int16_t>(v);
}
inline uint16_t lanesOf(bool b) {
    return b ? 0xFFFF : 0;
}
// cvttps/cvttpd and cvtps: INT32_MIN for NaN and values outside the 32-bit range.
inline int32_t toInt(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int32_t s32(uint32_t v) {
    return static_cast<int32_t>(v);
}
inline uint32_t lanesOf32(bool b) {
    return b ? 0xFFFFFFFFu : 0u;
}
inline int32_t saturate(int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int32_t>(std::min(hi, std::max(lo, v)));
}

struct Ops {
    using I = lanes_emulated::I;
    using F = lanes_emulated::F;
    using D = lanes_emulated::D;
    using H = lanes_emulated::H;
    static constexpr int kLanes16 = 32;
    static constexpr int kGroups = 4;

    template <class Fn>
    static I map16(const I &a, const I &b, Fn fn) {
        I r;
        for (int i = 0; i < 32; ++i) r.h[i] = static_cast<uint16_t>(fn(a.h[i], b.h[i]));
        return r;
    }
    template <class Fn>
    static I map32(const I &a, const I &b, Fn fn) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, fn(word(a, j), word(b, j)));
        return r;
    }

    static I load(const uint16_t *p) {
        I r;
        std::memcpy(r.h, p, sizeof r.h);
        return r;
    }
    static void store(uint16_t *p, const I &v) { std::memcpy(p, v.h, sizeof v.h); }
    static I loadBytes(const uint8_t *p) {
        I r;
        for (int i = 0; i < 32; ++i) r.h[i] = p[i];
        return r;
    }
    static void storeBytes(uint8_t *p, const I &v) {
        for (int i = 0; i < 32; ++i) p[i] = static_cast<uint8_t>(saturate(s16(v.h[i]), 0, 255));
    }
    static I set16(int v) {
        I r;
        for (uint16_t &x : r.h) x = static_cast<uint16_t>(v);
        return r;
    }
    static I set32(int v) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, static_cast<uint32_t>(v));
        return r;
    }
    static I zero() { return set16(0); }

    static I bitAnd(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x & y; });
    }
    static I bitOr(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x | y; });
    }
    static I bitXor(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x ^ y; });
    }
    static I andNot(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return ~x & y; });
    }
    static I select(I mask, I a, I b) {
        I r;
        for (int i = 0; i < 32; ++i) r.h[i] = (mask.h[i] & 0x8000) ? a.h[i] : b.h[i];
        return r;
    }

    static I add16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x + y; });
    }
    static I sub16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x - y; });
    }
    static I subsU16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return x > y ? x - y : 0; });
    }
    static I addsU16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return std::min(65535, x + y); });
    }
    static I minU16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return std::min(x, y); });
    }
    static I max16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return std::max(s16(x), s16(y)); });
    }
    static I abs16(I a) {
        return map16(a, a, [](uint16_t x, uint16_t) { return std::abs(int{s16(x)}); });
    }
    static I eq16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return lanesOf(x == y); });
    }
    static I gt16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return lanesOf(s16(x) > s16(y)); });
    }
    static I le16U(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return lanesOf(x <= y); });
    }
    static I mulhiU16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return (uint32_t{x} * y) >> 16; });
    }
    template <int N>
    static I shr16(I a) {
        return map16(a, a, [](uint16_t x, uint16_t) { return x >> N; });
    }

    // Within each 128-bit part (eight 16-bit lanes): the low or high four lanes of a and b,
    // interleaved.
    static I unpack16(const I &a, const I &b, int from) {
        I r;
        for (int part = 0; part < 4; ++part) {
            for (int k = 0; k < 4; ++k) {
                r.h[8 * part + 2 * k] = a.h[8 * part + from + k];
                r.h[8 * part + 2 * k + 1] = b.h[8 * part + from + k];
            }
        }
        return r;
    }
    static I unpackLo16(I a, I b) { return unpack16(a, b, 0); }
    static I unpackHi16(I a, I b) { return unpack16(a, b, 4); }
    // Within each 128-bit part: a's four 32-bit lanes, then b's, each saturated to 16 bits.
    static I pack32(const I &a, const I &b, int64_t lo, int64_t hi) {
        I r;
        for (int part = 0; part < 4; ++part) {
            for (int k = 0; k < 4; ++k) {
                const int64_t x = static_cast<int32_t>(word(a, 4 * part + k));
                const int64_t y = static_cast<int32_t>(word(b, 4 * part + k));
                r.h[8 * part + k] = static_cast<uint16_t>(saturate(x, lo, hi));
                r.h[8 * part + 4 + k] = static_cast<uint16_t>(saturate(y, lo, hi));
            }
        }
        return r;
    }
    static I packs32(I a, I b) { return pack32(a, b, -32768, 32767); }
    static I packus32(I a, I b) { return pack32(a, b, 0, 65535); }
    static I madd16(I a, I b) {
        I r;
        for (int j = 0; j < 16; ++j) {
            const int64_t s = int64_t{s16(a.h[2 * j])} * s16(b.h[2 * j]) +
                              int64_t{s16(a.h[2 * j + 1])} * s16(b.h[2 * j + 1]);
            setWord(r, j, static_cast<uint32_t>(s));
        }
        return r;
    }
    static I shr32(I a, __m128i count) {
        const uint64_t n = static_cast<uint64_t>(_mm_cvtsi128_si64(count));
        return map32(a, a, [n](uint32_t x, uint32_t) { return n > 31 ? 0u : x >> n; });
    }
    template <int N>
    static I shl32(I a) {
        return map32(a, a, [](uint32_t x, uint32_t) { return x << N; });
    }
    template <int N>
    static I shrImm32(I a) {
        return map32(a, a, [](uint32_t x, uint32_t) { return x >> N; });
    }
    static I add32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) { return x + y; });
    }

    static F toFloat(I a) {
        F r;
        for (int j = 0; j < 16; ++j) r.f[j] = static_cast<float>(static_cast<int32_t>(word(a, j)));
        return r;
    }
    static I truncate(F a) {
        I r;
        for (int j = 0; j < 16; ++j)
            setWord(r, j, static_cast<uint32_t>(toInt(std::trunc(a.f[j]))));
        return r;
    }
    static I roundNearest(F a) {
        I r;
        for (int j = 0; j < 16; ++j) {
            setWord(r, j, static_cast<uint32_t>(toInt(std::nearbyint(a.f[j]))));
        }
        return r;
    }
    template <class Fn>
    static F mapF(const F &a, const F &b, Fn fn) {
        F r;
        for (int j = 0; j < 16; ++j) r.f[j] = fn(a.f[j], b.f[j]);
        return r;
    }
    static F sqrt(F a) {
        return mapF(a, a, [](float x, float) { return std::sqrt(x); });
    }
    static F div(F a, F b) {
        return mapF(a, b, [](float x, float y) { return x / y; });
    }
    static F fmadd(F a, F b, F c) {
        F r;
        for (int j = 0; j < 16; ++j) r.f[j] = std::fma(a.f[j], b.f[j], c.f[j]);
        return r;
    }
    static F lookup8(const float *table, I index) {
        F r;
        for (int j = 0; j < 16; ++j) r.f[j] = table[word(index, j) & 7];
        return r;
    }
    static F setF(float v) {
        F r;
        for (float &x : r.f) x = v;
        return r;
    }
    static F asFloat(I a) {
        F r;
        std::memcpy(r.f, a.h, sizeof r.f);
        return r;
    }
    static F addF(F a, F b) {
        return mapF(a, b, [](float x, float y) { return x + y; });
    }
    static F subF(F a, F b) {
        return mapF(a, b, [](float x, float y) { return x - y; });
    }
    static F mulF(F a, F b) {
        return mapF(a, b, [](float x, float y) { return x * y; });
    }
    static F floorF(F a) {
        return mapF(a, a, [](float x, float) { return std::floor(x); });
    }
    static F absF(F a) {
        return mapF(a, a, [](float x, float) { return std::fabs(x); });
    }
    static I gtF(F a, F b) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, a.f[j] > b.f[j] ? 0xFFFFFFFFu : 0u);
        return r;
    }

    static I phaseOffset(I v, I add) {
        return map16(v, add, [](uint16_t x, uint16_t a) { return epc::phaseOffsetOf(x, a); });
    }
    static I loadTiles(const uint16_t *tile, size_t stride) {
        return loadSplit(tile, tile + stride);
    }
    static I loadSplit(const uint16_t *p0, const uint16_t *p1) {
        I r;
        std::memcpy(r.h, p0, 32);
        std::memcpy(r.h + 16, p1, 32);
        return r;
    }
    static void storeSplit(uint16_t *p0, uint16_t *p1, I v) {
        std::memcpy(p0, v.h, 32);
        std::memcpy(p1, v.h + 16, 32);
    }
    static I loadBytesSplit(const uint8_t *p0, const uint8_t *p1) {
        I r;
        for (int i = 0; i < 16; ++i) {
            r.h[i] = p0[i];
            r.h[16 + i] = p1[i];
        }
        return r;
    }
    static void storeBytesSplit(uint8_t *p0, uint8_t *p1, I v) {
        uint8_t b[32];
        storeBytes(b, v);
        std::memcpy(p0, b, 16);
        std::memcpy(p1, b + 16, 16);
    }
    static bool testz(I a, I b) {
        for (int i = 0; i < 32; ++i)
            if (a.h[i] & b.h[i]) return false;
        return true;
    }
    static int hminU16(I v) { return *std::min_element(v.h, v.h + 32); }
    static int hmaxU16(I v) { return *std::max_element(v.h, v.h + 32); }
    static uint32_t laneBits(I mask) {
        uint32_t bits = 0;
        for (int i = 0; i < 32; ++i) bits |= static_cast<uint32_t>(mask.h[i] >> 15) << i;
        return bits;
    }

    static D groupD(I v, int q) {
        D r;
        for (int j = 0; j < 8; ++j) r.d[j] = v.h[8 * q + j];
        return r;
    }
    template <class Fn>
    static D mapD(const D &a, const D &b, Fn fn) {
        D r;
        for (int j = 0; j < 8; ++j) r.d[j] = fn(a.d[j], b.d[j]);
        return r;
    }
    static D setD(double v) {
        D r;
        for (double &x : r.d) x = v;
        return r;
    }
    static D addD(D a, D b) {
        return mapD(a, b, [](double x, double y) { return x + y; });
    }
    static D subD(D a, D b) {
        return mapD(a, b, [](double x, double y) { return x - y; });
    }
    static D mulD(D a, D b) {
        return mapD(a, b, [](double x, double y) { return x * y; });
    }
    static D divD(D a, D b) {
        return mapD(a, b, [](double x, double y) { return x / y; });
    }
    static H roundAway(D r) {
        H h;
        for (int j = 0; j < 8; ++j) {
            const int32_t t = toInt(std::trunc(r.d[j]));
            const double fr = r.d[j] - t;
            h.v[j] = static_cast<int32_t>(static_cast<uint32_t>(t) + (fr >= 0.5) - (fr <= -0.5));
        }
        return h;
    }
    static I packGroups(const H r[4]) {
        I v;
        for (int q = 0; q < 4; ++q)
            for (int j = 0; j < 8; ++j) v.h[8 * q + j] = static_cast<uint16_t>(r[q].v[j]);
        return v;
    }

    static constexpr int kLanes32 = 16;
    static I maxU16(I a, I b) {
        return map16(a, b, [](uint16_t x, uint16_t y) { return std::max(x, y); });
    }
    static I sub32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) { return x - y; });
    }
    static I min32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) {
            return static_cast<uint32_t>(std::min(s32(x), s32(y)));
        });
    }
    static I max32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) {
            return static_cast<uint32_t>(std::max(s32(x), s32(y)));
        });
    }
    static I eq32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) { return lanesOf32(x == y); });
    }
    static I gt32(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) { return lanesOf32(s32(x) > s32(y)); });
    }
    static I le32U(I a, I b) {
        return map32(a, b, [](uint32_t x, uint32_t y) { return lanesOf32(x <= y); });
    }
    static I loadWidened(const uint16_t *p) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, p[j]);
        return r;
    }
    // The AVX-512 narrowing keeps the low 16 bits.
    static void storeNarrowed(uint16_t *p, I v) {
        for (int j = 0; j < 16; ++j) p[j] = static_cast<uint16_t>(word(v, j));
    }
    static F loadF(const float *p) {
        F r;
        std::memcpy(r.f, p, sizeof r.f);
        return r;
    }
    static I geF(F a, F b) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, lanesOf32(a.f[j] >= b.f[j]));
        return r;
    }
    static I gather32(const uint32_t *table, I index) {
        I r;
        for (int j = 0; j < 16; ++j) setWord(r, j, table[static_cast<int32_t>(word(index, j))]);
        return r;
    }
    static void storeRaw(void *p, I v) { std::memcpy(p, v.h, sizeof v.h); }
    // The byte shuffle's indices within each 128-bit part (negative: a zero byte).
    static I threeBytesOrder(bool swapped) {
        const int8_t rgb[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1};
        const int8_t bgr[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1};
        I r;
        for (int part = 0; part < 4; ++part) std::memcpy(r.h + 8 * part, swapped ? bgr : rgb, 16);
        return r;
    }
    // Each 128-bit part's bytes shuffled, its first twelve kept, the parts joined.
    static void storeThreeBytes(uint8_t *p, I v, I order) {
        uint8_t bytes[64], index[64];
        std::memcpy(bytes, v.h, 64);
        std::memcpy(index, order.h, 64);
        for (int part = 0; part < 4; ++part) {
            for (int k = 0; k < 12; ++k) {
                const uint8_t at = index[16 * part + k];
                p[12 * part + k] = at & 0x80 ? 0 : bytes[16 * part + (at & 15)];
            }
        }
    }
};

}  // namespace lanes_emulated
