// The Kalman filters four pixels at a time in double precision: the operations of the per-pixel
// code (filters_kalman.cpp) in the same order, branches turned into selects, so every value is
// the same. Multiplies and adds stay separate (no fused multiply-add, which rounds once). The
// counters are worked on as doubles too (exact for 32-bit values), so that every mask has the
// lanes of the doubles.
#include "driver/epc/filters_kalman.h"

#include <climits>

#include "driver/epc/corrections_util.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPC_KALMAN_X86 1
#endif

namespace epc {

#if EPC_KALMAN_X86

namespace {

#define EPC_AVX2 __attribute__((target("avx2")))
#define EPC_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define EPC_AVX2_INLINE_LAMBDA __attribute__((target("avx2"), always_inline))

constexpr int kMaxDistance = 29999;

using V = __m256d;

EPC_AVX2_INLINE V splat(double v) {
    return _mm256_set1_pd(v);
}

EPC_AVX2_INLINE V absd(V v) {
    return _mm256_andnot_pd(splat(-0.0), v);
}

EPC_AVX2_INLINE V sel(V mask, V a, V b) {
    return _mm256_blendv_pd(b, a, mask);  // mask ? a : b
}

template <int OP>
EPC_AVX2_INLINE V cmp(V a, V b) {
    return _mm256_cmp_pd(a, b, OP);
}

EPC_AVX2_INLINE V allOnes() {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
}

EPC_AVX2_INLINE V loadU16(const uint16_t *p) {
    return _mm256_cvtepi32_pd(
        _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// Four whole values 0 ... 65535 as 16 bits.
EPC_AVX2_INLINE void storeU16(uint16_t *p, V v) {
    const __m128i w = _mm256_cvttpd_epi32(v);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi32(w, w));
}

EPC_AVX2_INLINE V loadI32(const int32_t *p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

EPC_AVX2_INLINE void storeI32(int32_t *p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_cvttpd_epi32(v));
}

EPC_AVX2_INLINE V load(const double *p) {
    return _mm256_loadu_pd(p);
}

EPC_AVX2_INLINE void store(double *p, V v) {
    _mm256_storeu_pd(p, v);
}

// now where the pixel is filtered, else old; with every pixel filtered (ALL) no select.
template <bool ALL>
EPC_AVX2_INLINE V update(V take, V now, V old) {
    return ALL ? now : sel(take, now, old);
}

// roundToU16 of four values as 32-bit lanes: round() (halves away from zero) kept in 16 bits,
// NaN 0, beyond the 32-bit range INT32_MAX or INT32_MIN first. Adding the double just below 1/2
// with the value's sign and truncating rounds halves away from zero below 2^52; larger values
// and NaN truncate to INT32_MIN (low bits 0), which is right except for large positive ones.
EPC_AVX2_INLINE __m128i roundToU16x4(V v) {
    const V half = _mm256_or_pd(_mm256_and_pd(v, splat(-0.0)), splat(0.49999999999999994));
    const __m128i r = _mm256_cvttpd_epi32(_mm256_add_pd(v, half));
    const V big = cmp<_CMP_GE_OQ>(v, splat(2147483647.0));
    const __m128i bigLanes = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
        _mm256_castpd_si256(big), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    return _mm_and_si128(_mm_or_si128(r, bigLanes), _mm_set1_epi32(0xFFFF));
}

// Four 16-bit pixels as 32-bit lanes.
EPC_AVX2_INLINE __m128i pixels4(const uint16_t *p) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

constexpr int kVarianceRun = 256;  // pixels whose variances mode 2 computes ahead

struct Consts {
    V one, threshold, numCheck, oneMinusK, k;
};

// The simple filter of four pixels with gains k (a lane per pixel).
template <bool ALL>
EPC_AVX2_INLINE V simple4(const Consts &c, const KalmanState &st, int i, V v, V k, V oneMinusK,
                          V take) {
    const V x = load(st.x + i);
    const V lastValid = load(st.lastValid + i);
    const V lastVal = loadU16(st.lastVal + i);
    const V check = loadI32(st.check + i);

    const V close = cmp<_CMP_LT_OQ>(absd(_mm256_sub_pd(v, lastVal)), c.threshold);
    const V count = _mm256_and_pd(close, _mm256_add_pd(check, c.one));
    const V x1 = _mm256_add_pd(_mm256_mul_pd(oneMinusK, x), _mm256_mul_pd(k, v));
    const V confirmed = cmp<_CMP_GE_OQ>(count, c.numCheck);
    const V jump =
        _mm256_and_pd(confirmed, cmp<_CMP_GT_OQ>(absd(_mm256_sub_pd(v, lastValid)), c.threshold));
    const V xn = sel(jump, v, x1);

    store(st.x + i, update<ALL>(take, xn, x));
    store(st.lastValid + i, update<ALL>(take, sel(confirmed, v, lastValid), lastValid));
    storeU16(st.lastVal + i, update<ALL>(take, v, lastVal));
    storeI32(st.check + i, update<ALL>(take, sel(confirmed, c.numCheck, count), check));
    return sel(confirmed, xn, lastValid);
}

// Mode 3's gains: gKalman3Diff / |last input - v| at most kMax (kMax where the input did not
// move), 1 for a pixel not seen before; records the inputs.
template <bool ALL>
EPC_AVX2_INLINE V adaptiveGain4(const KalmanSettings &s, const Consts &c, const KalmanState &st,
                                int i, V v, V take) {
    const __m128i seen16 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(st.seen + i));
    const V seen =
        _mm256_castsi256_pd(_mm256_cvtepi16_epi64(_mm_cmpeq_epi16(seen16, _mm_set1_epi16(2))));
    const V lastIn = loadU16(st.lastIn + i);
    const V kMax = splat(s.kMax);
    const V d = absd(_mm256_sub_pd(lastIn, v));
    V gain = sel(cmp<_CMP_EQ_OQ>(d, _mm256_setzero_pd()), kMax, _mm256_div_pd(splat(s.k3Diff), d));
    gain = sel(cmp<_CMP_GT_OQ>(gain, kMax), kMax, gain);
    gain = sel(seen, gain, c.one);
    storeU16(st.lastIn + i, sel(update<ALL>(take, seen, _mm256_setzero_pd()), v, lastIn));
    const V two = splat(2.0);
    const __m128i w =
        _mm256_cvttpd_epi32(update<ALL>(take, two, _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(seen16))));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(st.seen + i), _mm_packs_epi32(w, w));
    return gain;
}

