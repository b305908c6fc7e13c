#include "driver/epc/calc_kernel.h"

#include <atomic>

#include "driver/epc/calc_sorted.h"
#include "driver/epc/pipeline.h"
#include "rk_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPC_HAVE_X86 1
#endif

namespace epc {

namespace {

inline void storeResult(const SpanOut &o, uint32_t i, uint32_t r) {
    const uint32_t d = o.dst0 + i;
    o.out[d] = static_cast<uint16_t>(r);
    if (o.kind == 2) o.out[o.q + d] = static_cast<uint16_t>(r >> 16);
}

#if EPC_HAVE_X86

// Sixteen pixels per step in 16-bit lanes; the amplitude's root and the table index leave them
// for 32-bit lanes. Every step is exact for the value ranges of the kernels (phase components
// within +-4096, see sineSpanVectorUsable): the comments say why, and the tests compare the
// kernels with the per-pixel code.

#define EPC_AVX2 __attribute__((target("avx2,fma")))
#define EPC_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Settings of one span, broadcast once.
struct SineConsts {
    __m256i mask, adcMin, adcRange, sat, upperM1, lowerM1;
    __m128i ampShift;  // 2 for divider 2 (the root of n / 4), else 0
};

EPC_AVX2_INLINE __m256i splat16(int v) {
    return _mm256_set1_epi16(static_cast<int16_t>(v));
}

inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(v < -32767 ? -32767 : (v > 32767 ? 32767 : v));
}

EPC_AVX2 SineConsts sineConsts(const PixelSettings &s, const HysteresisState &h) {
    SineConsts c;
    c.mask = splat16(s.mask);
    // Outside the limits <=> (m - adcMin) mod 2^16 > adcMax - adcMin (limits in order, see
    // sineSpanVectorUsable); with the check off nothing is outside 0 ... 65535.
    c.adcMin = splat16(s.overflowOn ? s.adcMin : 0);
    c.adcRange = splat16(s.overflowOn ? s.adcMax - s.adcMin : 0xFFFF);
    c.sat = splat16(kSaturationValue);
    // Amplitudes are 0 ... 5793, so thresholds clamped to 16 bits compare the same; a >= t is
    // a > t - 1.
    c.upperM1 = splat16(clamp16(h.upperThreshold) - 1);
    c.lowerM1 = splat16(clamp16(h.lowerThreshold) - 1);
    c.ampShift = _mm_cvtsi32_si128(s.divider == 2 ? 2 : 0);
    return c;
}

EPC_AVX2_INLINE __m256i load16(const uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

EPC_AVX2_INLINE void store16(uint16_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

EPC_AVX2_INLINE __m256i select(__m256i mask, __m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, mask);  // mask ? a : b
}

// Nonzero where the masked sample lies outside the ADC limits.
EPC_AVX2_INLINE __m256i excess(const SineConsts &c, __m256i m) {
    return _mm256_subs_epu16(_mm256_sub_epi16(m, c.adcMin), c.adcRange);
}

// floor(sqrt(n)) for 0 <= n < 2^24: n converts exactly, and the rounded root of a value just
// below (k + 1)^2 stays below k + 1 (its distance to k + 1, above 1 / (2k + 2), exceeds half a
// unit in the last place for k + 1 <= 4096).
EPC_AVX2_INLINE __m256i isqrt(__m256i n) {
    return _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(n)));
}

// floor(na * 4096 / nb) for 0 <= na < nb <= 8192: both operands convert exactly, and a quotient
// below an integer lies at least 1 / nb below it, at least half a unit in the last place of
// values below 4096, so rounding never reaches the integer (at exactly half a unit, nb = 8192,
// na is 0).
EPC_AVX2_INLINE __m256i tableIndex(__m256i na, __m256i nb) {
    return _mm256_cvttps_epi32(
        _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(na, 12)), _mm256_cvtepi32_ps(nb)));
}

