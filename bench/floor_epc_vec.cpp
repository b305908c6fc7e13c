#include "floor_epc_vec.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace epc_floor {

namespace {

#define VEC_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#define VEC_ENTRY __attribute__((target("avx2,fma")))

constexpr int kPeriod = 30000, kTooDark = 65300, kOverflow = 65500;
constexpr int kStep = 16;  // pixels a step

// atan2(i, 4095) in units of a period / 30000, for i = 0 ... 4095: one eighth of a turn.
struct AtanTable {
    uint16_t entry[4096];
    AtanTable() {
        for (int i = 0; i < 4096; ++i)
            entry[i] =
                static_cast<uint16_t>(std::lround(std::atan2(i, 4095.0) * 4774.648292756860428));
    }
};

const uint16_t *atanTable() {
    static const AtanTable t;
    return t.entry;
}

// The frame's settings, one value per lane (masks are all ones where true). Amplitudes stay
// below 2^13, so thresholds outside 16 bits are clamped to it without changing a verdict.
struct Lanes {
    __m256i mask, lo, hi, overflowOn, crossed, upper, lower, offset;
};

VEC_INLINE int16_t clamp16(int v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

VEC_INLINE Lanes lanesOf(const Settings &s) {
    const int offset = (s.phaseOffset % kPeriod + kPeriod) % kPeriod;
    return {_mm256_set1_epi16(static_cast<int16_t>(s.mask)),
            _mm256_set1_epi16(static_cast<int16_t>(s.adcMin)),
            _mm256_set1_epi16(static_cast<int16_t>(s.adcMax)),
            _mm256_set1_epi16(s.overflow ? -1 : 0),
            _mm256_set1_epi16(s.adcMin > s.adcMax ? -1 : 0),
            _mm256_set1_epi16(clamp16(s.upper - 1)),
            _mm256_set1_epi16(clamp16(s.lower - 1)),
            _mm256_set1_epi16(static_cast<int16_t>(offset))};
}

VEC_INLINE __m256i load16(const uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VEC_INLINE void store16(uint16_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

VEC_INLINE __m256i isZero(__m256i v) {
    return _mm256_cmpeq_epi16(v, _mm256_setzero_si256());
}

// The two 32-bit halves of sixteen 16-bit lanes as unpack orders them (pixels 0-3 and 8-11,
// then 4-7 and 12-15), and back: packing the halves restores the pixel order.
struct Halves {
    __m256i lo, hi;
};

VEC_INLINE Halves widened(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return {_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)};
}

VEC_INLINE __m256i narrowed(Halves h) {
    return _mm256_packus_epi32(h.lo, h.hi);
}

// The largest k with k^2 <= n (n below 2^26). The root of n rounded to single precision is
// never below it, and above it by one at most: corrected in whole numbers.
VEC_INLINE __m256i rootOf(__m256i n) {
    const __m256i k = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(n)));
    return _mm256_add_epi32(k, _mm256_cmpgt_epi32(_mm256_madd_epi16(k, k), n));
}

// (d >> 4) - (e >> 4) of the 17-bit difference of two 16-bit samples, in 16 bits: the high
// bits of the wrapped difference, the sign from the borrow.
VEC_INLINE __m256i differenceBy16(__m256i d, __m256i e) {
    const __m256i borrow = _mm256_andnot_si256(isZero(_mm256_subs_epu16(e, d)),
                                               _mm256_set1_epi16(static_cast<int16_t>(0xF000)));
    return _mm256_or_si256(_mm256_srli_epi16(_mm256_sub_epi16(d, e), 4), borrow);
}

// One step's pixels: phase components (y = arg1, x = arg2), amplitude, overflow lanes.
struct Pixels {
    __m256i y, x, amplitude, overflow;
};

template <int NS, bool Epc635>
VEC_INLINE Pixels pixelsOf(const Lanes &l, const uint16_t *const *d, int i) {
    const __m256i d0 = _mm256_and_si256(load16(d[0] + i), l.mask);
    const __m256i d1 = _mm256_and_si256(load16(d[1] + i), l.mask);
    __m256i lowest = _mm256_min_epu16(d0, d1), highest = _mm256_max_epu16(d0, d1);
    Pixels p;
    if (NS == 4) {
        const __m256i d2 = _mm256_and_si256(load16(d[2] + i), l.mask);
        const __m256i d3 = _mm256_and_si256(load16(d[3] + i), l.mask);
        lowest = _mm256_min_epu16(lowest, _mm256_min_epu16(d2, d3));
        highest = _mm256_max_epu16(highest, _mm256_max_epu16(d2, d3));
        p.y = Epc635 ? differenceBy16(d3, d1) : _mm256_sub_epi16(d3, d1);
        p.x = Epc635 ? differenceBy16(d2, d0) : _mm256_sub_epi16(d2, d0);
    } else {
        // Relative to mid-scale; the two missing samples stand at adcMin.
        const __m256i mid = _mm256_set1_epi16(2048);
        p.x = _mm256_sub_epi16(mid, Epc635 ? _mm256_srli_epi16(d0, 4) : d0);
        p.y = _mm256_sub_epi16(mid, Epc635 ? _mm256_srli_epi16(d1, 4) : d1);
    }
    // Below adcMin or above adcMax: a saturating difference that is not 0.
    const __m256i inside = _mm256_and_si256(isZero(_mm256_subs_epu16(l.lo, lowest)),
                                            isZero(_mm256_subs_epu16(highest, l.hi)));
    __m256i outside = _mm256_andnot_si256(inside, l.overflowOn);
    if (NS == 2) outside = _mm256_or_si256(outside, _mm256_and_si256(l.crossed, l.overflowOn));
    p.overflow = outside;
    // y^2 + x^2 of each pixel in one multiply-add of its (y, x) pair.
    const Halves root = {
        rootOf(_mm256_madd_epi16(_mm256_unpacklo_epi16(p.y, p.x), _mm256_unpacklo_epi16(p.y, p.x))),
        rootOf(
            _mm256_madd_epi16(_mm256_unpackhi_epi16(p.y, p.x), _mm256_unpackhi_epi16(p.y, p.x)))};
    const __m256i amplitude = narrowed(root);
    p.amplitude = NS == 4 ? _mm256_srli_epi16(amplitude, 1) : amplitude;
    return p;
}

// a mod kPeriod for 0 <= a < 2 kPeriod (unsigned 16 bits): a - kPeriod wraps above a where a
// is below kPeriod.
VEC_INLINE __m256i wrapped(__m256i a) {
    return _mm256_min_epu16(a, _mm256_sub_epi16(a, _mm256_set1_epi16(kPeriod)));
}

// floor(a * 4096 / b) for 0 <= a < b <= 2^13, 32-bit lanes: the rounded single-precision
// quotient is the whole one or one above it.
VEC_INLINE __m256i quotient(__m256i a, __m256i b) {
    const __m256i scaled = _mm256_slli_epi32(a, 12);
    const __m256i q =
        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(scaled), _mm256_cvtepi32_ps(b)));
    return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_madd_epi16(q, b), scaled));
}

