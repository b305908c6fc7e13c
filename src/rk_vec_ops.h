// Lane operations of the vector kernels at two widths: 16-bit lanes sixteen (AVX2) or thirty-two
// (AVX-512) at a time, and 32-bit lanes eight or sixteen. A kernel written once over these gives
// the same lane values at both widths: every operation works lane by lane, or (the unpacks and
// packs) within each 128-bit part alike at both widths. Comparisons give lane masks of all ones,
// as AVX2 has them; the AVX-512 forms turn mask registers into such lanes. Shared by the EPC
// driver's kernels and the colour map; a kernel file includes its body once per width.
#pragma once

#include <cstdint>

#include "rk_simd.h"

#ifdef RK_SIMD_X86

namespace rk_vec {

#define RK_VEC_AVX2 __attribute__((target("avx2,fma"), always_inline)) static inline
#define RK_VEC_AVX512 RK_TARGET_AVX512 __attribute__((always_inline)) static inline

struct OpsAvx2 {
    using I = __m256i;
    using F = __m256;
    static constexpr int kLanes16 = 16;

    RK_VEC_AVX2 I load(const uint16_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    RK_VEC_AVX2 void store(uint16_t *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    // Bytes as 16-bit lanes, and back (signed lanes saturated to 0 ... 255).
    RK_VEC_AVX2 I loadBytes(const uint8_t *p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    RK_VEC_AVX2 void storeBytes(uint8_t *p, I v) {
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(p),
            _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    RK_VEC_AVX2 I set16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    RK_VEC_AVX2 I set32(int v) { return _mm256_set1_epi32(v); }
    RK_VEC_AVX2 I zero() { return _mm256_setzero_si256(); }

    RK_VEC_AVX2 I bitAnd(I a, I b) { return _mm256_and_si256(a, b); }
    RK_VEC_AVX2 I bitOr(I a, I b) { return _mm256_or_si256(a, b); }
    RK_VEC_AVX2 I bitXor(I a, I b) { return _mm256_xor_si256(a, b); }
    RK_VEC_AVX2 I andNot(I a, I b) { return _mm256_andnot_si256(a, b); }  // ~a & b
    // mask ? a : b, masks of whole 16-bit lanes
    RK_VEC_AVX2 I select(I mask, I a, I b) { return _mm256_blendv_epi8(b, a, mask); }

    RK_VEC_AVX2 I add16(I a, I b) { return _mm256_add_epi16(a, b); }
    RK_VEC_AVX2 I sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
    RK_VEC_AVX2 I subsU16(I a, I b) { return _mm256_subs_epu16(a, b); }
    RK_VEC_AVX2 I minU16(I a, I b) { return _mm256_min_epu16(a, b); }
    RK_VEC_AVX2 I max16(I a, I b) { return _mm256_max_epi16(a, b); }
    RK_VEC_AVX2 I abs16(I a) { return _mm256_abs_epi16(a); }
    RK_VEC_AVX2 I eq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
    RK_VEC_AVX2 I gt16(I a, I b) { return _mm256_cmpgt_epi16(a, b); }
    template <int N>
    RK_VEC_AVX2 I shr16(I a) {
        return _mm256_srli_epi16(a, N);
    }

    RK_VEC_AVX2 I unpackLo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
    RK_VEC_AVX2 I unpackHi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
    RK_VEC_AVX2 I packs32(I a, I b) { return _mm256_packs_epi32(a, b); }
    RK_VEC_AVX2 I madd16(I a, I b) { return _mm256_madd_epi16(a, b); }
    RK_VEC_AVX2 I shr32(I a, __m128i count) { return _mm256_srl_epi32(a, count); }
    template <int N>
    RK_VEC_AVX2 I shl32(I a) {
        return _mm256_slli_epi32(a, N);
    }
    template <int N>
    RK_VEC_AVX2 I shrImm32(I a) {
        return _mm256_srli_epi32(a, N);
    }

    RK_VEC_AVX2 F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
    RK_VEC_AVX2 I truncate(F a) { return _mm256_cvttps_epi32(a); }
    RK_VEC_AVX2 I roundNearest(F a) { return _mm256_cvtps_epi32(a); }
    RK_VEC_AVX2 F sqrt(F a) { return _mm256_sqrt_ps(a); }
    RK_VEC_AVX2 F div(F a, F b) { return _mm256_div_ps(a, b); }
    RK_VEC_AVX2 F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    // Lane i of the eight floats at table (32-byte aligned), for i = index 0 ... 7.
    RK_VEC_AVX2 F lookup8(const float *table, I index) {
        return _mm256_permutevar8x32_ps(_mm256_load_ps(table), index);
    }

    // ---- for DRNU mode 2 ----
    // Sixteen lanes from one tile (tiles of sixteen pixels, `stride` values apart).
    RK_VEC_AVX2 I loadTiles(const uint16_t *tile, size_t) { return load(tile); }
    // The lanes of one record of sixteen (the second is the AVX-512 step's).
    RK_VEC_AVX2 I loadSplit(const uint16_t *p0, const uint16_t *) { return load(p0); }
    RK_VEC_AVX2 void storeSplit(uint16_t *p0, uint16_t *, I v) { store(p0, v); }
    RK_VEC_AVX2 I loadBytesSplit(const uint8_t *p0, const uint8_t *) { return loadBytes(p0); }
    RK_VEC_AVX2 void storeBytesSplit(uint8_t *p0, uint8_t *, I v) { storeBytes(p0, v); }

    RK_VEC_AVX2 I le16U(I a, I b) { return _mm256_cmpeq_epi16(_mm256_max_epu16(a, b), b); }
    RK_VEC_AVX2 I addsU16(I a, I b) { return _mm256_adds_epu16(a, b); }
    RK_VEC_AVX2 I mulhiU16(I a, I b) { return _mm256_mulhi_epu16(a, b); }
    RK_VEC_AVX2 bool testz(I a, I b) { return _mm256_testz_si256(a, b) != 0; }
    RK_VEC_AVX2 int hminU16(I v) {
        const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return _mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xFFFF;
    }
    RK_VEC_AVX2 int hmaxU16(I v) {
        const __m128i m = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i inv = _mm_xor_si128(m, _mm_set1_epi16(-1));
        return 0xFFFF - (_mm_cvtsi128_si32(_mm_minpos_epu16(inv)) & 0xFFFF);
    }
    // Bit i set where lane i of a mask is.
    RK_VEC_AVX2 uint32_t laneBits(I mask) {
        return static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm256_castsi256_si128(mask), _mm256_extracti128_si256(mask, 1))));
    }

    RK_VEC_AVX2 I add32(I a, I b) { return _mm256_add_epi32(a, b); }
    RK_VEC_AVX2 I packus32(I a, I b) { return _mm256_packus_epi32(a, b); }
    RK_VEC_AVX2 F setF(float v) { return _mm256_set1_ps(v); }
    RK_VEC_AVX2 F asFloat(I a) { return _mm256_castsi256_ps(a); }
    RK_VEC_AVX2 F addF(F a, F b) { return _mm256_add_ps(a, b); }
    RK_VEC_AVX2 F subF(F a, F b) { return _mm256_sub_ps(a, b); }
    RK_VEC_AVX2 F mulF(F a, F b) { return _mm256_mul_ps(a, b); }
    RK_VEC_AVX2 F floorF(F a) { return _mm256_floor_ps(a); }
    RK_VEC_AVX2 F absF(F a) {
        return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
    }
    RK_VEC_AVX2 I gtF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }

