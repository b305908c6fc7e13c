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