// The angle of (x, y) in units of a period / 30000 is base + the table's entry q. Below the x
// axis both components change sign (half a turn); a point left of the (new) y axis is turned
// by a quarter, and one on or above the diagonal folds by an eighth, leaving 0 <= a < b and
// q = a * 4096 / b. On the x axis the base is the angle and q 0 (whose entry is 0).
struct Reduced {
    __m256i base, q;
};

VEC_INLINE Reduced reducedOf(__m256i y, __m256i x) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ya = _mm256_abs_epi16(y), xs = _mm256_sign_epi16(x, y);
    const __m256i below = _mm256_cmpgt_epi16(zero, y);
    const __m256i turn = _mm256_cmpgt_epi16(_mm256_set1_epi16(1), xs);
    const __m256i a = _mm256_blendv_epi8(ya, _mm256_sub_epi16(zero, xs), turn);
    const __m256i b = _mm256_blendv_epi8(xs, ya, turn);
    const __m256i fold = _mm256_cmpeq_epi16(_mm256_cmpgt_epi16(b, a), zero);
    const __m256i na = _mm256_sub_epi16(a, _mm256_and_si256(fold, b));
    // b is 0 only at the origin, on the axis.
    const __m256i nb =
        _mm256_max_epi16(_mm256_add_epi16(b, _mm256_and_si256(fold, a)), _mm256_set1_epi16(1));
    const Halves as = widened(na), bs = widened(nb);
    const __m256i q = narrowed({quotient(as.lo, bs.lo), quotient(as.hi, bs.hi)});
    const __m256i octant =
        _mm256_add_epi16(_mm256_and_si256(below, _mm256_set1_epi16(15000)),
                         _mm256_add_epi16(_mm256_and_si256(turn, _mm256_set1_epi16(7500)),
                                          _mm256_and_si256(fold, _mm256_set1_epi16(3750))));
    const __m256i onAxis = isZero(y);
    const __m256i axisAngle =
        _mm256_and_si256(_mm256_cmpgt_epi16(zero, x), _mm256_set1_epi16(15000));
    return {_mm256_blendv_epi8(octant, axisAngle, onAxis), _mm256_andnot_si256(onAxis, q)};
}

