/*
 * Turns runs of raw samples into amplitude, distance or both with the sine method. sineSpan picks
 * the path: eight pixels at a time with AVX2 when the processor and settings allow it, otherwise
 * pixel by pixel through the calculator functions. The vector path hands its last pixels to the
 * scalar one, so both must agree bit for bit. They also share hysteresisMap, which carries each
 * pixel's accept state from one frame to the next when distance is computed, so slot numbers must
 * stay stable between calls.
 */
#include "driver/epc/calc_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPC_HAVE_X86 1
#endif

namespace epc {

namespace {

// A combined result packs distance in the low 16 bits and amplitude in the high 16. For r =
// 0x01F43A98 the distance is 0x3A98 = 15000 and the amplitude 0x01F4 = 500; the latter is written
// only for kind 2.
inline void storeResult(const SpanOut &o, uint32_t i, uint32_t r) {
    const uint32_t d = o.dst0 + i;
    o.out[d] = static_cast<uint16_t>(r);
    if (o.kind == 2) o.out[o.q + d] = static_cast<uint16_t>(r >> 16);
}

#if EPC_HAVE_X86

// Exact floor(sqrt(n)) for 0 <= n < 2^30: the single-precision root is within one of it.
__attribute__((target("avx2"))) inline __m256i isqrt8(__m256i n) {
    __m256i k = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(n)));
    const __m256i one = _mm256_set1_epi32(1);
    // Conversion to float can round n up and make the root one too large. For n = 268435455 the
    // float is 2^28 and k is 16384, whose square exceeds n, so k drops to 16383. The comparison
    // yields all ones, which the AND turns into 1.
    k = _mm256_sub_epi32(k, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_mullo_epi32(k, k), n), one));
    const __m256i k1 = _mm256_add_epi32(k, one);
    const __m256i up = _mm256_cmpgt_epi32(_mm256_mullo_epi32(k1, k1), n);  // (k+1)^2 > n
    // Adds one only where (k+1)^2 still fits into n, the opposite rounding case.
    return _mm256_add_epi32(k, _mm256_andnot_si256(up, one));
}

// Table index floor(num / den) for 0 <= num < 2^27 with num a multiple of 4096 and
// 0 < den < 2^16: both convert exactly and the single-precision quotient is within one of it.
__attribute__((target("avx2"))) inline __m256i idiv8(__m256i num, __m256i den) {
    __m256i q =
        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den)));
    const __m256i one = _mm256_set1_epi32(1);
    // Same two-sided correction as in isqrt8, done with integer products: num = 12288 and den = 7
    // must give 1755, since 1755 * 7 = 12285 and 1756 * 7 = 12292.
    q = _mm256_sub_epi32(
        q, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_mullo_epi32(q, den), num), one));
    const __m256i q1 = _mm256_add_epi32(q, one);
    const __m256i up = _mm256_cmpgt_epi32(_mm256_mullo_epi32(q1, den), num);
    q = _mm256_add_epi32(q, _mm256_andnot_si256(up, one));
    // Keeps the index within the table, because the caller uses it for plain array reads without
    // another check.
    return _mm256_min_epi32(_mm256_max_epi32(q, _mm256_setzero_si256()),
                            _mm256_set1_epi32(numLutValue - 1));
}

__attribute__((target("avx2"))) inline __m256i load8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("avx2"))) inline void store8(uint16_t *p, __m256i v) {
    // The pack works within each 128-bit half and leaves the wanted values in quadwords 0 and 2;
    // the permute brings them together in pixel order. Values above 65535 would saturate rather
    // than wrap.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(packed));
}

__attribute__((target("avx2"))) inline __m256i select(__m256i mask, __m256i a, __m256i b) {
    // The blend decides byte by byte, so each lane of the mask must be all ones or all zeros, as
    // the comparisons deliver it.
    return _mm256_blendv_epi8(b, a, mask);  // mask ? a : b
}

__attribute__((target("avx2"))) inline __m256i outside(__m256i vmin, __m256i vmax, __m256i m) {
    // Both limits are inclusive: a sample equal to vmin or vmax does not count as outside.
    return _mm256_or_si256(_mm256_cmpgt_epi32(vmin, m), _mm256_cmpgt_epi32(m, vmax));
}

