// Lane operations of the EPC vector kernels at two widths: 16-bit lanes sixteen (AVX2) or
// thirty-two (AVX-512) at a time, and 32-bit lanes eight or sixteen. A kernel written once over
// these gives the same lane values at both widths: every operation works lane by lane, or (the
// unpacks and packs) within each 128-bit part alike at both widths. Comparisons give lane masks
// of all ones, as AVX2 has them; the AVX-512 forms turn mask registers into such lanes.
#pragma once

#include <cstdint>

#include "rk_simd.h"

#ifdef RK_SIMD_X86

namespace epc {

#define EPC_OPS_AVX2 __attribute__((target("avx2,fma"), always_inline)) static inline
#define EPC_OPS_AVX512 RK_TARGET_AVX512 __attribute__((always_inline)) static inline

struct OpsAvx2 {
    using I = __m256i;
    using F = __m256;
    static constexpr int kLanes16 = 16;

    EPC_OPS_AVX2 I load(const uint16_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    EPC_OPS_AVX2 void store(uint16_t *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    // Bytes as 16-bit lanes, and back (each lane 0 ... 255).
    EPC_OPS_AVX2 I loadBytes(const uint8_t *p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    EPC_OPS_AVX2 void storeBytes(uint8_t *p, I v) {
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(p),
            _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    EPC_OPS_AVX2 I set16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    EPC_OPS_AVX2 I set32(int v) { return _mm256_set1_epi32(v); }
    EPC_OPS_AVX2 I zero() { return _mm256_setzero_si256(); }

    EPC_OPS_AVX2 I bitAnd(I a, I b) { return _mm256_and_si256(a, b); }
    EPC_OPS_AVX2 I bitOr(I a, I b) { return _mm256_or_si256(a, b); }
    EPC_OPS_AVX2 I bitXor(I a, I b) { return _mm256_xor_si256(a, b); }
    EPC_OPS_AVX2 I andNot(I a, I b) { return _mm256_andnot_si256(a, b); }  // ~a & b
    // mask ? a : b, masks of whole 16-bit lanes
    EPC_OPS_AVX2 I select(I mask, I a, I b) { return _mm256_blendv_epi8(b, a, mask); }

    EPC_OPS_AVX2 I add16(I a, I b) { return _mm256_add_epi16(a, b); }
    EPC_OPS_AVX2 I sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
    EPC_OPS_AVX2 I subsU16(I a, I b) { return _mm256_subs_epu16(a, b); }
    EPC_OPS_AVX2 I minU16(I a, I b) { return _mm256_min_epu16(a, b); }
    EPC_OPS_AVX2 I max16(I a, I b) { return _mm256_max_epi16(a, b); }
    EPC_OPS_AVX2 I abs16(I a) { return _mm256_abs_epi16(a); }
    EPC_OPS_AVX2 I eq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
    EPC_OPS_AVX2 I gt16(I a, I b) { return _mm256_cmpgt_epi16(a, b); }
    template <int N>
    EPC_OPS_AVX2 I shr16(I a) {
        return _mm256_srli_epi16(a, N);
    }

    EPC_OPS_AVX2 I unpackLo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
    EPC_OPS_AVX2 I unpackHi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
    EPC_OPS_AVX2 I packs32(I a, I b) { return _mm256_packs_epi32(a, b); }
    EPC_OPS_AVX2 I madd16(I a, I b) { return _mm256_madd_epi16(a, b); }
    EPC_OPS_AVX2 I shr32(I a, __m128i count) { return _mm256_srl_epi32(a, count); }
    template <int N>
    EPC_OPS_AVX2 I shl32(I a) {
        return _mm256_slli_epi32(a, N);
    }
    template <int N>
    EPC_OPS_AVX2 I shrImm32(I a) {
        return _mm256_srli_epi32(a, N);
    }

    EPC_OPS_AVX2 F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
    EPC_OPS_AVX2 I truncate(F a) { return _mm256_cvttps_epi32(a); }
    EPC_OPS_AVX2 I roundNearest(F a) { return _mm256_cvtps_epi32(a); }
    EPC_OPS_AVX2 F sqrt(F a) { return _mm256_sqrt_ps(a); }
    EPC_OPS_AVX2 F div(F a, F b) { return _mm256_div_ps(a, b); }
    EPC_OPS_AVX2 F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    // Lane i of the eight floats at table (32-byte aligned), for i = index 0 ... 7.
    EPC_OPS_AVX2 F lookup8(const float *table, I index) {
        return _mm256_permutevar8x32_ps(_mm256_load_ps(table), index);
    }
};

struct OpsAvx512 {
    using I = __m512i;
    using F = __m512;
    static constexpr int kLanes16 = 32;

    EPC_OPS_AVX512 I lanes(__mmask32 m) { return _mm512_movm_epi16(m); }
    EPC_OPS_AVX512 __mmask32 bits(I mask) { return _mm512_movepi16_mask(mask); }

    EPC_OPS_AVX512 I load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    EPC_OPS_AVX512 void store(uint16_t *p, I v) { _mm512_storeu_si512(p, v); }
    EPC_OPS_AVX512 I loadBytes(const uint8_t *p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    EPC_OPS_AVX512 void storeBytes(uint8_t *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_cvtepi16_epi8(v));
    }
    EPC_OPS_AVX512 I set16(int v) { return _mm512_set1_epi16(static_cast<int16_t>(v)); }
    EPC_OPS_AVX512 I set32(int v) { return _mm512_set1_epi32(v); }
    EPC_OPS_AVX512 I zero() { return _mm512_setzero_si512(); }

    EPC_OPS_AVX512 I bitAnd(I a, I b) { return _mm512_and_si512(a, b); }
    EPC_OPS_AVX512 I bitOr(I a, I b) { return _mm512_or_si512(a, b); }
    EPC_OPS_AVX512 I bitXor(I a, I b) { return _mm512_xor_si512(a, b); }
    EPC_OPS_AVX512 I andNot(I a, I b) { return _mm512_andnot_si512(a, b); }
    EPC_OPS_AVX512 I select(I mask, I a, I b) { return _mm512_mask_blend_epi16(bits(mask), b, a); }

    EPC_OPS_AVX512 I add16(I a, I b) { return _mm512_add_epi16(a, b); }
    EPC_OPS_AVX512 I sub16(I a, I b) { return _mm512_sub_epi16(a, b); }
    EPC_OPS_AVX512 I subsU16(I a, I b) { return _mm512_subs_epu16(a, b); }
    EPC_OPS_AVX512 I minU16(I a, I b) { return _mm512_min_epu16(a, b); }
    EPC_OPS_AVX512 I max16(I a, I b) { return _mm512_max_epi16(a, b); }
    EPC_OPS_AVX512 I abs16(I a) { return _mm512_abs_epi16(a); }
    EPC_OPS_AVX512 I eq16(I a, I b) { return lanes(_mm512_cmpeq_epi16_mask(a, b)); }
    EPC_OPS_AVX512 I gt16(I a, I b) { return lanes(_mm512_cmpgt_epi16_mask(a, b)); }
    template <int N>
    EPC_OPS_AVX512 I shr16(I a) {
        return _mm512_srli_epi16(a, N);
    }

    EPC_OPS_AVX512 I unpackLo16(I a, I b) { return _mm512_unpacklo_epi16(a, b); }
    EPC_OPS_AVX512 I unpackHi16(I a, I b) { return _mm512_unpackhi_epi16(a, b); }
    EPC_OPS_AVX512 I packs32(I a, I b) { return _mm512_packs_epi32(a, b); }
    EPC_OPS_AVX512 I madd16(I a, I b) { return _mm512_madd_epi16(a, b); }
    EPC_OPS_AVX512 I shr32(I a, __m128i count) { return _mm512_srl_epi32(a, count); }
    template <int N>
    EPC_OPS_AVX512 I shl32(I a) {
        return _mm512_slli_epi32(a, N);
    }
    template <int N>
    EPC_OPS_AVX512 I shrImm32(I a) {
        return _mm512_srli_epi32(a, N);
    }

    EPC_OPS_AVX512 F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
    EPC_OPS_AVX512 I truncate(F a) { return _mm512_cvttps_epi32(a); }
    EPC_OPS_AVX512 I roundNearest(F a) { return _mm512_cvtps_epi32(a); }
    EPC_OPS_AVX512 F sqrt(F a) { return _mm512_sqrt_ps(a); }
    EPC_OPS_AVX512 F div(F a, F b) { return _mm512_div_ps(a, b); }
    EPC_OPS_AVX512 F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    EPC_OPS_AVX512 F lookup8(const float *table, I index) {
        return _mm512_permutexvar_ps(index, _mm512_broadcast_f32x8(_mm256_load_ps(table)));
    }
};

}  // namespace epc

#endif
