// One pass, every pixel through the same arithmetic: the millimetres, the entry as a clamped
// index, the markers and the out-of-range test as selections, one palette read.
#include "floor_colour.h"

#include <cmath>
#include <cstring>

namespace floors {

namespace {

constexpr uint32_t kTooDark = 0x000000, kSaturated = 0x8000FF, kOverflow = 0xFF0EA9;

uint32_t channel(double v) {
    return static_cast<uint32_t>(static_cast<int>(v)) & 0xFF;
}

uint32_t paletteEntry(int i, int colours) {
    const float x = static_cast<float>(static_cast<double>(i) / colours - 0.25);
    uint32_t r = 0, g = 0, b = 0;
    if (x < -0.125f) {
        b = channel((x + 0.375) * 1020);
    } else if (x < 0.125f) {
        g = channel((x + 0.125) * 1020);
        b = 255;
    } else if (x < 0.375f) {
        r = channel((x - 0.125) * 1020);
        g = 255;
        b = channel(255 - (x - 0.125) * 1020);
    } else if (x < 0.625f) {
        r = 255;
        g = channel(255 - (x - 0.375) * 680);
    } else {
        r = channel(255 - (x - 0.625) * 510);
        g = channel(255 - (x - 0.375) * 680);
    }
    return r | g << 8 | b << 16;
}

// trunc() into 32 bits, saturating; NaN gives 0.
[[gnu::always_inline]] inline int truncated(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int>(v);
}

// Millimetres of a distance, truncated; beyond the 32-bit range anything out of every colour
// range, NaN 0 (selections, so that the loop vectorises).
[[gnu::always_inline]] inline int millimetres(float metres) {
    float mm = metres * 1000.0f;
    mm = mm == mm ? mm : 0.0f;
    mm = mm < -2147483648.0f ? -2147483648.0f : mm;
    mm = mm > 2147483520.0f ? 2147483520.0f : mm;
    return static_cast<int>(mm);
}

[[gnu::always_inline]] inline uint32_t colourOf(const uint32_t *palette, int colours, int lo,
                                                int hi, float scale, float metres) {
    const int v = millimetres(metres);
    const int64_t diff = int64_t{v} - lo;
    float t = static_cast<float>(diff) * scale;
    t = t < 1e9f ? t : 1e9f;
    int index = colours - static_cast<int>(t);
    index = index < 0 ? 0 : index;
    index = index > colours - 1 ? colours - 1 : index;
    const uint32_t c = palette[index];
    const bool outside = diff < 0 || diff > hi;
    uint32_t r = outside ? 0u : c;
    r = v == 65300 ? kTooDark : r;
    r = v == 65400 ? kSaturated : r;
    r = v == 65500 ? kOverflow : r;
    return r;
}

}  // namespace

ColourMap::ColourMap(int colours) {
    palette.resize(static_cast<size_t>(colours));
    for (int i = 0; i < colours; ++i) palette[static_cast<size_t>(i)] = paletteEntry(i, colours);
}

void ColourMap::setRange(float minMetres, float maxMetres) {
    int a = truncated(minMetres * 1000.0f), b = truncated(maxMetres * 1000.0f);
    int64_t d = int64_t{b} - a;
    if (d == 0) {
        scale = static_cast<float>(palette.size());
        return;
    }
    if (d < 0) {
        std::swap(a, b);
        d = -d;
    }
    lo = a;
    hi = b;
    scale = static_cast<float>(palette.size()) / static_cast<float>(d);
}

[[gnu::target_clones("avx2", "default")]] int colourFloor(const ColourMap &m, const float *src,
                                                          int n, uint8_t *dst, int dstBytes,
                                                          int format) {
    const int bpp = format == 1 ? 4 : 3;
    if (format < 0 || format > 2) return 0;
    const int count = dstBytes / bpp < n ? dstBytes / bpp : n;
    const uint32_t *palette = m.palette.data();
    const int colours = static_cast<int>(m.palette.size()), lo = m.lo, hi = m.hi;
    const float scale = m.scale;
    if (format == 1) {
        auto *words = reinterpret_cast<uint32_t *>(dst);
        for (int i = 0; i < count; ++i)
            words[i] = colourOf(palette, colours, lo, hi, scale, src[i]);
        return count;
    }
    const int red = format == 0 ? 0 : 2, blue = 2 - red;
    for (int i = 0; i < count; ++i) {
        const uint32_t c = colourOf(palette, colours, lo, hi, scale, src[i]);
        uint8_t *p = dst + 3 * static_cast<size_t>(i);
        p[red] = static_cast<uint8_t>(c);
        p[1] = static_cast<uint8_t>(c >> 8);
        p[blue] = static_cast<uint8_t>(c >> 16);
    }
    return count;
}

}  // namespace floors
