#include "driver/epc/offset_vec.h"

#include "rk_cpu.h"

namespace epc {

namespace {

#ifdef EPC_OFFSET_VECTOR

__attribute__((target("avx2"))) int offsetAvx2(uint16_t *codes, int n, uint16_t add) {
    const __m256i a = _mm256_set1_epi16(static_cast<int16_t>(add));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        auto *p = reinterpret_cast<__m256i *>(codes + i);
        _mm256_storeu_si256(p, phaseOffset16(_mm256_loadu_si256(p), a));
    }
    return i;
}

RK_TARGET_AVX512 int offsetAvx512(uint16_t *codes, int n, uint16_t add) {
    const __m512i a = _mm512_set1_epi16(static_cast<int16_t>(add));
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        _mm512_storeu_si512(codes + i, phaseOffset32(_mm512_loadu_si512(codes + i), a));
    }
    return i;
}

#endif

}  // namespace

void phaseOffsetSpan(uint16_t *codes, int n, uint16_t add) {
    int i = 0;
#ifdef EPC_OFFSET_VECTOR
    if (rk_cpu_avx512()) {
        i = offsetAvx512(codes, n, add);
    } else if (rk_cpu_avx2()) {
        i = offsetAvx2(codes, n, add);
    }
#endif
    for (; i < n; ++i) codes[i] = phaseOffsetOf(codes[i], add);
}

}  // namespace epc
