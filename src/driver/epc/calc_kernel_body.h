// The sine method's span kernel, written once over the lane operations of rk_vec_ops.h: included
// by calc_kernel.cpp once per width, each time inside a namespace of its own that defines
//   O           the lane operations (rk_vec::OpsAvx2 or rk_vec::OpsAvx512),
//   EPC_K       the target attribute of that width, for every function here,
//   narrowSpan  what takes a span shorter than one step.
// (No include guard, on purpose.)
//
// Every step is exact for the value ranges of the kernels (phase components within +-4096, see
// sineSpanVectorUsable): the comments say why, and the tests compare the kernels with the
// per-pixel code.

using I = O::I;
using F = O::F;
constexpr int kLanes = O::kLanes16;

#define EPC_K_INLINE EPC_K __attribute__((always_inline)) inline

// Settings of one span, broadcast once.
struct SineConsts {
    I mask, adcMin, adcRange, sat, upperM1, lowerM1;
    __m128i ampShift;  // 2 for divider 2 (the root of n / 4), else 0
};

inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(v < -32767 ? -32767 : (v > 32767 ? 32767 : v));
}

EPC_K_INLINE SineConsts sineConsts(const PixelSettings &s, const HysteresisState &h) {
    SineConsts c;
    c.mask = O::set16(s.mask);
    // Outside the limits <=> (m - adcMin) mod 2^16 > adcMax - adcMin (limits in order, see
    // sineSpanVectorUsable); with the check off nothing is outside 0 ... 65535.
    c.adcMin = O::set16(s.overflowOn ? s.adcMin : 0);
    c.adcRange = O::set16(s.overflowOn ? s.adcMax - s.adcMin : 0xFFFF);
    c.sat = O::set16(kSaturationValue);
    // Amplitudes are 0 ... 5793, so thresholds clamped to 16 bits compare the same; a >= t is
    // a > t - 1.
    c.upperM1 = O::set16(clamp16(h.upperThreshold) - 1);
    c.lowerM1 = O::set16(clamp16(h.lowerThreshold) - 1);
    c.ampShift = _mm_cvtsi32_si128(s.divider == 2 ? 2 : 0);
    return c;
}

// Nonzero where the masked sample lies outside the ADC limits.
EPC_K_INLINE I excess(const SineConsts &c, I m) {
    return O::subsU16(O::sub16(m, c.adcMin), c.adcRange);
}

// floor(sqrt(n)) for 0 <= n < 2^24: n converts exactly, and the rounded root of a value just
// below (k + 1)^2 stays below k + 1 (its distance to k + 1, above 1 / (2k + 2), exceeds half a
// unit in the last place for k + 1 <= 4096).
EPC_K_INLINE I isqrt(I n) {
    return O::truncate(O::sqrt(O::toFloat(n)));
}

// floor(na * 4096 / nb) for 0 <= na < nb <= 8192: both operands convert exactly, and a quotient
// below an integer lies at least 1 / nb below it, at least half a unit in the last place of
// values below 4096, so rounding never reaches the integer (at exactly half a unit, nb = 8192,
// na is 0).
EPC_K_INLINE I tableIndex(I na, I nb) {
    return O::truncate(O::div(O::toFloat(O::shl32<12>(na)), O::toFloat(nb)));
}

// The arctangent table entry of each 32-bit lane's index, from the polynomials of kAtanPoly.
EPC_K_INLINE I atanTable(I index) {
    const I piece = O::shrImm32<kAtanPieceShift>(index);
    const F t = O::toFloat(O::bitAnd(index, O::set32((1 << kAtanPieceShift) - 1)));
    F r = O::fmadd(O::lookup8(kAtanPoly[4], piece), t, O::lookup8(kAtanPoly[3], piece));
    r = O::fmadd(r, t, O::lookup8(kAtanPoly[2], piece));
    r = O::fmadd(r, t, O::lookup8(kAtanPoly[1], piece));
    r = O::fmadd(r, t, O::lookup8(kAtanPoly[0], piece));
    // Rounded to nearest: the kernels run only in that rounding mode (sineSpanVectorUsable).
    return O::roundNearest(r);
}

// Phase components of one step's pixels, and the pixels that give a marker instead.
struct Components {
    I a1, a2;
    I good;  // neither saturated nor overflowing
    I sat;   // saturated (when the test is on)
};