    // Double precision over four groups of a step's lanes, in order.
    using D = __m256d;
    using H = __m128i;  // a group's 32-bit integers
    static constexpr int kGroups = 4;
    RK_VEC_AVX2 D groupD(I v, int q) {
        const __m128i h = q < 2 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
        return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(q % 2 ? _mm_srli_si128(h, 8) : h));
    }
    RK_VEC_AVX2 D setD(double v) { return _mm256_set1_pd(v); }
    RK_VEC_AVX2 D addD(D a, D b) { return _mm256_add_pd(a, b); }
    RK_VEC_AVX2 D subD(D a, D b) { return _mm256_sub_pd(a, b); }
    RK_VEC_AVX2 D mulD(D a, D b) { return _mm256_mul_pd(a, b); }
    RK_VEC_AVX2 D divD(D a, D b) { return _mm256_div_pd(a, b); }
    // round(): halves away from zero, from the exact fraction of truncation.
    RK_VEC_AVX2 H roundAway(D r) {
        const __m256d one = _mm256_set1_pd(1.0);
        const __m128i t = _mm256_cvttpd_epi32(r);
        const __m256d fr = _mm256_sub_pd(r, _mm256_cvtepi32_pd(t));
        const __m256d adjust =
            _mm256_sub_pd(_mm256_and_pd(_mm256_cmp_pd(fr, _mm256_set1_pd(0.5), _CMP_GE_OQ), one),
                          _mm256_and_pd(_mm256_cmp_pd(fr, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one));
        return _mm_add_epi32(t, _mm256_cvttpd_epi32(adjust));
    }
    // The groups' low 16 bits, in order.
    RK_VEC_AVX2 I packGroups(const H r[4]) {
        const __m128i low16 = _mm_set1_epi32(0xFFFF);
        return _mm256_set_m128i(
            _mm_packus_epi32(_mm_and_si128(r[2], low16), _mm_and_si128(r[3], low16)),
            _mm_packus_epi32(_mm_and_si128(r[0], low16), _mm_and_si128(r[1], low16)));
    }

    // ---- for the image filters and the colour map ----
    static constexpr int kLanes32 = 8;
    RK_VEC_AVX2 I maxU16(I a, I b) { return _mm256_max_epu16(a, b); }
    RK_VEC_AVX2 I sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
    RK_VEC_AVX2 I min32(I a, I b) { return _mm256_min_epi32(a, b); }
    RK_VEC_AVX2 I max32(I a, I b) { return _mm256_max_epi32(a, b); }
    RK_VEC_AVX2 I eq32(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    RK_VEC_AVX2 I gt32(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    RK_VEC_AVX2 I le32U(I a, I b) { return _mm256_cmpeq_epi32(_mm256_min_epu32(a, b), a); }
    // kLanes32 16-bit values, each widened to a 32-bit lane, and back (lanes 0 ... 65535).
    RK_VEC_AVX2 I loadWidened(const uint16_t *p) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    RK_VEC_AVX2 void storeNarrowed(uint16_t *p, I v) {
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(p),
            _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    RK_VEC_AVX2 F loadF(const float *p) { return _mm256_loadu_ps(p); }
    RK_VEC_AVX2 I geF(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
    // table[index] of each 32-bit lane.
    RK_VEC_AVX2 I gather32(const uint32_t *table, I index) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int *>(table), index, 4);
    }
    // The 32-bit lanes at any address.
    RK_VEC_AVX2 void storeRaw(void *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    // Three bytes of each 32-bit lane, 0, 1, 2 or (swapped) 2, 1, 0, stored as 3 kLanes32 bytes:
    // the order, then the store.
    RK_VEC_AVX2 I threeBytesOrder(bool swapped) {
        return swapped ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                       : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    }
    // Each 128-bit part's twelve bytes, then the parts joined: 24 bytes.
    RK_VEC_AVX2 void storeThreeBytes(uint8_t *p, I v, I order) {
        const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order),
                                                      _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(b));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), _mm256_extracti128_si256(b, 1));
    }
};

