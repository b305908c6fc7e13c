// DRNU mode 2, sixteen pixels at a time (AVX2 and FMA) or thirty-two (AVX-512), chosen at run
// time.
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
#include "rk_simd.h"

#ifdef RK_SIMD_X86
#define EPC_DRNU_AVX2 1
#endif

namespace epc {

#ifdef EPC_DRNU_AVX2

namespace {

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

// The block work, built once per width (drnu2_kernel_body.h): sixteen pixels a block with AVX2,
// thirty-two with AVX-512.
namespace avx2k {
using O = OffsetOpsAvx2;
#define EPC_K __attribute__((target("avx2,fma")))
#include "driver/epc/drnu2_kernel_body.h"
#undef EPC_K
}  // namespace avx2k

namespace avx512k {
using O = OffsetOpsAvx512;
#define EPC_K RK_TARGET_AVX512
#include "driver/epc/drnu2_kernel_body.h"
#undef EPC_K
}  // namespace avx512k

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
    j = aligned;
    if (rk_cpu_avx512()) j = avx512k::wholeBlocks(d, fast, src, dst, j, j1, base);
    j = avx2k::wholeBlocks(d, fast, src, dst, j, j1, base);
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