// (hi - lo) >> 4 for 16-bit samples without leaving 16 bits: the difference of the high parts,
// less one where the low nibbles borrow.
EPC_K_INLINE I diffShift4(I hi, I lo) {
    const I nib = O::set16(15);
    return O::add16(O::sub16(O::shr16<4>(hi), O::shr16<4>(lo)),
                    O::gt16(O::bitAnd(lo, nib), O::bitAnd(hi, nib)));
}

template <int NS, bool EPC635, bool SAT>
EPC_K_INLINE Components components(const SineConsts &c, const SpanPlanes &in, uint32_t i) {
    I d[4], m[4];
#pragma GCC unroll 4
    for (int k = 0; k < NS; ++k) {
        d[k] = O::load(in.plane[k] + i);
        m[k] = O::bitAnd(d[k], c.mask);
    }
    I out = O::bitOr(excess(c, m[0]), excess(c, m[1]));
    if (NS == 4) out = O::bitOr(out, O::bitOr(excess(c, m[2]), excess(c, m[3])));
    Components r;
    if (NS == 4) {
        r.a1 = EPC635 ? diffShift4(m[3], m[1]) : O::sub16(m[3], m[1]);
        r.a2 = EPC635 ? diffShift4(m[2], m[0]) : O::sub16(m[2], m[0]);
    } else {
        const I mid = O::set16(2048);
        r.a2 = O::sub16(mid, EPC635 ? O::shr16<4>(m[0]) : m[0]);
        r.a1 = O::sub16(mid, EPC635 ? O::shr16<4>(m[1]) : m[1]);
    }
    r.good = O::eq16(out, O::zero());
    r.sat = O::zero();
    if (SAT) {
#pragma GCC unroll 4
        for (int k = 0; k < NS; ++k) r.sat = O::bitOr(r.sat, O::eq16(d[k], c.sat));
        r.good = O::andNot(r.sat, r.good);
    }
    return r;
}

// Amplitude trunc(sqrt(a1^2 + a2^2) / divider), 0 ... 5793. For divider 2 it is
// floor(sqrt(floor(n / 4))), which keeps the root's argument below 2^24.
EPC_K_INLINE I amplitude(const SineConsts &c, I a1, I a2) {
    // Pairs (a1, a2) per 32-bit lane: madd sums the squares. Packing the two halves back
    // restores the pixel order (both work within 128-bit lanes).
    const I lo = O::unpackLo16(a1, a2);
    const I hi = O::unpackHi16(a1, a2);
    return O::packs32(isqrt(O::shr32(O::madd16(lo, lo), c.ampShift)),
                      isqrt(O::shr32(O::madd16(hi, hi), c.ampShift)));
}

// Distance code (atan2_lut(a1, a2) + 315000) mod 30000.
EPC_K_INLINE I distance(I a1, I a2) {
    const I zero = O::zero();
    const I ay = O::abs16(a1);
    const I ax = O::abs16(a2);
    const I yPos = O::gt16(a1, zero);
    const I yNeg = O::gt16(zero, a1);
    const I xPos = O::gt16(a2, zero);
    const I xNeg = O::gt16(zero, a2);
    // Quadrants 1: y > 0, x <= 0; 2: y <= 0, x < 0; 3: y < 0, x >= 0; else 0 (the positive x
    // axis and the origin included). Odd quadrants swap the components.
    const I q1 = O::andNot(xPos, yPos);
    const I q2 = O::andNot(yPos, xNeg);
    const I q3 = O::andNot(xNeg, yNeg);
    const I swap = O::bitOr(q1, q3);
    const I t = O::bitAnd(O::bitXor(ax, ay), swap);
    const I a = O::bitXor(ay, t);
    const I b = O::bitXor(ax, t);
    // Diagonal fold where a >= b > 0.
    const I keep = O::bitOr(O::gt16(b, a), O::eq16(b, zero));
    // Quadrant offset turned by half a period (modulo a period: quadrants 0 ... 3 give 15000,
    // 22500, 0, 7500), and the fold's eighth turn.
    const I o = O::add16(
        O::add16(O::andNot(O::bitOr(q2, q3), O::set16(15000)), O::bitAnd(swap, O::set16(7500))),
        O::andNot(keep, O::set16(3750)));
    const I na = O::sub16(a, O::andNot(keep, b));
    // b = 0 only at the origin, where a = 0 too: the quotient is 0 for any nonzero divisor.
    const I nb = O::max16(O::add16(b, O::andNot(keep, a)), O::set16(1));

    const I iLo = tableIndex(O::unpackLo16(na, zero), O::unpackLo16(nb, zero));
    const I iHi = tableIndex(O::unpackHi16(na, zero), O::unpackHi16(nb, zero));
    const I lut = O::packs32(atanTable(iLo), atanTable(iHi));
    // 0 ... 30000: one period at most to take away.
    const I d = O::add16(o, lut);
    return O::minU16(d, O::sub16(d, O::set16(kCodesPerPeriod)));
}

