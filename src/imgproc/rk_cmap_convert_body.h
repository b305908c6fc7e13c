// The vector form of the colour map's float conversion (rk_cmap_convert.cpp), written once over
// the lane operations of rk_vec_ops.h: included once per width, each time inside a namespace of
// its own that defines
//   O     the lane operations (rk_vec::OpsAvx2 or rk_vec::OpsAvx512),
//   RK_K  the target attribute of that width, for every function here.
// (No include guard, on purpose.) It gives the colour words of rk_cmap_view_t::colour_of.

using I = O::I;
using F = O::F;

#define RK_K_INLINE RK_K __attribute__((always_inline)) inline

struct cmap_consts_t {
    I lo, hi, num, last, low_amp, sat, ovf, sat_colour, ovf_colour;
    F thousand, two31, scale, num_f;
    bool hi_negative;
};

RK_K_INLINE cmap_consts_t cmap_consts(const rk_cmap_view_t &v) {
    cmap_consts_t c;
    c.lo = O::set32(v.range_lo);
    c.hi = O::set32(v.range_hi);
    c.num = O::set32(v.color_num);
    c.last = O::set32(v.color_num - 1);
    c.low_amp = O::set32(RK_CMAP_MARK_LOW_AMP);
    c.sat = O::set32(RK_CMAP_MARK_SATURATED);
    c.ovf = O::set32(RK_CMAP_MARK_ADC_OVERFLOW);
    c.sat_colour = O::set32(static_cast<int>(RK_CMAP_COLOR_SATURATED));
    c.ovf_colour = O::set32(static_cast<int>(RK_CMAP_COLOR_ADC_OVERFLOW));
    c.thousand = O::setF(1000.0f);
    c.two31 = O::setF(2147483648.0f);
    c.scale = O::setF(v.color_scale);
    c.num_f = O::setF(v.num_f);
    c.hi_negative = v.range_hi < 0;
    return c;
}

// Colour words of kLanes32 distances.
RK_K_INLINE I colours(const cmap_consts_t &c, const uint32_t *map, const float *src) {
    const F mm = O::mulF(O::loadF(src), c.thousand);
    // Truncation gives INT32_MIN for NaN and for values out of range; those at or above 2^31
    // become INT32_MAX (all bits flipped).
    const I v = O::bitXor(O::truncate(mm), O::geF(mm, c.two31));
    // In range: v >= range_lo and v - range_lo <= range_hi, the difference taken unsigned (it
    // lies in 0 ... 2^32 - 1 once v >= range_lo).
    const I diff = O::sub32(v, c.lo);
    const I in = c.hi_negative ? O::zero() : O::andNot(O::gt32(c.lo, v), O::le32U(diff, c.hi));
    // In range the difference is at most range_hi < 2^31: it converts as the int64 would.
    const F t = O::mulF(O::toFloat(diff), c.scale);
    const I below = O::gtF(c.num_f, t);
    // As colour_of: color_num - trunc(t), at most the last entry (and at least 1; the bounds
    // keep every read inside the palette whatever the lanes not in range hold).
    const I index =
        O::bitAnd(O::min32(O::max32(O::sub32(c.num, O::truncate(t)), O::zero()), c.last),
                  O::bitAnd(below, in));
    // Every lane reads an entry of the palette (0 where the pixel is not in range).
    const I word = O::bitAnd(O::gather32(map, index), in);
    const I sat = O::eq32(v, c.sat);
    const I ovf = O::eq32(v, c.ovf);
    const I marker = O::bitOr(O::eq32(v, c.low_amp), O::bitOr(sat, ovf));
    return O::bitOr(O::andNot(marker, word),
                    O::bitOr(O::bitAnd(sat, c.sat_colour), O::bitAnd(ovf, c.ovf_colour)));
}

// Pixels [0, k kLanes32) of the conversion; the end.
RK_K int convert(const rk_cmap_view_t &view, const float *src, int n, uint8_t *dst, int layout) {
    constexpr int kStep = O::kLanes32;
    const cmap_consts_t c = cmap_consts(view);
    const uint32_t *map = view.rgb_map;
    int i = 0;
    if (layout == RK_CMAP_RGB32) {
        for (; i + kStep <= n; i += kStep) O::storeRaw(dst + 4 * i, colours(c, map, src + i));
        return i;
    }
    const I order = O::threeBytesOrder(layout == RK_CMAP_BGR);
    for (; i + kStep <= n; i += kStep) {
        O::storeThreeBytes(dst + 3 * i, colours(c, map, src + i), order);
    }
    return i;
}

#undef RK_K_INLINE