// Mode 2's sums of four pixels with their new inputs v (none before the first sample).
struct Sums {
    V n, sumOld, sum2Old, sum, sum2;
};

EPC_AVX2_INLINE Sums sums4(const KalmanState &st, int i, V v) {
    Sums m;
    m.n = loadI32(st.count + i);
    const V fresh = cmp<_CMP_EQ_OQ>(m.n, _mm256_setzero_pd());
    m.sumOld = load(st.sum + i);
    m.sum2Old = load(st.sum2 + i);
    m.sum = _mm256_andnot_pd(fresh, _mm256_add_pd(m.sumOld, v));
    m.sum2 = _mm256_andnot_pd(fresh, _mm256_add_pd(m.sum2Old, _mm256_mul_pd(v, v)));
    return m;
}

// r = (x2 - x * x / n) / (n - 1) from two samples on, else 0; not above 0 counts as 0.
EPC_AVX2_INLINE V variance4(const Sums &m, V one) {
    V r = _mm256_div_pd(_mm256_sub_pd(m.sum2, _mm256_div_pd(_mm256_mul_pd(m.sum, m.sum), m.n)),
                        _mm256_sub_pd(m.n, one));
    r = _mm256_and_pd(r, cmp<_CMP_GE_OQ>(m.n, splat(2.0)));
    return _mm256_and_pd(r, cmp<_CMP_GT_OQ>(r, _mm256_setzero_pd()));
}