struct OpsAvx512 {
    using I = __m512i;
    using F = __m512;
    static constexpr int kLanes16 = 32;

    RK_VEC_AVX512 I lanes(__mmask32 m) { return _mm512_movm_epi16(m); }
    RK_VEC_AVX512 __mmask32 bits(I mask) { return _mm512_movepi16_mask(mask); }

    RK_VEC_AVX512 I load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    RK_VEC_AVX512 void store(uint16_t *p, I v) { _mm512_storeu_si512(p, v); }
    RK_VEC_AVX512 I loadBytes(const uint8_t *p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    // As packus: signed lanes saturated to 0 ... 255.
    RK_VEC_AVX512 void storeBytes(uint8_t *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                            _mm512_cvtusepi16_epi8(_mm512_max_epi16(v, _mm512_setzero_si512())));
    }
    RK_VEC_AVX512 I set16(int v) { return _mm512_set1_epi16(static_cast<int16_t>(v)); }
    RK_VEC_AVX512 I set32(int v) { return _mm512_set1_epi32(v); }
    RK_VEC_AVX512 I zero() { return _mm512_setzero_si512(); }

    RK_VEC_AVX512 I bitAnd(I a, I b) { return _mm512_and_si512(a, b); }
    RK_VEC_AVX512 I bitOr(I a, I b) { return _mm512_or_si512(a, b); }
    RK_VEC_AVX512 I bitXor(I a, I b) { return _mm512_xor_si512(a, b); }
    RK_VEC_AVX512 I andNot(I a, I b) { return _mm512_andnot_si512(a, b); }
    RK_VEC_AVX512 I select(I mask, I a, I b) { return _mm512_mask_blend_epi16(bits(mask), b, a); }

