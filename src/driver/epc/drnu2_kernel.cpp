// DRNU mode 2, sixteen pixels at a time (AVX2 and FMA, chosen at run time).
//
// Where a pixel's images never fall from one to the next, exactly one pair k, k + 1 holds
// m_k <= v < m_k+1 for a value strictly between the pixel's minimum and maximum, and k + 1 is
// the number of images at or below v: counted instead of searched. With at most 31 images the
// search of Drnu2::correct stays inside its window and finds that same pair.
//
// The comparisons run on whole numbers: for a whole m, m <= v exactly when m <= floor(v), and
// v <= m exactly when ceil(v) <= m. The frame's shift T x K is the same for every pixel, so
// floor(v) and ceil(v) are the sample minus a constant, unless a value could round onto a whole
// number (a shift within 1e-6 of one that is not whole itself), which leaves the frame to the
// per-pixel rule.
//
// The count runs over a window of images around each block's guessed slots (the pixel's span
// scaled to the images); what the window counts is a prefix of the pixel's images, complete
// when the window's first image is counted (or it is image 0) and its last is not (or it is the
// last image); otherwise the block is counted over all images.
//
// The interpolation runs in single precision with a bound on its error: a code whose value lies
// farther from a rounding tie than that bound rounds to the same whole number as the double
// precision rule; a block with a value near a tie is computed again in double precision, in the
// same operations and order as Drnu2::interpolate.
//
// Each pixel keeps its pair from the last frame with the images just below and above it: a
// value still inside the pair, or inside the pair just below or above, needs no count (the image
// beyond a new pair is unknown until the pixel is counted again). A block with any other lane
// counts all its lanes, which finds the images that earlier moves left unknown. On the
// benchmark's drifting scene 8 % of the blocks count, where the pair alone left two thirds.
//
// A row's blocks go through the work in passes (classify, count, interpolate), a group of
// blocks at a time, so that the processor overlaps the reads of many blocks' windows.
#include <algorithm>
#include <cmath>

#include "driver/epc/calibration.h"
#include "driver/epc/drnu2.h"
#include "driver/epc/offset_vec.h"
#include "driver/epc/pipeline.h"
#include "rk_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPC_DRNU_AVX2 1
#endif

namespace epc {

#ifdef EPC_DRNU_AVX2

namespace {

// Pixels whose images fall somewhere (no slot guess) are marked by their slot: the frame's pass
// over the pairs then tells them without reading the guesses.
constexpr uint8_t kUnorderedSlot = 255;

void forgetPairs(Drnu2Cache &cache, const CalibrationState &cal, int set) {
    Drnu2Pairs empty;
    for (int i = 0; i < kCalTileLanes; ++i) {
        empty.below[i] = kNoImageBelow;
        empty.lo[i] = 65535;  // never at or below a value
        empty.hi[i] = 0;
        empty.above[i] = kNoImageAbove;
    }
    const uint16_t *guess = cal.distImagesDRNUGuess[set];
    for (int blk = 0; blk < kDrnuPairBlocks; ++blk) {
        Drnu2Pairs &b = cache.pairs[set][blk];
        b = empty;  // whole records: the copy moves them in wide stores
        for (int i = 0; i < kCalTileLanes; ++i) {
            const int c = blk * kCalTileLanes + i;
            b.slot[i] = c < kMaxPixels && guess[c] != 0 ? 0 : kUnorderedSlot;
        }
    }
    cache.pairsOfLoad[set] = cal.distImagesLoads[set];
}

#define EPC_TARGET __attribute__((target("avx2,fma")))

// Sixteen 16-bit lanes, four at a time as 32-bit integers.
EPC_TARGET inline __m128i quarter(__m256i v, int q) {
    const __m128i h = q < 2 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
    return _mm_cvtepu16_epi32(q % 2 ? _mm_srli_si128(h, 8) : h);
}

// Unsigned 16-bit comparisons as lane masks.
EPC_TARGET inline __m256i le16(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi16(_mm256_max_epu16(a, b), b);  // a <= b
}

EPC_TARGET inline int hmin16(__m256i v) {
    const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xFFFF;
}

EPC_TARGET inline int hmax16(__m256i v) {
    const __m128i m = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i inv = _mm_xor_si128(m, _mm_set1_epi16(-1));
    return 0xFFFF - (_mm_cvtsi128_si32(_mm_minpos_epu16(inv)) & 0xFFFF);
}

EPC_TARGET inline unsigned laneBits(__m256i mask16) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm256_castsi256_si128(mask16), _mm256_extracti128_si256(mask16, 1))));
}

