// Header search inside payload bytes (see rk_stream_scan.h). The search runs with the copy into
// the frame, 16 bytes at a time: the bytes are loaded for the copy anyway, so looking at the
// sync word costs a compare per load rather than a second pass over the payload.
#include "rk_stream_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "rk_cpu.h"
#endif

namespace {

constexpr uint8_t kSync0 = RK_STREAM_SYNC & 0xFF;
constexpr uint8_t kSync1 = RK_STREAM_SYNC >> 8;

// Headers lost with the bytes may put the first one found a few indices further on.
constexpr uint16_t kIdxWindow = 16;

// A header with the wanted index, or one of the few after it, at p (36 bytes readable).
bool hdr_at(const uint8_t *p, uint16_t idx) {
    if (p[0] != kSync0 || p[1] != kSync1) return false;
    const uint16_t got = static_cast<uint16_t>(p[2] | p[3] << 8);
    if (static_cast<uint16_t>(got - idx) >= kIdxWindow) return false;
    rk_stream_hdr_t h;
    std::memcpy(&h, p, sizeof h);
    return rk_stream_hdr_valid(h);
}

// Offset of the first header with idx among the sync words flagged in mask (bit k: offset
// base + k), or -1.
long first_hdr_in_mask(const uint8_t *p, size_t base, unsigned mask, size_t last, uint16_t idx) {
    while (mask != 0) {
        const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
        if (at <= last && hdr_at(p + at, idx)) return static_cast<long>(at);
        mask &= mask - 1;
    }
    return -1;
}

// Byte-wise search of [from, last] for the wanted header; n when none.
size_t scan_bytes(const uint8_t *p, size_t from, size_t last, size_t n, uint16_t idx) {
    for (size_t i = from; i <= last; ++i) {
        if (p[i] == kSync0 && hdr_at(p + i, idx)) return i;
    }
    return n;
}

#if defined(__x86_64__)
// 64 bytes a step: two 32-byte loads for the copy and two more, a byte further on, for the
// second sync byte. Returns the offset reached (all bytes before it copied, no header there) or
// the header's offset.
__attribute__((target("avx2"))) size_t copy_scan_avx2(uint8_t *dst, const uint8_t *src, size_t n,
                                                      size_t last, uint16_t idx, bool *found) {
    const __m256i s0 = _mm256_set1_epi8(static_cast<char>(kSync0));
    const __m256i s1 = _mm256_set1_epi8(static_cast<char>(kSync1));
    size_t i = 0;
    for (; i + 65 <= n && i <= last; i += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 1));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 33));
        const __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, s0), _mm256_cmpeq_epi8(b0, s1));
        const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, s0), _mm256_cmpeq_epi8(b1, s1));
        if (!_mm256_testz_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h0, h1))) {
            const unsigned m0 = static_cast<unsigned>(_mm256_movemask_epi8(h0));
            const unsigned m1 = static_cast<unsigned>(_mm256_movemask_epi8(h1));
            long at = first_hdr_in_mask(src, i, m0, last, idx);
            if (at < 0) at = first_hdr_in_mask(src, i + 32, m1, last, idx);
            if (at >= 0) {
                if (dst) std::memcpy(dst + i, src + i, static_cast<size_t>(at) - i);
                *found = true;
                return static_cast<size_t>(at);
            }
        }
        if (dst) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a0);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), a1);
        }
    }
    return i;
}
#endif

size_t copy_scan(uint8_t *dst, const uint8_t *src, size_t n, uint16_t idx) {
    if (n < RK_STREAM_HDR_LEN) {
        if (dst) std::memcpy(dst, src, n);
        return n;
    }
    const size_t last = n - RK_STREAM_HDR_LEN;  // the last offset a whole header fits at
    size_t i = 0;
#if defined(__x86_64__)
    if (rk_cpu_avx2()) {
        bool found = false;
        i = copy_scan_avx2(dst, src, n, last, idx, &found);
        if (found) return i;
    }
#endif
#if defined(__SSE2__)
    const __m128i s0 = _mm_set1_epi8(static_cast<char>(kSync0));
    const __m128i s1 = _mm_set1_epi8(static_cast<char>(kSync1));
    for (; i + 17 <= n && i <= last; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 1));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, s0), _mm_cmpeq_epi8(b, s1))));
        if (m != 0) {
            const long at = first_hdr_in_mask(src, i, m, last, idx);
            if (at >= 0) {
                if (dst) std::memcpy(dst + i, src + i, static_cast<size_t>(at) - i);
                return static_cast<size_t>(at);
            }
        }
        if (dst) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), a);
    }
#endif
    const size_t at = i <= last ? scan_bytes(src, i, last, n, idx) : n;
    if (dst) std::memcpy(dst + i, src + i, at - i);
    return at;
}

}  // namespace

size_t rk_stream_copy_until_hdr(uint8_t *dst, const uint8_t *src, size_t n, uint16_t idx) {
    return copy_scan(dst, src, n, idx);
}

size_t rk_stream_find_hdr(const uint8_t *p, size_t n, uint16_t idx) {
    return copy_scan(nullptr, p, n, idx);
}