    RK_VEC_AVX512 I add16(I a, I b) { return _mm512_add_epi16(a, b); }
    RK_VEC_AVX512 I sub16(I a, I b) { return _mm512_sub_epi16(a, b); }
    RK_VEC_AVX512 I subsU16(I a, I b) { return _mm512_subs_epu16(a, b); }
    RK_VEC_AVX512 I minU16(I a, I b) { return _mm512_min_epu16(a, b); }
    RK_VEC_AVX512 I max16(I a, I b) { return _mm512_max_epi16(a, b); }
    RK_VEC_AVX512 I abs16(I a) { return _mm512_abs_epi16(a); }
    RK_VEC_AVX512 I eq16(I a, I b) { return lanes(_mm512_cmpeq_epi16_mask(a, b)); }
    RK_VEC_AVX512 I gt16(I a, I b) { return lanes(_mm512_cmpgt_epi16_mask(a, b)); }
    template <int N>
    RK_VEC_AVX512 I shr16(I a) {
        return _mm512_srli_epi16(a, N);
    }

    RK_VEC_AVX512 I unpackLo16(I a, I b) { return _mm512_unpacklo_epi16(a, b); }
    RK_VEC_AVX512 I unpackHi16(I a, I b) { return _mm512_unpackhi_epi16(a, b); }
    RK_VEC_AVX512 I packs32(I a, I b) { return _mm512_packs_epi32(a, b); }
    RK_VEC_AVX512 I madd16(I a, I b) { return _mm512_madd_epi16(a, b); }
    RK_VEC_AVX512 I shr32(I a, __m128i count) { return _mm512_srl_epi32(a, count); }
    template <int N>
    RK_VEC_AVX512 I shl32(I a) {
        return _mm512_slli_epi32(a, N);
    }
    template <int N>
    RK_VEC_AVX512 I shrImm32(I a) {
        return _mm512_srli_epi32(a, N);
    }

    RK_VEC_AVX512 F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
    RK_VEC_AVX512 I truncate(F a) { return _mm512_cvttps_epi32(a); }
    RK_VEC_AVX512 I roundNearest(F a) { return _mm512_cvtps_epi32(a); }
    RK_VEC_AVX512 F sqrt(F a) { return _mm512_sqrt_ps(a); }
    RK_VEC_AVX512 F div(F a, F b) { return _mm512_div_ps(a, b); }
    RK_VEC_AVX512 F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    RK_VEC_AVX512 F lookup8(const float *table, I index) {
        return _mm512_permutexvar_ps(index, _mm512_broadcast_f32x8(_mm256_load_ps(table)));
    }