// The full filter of mode 2 for four pixels; their variances come from `pre` when given.
template <bool ALL>
EPC_AVX2_INLINE V full4(const KalmanSettings &s, const Consts &c, const KalmanState &st, int i, V v,
                        V take, const double *pre) {
    const V one = c.one;
    const Sums m = sums4(st, i, v);  // again after a variance run: loads and adds, no division
    const V n = m.n, sumOld = m.sumOld, sum2Old = m.sum2Old, sum = m.sum, sum2 = m.sum2;
    const V r = pre ? _mm256_load_pd(pre) : variance4(m, one);
    const V pOld = load(st.p + i);
    const V p = _mm256_add_pd(pOld, splat(s.q));
    const V pr = _mm256_add_pd(p, r);
    const V gain = sel(cmp<_CMP_GT_OQ>(pr, _mm256_setzero_pd()), _mm256_div_pd(p, pr), one);
    const V pNew = _mm256_mul_pd(p, _mm256_sub_pd(one, gain));
    const V x = load(st.x + i);
    const V u = _mm256_add_pd(x, _mm256_mul_pd(gain, _mm256_sub_pd(v, x)));
    const V d = absd(_mm256_sub_pd(v, x));
    const V t = sel(cmp<_CMP_GT_OQ>(n, splat(10.0)), _mm256_mul_pd(splat(6.0), _mm256_sqrt_pd(r)),
                    splat(static_cast<double>(s.threshold2)));

    const V lastValid = load(st.lastValid + i);
    const V check = loadI32(st.check + i);
    V keep;    // the result is u (else the filter restarts at v)
    V validU;  // lastValid becomes u
    V checkNew = check;
    if (s.numCheck == 0) {
        keep = cmp<_CMP_LT_OQ>(d, t);
        validU = keep;
    } else {
        // Far: u, count 0; near before numCheck: u, count + 1; at numCheck: count 0, and u when
        // the last confirmed value agrees, else a restart.
        const V far = cmp<_CMP_GE_OQ>(d, t);
        const V count = _mm256_add_pd(check, one);
        const V reached = _mm256_andnot_pd(far, cmp<_CMP_EQ_OQ>(count, c.numCheck));
        const V agrees = cmp<_CMP_LT_OQ>(absd(_mm256_sub_pd(lastValid, v)), t);
        validU = _mm256_and_pd(reached, agrees);
        keep = _mm256_or_pd(_mm256_andnot_pd(reached, allOnes()), validU);
        checkNew = _mm256_andnot_pd(_mm256_or_pd(far, reached), count);
    }
    const V result = sel(keep, u, v);
    const V lastValidNew = sel(keep, sel(validU, u, lastValid), v);
    checkNew = _mm256_and_pd(keep, checkNew);
    // A restart counts from -1; counts stop at INT32_MAX.
    V countNew = sel(keep, n, splat(-1.0));
    countNew =
        _mm256_add_pd(countNew, _mm256_and_pd(cmp<_CMP_LT_OQ>(countNew, splat(2147483647.0)), one));

    store(st.sum + i, update<ALL>(take, sum, sumOld));
    store(st.sum2 + i, update<ALL>(take, sum2, sum2Old));
    store(st.p + i, update<ALL>(take, pNew, pOld));
    store(st.x + i, update<ALL>(take, result, x));
    store(st.lastValid + i, update<ALL>(take, lastValidNew, lastValid));
    storeI32(st.check + i, update<ALL>(take, checkNew, check));
    storeI32(st.count + i, update<ALL>(take, countNew, n));
    return result;
}

