// The block work of DRNU mode 2 (drnu2_kernel.cpp), written once over the lane operations of
// rk_vec_ops.h: included once per width, each time inside a namespace of its own that defines
//   O      the lane operations with the phase offset (OffsetOpsAvx2 or OffsetOpsAvx512 of
//          offset_vec.h),
//   EPC_K  the target attribute of that width, for every function here.
// (No include guard, on purpose.) A block is one step's pixels: one tile of sixteen, or two
// neighbouring tiles with AVX-512, whose pair records (Drnu2Pairs) follow each other.

using I = O::I;
using F = O::F;
using D = O::D;
using H = O::H;
constexpr int kLanes = O::kLanes16;
constexpr int kTiles = kLanes / kCalTileLanes;

#define EPC_K_INLINE EPC_K __attribute__((always_inline)) inline

// A pixel's pair k, k + 1 (the count, or the slot k), with images k - 1 and k + 2 where known.
struct PairCount {
    I count, m0, m1, below, above;
};

// Images at or below f over the window [first, last] of the block's tiles, in order: the
// count, the last image counted and the one before it, the first image not counted and the one
// after it. The neighbours that the window does not hold are unknown.
EPC_K_INLINE PairCount countPair(const uint16_t *tile, size_t tileStride, I f, int first,
                                 int last) {
    const I ones = O::set16(-1);
    PairCount r{O::zero(), ones, ones, ones, ones};
    I beyond = O::zero();  // an image above f was counted
    I second = O::zero();  // and another after it
    const uint16_t *p = tile + static_cast<size_t>(first) * kCalTileLanes;
    for (int k = first; k <= last; ++k, p += kCalTileLanes) {
        const I m = O::loadTiles(p, tileStride);
        const I le = O::le16U(m, f);
        const I after = O::andNot(le, beyond);
        r.count = O::sub16(r.count, le);
        r.below = O::select(le, r.m0, r.below);
        r.m0 = O::select(le, m, r.m0);
        r.m1 = O::minU16(r.m1, O::bitOr(m, le));
        r.above = O::minU16(r.above, O::bitOr(m, O::bitXor(after, ones)));
        second = O::bitOr(second, after);
        beyond = O::bitOr(beyond, O::bitXor(le, ones));
    }
    // Image 0 has none below; the first counted image's `below` is kNoImageBelow already.
    r.above = O::select(second, r.above, O::set16(kNoImageAbove));
    return r;
}

EPC_K_INLINE PairCount loadPairs(const Drnu2Pairs *b) {
    const Drnu2Pairs &b1 = b[kTiles - 1];
    return PairCount{O::loadBytesSplit(b->slot, b1.slot), O::loadSplit(b->lo, b1.lo),
                     O::loadSplit(b->hi, b1.hi), O::loadSplit(b->below, b1.below),
                     O::loadSplit(b->above, b1.above)};
}

EPC_K_INLINE void storePairs(Drnu2Pairs *b, const PairCount &pc) {
    Drnu2Pairs &b1 = b[kTiles - 1];
    O::storeSplit(b->lo, b1.lo, pc.m0);
    O::storeSplit(b->hi, b1.hi, pc.m1);
    O::storeSplit(b->below, b1.below, pc.below);
    O::storeSplit(b->above, b1.above, pc.above);
    O::storeBytesSplit(b->slot, b1.slot, pc.count);
}

EPC_K_INLINE PairCount blendPairs(const PairCount &a, const PairCount &b, I mask) {
    return PairCount{O::select(mask, b.count, a.count), O::select(mask, b.m0, a.m0),
                     O::select(mask, b.m1, a.m1), O::select(mask, b.below, a.below),
                     O::select(mask, b.above, a.above)};
}