// A pixel's pair k, k + 1 (the count, or the slot k), with images k - 1 and k + 2 where known.
struct PairCount {
    __m256i count, m0, m1, below, above;
};

// Loads and stores of the tables and pairs. Unaligned forms, which cost the same as aligned ones
// on the aligned addresses the pipeline gives them, and do not fault where a caller's is not.
EPC_TARGET inline __m256i at(const uint16_t *v) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(v));
}

EPC_TARGET inline void to(uint16_t *v, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v), x);
}

// Images at or below f over the window [first, last] of one tile, in order: the count, the last
// image counted and the one before it, the first image not counted and the one after it. The
// neighbours that the window does not hold are unknown.
EPC_TARGET inline PairCount countPair(const uint16_t *tile, __m256i f, int first, int last) {
    const __m256i ones = _mm256_set1_epi16(-1);
    PairCount r{_mm256_setzero_si256(), ones, ones, ones, ones};
    __m256i beyond = _mm256_setzero_si256();  // an image above f was counted
    __m256i second = _mm256_setzero_si256();  // and another after it
    const uint16_t *p = tile + static_cast<size_t>(first) * kCalTileLanes;
    for (int k = first; k <= last; ++k, p += kCalTileLanes) {
        const __m256i m = at(p);
        const __m256i le = le16(m, f);
        const __m256i after = _mm256_andnot_si256(le, beyond);
        r.count = _mm256_sub_epi16(r.count, le);
        r.below = _mm256_blendv_epi8(r.below, r.m0, le);
        r.m0 = _mm256_blendv_epi8(r.m0, m, le);
        r.m1 = _mm256_min_epu16(r.m1, _mm256_or_si256(m, le));
        r.above = _mm256_min_epu16(r.above, _mm256_or_si256(m, _mm256_xor_si256(after, ones)));
        second = _mm256_or_si256(second, after);
        beyond = _mm256_or_si256(beyond, _mm256_xor_si256(le, ones));
    }
    // Image 0 has none below; the first counted image's `below` is kNoImageBelow already.
    r.above = _mm256_blendv_epi8(_mm256_set1_epi16(kNoImageAbove), r.above, second);
    return r;
}

EPC_TARGET inline PairCount loadPairs(const Drnu2Pairs &b) {
    return PairCount{
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b.slot))), at(b.lo),
        at(b.hi), at(b.below), at(b.above)};
}