// The arctangent table as eight polynomials of degree 4, one per 512 entries, in the position t
// within the piece: atanLUT[i] = round(P(t)) for every i, which sineKernelTableChanged checks
// against the table itself. A gather of eight table entries is slow on many processors; this is
// a handful of multiply-adds.
constexpr int kAtanPieces = 8;
constexpr int kAtanPieceShift = 9;
alignas(32) constexpr float kAtanPoly[5][kAtanPieces] = {
    {0x1.bf16dcp-14f, 0x1.28f28ep+9f, 0x1.247d86p+10f, 0x1.ac58c6p+10f, 0x1.14c70ep+11f,
     0x1.4d7474p+11f, 0x1.8021a2p+11f, 0x1.ad17ap+11f},
    {0x1.2a7c9ep+0f, 0x1.25e4ap+0f, 0x1.18ec0cp+0f, 0x1.05ac56p+0f, 0x1.dd8944p-1f, 0x1.ad3aa4p-1f,
     0x1.7dffb8p-1f, 0x1.520a2cp-1f},
    {0x1.777aap-24f, -0x1.210e7p-15f, -0x1.087c32p-14f, -0x1.585f56p-14f, -0x1.7e563ep-14f,
     -0x1.821afap-14f, -0x1.6ef0c8p-14f, -0x1.4f353ap-14f},
    {-0x1.96202ap-26f, -0x1.6f546ap-26f, -0x1.0e9366p-26f, -0x1.31a71ap-27f, -0x1.7baa12p-29f,
     0x1.cb7a0cp-30f, 0x1.28b002p-28f, 0x1.7d50bp-28f},
    {0x1.22e17cp-40f, 0x1.76a3f4p-39f, 0x1.ce94a6p-39f, 0x1.a2c796p-39f, 0x1.31e68cp-39f,
     0x1.70f1b8p-40f, 0x1.5cd12ep-41f, 0x1.60c724p-43f}};

EPC_AVX2_INLINE __m256 atanCoef(int k, __m256i piece) {
    return _mm256_permutevar8x32_ps(_mm256_load_ps(kAtanPoly[k]), piece);
}

EPC_AVX2_INLINE __m256i atanTable8(__m256i index) {
    const __m256i piece = _mm256_srli_epi32(index, kAtanPieceShift);
    const __m256 t =
        _mm256_cvtepi32_ps(_mm256_and_si256(index, _mm256_set1_epi32((1 << kAtanPieceShift) - 1)));
    __m256 r = _mm256_fmadd_ps(atanCoef(4, piece), t, atanCoef(3, piece));
    r = _mm256_fmadd_ps(r, t, atanCoef(2, piece));
    r = _mm256_fmadd_ps(r, t, atanCoef(1, piece));
    r = _mm256_fmadd_ps(r, t, atanCoef(0, piece));
    // Rounded to nearest: the kernels run only in that rounding mode (sineSpanVectorUsable).
    return _mm256_cvtps_epi32(r);
}

// Phase components of sixteen pixels, and the pixels that give a marker instead.
struct Components {
    __m256i a1, a2;
    __m256i good;  // neither saturated nor overflowing
    __m256i sat;   // saturated (when the test is on)
};

// (hi - lo) >> 4 for 16-bit samples without leaving 16 bits: the difference of the high parts,
// less one where the low nibbles borrow.
EPC_AVX2_INLINE __m256i diffShift4(__m256i hi, __m256i lo) {
    const __m256i nib = splat16(15);
    return _mm256_add_epi16(
        _mm256_sub_epi16(_mm256_srli_epi16(hi, 4), _mm256_srli_epi16(lo, 4)),
        _mm256_cmpgt_epi16(_mm256_and_si256(lo, nib), _mm256_and_si256(hi, nib)));
}