template <int MODE, bool ALL>
EPC_AVX2_INLINE V step4(const KalmanSettings &s, const Consts &c, const KalmanState &st, int i, V v,
                        V take, V &gains, const double *pre) {
    if (MODE == 2) return full4<ALL>(s, c, st, i, v, take, pre);
    if (MODE == 1) return simple4<ALL>(c, st, i, v, c.k, c.oneMinusK, take);
    gains = adaptiveGain4<ALL>(s, c, st, i, v, take);
    return simple4<ALL>(c, st, i, v, gains, _mm256_sub_pd(c.one, gains), take);
}

template <int MODE>
EPC_AVX2 int kalmanAvx2(const KalmanSettings &settings, const KalmanState &state, uint16_t *image,
                        int i0, int i1, double &lastGain, bool &any) {
    // Copies that the vector stores (which may alias anything) cannot touch: the settings and
    // pointers stay in registers.
    const KalmanSettings s = settings;
    const KalmanState st = state;
    const Consts c{splat(1.0), splat(static_cast<double>(s.threshold)),
                   splat(static_cast<double>(s.numCheck)), splat(1.0 - s.k), splat(s.k)};
    V gains = _mm256_setzero_pd();
    int gainsTaken = 0;  // lanes filtered in the block of `gains`
    auto filter4 = [&](int i, const double *pre) EPC_AVX2_INLINE_LAMBDA {
        const __m128i v32 = pixels4(image + i);
        const __m128i take32 = _mm_cmpgt_epi32(_mm_set1_epi32(kMaxDistance + 1), v32);
        const int taken = _mm_movemask_ps(_mm_castsi128_ps(take32));
        if (taken == 0) return;
        const V v = _mm256_cvtepi32_pd(v32);
        const V take = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(take32));
        const V r = taken == 0xF ? step4<MODE, true>(s, c, st, i, v, take, gains, pre)
                                 : step4<MODE, false>(s, c, st, i, v, take, gains, pre);
        if (MODE == 3) gainsTaken = taken;
        __m128i out = roundToU16x4(r);
        if (taken != 0xF) out = _mm_blendv_epi8(v32, out, take32);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(image + i), _mm_packus_epi32(out, out));
    };
    int i = i0;
    if (MODE == 2) {
        // Mode 2's divisions wait on each other (the variance's two, then the gain's): one
        // block's chain is long, and with the rest of the filter around it few blocks fit in
        // the processor's window. The variances of a run of blocks first (a short loop body,
        // independent chains), then the rest of the filter: the divider stays busier. Same
        // operations per pixel, so the same values.
        alignas(32) double variances[kVarianceRun];
        for (; i + kVarianceRun <= i1; i += kVarianceRun) {
            for (int b = 0; b < kVarianceRun; b += 4) {
                const V v = _mm256_cvtepi32_pd(pixels4(image + i + b));
                _mm256_store_pd(variances + b, variance4(sums4(st, i + b, v), c.one));
            }
            for (int b = 0; b < kVarianceRun; b += 4) filter4(i + b, variances + b);
        }
    }
    for (; i + 4 <= i1; i += 4) filter4(i, nullptr);
    if (MODE == 3 && gainsTaken != 0) {
        alignas(32) double g[4];
        _mm256_store_pd(g, gains);
        lastGain = g[31 - __builtin_clz(static_cast<unsigned>(gainsTaken))];
        any = true;
    }
    return i;
}

}  // namespace

int kalmanRangeAvx2(const KalmanSettings &s, const KalmanState &st, uint16_t *image, int i0, int i1,
                    double &lastGain, bool &any) {
    switch (s.mode) {
        case 1:
            return kalmanAvx2<1>(s, st, image, i0, i1, lastGain, any);
        case 2:
            return kalmanAvx2<2>(s, st, image, i0, i1, lastGain, any);
        case 3:
            return kalmanAvx2<3>(s, st, image, i0, i1, lastGain, any);
        default:
            return i0;
    }
}

#else

int kalmanRangeAvx2(const KalmanSettings &, const KalmanState &, uint16_t *, int i0, int, double &,
                    bool &) {
    return i0;
}

#endif

}  // namespace epc