__attribute__((target("avx2"))) void sineSpanAvx2(const PixelSettings &s, int ns,
                                                  const SpanPlanes &in, uint32_t slot0,
                                                  uint32_t len, const SpanOut &out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vmask = _mm256_set1_epi32(s.mask);
    const __m256i vmin = _mm256_set1_epi32(s.adcMin);
    const __m256i vmax = _mm256_set1_epi32(s.adcMax);
    const __m256i vsat = _mm256_set1_epi32(kSaturationValue);
    // Switches become full-width masks, so a disabled check is removed by one AND in the loop
    // instead of a branch.
    const __m256i satOn = _mm256_set1_epi32(s.saturationOn ? -1 : 0);
    const __m256i ovfOn = _mm256_set1_epi32(s.overflowOn ? -1 : 0);
    // Two samples: the missing two stand at adcMin, outside only when the limits cross.
    const __m256i crossed = _mm256_set1_epi32(ns == 2 && s.adcMin > s.adcMax ? -1 : 0);
    const __m256i upper = _mm256_set1_epi32(upperThreshold);
    const __m256i lower = _mm256_set1_epi32(lowerThreshold);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i c2048 = _mm256_set1_epi32(2048);
    const __m256i cLow = _mm256_set1_epi32(kCodeLowAmplitude);
    const __m256i cSat = _mm256_set1_epi32(kCodeSaturation);
    const __m256i cOvf = _mm256_set1_epi32(kCodeAdcOverflow);
    // Divider 2 halves the amplitude by a shift. Only dividers 1 and 2 are expressed here, which
    // is why sineSpanVectorUsable refuses others.
    const int ampShift = s.divider == 2 ? 1 : 0;

    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m256i d0 = load8(in.plane[0] + i);
        const __m256i d1 = load8(in.plane[1] + i);
        __m256i d2 = zero, d3 = zero;
        // Saturation is tested on the raw samples; after masking, the bits that identify the
        // saturation value might be gone.
        __m256i sat = _mm256_or_si256(_mm256_cmpeq_epi32(d0, vsat), _mm256_cmpeq_epi32(d1, vsat));
        const __m256i m0 = _mm256_and_si256(d0, vmask);
        const __m256i m1 = _mm256_and_si256(d1, vmask);

        __m256i ovf = _mm256_or_si256(outside(vmin, vmax, m0), outside(vmin, vmax, m1));
        __m256i a1, a2;
        if (ns == 4) {
            d2 = load8(in.plane[2] + i);
            d3 = load8(in.plane[3] + i);
            sat = _mm256_or_si256(
                sat, _mm256_or_si256(_mm256_cmpeq_epi32(d2, vsat), _mm256_cmpeq_epi32(d3, vsat)));
            const __m256i m2 = _mm256_and_si256(d2, vmask);
            const __m256i m3 = _mm256_and_si256(d3, vmask);
            ovf = _mm256_or_si256(
                ovf, _mm256_or_si256(outside(vmin, vmax, m2), outside(vmin, vmax, m3)));
            a1 = _mm256_sub_epi32(m3, m1);
            a2 = _mm256_sub_epi32(m2, m0);
            if (s.epc635) {
                // The differences may be negative, so the shift has to be arithmetic; it rounds
                // towards minus infinity, -17 becoming -2.
                a1 = _mm256_srai_epi32(a1, 4);
                a2 = _mm256_srai_epi32(a2, 4);
            }
        } else {
            ovf = _mm256_or_si256(ovf, crossed);
            const __m256i c0 = s.epc635 ? _mm256_srli_epi32(m0, 4) : m0;
            const __m256i c1 = s.epc635 ? _mm256_srli_epi32(m1, 4) : m1;
            // With two samples there is no opposite sample to subtract, so mid-scale 2048 stands
            // in for it: a sample of 2148 gives -100.
            a2 = _mm256_sub_epi32(c2048, c0);
            a1 = _mm256_sub_epi32(c2048, c1);
        }
        sat = _mm256_and_si256(sat, satOn);
        ovf = _mm256_and_si256(ovf, ovfOn);

        // Amplitude.
        const __m256i n = _mm256_add_epi32(_mm256_mullo_epi32(a1, a1), _mm256_mullo_epi32(a2, a2));
        // Components of 300 and 400 give n = 250000 and a root of 500, or 250 with divider 2.
        const __m256i amplitude = _mm256_srli_epi32(isqrt8(n), ampShift);

        if (out.kind == 1) {
            // Saturation outranks overflow, and both replace the amplitude by a code. The
            // low-amplitude code is not used for kind 1, and the continue below leaves
            // hysteresisMap untouched.
            const __m256i r = select(sat, cSat, select(ovf, cOvf, amplitude));
            store8(out.out + out.dst0 + i, r);
            continue;
        }

        // Hysteresis of the measurable pixels.
        const __m256i valid = _mm256_andnot_si256(_mm256_or_si256(sat, ovf), _mm256_set1_epi32(-1));
        const __m256i old = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(hysteresisMap + slot0 + i)));
        // AVX2 has only greater-than for signed integers, so "amplitude >= upper" is built as the
        // inverse of "upper > amplitude".
        const __m256i geUp =
            _mm256_andnot_si256(_mm256_cmpgt_epi32(upper, amplitude), _mm256_set1_epi32(-1));
        const __m256i geLo =
            _mm256_andnot_si256(_mm256_cmpgt_epi32(lower, amplitude), _mm256_set1_epi32(-1));
        // At or above the upper threshold a pixel is accepted, below the lower it is rejected, and
        // in between it keeps its old state. With limits 100 and 80, an amplitude of 90 stays
        // accepted only if it was accepted before.
        const __m256i verdict = select(geUp, one, select(geLo, old, zero));
        // Saturated and overflowed pixels say nothing about amplitude, so their slot keeps its
        // previous state.
        const __m256i stored = select(valid, verdict, old);
        const __m128i st16 = _mm256_castsi256_si128(
            _mm256_permute4x64_epi64(_mm256_packus_epi32(stored, stored), 0x08));
        // Writes exactly eight bytes, one per pixel, so the slots of the following pixels are not
        // overwritten.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(hysteresisMap + slot0 + i),
                         _mm_packus_epi16(st16, st16));
        const __m256i accepted = _mm256_cmpeq_epi32(verdict, one);

        // Phase: quadrant, swap, diagonal fold, table.
        const __m256i ay = _mm256_abs_epi32(a1);
        const __m256i ax = _mm256_abs_epi32(a2);
        const __m256i yPos = _mm256_cmpgt_epi32(a1, zero);
        const __m256i yNeg = _mm256_cmpgt_epi32(zero, a1);
        const __m256i xPos = _mm256_cmpgt_epi32(a2, zero);
        const __m256i xNeg = _mm256_cmpgt_epi32(zero, a2);
        const __m256i qUp = _mm256_andnot_si256(xPos, one);
        const __m256i qDown =
            select(xNeg, _mm256_set1_epi32(2), _mm256_and_si256(yNeg, _mm256_set1_epi32(3)));
        // Quadrants run 0 to 3 around the circle with a1 as y and a2 as x. A point on an axis
        // opens the next quadrant: x = 0 with y > 0 gives 1, y = 0 with x < 0 gives 2.
        const __m256i q = select(yPos, qUp, qDown);
        const __m256i swap = _mm256_cmpeq_epi32(_mm256_and_si256(q, one), one);
        const __m256i a = select(swap, ax, ay);
        const __m256i b = select(swap, ay, ax);
        const __m256i bZero = _mm256_cmpeq_epi32(b, zero);
        // Where a >= b the angle is taken as 45 degrees plus atan((a-b)/(a+b)), which keeps the
        // table ratio below one. For a = 300 and b = 100 the offset gains 3750, the ratio is
        // 200/400 and the index 2048.
        const __m256i fold = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(b, a), bZero),
                                                 _mm256_set1_epi32(-1));
        const __m256i o = _mm256_add_epi32(_mm256_mullo_epi32(q, _mm256_set1_epi32(7500)),
                                           _mm256_and_si256(fold, _mm256_set1_epi32(3750)));
        const __m256i na = select(fold, _mm256_sub_epi32(a, b), a);
        // b is zero only when both components are zero; a divisor of one then gives index 0
        // instead of 0/0.
        const __m256i nb = select(fold, _mm256_add_epi32(a, b), select(bZero, one, b));
        const __m256i idx = idiv8(_mm256_slli_epi32(na, 12), nb);
        // Eight table loads: cheaper than a gather on processors that microcode it.
        alignas(32) int32_t ix[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(ix), idx);
        const __m256i lut =
            _mm256_setr_epi32(atanLUT[ix[0]], atanLUT[ix[1]], atanLUT[ix[2]], atanLUT[ix[3]],
                              atanLUT[ix[4]], atanLUT[ix[5]], atanLUT[ix[6]], atanLUT[ix[7]]);
        // A full turn is 30000 codes, and the result is shifted by half a turn. Quadrant 2 without
        // a fold and a table value of 1000 give 15000 + 1000 + 15000 = 31000, which wraps to 1000.
        __m256i dcode = _mm256_add_epi32(_mm256_add_epi32(o, lut), _mm256_set1_epi32(15000));
        const __m256i wrap = _mm256_cmpgt_epi32(dcode, _mm256_set1_epi32(29999));
        dcode = _mm256_sub_epi32(dcode, _mm256_and_si256(wrap, _mm256_set1_epi32(30000)));

        // The outermost select wins: saturation, then overflow, then low amplitude, then the
        // distance.
        const __m256i dist = select(sat, cSat, select(ovf, cOvf, select(accepted, dcode, cLow)));
        store8(out.out + out.dst0 + i, dist);
        if (out.kind == 2) {
            const __m256i ampOut =
                select(sat, cSat, select(ovf, cOvf, select(accepted, amplitude, cLow)));
            store8(out.out + out.q + out.dst0 + i, ampOut);
        }
    }
    // The tail continues at position i of the same span, with the base pointers and slot0
    // unchanged. A length of 20 takes two vector steps and leaves positions 16 to 19.
    if (i < len) sineSpanScalar(s, ns, in, slot0, i, len - i, out);
}