EPC_TARGET inline void storePairs(Drnu2Pairs &b, const PairCount &pc) {
    to(b.lo, pc.m0);
    to(b.hi, pc.m1);
    to(b.below, pc.below);
    to(b.above, pc.above);
    const __m128i s8 =
        _mm_packus_epi16(_mm256_castsi256_si128(pc.count), _mm256_extracti128_si256(pc.count, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(b.slot), s8);
}

EPC_TARGET inline PairCount blendPairs(const PairCount &a, const PairCount &b, __m256i mask) {
    return PairCount{_mm256_blendv_epi8(a.count, b.count, mask),
                     _mm256_blendv_epi8(a.m0, b.m0, mask), _mm256_blendv_epi8(a.m1, b.m1, mask),
                     _mm256_blendv_epi8(a.below, b.below, mask),
                     _mm256_blendv_epi8(a.above, b.above, mask)};
}

// The last frame's pairs against this frame's values: lanes whose pair still holds keep it,
// lanes that moved one pair down or up take the neighbouring pair (its outer neighbour is then
// unknown); `count` gets the lanes left to count.
EPC_TARGET inline PairCount followPairs(const PairCount &last, __m256i f, __m256i ordered,
                                        __m256i &count) {
    const __m256i loLe = le16(last.m0, f);
    const __m256i hiLe = le16(last.m1, f);
    const __m256i held = _mm256_andnot_si256(hiLe, _mm256_and_si256(loLe, ordered));
    // below <= f < m0, and m1 <= f < above
    const __m256i down = _mm256_andnot_si256(loLe, _mm256_and_si256(le16(last.below, f), ordered));
    const __m256i up = _mm256_andnot_si256(le16(last.above, f), _mm256_and_si256(hiLe, ordered));
    const PairCount lower{_mm256_add_epi16(last.count, _mm256_set1_epi16(-1)), last.below, last.m0,
                          _mm256_set1_epi16(kNoImageBelow), last.m1};
    const PairCount upper{_mm256_add_epi16(last.count, _mm256_set1_epi16(1)), last.m1, last.above,
                          last.m0, _mm256_set1_epi16(kNoImageAbove)};
    count = _mm256_andnot_si256(_mm256_or_si256(held, _mm256_or_si256(down, up)), ordered);
    return blendPairs(blendPairs(last, lower, down), upper, up);
}

// Half h of sixteen unsigned 16-bit lanes as floats, exactly: each lane as the low half of the
// float 2^23 + x, less 2^23. The halves hold the lanes in the order of the unpacks (0-3 and 8-11,
// then 4-7 and 12-15), which packing 32-bit lanes back into 16 bits undoes.
EPC_TARGET inline __m256 halfPs(__m256i v, int h) {
    const __m256i high = _mm256_set1_epi16(0x4B00);
    const __m256i x = h ? _mm256_unpackhi_epi16(v, high) : _mm256_unpacklo_epi16(v, high);
    return _mm256_sub_ps(_mm256_castsi256_ps(x), _mm256_set1_ps(8388608.0f));
}

// Codes of the counted pairs in single precision; `near` gets the lanes close to a tie. The
// code s k + s t is split as floor(sh k) + ((sh k - floor(sh k)) + sl k + s t), with sh k exact
// (sh has at most 19 significant bits, k at most 5): the rounded part then stays below |s| + 2,
// so that its error, not that of a product near the code itself, bounds the margin.
EPC_TARGET inline __m256i interpolateFloat(const Drnu2Fast &fast, __m256i slot, __m256i f,
                                           const PairCount &pc, __m256i &near) {
    const __m256 step = _mm256_set1_ps(fast.step);
    const __m256 stepHigh = _mm256_set1_ps(fast.stepHigh);
    const __m256 stepLow = _mm256_set1_ps(fast.stepLow);
    const __m256 frac = _mm256_set1_ps(fast.tkFrac);
    const __m256 limit = _mm256_set1_ps(0.5f - fast.margin);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256i a16 = _mm256_sub_epi16(f, pc.m0);      // floor(v) - m0 >= 0
    const __m256i d16 = _mm256_sub_epi16(pc.m1, pc.m0);  // m1 - m0 >= 1
    __m256i code[2], close[2];
    for (int h = 0; h < 2; ++h) {
        const __m256 num = _mm256_add_ps(halfPs(a16, h), frac);  // v - m0
        const __m256 den = halfPs(d16, h);
        const __m256 part = _mm256_mul_ps(step, _mm256_div_ps(num, den));
        const __m256 k = halfPs(slot, h);
        const __m256 high = _mm256_mul_ps(stepHigh, k);  // exact
        const __m256 whole = _mm256_floor_ps(high);
        const __m256 r =
            _mm256_add_ps(_mm256_fmadd_ps(stepLow, k, _mm256_sub_ps(high, whole)), part);
        const __m256i rounded = _mm256_cvtps_epi32(r);
        const __m256 off = _mm256_and_ps(_mm256_sub_ps(r, _mm256_cvtepi32_ps(rounded)), absMask);
        close[h] = _mm256_castps_si256(_mm256_cmp_ps(off, limit, _CMP_GT_OQ));
        code[h] = _mm256_and_si256(_mm256_add_epi32(_mm256_cvttps_epi32(whole), rounded),
                                   _mm256_set1_epi32(0xFFFF));
    }
    near = _mm256_packs_epi32(close[0], close[1]);
    return _mm256_packus_epi32(code[0], code[1]);
}

// The same codes in double precision, as Drnu2::interpolate computes them.
EPC_TARGET inline __m256i interpolateDouble(const Drnu2 &d, __m256i raw, __m256i slot,
                                            const PairCount &pc) {
    const __m256d tk = _mm256_set1_pd(d.tk);
    const __m256d step = _mm256_set1_pd(d.s);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d minusHalf = _mm256_set1_pd(-0.5);
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    __m128i r32[4];
    for (int q = 0; q < 4; ++q) {
        const __m256d v = _mm256_sub_pd(_mm256_cvtepi32_pd(quarter(raw, q)), tk);
        const __m256d kd = _mm256_cvtepi32_pd(quarter(slot, q));
        const __m256d m0 = _mm256_cvtepi32_pd(quarter(pc.m0, q));
        const __m256d m1 = _mm256_cvtepi32_pd(quarter(pc.m1, q));
        const __m256d r = _mm256_add_pd(
            _mm256_mul_pd(step, kd),
            _mm256_div_pd(_mm256_mul_pd(step, _mm256_sub_pd(v, m0)), _mm256_sub_pd(m1, m0)));
        // round(): halves away from zero, from the exact fraction of truncation.
        const __m128i t = _mm256_cvttpd_epi32(r);
        const __m256d fr = _mm256_sub_pd(r, _mm256_cvtepi32_pd(t));
        const __m256d adjust =
            _mm256_sub_pd(_mm256_and_pd(_mm256_cmp_pd(fr, half, _CMP_GE_OQ), one),
                          _mm256_and_pd(_mm256_cmp_pd(fr, minusHalf, _CMP_LE_OQ), one));
        r32[q] = _mm_and_si128(_mm_add_epi32(t, _mm256_cvttpd_epi32(adjust)), low16);
    }
    return _mm256_set_m128i(_mm_packus_epi32(r32[2], r32[3]), _mm_packus_epi32(r32[0], r32[1]));
}

// What the passes over a group of blocks hand on, per block of sixteen pixels.
struct BlockWork {
    __m256i raw, f;   // the samples and floor(v)
    __m256i result;   // markers and uncorrected lanes, before the interpolated codes
    __m256i count;    // lanes whose last pair no longer holds
    PairCount pc;     // slot (in count), m0 and m1 of each searched lane
    __m256i ordered;  // lanes interpolated
    bool searched;    // there are such lanes
    unsigned rest;    // lanes left to the per-pixel rule
    int first, last;  // the window to count
};

// Pass 1 of a block at grid index c: markers, the lanes to interpolate, the pairs that still
// hold and, for the others, the window of images to count. True when a window is to be counted.
EPC_TARGET inline bool classify(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, int c,
                                BlockWork &w) {
    const int n = d.n;
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    const __m256i lo = at(d.lo + c);
    const __m256i hi = at(d.hi + c);
    Drnu2Pairs &kept = fast.pairs[c / kCalTileLanes];
    const PairCount last = loadPairs(kept);
    const __m256i ones = _mm256_set1_epi16(-1);

    // floor(v) and ceil(v), held in 0 ... 65535 (what lies beyond compares the same way).
    __m256i f, cl;
    if (fast.tkInt >= 0) {
        const __m256i t = _mm256_set1_epi16(static_cast<int16_t>(fast.tkInt));
        cl = _mm256_subs_epu16(raw, t);
        f = fast.tkWhole
                ? cl
                : _mm256_subs_epu16(raw, _mm256_set1_epi16(static_cast<int16_t>(fast.tkInt + 1)));
    } else {
        const __m256i t = _mm256_set1_epi16(static_cast<int16_t>(-fast.tkInt));
        cl = _mm256_adds_epu16(raw, t);
        f = fast.tkWhole
                ? cl
                : _mm256_adds_epu16(raw, _mm256_set1_epi16(static_cast<int16_t>(-fast.tkInt - 1)));
    }

    const __m256i code =
        le16(raw, _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude - 1)));  // no marker
    const __m256i uncalibrated = le16(hi, lo);                                      // hi <= lo
    const __m256i below = le16(cl, lo);                                             // v <= lo
    const __m256i above = le16(hi, f);                                              // v >= hi
    const __m256i measured = _mm256_andnot_si256(uncalibrated, code);
    const __m256i inside = _mm256_andnot_si256(_mm256_or_si256(below, above), measured);
    const __m256i ordered = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(last.count, _mm256_set1_epi16(kUnorderedSlot)), inside);

    __m256i result =
        _mm256_blendv_epi8(raw, _mm256_set1_epi16(static_cast<int16_t>(kCodeLowAmplitude)),
                           _mm256_and_si256(measured, below));
    result = _mm256_blendv_epi8(result, _mm256_set1_epi16(static_cast<int16_t>(kCodeAdcOverflow)),
                                _mm256_and_si256(measured, _mm256_andnot_si256(below, above)));
    w.raw = raw;
    w.f = f;
    w.result = result;
    // Pixels without calibration or with images out of order: the per-pixel rule.
    const __m256i cut = _mm256_and_si256(measured, _mm256_or_si256(below, above));
    const __m256i rest = _mm256_andnot_si256(_mm256_or_si256(ordered, cut), code);
    w.rest = _mm256_testz_si256(rest, rest) ? 0u : laneBits(rest);
    w.ordered = ordered;
    w.searched = !_mm256_testz_si256(ordered, ordered);
    if (!w.searched) return false;

    // The last frame's pairs where they still hold or a neighbour does; the others are counted.
    w.pc = followPairs(last, f, ordered, w.count);
    if (_mm256_testz_si256(w.count, w.count)) {
        storePairs(kept, w.pc);  // unconditionally: a branch on moves costs more
        return false;
    }
    // A block that counts counts all its lanes: the outer neighbours that earlier moves left
    // unknown are found again with them.
    w.count = ordered;
    // Guessed slots, then the window around them.
    const __m256i guess = at(fast.guess + c);
    const __m256i k = _mm256_mulhi_epu16(_mm256_sub_epi16(f, lo), guess);
    const int kmin = hmin16(_mm256_or_si256(k, _mm256_andnot_si256(w.count, ones)));
    const int kmax = hmax16(_mm256_and_si256(k, w.count));
    w.first = std::max(0, std::min(kmin, n - 1) - 1);
    w.last = std::min(n - 1, kmax + 2);
    // The window's images are far from the caches (the tiles of a frame hold megabytes): asked
    // for now, they arrive while the rest of the group is classified.
    const uint16_t *tile = fast.tiles + static_cast<size_t>(c / kCalTileLanes) * n * kCalTileLanes;
    const uintptr_t end = reinterpret_cast<uintptr_t>(tile + (w.last + 1) * kCalTileLanes);
    for (uintptr_t line =
             reinterpret_cast<uintptr_t>(tile + w.first * kCalTileLanes) & ~uintptr_t{63};
         line < end; line += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T0);
    }
    return true;
}