template <int NS, bool E>
VEC_INLINE void amplitudeStep(const Lanes &l, const uint16_t *const *d, int i, uint16_t *out) {
    const Pixels p = pixelsOf<NS, E>(l, d, i);
    store16(out + i,
            _mm256_blendv_epi8(p.amplitude, _mm256_set1_epi16(static_cast<int16_t>(kOverflow)),
                               p.overflow));
}

// Pass one of a step, all but the angle: the hysteresis (at or above the upper threshold
// valid, below the lower one too dark, between them the last verdict; an overflowing pixel
// leaves its verdict alone), the amplitude codes, and the components and each pixel's marker
// (0 where it has none) into the span's scratch at j.
struct Scratch {
    static constexpr int kMaxSpan = 1024;
    alignas(32) int16_t y[kMaxSpan], x[kMaxSpan], marker[kMaxSpan];
};

template <int NS, bool E, bool Both>
VEC_INLINE void codesFirst(const Lanes &l, const uint16_t *const *d, int i, uint8_t *verdicts,
                           uint16_t *amp, Scratch &t, int j) {
    const Pixels p = pixelsOf<NS, E>(l, d, i);
    const __m256i last =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(verdicts + i)));
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i valid = _mm256_cmpgt_epi16(p.amplitude, l.upper);
    const __m256i keep = _mm256_cmpgt_epi16(p.amplitude, l.lower);
    const __m256i verdict = _mm256_blendv_epi8(_mm256_and_si256(keep, last), one, valid);
    const __m256i kept = _mm256_blendv_epi8(verdict, last, p.overflow);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(kept, kept), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(verdicts + i), _mm256_castsi256_si128(bytes));
    const __m256i bad = _mm256_or_si256(p.overflow, isZero(verdict));
    const __m256i marker = _mm256_and_si256(
        bad, _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<int16_t>(kTooDark)),
                                _mm256_set1_epi16(static_cast<int16_t>(kOverflow)), p.overflow));
    if (Both) store16(amp + i, _mm256_blendv_epi8(p.amplitude, marker, bad));
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.y + j), p.y);
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.x + j), p.x);
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.marker + j), marker);
}

