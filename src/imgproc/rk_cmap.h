// False-colour palette for distance images: near is dark red, far is dark blue.
#pragma once

#include <cstdint>

// Colour words hold red in bits 0-7, green in 8-15, blue in 16-23.
struct rk_cmap_t {
    int32_t color_num;
    int32_t range_lo;
    int32_t range_hi;
    float color_scale;  // palette entries per value unit
    float gray_scale;   // gray levels per value unit
    uint32_t *rgb_map;  // color_num entries, none until rk_cmap_init succeeds
};

// Values with fixed colours: the distance marker codes, in millimetres.
#define RK_CMAP_MARK_LOW_AMP 65300
#define RK_CMAP_MARK_SATURATED 65400
#define RK_CMAP_MARK_ADC_OVERFLOW 65500
// Their colour words (the low-amplitude marker is black).
constexpr uint32_t RK_CMAP_COLOR_SATURATED = 0x8000FFu;
constexpr uint32_t RK_CMAP_COLOR_ADC_OVERFLOW = 0xFF0EA9u;

// Builds the palette; false (and no palette) when color_num <= 0 or memory runs out.
bool rk_cmap_init(rk_cmap_t *c, int32_t color_num);
void rk_cmap_uninit(rk_cmap_t *c);
void rk_cmap_set_range(rk_cmap_t *c, int32_t lo, int32_t hi);
// Both give 0 (black) for a map without a palette.
uint32_t rk_cmap_get_color(const rk_cmap_t *c, int32_t v);
uint32_t rk_cmap_get_gray(const rk_cmap_t *c, int32_t v);

// Float to int32 truncating toward zero, saturating out of range; NaN gives INT32_MIN.
inline int32_t rk_cmap_trunc_i32(float f) {
    if (f != f) return INT32_MIN;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}

// The map's fields copied out once per image for the float conversion: the byte stores into an
// image may alias anything, so reading them through the record would reload every field for
// every pixel.
struct rk_cmap_view_t {
    const uint32_t *rgb_map;
    int32_t color_num;
    int32_t range_lo;
    int32_t range_hi;
    float color_scale;
    float num_f;

    explicit rk_cmap_view_t(const rk_cmap_t *c)
        : rgb_map(c->rgb_map),
          color_num(c->color_num),
          range_lo(c->range_lo),
          range_hi(c->range_hi),
          color_scale(c->color_scale),
          num_f(static_cast<float>(c->color_num)) {}

    // Colour word of a distance in metres: the rules of rk_cmap_get_color on its millimetres.
    uint32_t colour_of(float metres) const {
        const int32_t v = rk_cmap_trunc_i32(metres * 1000.0f);
        if (v == RK_CMAP_MARK_LOW_AMP) return 0;
        if (v == RK_CMAP_MARK_SATURATED) return RK_CMAP_COLOR_SATURATED;
        if (v == RK_CMAP_MARK_ADC_OVERFLOW) return RK_CMAP_COLOR_ADC_OVERFLOW;
        const int64_t diff = static_cast<int64_t>(v) - range_lo;
        if (diff < 0 || diff > range_hi) return 0;
        const float t = static_cast<float>(diff) * color_scale;
        if (!(t < num_f)) return rgb_map[0];
        // t < num_f, the float nearest color_num, leaves no float from color_num up: the index
        // is at least 1.
        int32_t index = color_num - static_cast<int32_t>(t);
        if (index >= color_num) index = color_num - 1;
        return rgb_map[index];
    }
};

// Pixel layouts of rk_cmap_convert, as RAVIK_CMAP_FMT_*: 3-byte red, green, blue; colour words;
// 3-byte blue, green, red.
enum rk_cmap_layout_e { RK_CMAP_RGB = 0, RK_CMAP_RGB32 = 1, RK_CMAP_BGR = 2 };

// Writes the colours of src[0 ... n) into dst in the layout (3 or 4 bytes a pixel), by
// colour_of. Vector code where the processor has AVX2; the result is the same.
void rk_cmap_convert(const rk_cmap_view_t &view, const float *src, int n, uint8_t *dst, int layout);
// The per-pixel form of rk_cmap_convert, for pixels [begin, n); the vector code's reference.
void rk_cmap_convert_scalar(const rk_cmap_view_t &view, const float *src, int begin, int n,
                            uint8_t *dst, int layout);