template <int NS, bool EPC635, bool SAT>
EPC_AVX2_INLINE Components components(const SineConsts &c, const SpanPlanes &in, uint32_t i) {
    __m256i d[4], m[4];
#pragma GCC unroll 4
    for (int k = 0; k < NS; ++k) {
        d[k] = load16(in.plane[k] + i);
        m[k] = _mm256_and_si256(d[k], c.mask);
    }
    __m256i out = _mm256_or_si256(excess(c, m[0]), excess(c, m[1]));
    if (NS == 4) out = _mm256_or_si256(out, _mm256_or_si256(excess(c, m[2]), excess(c, m[3])));
    Components r;
    if (NS == 4) {
        r.a1 = EPC635 ? diffShift4(m[3], m[1]) : _mm256_sub_epi16(m[3], m[1]);
        r.a2 = EPC635 ? diffShift4(m[2], m[0]) : _mm256_sub_epi16(m[2], m[0]);
    } else {
        const __m256i mid = splat16(2048);
        r.a2 = _mm256_sub_epi16(mid, EPC635 ? _mm256_srli_epi16(m[0], 4) : m[0]);
        r.a1 = _mm256_sub_epi16(mid, EPC635 ? _mm256_srli_epi16(m[1], 4) : m[1]);
    }
    r.good = _mm256_cmpeq_epi16(out, _mm256_setzero_si256());
    r.sat = _mm256_setzero_si256();
    if (SAT) {
#pragma GCC unroll 4
        for (int k = 0; k < NS; ++k) {
            r.sat = _mm256_or_si256(r.sat, _mm256_cmpeq_epi16(d[k], c.sat));
        }
        r.good = _mm256_andnot_si256(r.sat, r.good);
    }
    return r;
}

// Amplitude trunc(sqrt(a1^2 + a2^2) / divider) of sixteen pixels, 0 ... 5793. For divider 2 it
// is floor(sqrt(floor(n / 4))), which keeps the root's argument below 2^24.
EPC_AVX2_INLINE __m256i amplitude16(const SineConsts &c, __m256i a1, __m256i a2) {
    // Pairs (a1, a2) per 32-bit lane: madd sums the squares. Packing the two halves back
    // restores the pixel order (both work within 128-bit lanes).
    const __m256i lo = _mm256_unpacklo_epi16(a1, a2);
    const __m256i hi = _mm256_unpackhi_epi16(a1, a2);
    return _mm256_packs_epi32(isqrt(_mm256_srl_epi32(_mm256_madd_epi16(lo, lo), c.ampShift)),
                              isqrt(_mm256_srl_epi32(_mm256_madd_epi16(hi, hi), c.ampShift)));
}

// Distance code (atan2_lut(a1, a2) + 315000) mod 30000 of sixteen pixels.
EPC_AVX2_INLINE __m256i distance16(__m256i a1, __m256i a2) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ay = _mm256_abs_epi16(a1);
    const __m256i ax = _mm256_abs_epi16(a2);
    const __m256i yPos = _mm256_cmpgt_epi16(a1, zero);
    const __m256i yNeg = _mm256_cmpgt_epi16(zero, a1);
    const __m256i xPos = _mm256_cmpgt_epi16(a2, zero);
    const __m256i xNeg = _mm256_cmpgt_epi16(zero, a2);
    // Quadrants 1: y > 0, x <= 0; 2: y <= 0, x < 0; 3: y < 0, x >= 0; else 0 (the positive x
    // axis and the origin included). Odd quadrants swap the components.
    const __m256i q1 = _mm256_andnot_si256(xPos, yPos);
    const __m256i q2 = _mm256_andnot_si256(yPos, xNeg);
    const __m256i q3 = _mm256_andnot_si256(xNeg, yNeg);
    const __m256i swap = _mm256_or_si256(q1, q3);
    const __m256i t = _mm256_and_si256(_mm256_xor_si256(ax, ay), swap);
    const __m256i a = _mm256_xor_si256(ay, t);
    const __m256i b = _mm256_xor_si256(ax, t);
    // Diagonal fold where a >= b > 0.
    const __m256i keep = _mm256_or_si256(_mm256_cmpgt_epi16(b, a), _mm256_cmpeq_epi16(b, zero));
    // Quadrant offset turned by half a period (modulo a period: quadrants 0 ... 3 give 15000,
    // 22500, 0, 7500), and the fold's eighth turn.
    const __m256i o = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_andnot_si256(_mm256_or_si256(q2, q3), splat16(15000)),
                         _mm256_and_si256(swap, splat16(7500))),
        _mm256_andnot_si256(keep, splat16(3750)));
    const __m256i na = _mm256_sub_epi16(a, _mm256_andnot_si256(keep, b));
    // b = 0 only at the origin, where a = 0 too: the quotient is 0 for any nonzero divisor.
    const __m256i nb =
        _mm256_max_epi16(_mm256_add_epi16(b, _mm256_andnot_si256(keep, a)), splat16(1));

    const __m256i iLo =
        tableIndex(_mm256_unpacklo_epi16(na, zero), _mm256_unpacklo_epi16(nb, zero));
    const __m256i iHi =
        tableIndex(_mm256_unpackhi_epi16(na, zero), _mm256_unpackhi_epi16(nb, zero));
    const __m256i lut = _mm256_packs_epi32(atanTable8(iLo), atanTable8(iHi));
    // 0 ... 30000: one period at most to take away.
    const __m256i d = _mm256_add_epi16(o, lut);
    return _mm256_min_epu16(d, _mm256_sub_epi16(d, splat16(kCodesPerPeriod)));
}

