#include "driver/epc/calc_kernel.h"

#include <atomic>

#include "driver/epc/atan_poly.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/pipeline.h"
#include "rk_cpu.h"
#include "rk_simd.h"
#include "rk_vec_ops.h"

#ifdef RK_SIMD_X86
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

// Sixteen pixels per step in 16-bit lanes (thirty-two with AVX-512); the amplitude's root and
// the table index leave them for 32-bit lanes. The kernel itself is calc_kernel_body.h, built
// once per width.

namespace avx2k {
using O = rk_vec::OpsAvx2;
#define EPC_K __attribute__((target("avx2,fma")))
template <int NS, bool EPC635, bool SAT, int KIND>
void narrowSpan(const PixelSettings &s, const SpanPlanes &in, uint32_t slot0, uint32_t len,
                const SpanOut &out) {
    sineSpanScalar(s, NS, in, slot0, 0, len, out);
}
#include "driver/epc/calc_kernel_body.h"
#undef EPC_K
}  // namespace avx2k

namespace avx512k {
using O = rk_vec::OpsAvx512;
#define EPC_K RK_TARGET_AVX512
// A span shorter than thirty-two pixels: the AVX2 kernel (or the per-pixel code below sixteen).
template <int NS, bool EPC635, bool SAT, int KIND>
void narrowSpan(const PixelSettings &s, const SpanPlanes &in, uint32_t slot0, uint32_t len,
                const SpanOut &out) {
    avx2k::sineSpanWide<NS, EPC635, SAT, KIND>(s, in, slot0, len, out);
}
#include "driver/epc/calc_kernel_body.h"
#undef EPC_K
}  // namespace avx512k

// True when the polynomials give every table entry.
__attribute__((target("avx2,fma"))) bool atanPolyMatchesTable() {
    for (int i = 0; i < numLutValue; i += 8) {
        alignas(32) int32_t got[8];
        const __m256i index =
            _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_store_si256(reinterpret_cast<__m256i *>(got), avx2k::atanTable(index));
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
        const SpanFn fn =
            rk_cpu_avx512() ? avx512k::spanFn(ns, s, out.kind) : avx2k::spanFn(ns, s, out.kind);
        fn(s, in, slot0, len, out);
        return;
    }
#endif
    sineSpanScalar(s, ns, in, slot0, 0, len, out);
}

}  // namespace epc
