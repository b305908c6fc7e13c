// The vector forms of the spatial filter, the temporal average and the change mask
// (filters_vec.cpp), written once over the lane operations of rk_vec_ops.h: included once per
// width, each time inside a namespace of its own that defines
//   O      the lane operations (rk_vec::OpsAvx2 or rk_vec::OpsAvx512),
//   EPC_K  the target attribute of that width, for every function here.
// (No include guard, on purpose.) Each gives the values of the per-pixel code in filters.cpp.

using I = O::I;
using F = O::F;

#define EPC_K_INLINE EPC_K __attribute__((always_inline)) inline

// Sums of the valid values (not 65300) among those added, and the count of the others.
struct ValidSum {
    I lo, hi;   // 32-bit sums of the pixels in the order of the unpacks
    I invalid;  // 16-bit
};

EPC_K_INLINE void addValid(ValidSum &s, I v) {
    const I invalid = O::eq16(v, O::set16(kCodeLowAmplitude));
    const I kept = O::andNot(invalid, v);
    s.lo = O::add32(s.lo, O::unpackLo16(kept, O::zero()));
    s.hi = O::add32(s.hi, O::unpackHi16(kept, O::zero()));
    s.invalid = O::sub16(s.invalid, invalid);  // lanes of all ones: one more
}

// floor(sum / count) for sums below 2^20 and counts 1 ... 9: both convert exactly, and a
// quotient that is not whole lies at least 1/9 from the next integer, far more than half a unit
// in the last place of values below 2^16.
EPC_K_INLINE I mean32(I sum, I count) {
    return O::truncate(O::div(O::toFloat(sum), O::toFloat(count)));
}

// Integer mean of the valid values among n, or 65300 with `minValid` or fewer of them.
EPC_K_INLINE I meanOrLow(const ValidSum &s, int n, int minValid) {
    const I count = O::sub16(O::set16(n), s.invalid);
    const I c = O::max16(count, O::set16(1));  // no division by zero in rejected lanes
    const I mean = O::packus32(mean32(s.lo, O::unpackLo16(c, O::zero())),
                               mean32(s.hi, O::unpackHi16(c, O::zero())));
    const I few = O::gt16(s.invalid, O::set16(n - minValid - 1));
    return O::select(few, O::set16(kCodeLowAmplitude), mean);
}

template <int MODE>
EPC_K_INLINE I spatialStep(const uint16_t *a, int i, int w) {
    ValidSum s{O::zero(), O::zero(), O::zero()};
    addValid(s, O::load(a + i));
    addValid(s, O::load(a + i - 1));
    addValid(s, O::load(a + i + 1));
    if (MODE == 1) {
        addValid(s, O::load(a + i - 2 * w));
        addValid(s, O::load(a + i + 2 * w));
        return meanOrLow(s, 5, 2);
    }
    const uint16_t *above = a + i - 2 * w;
    const uint16_t *below = a + i + 2 * w;
    addValid(s, O::load(above - 1));
    addValid(s, O::load(above));
    addValid(s, O::load(above + 1));
    addValid(s, O::load(below - 1));
    addValid(s, O::load(below));
    addValid(s, O::load(below + 1));
    return meanOrLow(s, 9, 5);
}

// Row r, columns [c0, c1), at least one step of them.
template <int MODE>
EPC_K void spatialRow(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1) {
    constexpr int kStep = O::kLanes16;
    const int base = r * w;
    int c = c0;
    for (; c + kStep <= c1; c += kStep)
        O::store(image + base + c, spatialStep<MODE>(a, base + c, w));
    // The last step again over the last columns: it reads the copy, so repeating is exact.
    if (c < c1) O::store(image + base + c1 - kStep, spatialStep<MODE>(a, base + c1 - kStep, w));
}

// Pixels [i0, i0 + k kLanes32) of the temporal average of depth n (2 <= n < 1024); the end.
EPC_K int averageRange(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n) {
    constexpr int kStep = O::kLanes32;
    const I maxValid = O::set32(kCodeLowAmplitude - 1);
    const F depth = O::setF(static_cast<float>(n));
    int i = i0;
    for (; i + kStep <= i1; i += kStep) {
        const I v = O::loadWidened(image + i);
        I l = O::loadWidened(last + i);
        l = O::select(O::gt32(l, maxValid), v, l);  // the average restarts
        // (v + (n - 1) l) / n = l + floor((v - l) / n). The difference converts exactly, and a
        // quotient that is not whole lies at least 1/n from an integer, more than half a unit in
        // the last place of values below 2^15 for n < 1024.
        const F q = O::floorF(O::div(O::toFloat(O::sub32(v, l)), depth));
        const I avg = O::add32(l, O::truncate(q));
        const I result = O::select(O::gt32(v, maxValid), v, avg);
        O::storeNarrowed(image + i, result);
        O::storeNarrowed(last + i, result);
    }
    return i;
}

// Pixels [i0, i0 + k kLanes16) of the change mask against the reference; the end.
EPC_K int differenceRange(uint16_t *image, const uint16_t *stored, int i0, int i1, int threshold) {
    constexpr int kStep = O::kLanes16;
    const int steps = (i1 - i0) / kStep;
    if (threshold <= 0) return i0 + steps * kStep;  // no difference lies below it
    // diff < threshold <=> diff <= threshold - 1, with diff 0 ... 65535.
    const I limit = O::set16(threshold > 65536 ? 65535 : threshold - 1);
    const I low = O::set16(kCodeLowAmplitude);
    int i = i0;
    for (; i + kStep <= i1; i += kStep) {
        const I a = O::load(image + i);
        const I b = O::load(stored + i);
        const I diff = O::sub16(O::maxU16(a, b), O::minU16(a, b));
        O::store(image + i, O::select(O::le16U(diff, limit), low, a));
    }
    return i;
}

#undef EPC_K_INLINE