// The hysteresis of sixteen pixels at verdict slots [slot, slot + 16): the accepted mask. Only
// good pixels change their verdicts.
EPC_AVX2_INLINE __m256i hysteresis16(const SineConsts &c, __m256i amp, __m256i good,
                                     uint8_t *slot) {
    const __m256i old =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(slot)));
    const __m256i geUp = _mm256_cmpgt_epi16(amp, c.upperM1);
    const __m256i geLo = _mm256_cmpgt_epi16(amp, c.lowerM1);
    // At or above the upper threshold 1; at or above the lower the old verdict; else 0.
    const __m256i verdict =
        _mm256_and_si256(_mm256_and_si256(_mm256_or_si256(geUp, old), geLo), splat16(1));
    const __m256i stored = select(good, verdict, old);
    const __m128i packed =
        _mm_packus_epi16(_mm256_castsi256_si128(stored), _mm256_extracti128_si256(stored, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(slot), packed);
    return _mm256_and_si256(good, _mm256_cmpgt_epi16(verdict, _mm256_setzero_si256()));
}

template <int NS, bool EPC635, bool SAT, int KIND>
EPC_AVX2_INLINE void sineStep(const SineConsts &c, const SpanPlanes &in, uint8_t *verdicts,
                              uint32_t i, const SpanOut &out) {
    const Components p = components<NS, EPC635, SAT>(c, in, i);
    const __m256i amp = amplitude16(c, p.a1, p.a2);
    uint16_t *dst = out.out + out.dst0 + i;
    const __m256i code = SAT ? select(p.sat, splat16(kCodeSaturation), splat16(kCodeAdcOverflow))
                             : splat16(kCodeAdcOverflow);
    if (KIND == kOutAmplitude) {
        store16(dst, select(p.good, amp, code));
        return;
    }
    const __m256i accepted = hysteresis16(c, amp, p.good, verdicts + i);
    const __m256i other = select(p.good, splat16(kCodeLowAmplitude), code);
    store16(dst, select(accepted, distance16(p.a1, p.a2), other));
    if (KIND == kOutDistanceAndAmplitude) store16(dst + out.q, select(accepted, amp, other));
}

// Steps of sixteen; a span that does not fill its last step repeats its last sixteen pixels.
// Repeating is exact: a verdict given the same amplitude again stays as it is.
template <int NS, bool EPC635, bool SAT, int KIND>
EPC_AVX2 void sineSpanAvx2(const PixelSettings &s, const SpanPlanes &in, uint32_t slot0,
                           uint32_t len, const SpanOut &out) {
    if (len < 16) {
        sineSpanScalar(s, NS, in, slot0, 0, len, out);
        return;
    }
    HysteresisState &h = pipe().hysteresis;
    const SineConsts c = sineConsts(s, h);
    // Copies that the stores cannot alias: the pointers stay in registers.
    const SpanPlanes planes = in;
    const SpanOut dst = out;
    uint8_t *const verdicts = h.hysteresisMap + slot0;
    uint32_t i = 0;
    for (; i + 16 <= len; i += 16) sineStep<NS, EPC635, SAT, KIND>(c, planes, verdicts, i, dst);
    if (i < len) sineStep<NS, EPC635, SAT, KIND>(c, planes, verdicts, len - 16, dst);
}