// Pass 2: counts the window (all images when it does not hold a lane's pair) and keeps the
// pairs found for the next frame.
EPC_TARGET inline void countBlock(const Drnu2 &d, const Drnu2Fast &fast, int c, BlockWork &w) {
    const int n = d.n;
    const __m256i zero = _mm256_setzero_si256();
    const uint16_t *tile = fast.tiles + static_cast<size_t>(c / kCalTileLanes) * n * kCalTileLanes;
    int first = w.first, last = w.last;
    PairCount pc = countPair(tile, w.f, first, last);
    __m256i incomplete = zero;
    if (first > 0) incomplete = _mm256_cmpeq_epi16(pc.count, zero);
    if (last < n - 1) {
        incomplete = _mm256_or_si256(
            incomplete, _mm256_cmpeq_epi16(
                            pc.count, _mm256_set1_epi16(static_cast<int16_t>(last - first + 1))));
    }
    if (!_mm256_testz_si256(incomplete, w.count)) {
        first = 0;
        last = n - 1;
        pc = countPair(tile, w.f, first, last);
    }
    pc.count = _mm256_add_epi16(pc.count, _mm256_set1_epi16(static_cast<int16_t>(first - 1)));
    w.pc = blendPairs(w.pc, pc, w.count);
    storePairs(fast.pairs[c / kCalTileLanes], w.pc);
}

