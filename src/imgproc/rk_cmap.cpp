// False-colour palette and the public distance-to-colour conversion.
#include "imgproc/rk_cmap.h"

#include <cstdlib>
#include <cstring>

#include "ravik/ravik_image.h"
#include "ravik_lib.h"

// Turns distances into colours through a palette that rk_cmap_init builds once and a range that
// rk_cmap_set_range turns into scales. ravik_cmap_float stores the caller's range in the shared
// g_rk_cmap, copies the fields into a cmap_view_t and converts pixel by pixel. The range must be
// set before the view is taken, because the view does not follow later changes. The palette runs
// from blue at entry 0 to red at the last entry, and the lookup walks it backwards, so near
// distances come out red.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "colour words are stored as they are");

namespace {

constexpr uint32_t kColorSaturated = RK_CMAP_COLOR_SATURATED;
constexpr uint32_t kColorAdcOverflow = RK_CMAP_COLOR_ADC_OVERFLOW;

uint32_t channel(double v) {
    // Truncate toward zero and keep the low 8 bits.
    return static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xFFu;
}

// x runs from -0.25 to about 0.75 and the pieces meet at their limits: entry 0 has blue 0.125 *
// 1020 = 127, blue is full at x = -0.125, cyan stands at 0.125, yellow at 0.375, and the end fades
// to red 191 with green near 0.
uint32_t palette_entry(int32_t i, int32_t n) {
    const double x = static_cast<float>(static_cast<double>(i) / n - 0.25);
    uint32_t r, g, b;
    if (x < -0.125) {
        r = 0;
        g = 0;
        b = channel((x + 0.375) * 1020);
    } else if (x < 0.125) {
        r = 0;
        g = channel((x + 0.125) * 1020);
        b = 255;
    } else if (x < 0.375) {
        r = channel((x - 0.125) * 1020);
        g = 255;
        b = channel(255 - (x - 0.125) * 1020);
    } else if (x < 0.625) {
        r = 255;
        g = channel(255 - (x - 0.375) * 680);
        b = 0;
    } else {
        r = channel(255 - (x - 0.625) * 510);
        g = channel(255 - (x - 0.375) * 680);
        b = 0;
    }
    return r | (g << 8) | (b << 16);
}

}  // namespace

// The fields are set before the checks, so a failed call still leaves a record the lookups and
// rk_cmap_uninit accept. A palette from an earlier call is not freed here: rk_cmap_uninit must
// come first.
bool rk_cmap_init(rk_cmap_t *c, int32_t color_num) {
    if (!c) return false;
    c->rgb_map = nullptr;
    c->color_num = color_num;
    c->range_lo = 0;
    c->range_hi = 256;
    c->color_scale = 0;
    c->gray_scale = 0;
    if (color_num <= 0) return false;
    auto *map = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * color_num));
    if (!map) return false;
    for (int32_t i = 0; i < color_num; ++i) map[i] = palette_entry(i, color_num);
    c->rgb_map = map;
    return true;
}

void rk_cmap_uninit(rk_cmap_t *c) {
    if (!c) return;
    std::free(c->rgb_map);
    c->rgb_map = nullptr;
}

void rk_cmap_set_range(rk_cmap_t *c, int32_t lo, int32_t hi) {
    if (!c) return;
    // 64 bits wide, since the difference of two int32 limits can overflow 32 bits.
    int64_t d = static_cast<int64_t>(hi) - lo;
    // An empty range would divide by zero. The scales become those of a range one unit wide, and
    // the earlier limits stay in force.
    if (d == 0) {
        c->color_scale = static_cast<float>(c->color_num);
        c->gray_scale = 255.0f;
        return;
    }
    if (d > 0) {
        c->range_lo = lo;
        c->range_hi = hi;
    } else {
        c->range_lo = hi;
        c->range_hi = lo;
        d = -d;
    }
    // 1000 colours over a range of 500 to 4500 give 0.25 entries per unit.
    c->color_scale = static_cast<float>(static_cast<double>(c->color_num) / d);
    c->gray_scale = static_cast<float>(255.0 / d);
}

uint32_t rk_cmap_get_color(const rk_cmap_t *c, int32_t v) {
    // The marker codes are tested before the palette, so they keep their fixed colours whatever
    // the range is.
    if (v == RK_CMAP_MARK_LOW_AMP) return 0;
    if (v == RK_CMAP_MARK_SATURATED) return kColorSaturated;
    if (v == RK_CMAP_MARK_ADC_OVERFLOW) return kColorAdcOverflow;
    if (!c || !c->rgb_map || c->color_num <= 0) return 0;
    // The upper limit is range_lo + range_hi (not range_hi): values between the two land on
    // entry 0 through the clamp below. Existing colour images depend on this.
    const int64_t diff = static_cast<int64_t>(v) - c->range_lo;
    // With 1000 colours and the range 500 to 4500, v = 1500 gives t = 250 and entry 750, v = 500
    // gives t = 0 and is clamped to entry 999, v = 4500 gives t = 1000 and entry 0, and v = 5001
    // is black.
    if (diff < 0 || diff > c->range_hi) return 0;
    const float t = static_cast<float>(diff) * c->color_scale;
    // index = color_num - trunc(t), clamped to [0, color_num - 1]; compare in float so that a
    // large t cannot overflow the conversion.
    if (!(t < static_cast<float>(c->color_num))) return c->rgb_map[0];
    int32_t index = c->color_num - static_cast<int32_t>(t);
    if (index <= 0) index = 0;
    if (index >= c->color_num) index = c->color_num - 1;
    return c->rgb_map[index];
}

uint32_t rk_cmap_get_gray(const rk_cmap_t *c, int32_t v) {
    if (v == RK_CMAP_MARK_SATURATED) return kColorSaturated;
    if (v == RK_CMAP_MARK_ADC_OVERFLOW) return kColorAdcOverflow;
    if (!c) return 0;
    if (v > c->range_hi) return 0xFFFFFFu;
    if (v < c->range_lo) return 0;
    // gray_scale is at most 255, so the product fits in 64 bits.
    const auto g =
        static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(v) * c->gray_scale)) & 0xFFu;
    // The product repeats the level in all three colour bytes: in the range 0 to 1000, v = 500
    // gives 127 and the word 0x7F7F7F.
    return g * 0x010101u;
}

extern "C" RAVIK_API int ravik_cmap_float(uint8_t *dst, int dst_len, const float *src, int src_len,
                                          int format, float range_min, float range_max) {
    rk_cmap_t *c = &g_rk_cmap;
    rk_cmap_set_range(c, rk_cmap_trunc_i32(range_min * 1000.0f),
                      rk_cmap_trunc_i32(range_max * 1000.0f));
    if (!dst || !src || dst_len <= 0 || src_len <= 0 || !c->rgb_map || c->color_num <= 0) return 0;
    const rk_cmap_view_t view(c);
    int n;
    switch (format) {
        case RAVIK_CMAP_FMT_RGB32:
            n = dst_len / 4 < src_len ? dst_len / 4 : src_len;
            break;
        case RAVIK_CMAP_FMT_RGB:
        case RAVIK_CMAP_FMT_BGR:
            n = dst_len / 3 < src_len ? dst_len / 3 : src_len;
            break;
        default:
            return 0;
    }
    rk_cmap_convert(view, src, n, dst, format);
    return n;
}