// Pass two, in three: the reduction of scratch j ... j + 15 (base into x, q into y), the table
// read at every q of the span (one load each: a gather of sixteen costs more), then the codes,
// turned by half a period and by the phase offset; a pixel with a marker gets it.
VEC_INLINE void reduce(Scratch &t, int j) {
    const Reduced r = reducedOf(_mm256_load_si256(reinterpret_cast<const __m256i *>(t.y + j)),
                                _mm256_load_si256(reinterpret_cast<const __m256i *>(t.x + j)));
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.x + j), r.base);
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.y + j), r.q);
}

// Built for the base instruction set, which has no gather to turn the loop into.
[[gnu::noinline]] void entriesAt(int16_t *q, int n) {
    const uint16_t *table = atanTable();
    for (int j = 0; j < n; ++j) q[j] = static_cast<int16_t>(table[static_cast<uint16_t>(q[j])]);
}

VEC_INLINE void distanceCodes(const Lanes &l, const Scratch &t, int j, uint16_t *dist) {
    const __m256i angle =
        _mm256_add_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(t.x + j)),
                         _mm256_load_si256(reinterpret_cast<const __m256i *>(t.y + j)));
    const __m256i marker = _mm256_load_si256(reinterpret_cast<const __m256i *>(t.marker + j));
    const __m256i half = _mm256_add_epi16(angle, _mm256_set1_epi16(kPeriod / 2));
    const __m256i code = wrapped(_mm256_add_epi16(wrapped(half), l.offset));
    store16(dist, _mm256_blendv_epi8(marker, code, isZero(marker)));
}

// The last `rest` (< 16) pixels of a span from i on, through copies of sixteen.
template <class Step>
VEC_INLINE void padded(const uint16_t *const *d, int i, int rest, uint16_t *const *o, uint8_t *v,
                       Step &step) {
    uint16_t pad[4][kStep] = {}, padOut[2][kStep] = {};
    uint8_t padV[kStep] = {};
    const uint16_t *pd[4] = {pad[0], pad[1], pad[2], pad[3]};
    uint16_t *po[2] = {padOut[0], padOut[1]};
    for (int k = 0; k < 4; ++k) std::memcpy(pad[k], d[k] + i, rest * sizeof(uint16_t));
    if (v) std::memcpy(padV, v + i, rest);
    step(pd, 0, po, padV, i);
    for (int k = 0; k < 2; ++k)
        if (o[k]) std::memcpy(o[k] + i, padOut[k], rest * sizeof(uint16_t));
    if (v) std::memcpy(v + i, padV, rest);
}

// Readout line y holds row h/2 - 1 - y, then row h/2 + y (two halves) or row h - 1 - y (one
// half); the planes follow each other. step(d, i, o, v, j) handles pixels i ... i + 15 of the
// span whose planes are d, outputs o and verdicts v (j: the same pixels' place in the span);
// a span's last pixels (fewer than sixteen) go through a padded copy. step.finish(o, n) ends
// each span of n pixels.
template <class Step>
VEC_INLINE void eachStep(const Frame &f, uint16_t *const *outs, uint8_t *verdicts, Step &step) {
    const int w = f.w, h = f.h, p = w * h;
    const int lines = f.halves == 2 ? h / 2 : h;
    for (int y = 0; y < lines; ++y) {
        for (int half = 0; half < f.halves; ++half) {
            const int src = y * f.halves * w + half * w;
            const int row = f.halves == 1 ? h - 1 - y : half == 0 ? h / 2 - 1 - y : h / 2 + y;
            const uint16_t *d[4];
            for (int k = 0; k < 4; ++k) d[k] = f.samples + (k < f.ndcs ? k * p : 0) + src;
            uint16_t *o[2] = {outs[0] ? outs[0] + row * w : nullptr,
                              outs[1] ? outs[1] + row * w : nullptr};
            uint8_t *v = verdicts ? verdicts + row * w : nullptr;
            int i = 0;
            for (; i + kStep <= w; i += kStep) step(d, i, o, v, i);
            if (i < w) padded(d, i, w - i, o, v, step);
            step.finish(o, w);
        }
    }
}