// Pass 3: the codes of the searched lanes, written with the rest of the block.
EPC_TARGET inline void finishBlock(const Drnu2 &d, const Drnu2Fast &fast, const BlockWork &w,
                                   uint16_t *dst, int c) {
    __m256i result = w.result;
    if (w.searched) {
        const __m256i slot = w.pc.count;
        __m256i near = _mm256_setzero_si256();
        __m256i codes =
            fast.floatOk ? interpolateFloat(fast, slot, w.f, w.pc, near) : _mm256_setzero_si256();
        if (!fast.floatOk || !_mm256_testz_si256(near, w.ordered)) {
            codes = interpolateDouble(d, w.raw, slot, w.pc);
        }
        result = _mm256_blendv_epi8(result, codes, w.ordered);
    }
    if (w.rest) {
        alignas(32) uint16_t rawOf[16], codeOf[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(rawOf), w.raw);
        _mm256_store_si256(reinterpret_cast<__m256i *>(codeOf), result);
        for (unsigned rest = w.rest; rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            codeOf[i] = d.correct(rawOf[i], c + i);
        }
        result = _mm256_load_si256(reinterpret_cast<const __m256i *>(codeOf));
    }
    if (fast.addOffset) {
        result = phaseOffset16(result, _mm256_set1_epi16(static_cast<int16_t>(fast.add)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), result);
}

// A group of blocks goes through each pass in turn. Within a pass the blocks do not wait on one
// another, so the processor overlaps the long chain from a block's values to the images it
// reads, and the reads themselves, across blocks; one block at a time left it waiting.
constexpr int kGroupBlocks = 32;

EPC_TARGET void groupOfBlocks(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src,
                              uint16_t *dst, int c, int blocks) {
    BlockWork work[kGroupBlocks];
    int toCount[kGroupBlocks];
    int counted = 0;
    for (int b = 0; b < blocks; ++b) {
        toCount[counted] = b;
        counted += classify(d, fast, src + b * kCalTileLanes, c + b * kCalTileLanes, work[b]);
    }
    for (int i = 0; i < counted; ++i) {
        const int b = toCount[i];
        countBlock(d, fast, c + b * kCalTileLanes, work[b]);
    }
    for (int b = 0; b < blocks; ++b) {
        finishBlock(d, fast, work[b], dst + b * kCalTileLanes, c + b * kCalTileLanes);
    }
}

}  // namespace