// The last frame's pairs against this frame's values: lanes whose pair still holds keep it,
// lanes that moved one pair down or up take the neighbouring pair (its outer neighbour is then
// unknown); `count` gets the lanes left to count.
EPC_K_INLINE PairCount followPairs(const PairCount &last, I f, I ordered, I &count) {
    const I loLe = O::le16U(last.m0, f);
    const I hiLe = O::le16U(last.m1, f);
    const I held = O::andNot(hiLe, O::bitAnd(loLe, ordered));
    // below <= f < m0, and m1 <= f < above
    const I down = O::andNot(loLe, O::bitAnd(O::le16U(last.below, f), ordered));
    const I up = O::andNot(O::le16U(last.above, f), O::bitAnd(hiLe, ordered));
    const PairCount lower{O::add16(last.count, O::set16(-1)), last.below, last.m0,
                          O::set16(kNoImageBelow), last.m1};
    const PairCount upper{O::add16(last.count, O::set16(1)), last.m1, last.above, last.m0,
                          O::set16(kNoImageAbove)};
    count = O::andNot(O::bitOr(held, O::bitOr(down, up)), ordered);
    return blendPairs(blendPairs(last, lower, down), upper, up);
}

// Half h of the 16-bit lanes as floats, exactly: each lane as the low half of the float
// 2^23 + x, less 2^23. The halves hold the lanes in the order of the unpacks (within each 128-bit
// part: 0-3 and 4-7), which packing 32-bit lanes back into 16 bits undoes.
EPC_K_INLINE F halfPs(I v, int h) {
    const I high = O::set16(0x4B00);
    const I x = h ? O::unpackHi16(v, high) : O::unpackLo16(v, high);
    return O::subF(O::asFloat(x), O::setF(8388608.0f));
}

// Codes of the counted pairs in single precision; `near` gets the lanes close to a tie. The
// code s k + s t is split as floor(sh k) + ((sh k - floor(sh k)) + sl k + s t), with sh k exact
// (sh has at most 19 significant bits, k at most 5): the rounded part then stays below |s| + 2,
// so that its error, not that of a product near the code itself, bounds the margin.
EPC_K_INLINE I interpolateFloat(const Drnu2Fast &fast, I slot, I f, const PairCount &pc, I &near) {
    const F step = O::setF(fast.step);
    const F stepHigh = O::setF(fast.stepHigh);
    const F stepLow = O::setF(fast.stepLow);
    const F frac = O::setF(fast.tkFrac);
    const F limit = O::setF(0.5f - fast.margin);
    const I a16 = O::sub16(f, pc.m0);      // floor(v) - m0 >= 0
    const I d16 = O::sub16(pc.m1, pc.m0);  // m1 - m0 >= 1
    I code[2], close[2];
    for (int h = 0; h < 2; ++h) {
        const F num = O::addF(halfPs(a16, h), frac);  // v - m0
        const F den = halfPs(d16, h);
        const F part = O::mulF(step, O::div(num, den));
        const F k = halfPs(slot, h);
        const F high = O::mulF(stepHigh, k);  // exact
        const F whole = O::floorF(high);
        const F r = O::addF(O::fmadd(stepLow, k, O::subF(high, whole)), part);
        const I rounded = O::roundNearest(r);
        const F off = O::absF(O::subF(r, O::toFloat(rounded)));
        close[h] = O::gtF(off, limit);
        code[h] = O::bitAnd(O::add32(O::truncate(whole), rounded), O::set32(0xFFFF));
    }
    near = O::packs32(close[0], close[1]);
    return O::packus32(code[0], code[1]);
}

// The same codes in double precision, as Drnu2::interpolate computes them: its operations in
// its order, each rounded once.
EPC_K_INLINE I interpolateDouble(const Drnu2 &d, I raw, I slot, const PairCount &pc) {
    const D tk = O::setD(d.tk);
    const D step = O::setD(d.s);
    H r32[O::kGroups];
    for (int q = 0; q < O::kGroups; ++q) {
        const D v = O::subD(O::groupD(raw, q), tk);
        const D kd = O::groupD(slot, q);
        const D m0 = O::groupD(pc.m0, q);
        const D m1 = O::groupD(pc.m1, q);
        const D r =
            O::addD(O::mulD(step, kd), O::divD(O::mulD(step, O::subD(v, m0)), O::subD(m1, m0)));
        r32[q] = O::roundAway(r);
    }
    return O::packGroups(r32);
}