// The hysteresis of one step's pixels at their verdict slots: the accepted mask. Only good
// pixels change their verdicts.
EPC_K_INLINE I hysteresis(const SineConsts &c, I amp, I good, uint8_t *slot) {
    const I old = O::loadBytes(slot);
    const I geUp = O::gt16(amp, c.upperM1);
    const I geLo = O::gt16(amp, c.lowerM1);
    // At or above the upper threshold 1; at or above the lower the old verdict; else 0.
    const I verdict = O::bitAnd(O::bitAnd(O::bitOr(geUp, old), geLo), O::set16(1));
    O::storeBytes(slot, O::select(good, verdict, old));
    return O::bitAnd(good, O::gt16(verdict, O::zero()));
}

template <int NS, bool EPC635, bool SAT, int KIND>
EPC_K_INLINE void sineStep(const SineConsts &c, const SpanPlanes &in, uint8_t *verdicts, uint32_t i,
                           const SpanOut &out) {
    const Components p = components<NS, EPC635, SAT>(c, in, i);
    const I amp = amplitude(c, p.a1, p.a2);
    uint16_t *dst = out.out + out.dst0 + i;
    const I code = SAT ? O::select(p.sat, O::set16(kCodeSaturation), O::set16(kCodeAdcOverflow))
                       : O::set16(kCodeAdcOverflow);
    if (KIND == kOutAmplitude) {
        O::store(dst, O::select(p.good, amp, code));
        return;
    }
    const I accepted = hysteresis(c, amp, p.good, verdicts + i);
    const I other = O::select(p.good, O::set16(kCodeLowAmplitude), code);
    O::store(dst, O::select(accepted, distance(p.a1, p.a2), other));
    if (KIND == kOutDistanceAndAmplitude) O::store(dst + out.q, O::select(accepted, amp, other));
}

// Whole steps; a span that does not fill its last step repeats its last step's pixels.
// Repeating is exact: a verdict given the same amplitude again stays as it is. A span shorter
// than a step goes to narrowSpan.
template <int NS, bool EPC635, bool SAT, int KIND>
EPC_K void sineSpanWide(const PixelSettings &s, const SpanPlanes &in, uint32_t slot0, uint32_t len,
                        const SpanOut &out) {
    if (len < static_cast<uint32_t>(kLanes)) {
        narrowSpan<NS, EPC635, SAT, KIND>(s, in, slot0, len, out);
        return;
    }
    HysteresisState &h = pipe().hysteresis;
    const SineConsts c = sineConsts(s, h);
    // Copies that the stores cannot alias: the pointers stay in registers.
    const SpanPlanes planes = in;
    const SpanOut dst = out;
    uint8_t *const verdicts = h.hysteresisMap + slot0;
    uint32_t i = 0;
    for (; i + kLanes <= len; i += kLanes) {
        sineStep<NS, EPC635, SAT, KIND>(c, planes, verdicts, i, dst);
    }
    if (i < len) sineStep<NS, EPC635, SAT, KIND>(c, planes, verdicts, len - kLanes, dst);
}

template <int NS, bool EPC635, bool SAT>
SpanFn spanFnOfKind(int kind) {
    if (kind == kOutDistance) return sineSpanWide<NS, EPC635, SAT, kOutDistance>;
    if (kind == kOutAmplitude) return sineSpanWide<NS, EPC635, SAT, kOutAmplitude>;
    return sineSpanWide<NS, EPC635, SAT, kOutDistanceAndAmplitude>;
}

template <int NS, bool EPC635>
SpanFn spanFnOfSat(bool sat, int kind) {
    return sat ? spanFnOfKind<NS, EPC635, true>(kind) : spanFnOfKind<NS, EPC635, false>(kind);
}

inline SpanFn spanFn(int ns, const PixelSettings &s, int kind) {
    if (ns == 4) {
        return s.epc635 ? spanFnOfSat<4, true>(s.saturationOn, kind)
                        : spanFnOfSat<4, false>(s.saturationOn, kind);
    }
    return s.epc635 ? spanFnOfSat<2, true>(s.saturationOn, kind)
                    : spanFnOfSat<2, false>(s.saturationOn, kind);
}

#undef EPC_K_INLINE