bool drnu2FastUsable(const Drnu2 &d, int set, Drnu2Fast &fast) {
    // The bounds below hold for rounding to nearest.
    if (!rk_cpu_avx2() || !rk_cpu_rounds_to_nearest()) return false;
    if (d.n < 2 || d.n > kDrnuSearchWindow + 2) return false;
    Pipeline &p = pipe();
    const CalibrationState &cal = p.calibration;
    if (cal.distImagesSortedCount[set] != d.n ||
        cal.distImagesSortedPlane[set] != static_cast<int>(d.plane)) {
        return false;
    }
    if (!std::isfinite(d.tk) || std::fabs(d.tk) > 30000.0) return false;
    // Interpolated codes of a finite step stay far inside the 32-bit range.
    if (!std::isfinite(d.s) || std::fabs(d.s) * d.n >= 1e9) return false;
    const double whole = std::floor(d.tk);
    const double frac = d.tk - whole;
    const bool isWhole = frac == 0.0;
    if (!isWhole && (frac < 1e-6 || frac > 1.0 - 1e-6)) return false;
    fast.tiles = cal.distImagesDRNUTiles[set];
    fast.guess = cal.distImagesDRNUGuess[set];
    Drnu2Cache &cache = p.drnu2;
    if (cache.pairsOfLoad[set] != cal.distImagesLoads[set]) forgetPairs(cache, cal, set);
    fast.pairs = cache.pairs[set];
    fast.tkInt = static_cast<int>(whole);
    fast.tkWhole = isWhole;
    fast.tkFrac = isWhole ? 0.0f : static_cast<float>(1.0 - frac);
    // s = sh + sl, sh with at most 19 significant bits: sh k is exact in single precision for
    // k < 32 (at most 31 images), and sl k is below 2^-13 |s|.
    int e = 0;
    std::frexp(d.s, &e);
    const double high = std::ldexp(std::round(std::ldexp(d.s, 18 - e)), e - 18);
    // Error of the single-precision code against the exact value, with u = 2^-24: the quotient
    // t = (v - m0) / (m1 - m0) in [0, 1) within 3u (the fraction of the shift, the sum and the
    // division, each rounded once), so s t within 5u |s| (with the step and the product); the
    // fraction of sh k plus sl k within u (1 + 2^-13 |s|); the last sum within u (|s| + 2). The
    // bound leaves room beside that 6u |s| + 3u, and the double-precision rule lies within 1e-6
    // of the exact value. Codes far beyond 2^22 are left to double precision.
    const double u = 1.0 / 16777216.0;
    const double bound = u * (10.0 * std::fabs(d.s) + 8.0) + 1e-6;
    fast.floatOk = std::isfinite(d.s) && std::fabs(d.s) * (d.n + 1) < 4194304.0 && bound < 0.25;
    fast.step = static_cast<float>(d.s);
    fast.stepHigh = static_cast<float>(high);
    fast.stepLow = static_cast<float>(d.s - high);
    fast.margin = static_cast<float>(bound);
    return true;
}

