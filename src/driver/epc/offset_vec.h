// The phase offset on sixteen codes (AVX2) or thirty-two (AVX-512) at a time, for the offset
// pass and for the DRNU kernel that adds it to the codes it computes: (v + add) mod 30000 as
// (v mod 30000 + add) mod 30000 in 16 bits, the three marker codes kept.
#pragma once

#include <cstdint>

#include "driver/epc/calculator.h"

namespace epc {

// The per-pixel rule, the reference of both.
inline uint16_t phaseOffsetOf(uint16_t v, uint16_t add) {
    if (v == kCodeLowAmplitude || v == kCodeSaturation || v == kCodeAdcOverflow) return v;
    return static_cast<uint16_t>((v + uint32_t{add}) % kCodesPerPeriod);
}

// The offset on n codes in place, at the widest level the processor runs.
void phaseOffsetSpan(uint16_t *codes, int n, uint16_t add);

}  // namespace epc

#include "rk_simd.h"
#include "rk_vec_ops.h"

#ifdef RK_SIMD_X86
#define EPC_OFFSET_VECTOR 1

namespace epc {

#define EPC_OFFSET_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define EPC_OFFSET_AVX512 RK_TARGET_AVX512 __attribute__((always_inline)) inline

// x - m where x >= m (unsigned), else x: below m, x - m wraps above x.
EPC_OFFSET_AVX2 __m256i foldOnce16(__m256i x, __m256i m) {
    return _mm256_min_epu16(x, _mm256_sub_epi16(x, m));
}

EPC_OFFSET_AVX2 __m256i phaseOffset16(__m256i v, __m256i add) {
    const __m256i period = _mm256_set1_epi16(static_cast<int16_t>(kCodesPerPeriod));
    const __m256i twoPeriods = _mm256_set1_epi16(static_cast<int16_t>(2 * kCodesPerPeriod));
    const __m256i r =
        foldOnce16(_mm256_add_epi16(foldOnce16(foldOnce16(v, twoPeriods), period), add), period);
    const __m256i marker = _mm256_or_si256(
        _mm256_or_si256(
            _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude))),
            _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kCodeSaturation)))),
        _mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kCodeAdcOverflow))));
    return _mm256_blendv_epi8(r, v, marker);
}

EPC_OFFSET_AVX512 __m512i foldOnce32(__m512i x, __m512i m) {
    return _mm512_min_epu16(x, _mm512_sub_epi16(x, m));
}

EPC_OFFSET_AVX512 __m512i phaseOffset32(__m512i v, __m512i add) {
    const __m512i period = _mm512_set1_epi16(static_cast<int16_t>(kCodesPerPeriod));
    const __m512i twoPeriods = _mm512_set1_epi16(static_cast<int16_t>(2 * kCodesPerPeriod));
    const __m512i r =
        foldOnce32(_mm512_add_epi16(foldOnce32(foldOnce32(v, twoPeriods), period), add), period);
    const __mmask32 marker =
        _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude))) |
        _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16(static_cast<int16_t>(kCodeSaturation))) |
        _mm512_cmpeq_epi16_mask(v, _mm512_set1_epi16(static_cast<int16_t>(kCodeAdcOverflow)));
    return _mm512_mask_mov_epi16(r, marker, v);
}

// The shared lane operations (rk_vec_ops.h) with the phase offset, for the DRNU kernel's body.
struct OffsetOpsAvx2 : rk_vec::OpsAvx2 {
    __attribute__((target("avx2,fma"), always_inline)) static inline I phaseOffset(I v, I add) {
        return phaseOffset16(v, add);
    }
};

struct OffsetOpsAvx512 : rk_vec::OpsAvx512 {
    RK_TARGET_AVX512 __attribute__((always_inline)) static inline I phaseOffset(I v, I add) {
        return phaseOffset32(v, add);
    }
};

}  // namespace epc

#endif