// What the passes over a group of blocks hand on, per block.
struct BlockWork {
    I raw, f;         // the samples and floor(v)
    I result;         // markers and uncorrected lanes, before the interpolated codes
    I count;          // lanes whose last pair no longer holds
    PairCount pc;     // slot (in count), m0 and m1 of each searched lane
    I ordered;        // lanes interpolated
    bool searched;    // there are such lanes
    uint32_t rest;    // lanes left to the per-pixel rule
    int first, last;  // the window to count
};

// Pass 1 of a block at grid index c: markers, the lanes to interpolate, the pairs that still
// hold and, for the others, the window of images to count. True when a window is to be counted.
EPC_K_INLINE bool classify(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, int c,
                           BlockWork &w) {
    const int n = d.n;
    const I raw = O::load(src);
    const I lo = O::load(d.lo + c);
    const I hi = O::load(d.hi + c);
    Drnu2Pairs *kept = fast.pairs + c / kCalTileLanes;
    const PairCount last = loadPairs(kept);
    const I ones = O::set16(-1);

    // floor(v) and ceil(v), held in 0 ... 65535 (what lies beyond compares the same way).
    I f, cl;
    if (fast.tkInt >= 0) {
        const I t = O::set16(fast.tkInt);
        cl = O::subsU16(raw, t);
        f = fast.tkWhole ? cl : O::subsU16(raw, O::set16(fast.tkInt + 1));
    } else {
        const I t = O::set16(-fast.tkInt);
        cl = O::addsU16(raw, t);
        f = fast.tkWhole ? cl : O::addsU16(raw, O::set16(-fast.tkInt - 1));
    }

    const I code = O::le16U(raw, O::set16(kCodeLowAmplitude - 1));  // no marker
    const I uncalibrated = O::le16U(hi, lo);                        // hi <= lo
    const I below = O::le16U(cl, lo);                               // v <= lo
    const I above = O::le16U(hi, f);                                // v >= hi
    const I measured = O::andNot(uncalibrated, code);
    const I inside = O::andNot(O::bitOr(below, above), measured);
    const I ordered = O::andNot(O::eq16(last.count, O::set16(kUnorderedSlot)), inside);

    I result = O::select(O::bitAnd(measured, below), O::set16(kCodeLowAmplitude), raw);
    result =
        O::select(O::bitAnd(measured, O::andNot(below, above)), O::set16(kCodeAdcOverflow), result);
    w.raw = raw;
    w.f = f;
    w.result = result;
    // Pixels without calibration or with images out of order: the per-pixel rule.
    const I cut = O::bitAnd(measured, O::bitOr(below, above));
    const I rest = O::andNot(O::bitOr(ordered, cut), code);
    w.rest = O::testz(rest, rest) ? 0u : O::laneBits(rest);
    w.ordered = ordered;
    w.searched = !O::testz(ordered, ordered);
    if (!w.searched) return false;

    // The last frame's pairs where they still hold or a neighbour does; the others are counted.
    w.pc = followPairs(last, f, ordered, w.count);
    if (O::testz(w.count, w.count)) {
        storePairs(kept, w.pc);  // unconditionally: a branch on moves costs more
        return false;
    }
    // A block that counts counts all its lanes: the outer neighbours that earlier moves left
    // unknown are found again with them.
    w.count = ordered;
    // Guessed slots, then the window around them.
    const I guess = O::load(fast.guess + c);
    const I k = O::mulhiU16(O::sub16(f, lo), guess);
    const int kmin = O::hminU16(O::bitOr(k, O::andNot(w.count, ones)));
    const int kmax = O::hmaxU16(O::bitAnd(k, w.count));
    w.first = std::max(0, std::min(kmin, n - 1) - 1);
    w.last = std::min(n - 1, kmax + 2);
    // The window's images are far from the caches (the tiles of a frame hold megabytes): asked
    // for now, they arrive while the rest of the group is classified.
    const size_t stride = static_cast<size_t>(n) * kCalTileLanes;
    const uint16_t *tile = fast.tiles + static_cast<size_t>(c / kCalTileLanes) * stride;
    for (int t = 0; t < kTiles; ++t, tile += stride) {
        const uintptr_t end = reinterpret_cast<uintptr_t>(tile + (w.last + 1) * kCalTileLanes);
        for (uintptr_t line =
                 reinterpret_cast<uintptr_t>(tile + w.first * kCalTileLanes) & ~uintptr_t{63};
             line < end; line += 64) {
            _mm_prefetch(reinterpret_cast<const char *>(line), _MM_HINT_T0);
        }
    }
    return true;
}