bool cpuHasAvx2() {
    // The static local makes the processor query run once; later calls only read the stored
    // answer.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif

}  // namespace

void sineSpanScalar(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0,
                    uint32_t begin, uint32_t len, const SpanOut &out) {
    // The loop index is a span position, not an offset from begin, so planes, slots and
    // destinations line up with those of the vector loop.
    for (uint32_t i = begin; i < begin + len; ++i) {
        const PixelArgs p =
            ns == 4 ? pixelArgs4(s, in.plane[0][i], in.plane[1][i], in.plane[2][i], in.plane[3][i])
                    : pixelArgs2(s, in.plane[0][i], in.plane[1][i]);
        if (out.kind == 1) {
            out.out[out.dst0 + i] = ampSine(s, p);
        } else {
            storeResult(out, i, distAmpSine(s, p, slot0 + i));
        }
    }
}

bool sineSpanVectorUsable(const PixelSettings &s) {
#if EPC_HAVE_X86
    // Components must stay below 2^14 so that their squares sum within 32 bits.
    const bool narrow = s.epc635 || s.mask <= 0x3FFF;
    // Under a 14-bit mask the worst sum of squares is 2 * 16383^2 = 536805378, inside the range
    // isqrt8 needs. For epc635 the shift by four brings 16-bit samples down to 12 bits, so the
    // mask does not matter.
    return cpuHasAvx2() && (s.divider == 1 || s.divider == 2) && narrow;
#else
    (void)s;
    return false;
#endif
}

void sineSpan(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0, uint32_t len,
              const SpanOut &out) {
#if EPC_HAVE_X86
    if (sineSpanVectorUsable(s)) {
        sineSpanAvx2(s, ns, in, slot0, len, out);
        return;
    }
#endif
    sineSpanScalar(s, ns, in, slot0, 0, len, out);
}

}  // namespace epc