void drnu2FastSpan(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, uint16_t *dst,
                   int j0, int j1, int base) {
    // Blocks start on tile boundaries of the grid; the pixels before the first and after the
    // last whole block take the per-pixel rule.
    int j = j0;
    const int lead = (kCalTileLanes - (base + j) % kCalTileLanes) % kCalTileLanes;
    const int aligned = std::min(j1, j + lead);
    d.span(src, dst, j, aligned, base);
    if (fast.addOffset) phaseOffsetSpan(dst + j, aligned - j, fast.add);
    for (j = aligned; j + kCalTileLanes <= j1;) {
        const int blocks = std::min(kGroupBlocks, (j1 - j) / kCalTileLanes);
        groupOfBlocks(d, fast, src + j, dst + j, base + j, blocks);
        j += blocks * kCalTileLanes;
    }
    d.span(src, dst, j, j1, base);
    if (fast.addOffset) phaseOffsetSpan(dst + j, j1 - j, fast.add);
}

#else

bool drnu2FastUsable(const Drnu2 &, int, Drnu2Fast &) {
    return false;
}

void drnu2FastSpan(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, uint16_t *dst,
                   int j0, int j1, int base) {
    d.span(src, dst, j0, j1, base);
    if (fast.addOffset) phaseOffsetSpan(dst + j0, j1 - j0, fast.add);
}

#endif

}  // namespace epc