// Pass 2: counts the window (all images when it does not hold a lane's pair) and keeps the
// pairs found for the next frame.
EPC_K_INLINE void countBlock(const Drnu2 &d, const Drnu2Fast &fast, int c, BlockWork &w) {
    const int n = d.n;
    const I zero = O::zero();
    const size_t stride = static_cast<size_t>(n) * kCalTileLanes;
    const uint16_t *tile = fast.tiles + static_cast<size_t>(c / kCalTileLanes) * stride;
    int first = w.first, last = w.last;
    PairCount pc = countPair(tile, stride, w.f, first, last);
    I incomplete = zero;
    if (first > 0) incomplete = O::eq16(pc.count, zero);
    if (last < n - 1) {
        incomplete = O::bitOr(incomplete, O::eq16(pc.count, O::set16(last - first + 1)));
    }
    if (!O::testz(incomplete, w.count)) {
        first = 0;
        last = n - 1;
        pc = countPair(tile, stride, w.f, first, last);
    }
    pc.count = O::add16(pc.count, O::set16(first - 1));
    w.pc = blendPairs(w.pc, pc, w.count);
    storePairs(fast.pairs + c / kCalTileLanes, w.pc);
}

// Pass 3: the codes of the searched lanes, written with the rest of the block, and the phase
// offset on them all where the span asks for it.
EPC_K_INLINE void finishBlock(const Drnu2 &d, const Drnu2Fast &fast, const BlockWork &w,
                              uint16_t *dst, int c) {
    I result = w.result;
    if (w.searched) {
        const I slot = w.pc.count;
        I near = O::zero();
        I codes = fast.floatOk ? interpolateFloat(fast, slot, w.f, w.pc, near) : O::zero();
        if (!fast.floatOk || !O::testz(near, w.ordered)) {
            codes = interpolateDouble(d, w.raw, slot, w.pc);
        }
        result = O::select(w.ordered, codes, result);
    }
    if (w.rest) {
        alignas(64) uint16_t rawOf[kLanes], codeOf[kLanes];
        O::store(rawOf, w.raw);
        O::store(codeOf, result);
        for (uint32_t rest = w.rest; rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            codeOf[i] = d.correct(rawOf[i], c + i);
        }
        result = O::load(codeOf);
    }
    if (fast.addOffset) result = O::phaseOffset(result, O::set16(fast.add));
    O::store(dst, result);
}

// A group of blocks goes through each pass in turn. Within a pass the blocks do not wait on one
// another, so the processor overlaps the long chain from a block's values to the images it
// reads, and the reads themselves, across blocks; one block at a time left it waiting.
constexpr int kGroupBlocks = 32;

EPC_K void groupOfBlocks(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, uint16_t *dst,
                         int c, int blocks) {
    BlockWork work[kGroupBlocks];
    int toCount[kGroupBlocks];
    int counted = 0;
    for (int b = 0; b < blocks; ++b) {
        toCount[counted] = b;
        counted += classify(d, fast, src + b * kLanes, c + b * kLanes, work[b]);
    }
    for (int i = 0; i < counted; ++i) {
        const int b = toCount[i];
        countBlock(d, fast, c + b * kLanes, work[b]);
    }
    for (int b = 0; b < blocks; ++b) {
        finishBlock(d, fast, work[b], dst + b * kLanes, c + b * kLanes);
    }
}

// The whole blocks of columns [j, j1) from a tile boundary; the first column not done.
EPC_K int wholeBlocks(const Drnu2 &d, const Drnu2Fast &fast, const uint16_t *src, uint16_t *dst,
                      int j, int j1, int base) {
    while (j + kLanes <= j1) {
        const int blocks = std::min(kGroupBlocks, (j1 - j) / kLanes);
        groupOfBlocks(d, fast, src + j, dst + j, base + j, blocks);
        j += blocks * kLanes;
    }
    return j;
}

#undef EPC_K_INLINE