// The steps as callables for eachStep.
template <int NS, bool E>
struct AmplitudeSteps {
    Lanes l;
    VEC_INLINE void operator()(const uint16_t *const *d, int i, uint16_t *const *o, uint8_t *,
                               int) const {
        amplitudeStep<NS, E>(l, d, i, o[0]);
    }
    VEC_INLINE void finish(uint16_t *const *, int) const {}
};

// Pass one step by step, pass two over the span at its end (short chains of work, so that the
// processor overlaps many steps).
template <int NS, bool E, bool Both>
struct CodeSteps {
    Lanes l;
    Scratch t;
    VEC_INLINE void operator()(const uint16_t *const *d, int i, uint16_t *const *o, uint8_t *v,
                               int j) {
        codesFirst<NS, E, Both>(l, d, i, v, o[1], t, j);
    }
    VEC_INLINE void finish(uint16_t *const *o, int n) {
        const int steps = (n + kStep - 1) / kStep * kStep;
        for (int j = 0; j < steps; j += kStep) reduce(t, j);
        entriesAt(t.y, steps);
        int j = 0;
        for (; j + kStep <= n; j += kStep) distanceCodes(l, t, j, o[0] + j);
        if (j == n) return;
        uint16_t pad[kStep];
        distanceCodes(l, t, j, pad);
        std::memcpy(o[0] + j, pad, (n - j) * sizeof(uint16_t));
    }
};

template <int NS, bool E>
VEC_ENTRY void amplitudes(const Settings &s, const Frame &f, uint16_t *out) {
    uint16_t *outs[2] = {out, nullptr};
    AmplitudeSteps<NS, E> steps{lanesOf(s)};
    eachStep(f, outs, nullptr, steps);
}

template <int NS, bool E, bool Both>
VEC_ENTRY void codes(const Settings &s, const Frame &f, uint8_t *verdicts, uint16_t *dist,
                     uint16_t *amp) {
    uint16_t *outs[2] = {dist, amp};
    CodeSteps<NS, E, Both> steps{lanesOf(s), {}};
    eachStep(f, outs, verdicts, steps);
}

// Calls kernel(NS, Epc635) with both as std::integral_constant for the frame's kind.
template <class K>
void dispatch(const Frame &f, K &&kernel) {
    using std::integral_constant;
    const bool epc635 = f.halves == 1;
    if (f.ndcs == 4) {
        if (epc635)
            kernel(integral_constant<int, 4>{}, integral_constant<bool, true>{});
        else
            kernel(integral_constant<int, 4>{}, integral_constant<bool, false>{});
    } else {
        if (epc635)
            kernel(integral_constant<int, 2>{}, integral_constant<bool, true>{});
        else
            kernel(integral_constant<int, 2>{}, integral_constant<bool, false>{});
    }
}

}  // namespace

bool hasVectorFloor() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}

bool amplitudeCodesVec(const Settings &s, const Frame &f, uint16_t *out) {
    if (!hasVectorFloor()) return false;
    dispatch(f, [&](auto ns, auto e) {
        amplitudes<decltype(ns)::value, decltype(e)::value>(s, f, out);
    });
    return true;
}

bool distanceCodesVec(const Settings &s, const Frame &f, uint8_t *verdicts, uint16_t *distance,
                      uint16_t *amplitude) {
    if (!hasVectorFloor() || f.w > Scratch::kMaxSpan) return false;
    dispatch(f, [&](auto ns, auto e) {
        constexpr int kNS = decltype(ns)::value;
        constexpr bool kE = decltype(e)::value;
        if (amplitude)
            codes<kNS, kE, true>(s, f, verdicts, distance, amplitude);
        else
            codes<kNS, kE, false>(s, f, verdicts, distance, nullptr);
    });
    return true;
}

}  // namespace epc_floor