using SpanFn = void (*)(const PixelSettings &, const SpanPlanes &, uint32_t, uint32_t,
                        const SpanOut &);

template <int NS, bool EPC635, bool SAT>
SpanFn spanFnOfKind(int kind) {
    if (kind == kOutDistance) return sineSpanAvx2<NS, EPC635, SAT, kOutDistance>;
    if (kind == kOutAmplitude) return sineSpanAvx2<NS, EPC635, SAT, kOutAmplitude>;
    return sineSpanAvx2<NS, EPC635, SAT, kOutDistanceAndAmplitude>;
}

template <int NS, bool EPC635>
SpanFn spanFnOfSat(bool sat, int kind) {
    return sat ? spanFnOfKind<NS, EPC635, true>(kind) : spanFnOfKind<NS, EPC635, false>(kind);
}

SpanFn spanFn(int ns, const PixelSettings &s, int kind) {
    if (ns == 4) {
        return s.epc635 ? spanFnOfSat<4, true>(s.saturationOn, kind)
                        : spanFnOfSat<4, false>(s.saturationOn, kind);
    }
    return s.epc635 ? spanFnOfSat<2, true>(s.saturationOn, kind)
                    : spanFnOfSat<2, false>(s.saturationOn, kind);
}

// True when the polynomials give every table entry.
EPC_AVX2 bool atanPolyMatchesTable() {
    for (int i = 0; i < numLutValue; i += 8) {
        alignas(32) int32_t got[8];
        const __m256i index =
            _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_store_si256(reinterpret_cast<__m256i *>(got), atanTable8(index));
        for (int k = 0; k < 8; ++k) {
            if (got[k] != atanLUT[i + k]) return false;
        }
    }
    return true;
}

std::atomic<bool> atanPolyExact{false};

#endif

}  // namespace

void sineSpanScalar(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0,
                    uint32_t begin, uint32_t len, const SpanOut &out) {
    HysteresisState &h = pipe().hysteresis;
    for (uint32_t i = begin; i < begin + len; ++i) {
        const PixelArgs p =
            ns == 4 ? pixelArgs4(s, in.plane[0][i], in.plane[1][i], in.plane[2][i], in.plane[3][i])
                    : pixelArgs2(s, in.plane[0][i], in.plane[1][i]);
        if (out.kind == 1) {
            out.out[out.dst0 + i] = ampSine(s, p);
        } else {
            storeResult(out, i, distAmpSine(s, p, h, slot0 + i));
        }
    }
}

void sineKernelTableChanged() {
#if EPC_HAVE_X86
    atanPolyExact.store(rk_cpu_avx2() && atanPolyMatchesTable(), std::memory_order_relaxed);
#endif
}

bool sineKernelTableExact() {
#if EPC_HAVE_X86
    return atanPolyExact.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

bool sineSpanVectorUsable(const PixelSettings &s, int ns) {
#if EPC_HAVE_X86
    // Components within +-4096 keep every step in 16-bit lanes and the root's argument below
    // 2^24: 12-bit samples or the 16-bit samples of the EPC635 scaled down by 16; four samples
    // with divider 2, two (components within +-2048) with divider 1 or 2.
    const bool narrow = s.epc635 || s.mask <= 0x0FFF;
    const bool divider = s.divider == 2 || (ns == 2 && s.divider == 1);
    // Crossed limits (every sample outside) are left to the per-pixel code.
    const bool limits = !s.overflowOn || s.adcMin <= s.adcMax;
    return narrow && divider && limits && (ns == 2 || ns == 4) && rk_cpu_avx2() &&
           atanPolyExact.load(std::memory_order_relaxed) && rk_cpu_rounds_to_nearest();
#else
    (void)s;
    (void)ns;
    return false;
#endif
}

void sineSpan(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0, uint32_t len,
              const SpanOut &out) {
#if EPC_HAVE_X86
    if (out.kind >= 0 && out.kind <= 2 && sineSpanVectorUsable(s, ns)) {
        spanFn(ns, s, out.kind)(s, in, slot0, len, out);
        return;
    }
#endif
    sineSpanScalar(s, ns, in, slot0, 0, len, out);
}

}  // namespace epc