    // ---- for DRNU mode 2 ----
    RK_VEC_AVX512 I join(__m256i lo, __m256i hi) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    }
    RK_VEC_AVX512 __m256i at256(const uint16_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    // Lanes 0-15 from one tile, 16-31 from the next, `stride` values on.
    RK_VEC_AVX512 I loadTiles(const uint16_t *tile, size_t stride) {
        return join(at256(tile), at256(tile + stride));
    }
    RK_VEC_AVX512 I loadSplit(const uint16_t *p0, const uint16_t *p1) {
        return join(at256(p0), at256(p1));
    }
    RK_VEC_AVX512 void storeSplit(uint16_t *p0, uint16_t *p1, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p0), _mm512_castsi512_si256(v));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p1), _mm512_extracti64x4_epi64(v, 1));
    }
    RK_VEC_AVX512 I loadBytesSplit(const uint8_t *p0, const uint8_t *p1) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1));
        return _mm512_cvtepu8_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1));
    }
    RK_VEC_AVX512 void storeBytesSplit(uint8_t *p0, uint8_t *p1, I v) {
        const __m256i b = _mm512_cvtusepi16_epi8(_mm512_max_epi16(v, _mm512_setzero_si512()));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p0), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p1), _mm256_extracti128_si256(b, 1));
    }

    RK_VEC_AVX512 I le16U(I a, I b) { return lanes(_mm512_cmple_epu16_mask(a, b)); }
    RK_VEC_AVX512 I addsU16(I a, I b) { return _mm512_adds_epu16(a, b); }
    RK_VEC_AVX512 I mulhiU16(I a, I b) { return _mm512_mulhi_epu16(a, b); }
    RK_VEC_AVX512 bool testz(I a, I b) { return _mm512_test_epi16_mask(a, b) == 0; }
    RK_VEC_AVX512 int hminU16(I v) {
        return OpsAvx2::hminU16(
            _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1)));
    }
    RK_VEC_AVX512 int hmaxU16(I v) {
        return OpsAvx2::hmaxU16(
            _mm256_max_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1)));
    }
    RK_VEC_AVX512 uint32_t laneBits(I mask) { return bits(mask); }

    RK_VEC_AVX512 I add32(I a, I b) { return _mm512_add_epi32(a, b); }
    RK_VEC_AVX512 I packus32(I a, I b) { return _mm512_packus_epi32(a, b); }
    RK_VEC_AVX512 F setF(float v) { return _mm512_set1_ps(v); }
    RK_VEC_AVX512 F asFloat(I a) { return _mm512_castsi512_ps(a); }
    RK_VEC_AVX512 F addF(F a, F b) { return _mm512_add_ps(a, b); }
    RK_VEC_AVX512 F subF(F a, F b) { return _mm512_sub_ps(a, b); }
    RK_VEC_AVX512 F mulF(F a, F b) { return _mm512_mul_ps(a, b); }
    RK_VEC_AVX512 F floorF(F a) {
        return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    RK_VEC_AVX512 F absF(F a) {
        return _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7FFFFFFF)));
    }
    RK_VEC_AVX512 I gtF(F a, F b) {
        return _mm512_movm_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ));
    }

    using D = __m512d;
    using H = __m256i;
    static constexpr int kGroups = 4;
    RK_VEC_AVX512 D groupD(I v, int q) {
        __m128i part;
        switch (q) {  // the lane index must be a constant
            case 0:
                part = _mm512_extracti32x4_epi32(v, 0);
                break;
            case 1:
                part = _mm512_extracti32x4_epi32(v, 1);
                break;
            case 2:
                part = _mm512_extracti32x4_epi32(v, 2);
                break;
            default:
                part = _mm512_extracti32x4_epi32(v, 3);
                break;
        }
        return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(part));
    }
    RK_VEC_AVX512 D setD(double v) { return _mm512_set1_pd(v); }
    RK_VEC_AVX512 D addD(D a, D b) { return _mm512_add_pd(a, b); }
    RK_VEC_AVX512 D subD(D a, D b) { return _mm512_sub_pd(a, b); }
    RK_VEC_AVX512 D mulD(D a, D b) { return _mm512_mul_pd(a, b); }
    RK_VEC_AVX512 D divD(D a, D b) { return _mm512_div_pd(a, b); }
    RK_VEC_AVX512 H roundAway(D r) {
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i t = _mm512_cvttpd_epi32(r);
        const __m512d fr = _mm512_sub_pd(r, _mm512_cvtepi32_pd(t));
        const __mmask8 up = _mm512_cmp_pd_mask(fr, _mm512_set1_pd(0.5), _CMP_GE_OQ);
        const __mmask8 down = _mm512_cmp_pd_mask(fr, _mm512_set1_pd(-0.5), _CMP_LE_OQ);
        const __m256i raised = _mm256_mask_add_epi32(t, up, t, one);
        return _mm256_mask_sub_epi32(raised, down, raised, one);
    }
    // Truncation to 16 bits keeps the low 16 bits, as packGroups of AVX2 does.
    RK_VEC_AVX512 I packGroups(const H r[4]) {
        const __m256i lo = _mm512_cvtepi32_epi16(join(r[0], r[1]));
        const __m256i hi = _mm512_cvtepi32_epi16(join(r[2], r[3]));
        return join(lo, hi);
    }

    // ---- for the image filters and the colour map ----
    static constexpr int kLanes32 = 16;
    RK_VEC_AVX512 I maxU16(I a, I b) { return _mm512_max_epu16(a, b); }
    RK_VEC_AVX512 I sub32(I a, I b) { return _mm512_sub_epi32(a, b); }
    RK_VEC_AVX512 I min32(I a, I b) { return _mm512_min_epi32(a, b); }
    RK_VEC_AVX512 I max32(I a, I b) { return _mm512_max_epi32(a, b); }
    RK_VEC_AVX512 I eq32(I a, I b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
    RK_VEC_AVX512 I gt32(I a, I b) { return _mm512_movm_epi32(_mm512_cmpgt_epi32_mask(a, b)); }
    RK_VEC_AVX512 I le32U(I a, I b) { return _mm512_movm_epi32(_mm512_cmple_epu32_mask(a, b)); }
    // Lanes 0 ... 65535: the narrowing keeps them, as the AVX2 pack does.
    RK_VEC_AVX512 I loadWidened(const uint16_t *p) {
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    RK_VEC_AVX512 void storeNarrowed(uint16_t *p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_cvtepi32_epi16(v));
    }
    RK_VEC_AVX512 F loadF(const float *p) { return _mm512_loadu_ps(p); }
    RK_VEC_AVX512 I geF(F a, F b) {
        return _mm512_movm_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ));
    }
    RK_VEC_AVX512 I gather32(const uint32_t *table, I index) {
        return _mm512_i32gather_epi32(index, static_cast<const void *>(table), 4);
    }
    RK_VEC_AVX512 void storeRaw(void *p, I v) { _mm512_storeu_si512(p, v); }
    RK_VEC_AVX512 I threeBytesOrder(bool swapped) {
        return _mm512_broadcast_i32x4(
            swapped ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                    : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    }
    // Each 128-bit part's twelve bytes, the parts joined and stored as 48.
    RK_VEC_AVX512 void storeThreeBytes(uint8_t *p, I v, I order) {
        const __m512i join =
            _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
        _mm512_mask_storeu_epi32(p, 0x0FFF,
                                 _mm512_permutexvar_epi32(join, _mm512_shuffle_epi8(v, order)));
    }
};

}  // namespace rk_vec

#endif
