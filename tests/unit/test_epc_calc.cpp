// Per-pixel calculator, arctangent table, markers, hysteresis, readout-order sorting and the
// sorting variants against a plain scalar reference written here from the arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/epc/calc_sorted.h"
#include "driver/epc/iterator.h"
#include "driver/epc/pipeline.h"
#include "test_epc_fake.h"

using epc_test::EpcTest;

namespace {

// Checks the pixel arithmetic and the eight sorting variants, first on samples worked out by hand,
// then on random frames against Ref, a plain model that copies the current epc settings when
// built. registerFrame feeds the code under test, and because a variant consumes the registration,
// each call needs a new one. referenceVariant walks the frame with the same iterators as the code,
// so it proves arithmetic and placement while the readout order has tests of its own. Part type,
// mask, limits, switches and hysteresis verdicts are global state, so settings must be in place
// before either side runs.
std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Combined results carry the distance in the low half and the amplitude in the high half; a marker
// fills both halves.
uint16_t dist(uint32_t r) {
    return static_cast<uint16_t>(r & 0xFFFF);
}
uint16_t amp(uint32_t r) {
    return static_cast<uint16_t>(r >> 16);
}

uint32_t sine4(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3, int slot = 0) {
    epc::calculatorSetArgs4DCS(d0, d1, d2, d3, slot, slot);
    return epc::calculatorGetDistAndAmpSine();
}

// ---- scalar reference -------------------------------------------------------------------

struct Ref {
    // All of this is a snapshot taken by the constructor. A Ref built before a setting changes
    // describes the old setting.
    uint16_t mask, adcMin, adcMax;
    bool overflowOn, saturationOn, epc635;
    int upper, lower;
    std::vector<uint8_t> verdicts;
    uint16_t lut[4096];

    Ref() {
        mask = epc::calculatorGetPixelMask();
        adcMin = epc::adcOverflowGetMin();
        adcMax = epc::adcOverflowGetMax();
        overflowOn = epc::adcOverflowIsEnabled();
        saturationOn = epc::pipe().saturation.saturation_enable;
        const int part = epc::configGetPartType();
        epc635 = part == 4 || part == 5;
        const epc::HysteresisState &hyst = epc::pipe().hysteresis;
        upper = hyst.upperThreshold;
        lower = hyst.lowerThreshold;
        verdicts.resize(epc::kHysteresisSlots);
        for (int i = 0; i < epc::kHysteresisSlots; ++i)
            verdicts[i] = static_cast<uint8_t>(epc::hysteresisIsEnabled(i));
        for (int i = 0; i < 4096; ++i) {
            lut[i] =
                static_cast<uint16_t>(std::lround(std::atan2(i, 4095.0) * 4774.648292756860428));
        }
    }

    // Returns the angle of (x, y) with 30000 units per turn. The sign cases rotate the point into
    // the first quadrant and collect the rotation in o. For y = -1, x = 1 the half turn and the
    // further quarter give o = 22500 with a = b = 1; the diagonal step adds 3750 and leaves a = 0,
    // so the result is 26250.
    int atan(long y, long x) const {
        // Handled apart because b could be 0 further down. The origin has no angle and counts as
        // 0.
        if (y == 0) return x < 0 ? 15000 : 0;
        long a = y, b = x, o = 0;
        if (y < 0) {
            a = -y;
            b = -x;
            o = 15000;
            // After the half turn, b <= 0 means that x was not negative, so the point needs
            // another quarter turn to get a positive b.
            if (b <= 0) {
                long t = a;
                a = -b;
                b = t;
                o = 22500;
            }
        } else if (x <= 0) {
            a = -x;
            b = y;
            o = 7500;
        }
        // The table covers ratios below 1. Above that, the angle is an eighth of a turn plus the
        // arctangent of (a - b) / (a + b), which is below 1 since b is positive.
        if (a >= b) {
            o += 3750;
            // Both values are formed from the old a and b before either is overwritten.
            long na = a - b, nb = a + b;
            a = na;
            b = nb;
        }
        // a is smaller than b here, so the index is at most 4095, the last entry.
        return static_cast<int>(o + lut[a * 4096 / b]);
    }

    // At or above upper the slot turns on, below lower it turns off, and in between it keeps its
    // last verdict. Both limits are inclusive, so the order in which amplitudes arrive at a slot
    // affects the result.
    bool verdict(int slot, int a) {
        if (a >= upper) {
            verdicts[slot] = 1;
            return true;
        }
        if (a >= lower) return verdicts[slot] != 0;
        verdicts[slot] = 0;
        return false;
    }

    // One pixel; ns samples; kind 1 amplitude, otherwise amplitude << 16 | distance.
    uint32_t pixel(int ns, const uint16_t *raw, int slot, bool pn, int kind, int divider) {
        // The tests run in a fixed order: saturation, then range, then hysteresis. The first that
        // applies decides the marker.
        uint16_t m[4];
        bool sat = false;
        for (int k = 0; k < ns; ++k) {
            m[k] = raw[k] & mask;
            // Saturation is judged on the unmasked sample: 0x1FFF would mask to 4095 but is not
            // saturated.
            sat = sat || raw[k] == 4095;
        }
        // The two samples that do not exist take the lower limit, so they cannot trip the range
        // test below.
        if (ns == 2) m[2] = m[3] = adcMin;
        sat = sat && saturationOn;
        bool ovf = false;
        for (int k = 0; k < 4; ++k) ovf = ovf || m[k] < adcMin || m[k] > adcMax;
        ovf = ovf && overflowOn;
        long a1, a2;
        if (ns == 4) {
            a1 = static_cast<long>(m[3]) - m[1];
            a2 = static_cast<long>(m[2]) - m[0];
            if (epc635) {
                // Integer division truncates toward zero while the shift rounds down, so negative
                // values need their own form: -17 gives -((17 + 15) / 16) = -2, not -1.
                a1 = a1 >= 0 ? a1 / 16 : -((-a1 + 15) / 16);  // arithmetic shift by 4
                a2 = a2 >= 0 ? a2 / 16 : -((-a2 + 15) / 16);
            }
        } else {
            // With two samples each one is scaled before it is taken from mid-scale 2048; with
            // four samples the difference is scaled. The two orders drop different low bits.
            const long c0 = epc635 ? m[0] / 16 : m[0];
            const long c1 = epc635 ? m[1] / 16 : m[1];
            a2 = 2048 - c0;
            a1 = 2048 - c1;
        }
        const long sum = std::labs(a1) + std::labs(a2);
        // PN uses the sum of the magnitudes and sine the root of the squares. Components 2000 and
        // 2000 with divider 2 give 2000 for PN and 1414 for sine.
        const long amplitude =
            pn ? sum / divider : static_cast<long>(std::sqrt(double(a1 * a1 + a2 * a2)) / divider);
        // Amplitude alone returns before the hysteresis, so it neither gets the 65300 marker nor
        // changes a verdict.
        if (kind == 1) {
            if (sat) return 65400;
            if (ovf) return 65500;
            return static_cast<uint16_t>(amplitude);
        }
        auto pair = [](uint32_t c) { return c << 16 | c; };
        if (sat) return pair(65400);
        if (ovf) return pair(65500);
        // The hysteresis sees the amplitude as a signed 16-bit value. With 16-bit samples it can
        // be 40000, which turns into -25536 and fails even a threshold of 0.
        const int16_t a = static_cast<int16_t>(amplitude);
        if (!verdict(slot, a)) return pair(65300);
        long d;
        if (pn) {
            // The share of the first component in the sum, scaled to 30000 and rounded: 300 of 400
            // gives 22500. A sum of 0 would divide by zero, so it is set to distance 0.
            d = sum == 0 ? 0 : static_cast<long>(double(std::labs(a1)) / sum * 30000 + 0.5);
        } else {
            // 315000 is ten and a half turns, so the remainder shifts the angle by half a turn:
            // angle 0 becomes 15000 and angle 15000 becomes 0.
            d = (atan(a1, a2) + 315000) % 30000;
        }
        return static_cast<uint32_t>(static_cast<uint16_t>(a)) << 16 | static_cast<uint16_t>(d);
    }
};

// Runs the reference over a frame the way the variant of these switches walks it; returns the
// value count and fills out.
int referenceVariant(bool piDelay, bool mgx, bool pn, int kind, const std::vector<uint16_t> &frame,
                     std::vector<uint16_t> &out) {
    Ref ref;
    const int ns = piDelay ? 4 : 2;
    const int n = static_cast<int>(frame.size());
    const uint16_t w = static_cast<uint16_t>(epc::pruGetNCols());
    const uint8_t h = static_cast<uint8_t>(epc::pruGetNRowsPerHalf() * epc::pruGetNumberOfHalves());
    const uint32_t m = static_cast<uint32_t>(epc::pruGetNumberOfHalves()) * w;
    out.assign(2 * epc::kMaxPixels, 0xDEAD);
    epc::IteratorValue v;
    uint32_t q;
    auto put = [&](uint32_t dst, uint32_t r) {
        if (dst >= q) return;
        if (kind == 1) {
            out[dst] = static_cast<uint16_t>(r);
        } else {
            out[dst] = dist(r);
            if (kind == 2) out[dst + q] = amp(r);
        }
    };
    if (!mgx) {
        const uint32_t p = static_cast<uint32_t>(n / ns);
        q = p;
        epc::iteratorDefaultInit(p, w, h);
        while (epc::iteratorDefaultHasNext()) {
            epc::iteratorDefaultNext(&v);
            uint16_t s[4];
            for (int k = 0; k < ns; ++k) s[k] = frame[k * p + v.src];
            put(v.dst, ref.pixel(ns, s, static_cast<int>(v.src), pn, kind, ns == 4 ? 2 : 1));
        }
    } else {
        const uint32_t walk = ns == 4 ? n / 2 : n;
        // One pixel per line pair: a line without a partner adds none.
        q = std::min<uint32_t>(ns == 4 ? n / 4 : n / 2, static_cast<uint32_t>(h / 2) * w);
        epc::iteratorMGXInit(walk, w, h);
        while (epc::iteratorMGXHasNext()) {
            epc::iteratorMGXNext(&v);
            if (v.src + m >= walk) break;
            uint16_t s[4] = {frame[v.src], frame[v.src + m], 0, 0};
            if (ns == 4) {
                s[2] = frame[n / 2 + v.src];
                s[3] = frame[n / 2 + v.src + m];
            }
            put(v.dst, ref.pixel(ns, s, static_cast<int>(v.src), pn, kind, ns == 4 ? 2 : 1));
        }
    }
    return static_cast<int>(kind == 2 ? 2 * q : q);
}

// Registers a frame with the frame source the way the driver does.
void registerFrame(std::vector<uint16_t> &frame) {
    // Static, so the descriptor outlives this call. The pixels stay in the caller's vector, which
    // must not be resized or destroyed before the frame is taken.
    static ravik_frame_t f;
    f = {};
    f.info.frame_size = static_cast<uint32_t>(frame.size() * 2);
    f.frame_data = reinterpret_cast<uint8_t *>(frame.data());
    epc::pruSetImage(&f);
}

// About three samples in a hundred are special: 4095 for saturation, 0 for the lower limit, 2048
// for a zero component. The rest stay within 1000 to 3100, or cover all 16 bits when wide is set.
std::vector<uint16_t> randomFrame(std::mt19937 &rng, size_t n, bool wide) {
    std::vector<uint16_t> f(n);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> mid(wide ? 0 : 1000, wide ? 65535 : 3100);
    for (auto &v : f) {
        const int c = pick(rng);
        if (c == 0) {
            v = 4095;
        } else if (c == 1) {
            v = 0;
        } else if (c == 2) {
            v = 2048;
        } else {
            v = static_cast<uint16_t>(mid(rng));
        }
    }
    return f;
}

}  // namespace

// ---- arctangent -------------------------------------------------------------------------

TEST_F(EpcTest, ArctangentAtTheAxesAndDiagonals) {
    struct Case {
        int y, x, angle;
    } cases[] = {{0, 0, 0},      {0, 5, 0},       {0, -5, 15000},    {1, 0, 7500},
                 {-1, 0, 22500}, {1, 1, 3750},    {-1, -1, 18750},   {1, -1, 11250},
                 {-1, 1, 26250}, {4000, 0, 7500}, {0, -4000, 15000}, {2000, 2000, 3750}};
    // A quarter turn is 7500 units, so the axes fall on its multiples and the diagonals halfway
    // between them.
    for (const Case &c : cases) EXPECT_EQ(epc::atan2_lut(c.y, c.x), c.angle) << c.y << "," << c.x;
    EXPECT_EQ(epc::atanLUT[0], 0);
    EXPECT_EQ(epc::atanLUT[4095], 3750);
}

TEST_F(EpcTest, ArctangentFollowsTheFloatingPointAngle) {
    // The fixed seed makes a failing pair come up again on the next run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-5000, 5000);
    for (int i = 0; i < 20000; ++i) {
        const int y = d(rng), x = d(rng);
        if (x == 0 && y == 0) continue;
        double a = std::atan2(y, x);
        // std::atan2 returns -pi to pi, while the table counts from 0 to a full turn.
        if (a < 0) a += 2 * M_PI;
        const double expect = a * 15000 / M_PI;
        double diff = std::fabs(epc::atan2_lut(y, x) - expect);
        // Angles wrap, so 29999 and 1 are 2 units apart and not 29998.
        diff = std::min(diff, 30000 - diff);
        // A table step is about 1.2 units at the steep end; the reduction adds rounding.
        ASSERT_LE(diff, 2.5) << y << "," << x;
        ASSERT_EQ(epc::atan2LutFast(y, x), epc::atan2_lut(y, x)) << y << "," << x;
    }
    // Magnitudes far beyond 12-bit samples, where the fast version must still agree exactly with
    // the plain one.
    for (int y : {-131070, -65535, 65535, 131070}) {
        for (int x : {-131070, -1, 0, 1, 65535}) {
            EXPECT_EQ(epc::atan2LutFast(y, x), epc::atan2_lut(y, x)) << y << "," << x;
        }
    }
    EXPECT_GE(epc::atan2_lut(INT32_MIN, INT32_MIN), 0);  // no overflow at the extremes
}

// ---- sine and PN methods -----------------------------------------------------------------

TEST_F(EpcTest, SineDistanceAndAmplitude) {
    struct Case {
        uint16_t d[4];
        uint16_t amplitude, code;
    } cases[] = {
        {{1000, 1000, 3000, 1000}, 1000, 15000},  // phase 0
        {{1000, 1000, 1000, 3000}, 1000, 22500},  // phase 7500
        {{3000, 1000, 1000, 1000}, 1000, 0},      // phase 15000
        {{1000, 3000, 1000, 1000}, 1000, 7500},   // phase 22500
        {{2000, 2000, 2000, 2000}, 0, 15000},     // all equal
        {{1000, 1000, 3000, 3000}, 1414, 18750},  // diagonal
    };
    epc::calculatorInit(2);
    for (const Case &c : cases) {
        const uint32_t r = sine4(c.d[0], c.d[1], c.d[2], c.d[3]);
        EXPECT_EQ(amp(r), c.amplitude) << c.d[0] << "," << c.d[1] << "," << c.d[2] << "," << c.d[3];
        EXPECT_EQ(dist(r), c.code) << c.d[0] << "," << c.d[1] << "," << c.d[2] << "," << c.d[3];
        EXPECT_EQ(epc::calculatorGetAmpSine(), c.amplitude);
    }
    EXPECT_EQ(epc::pipe().calculator.arg1, 2000);  // registers of the last pixel
    EXPECT_EQ(epc::pipe().calculator.arg2, 2000);
}

TEST_F(EpcTest, TwoSamplesAreTakenAgainstMidScale) {
    epc::calculatorInit(1);
    epc::calculatorSetArgs2DCS(48, 2048, 0, 0);
    EXPECT_EQ(epc::pipe().calculator.arg2, 2000);
    EXPECT_EQ(epc::pipe().calculator.arg1, 0);
    EXPECT_EQ(epc::pipe().calculator.pixelDCS2, epc::pipe().adcOverflow.adcMin);
    uint32_t r = epc::calculatorGetDistAndAmpSine();
    EXPECT_EQ(amp(r), 2000);
    EXPECT_EQ(dist(r), 15000);
    epc::calculatorSetArgs2DCS(2048, 48, 0, 0);
    EXPECT_EQ(dist(epc::calculatorGetDistAndAmpSine()), 22500);
}

TEST_F(EpcTest, Epc635ComponentsAreScaledDown) {
    epc::configSetPartType(4);
    epc::calculatorSetPixelMask(0xFFFF);
    epc::calculatorSetArgs4DCS(16000, 1017, 48000, 1000, 0, 0);
    EXPECT_EQ(epc::pipe().calculator.arg1, -2);  // -17 >> 4, arithmetic
    EXPECT_EQ(epc::pipe().calculator.arg2, 2000);
    epc::calculatorSetArgs2DCS(2048 * 16 + 15, 1000 * 16, 0, 0);
    EXPECT_EQ(epc::pipe().calculator.arg2, 0);
    EXPECT_EQ(epc::pipe().calculator.arg1, 1048);
}

TEST_F(EpcTest, PnDistanceAndAmplitude) {
    epc::calculatorInit(2);
    epc::calculatorSetArgs4DCS(1100, 1000, 1000, 1300, 0, 0);
    ASSERT_EQ(epc::pipe().calculator.arg1, 300);
    ASSERT_EQ(epc::pipe().calculator.arg2, -100);
    const uint32_t r = epc::calculatorGetDistAndAmpPN();
    EXPECT_EQ(amp(r), 200);
    EXPECT_EQ(dist(r), 22500);
    EXPECT_EQ(epc::calculatorGetAmpPN(), 200);
    epc::calculatorSetArgs4DCS(1000, 1000, 1000, 1000, 0, 0);
    EXPECT_EQ(epc::calculatorGetDistAndAmpPN(), 0u);  // no signal: distance 0
}

TEST_F(EpcTest, MarkersForSaturationOverflowAndLowAmplitude) {
    epc::calculatorInit(2);
    struct Case {
        bool overflow, saturation;
        uint16_t d[4];
        uint16_t code;
    } cases[] = {
        {true, false, {4095, 1000, 3000, 1000}, 65500},  // above adcMax 4094
        {true, true, {4095, 1000, 3000, 1000}, 65400},   // saturation is tested first
        {false, true, {1000, 1000, 3000, 4095}, 65400},
        {true, false, {0, 1000, 3000, 1000}, 65500},  // below adcMin 1
        {false, false, {0, 1000, 3000, 1000}, 15000},
        {true, false, {0x1000 | 5, 1000, 3000, 1000}, 15000},  // the mask drops bit 12
    };
    for (const Case &c : cases) {
        epc::adcOverflowEnable(c.overflow);
        epc::saturationEnable(c.saturation);
        const uint32_t r = sine4(c.d[0], c.d[1], c.d[2], c.d[3]);
        EXPECT_EQ(dist(r), c.code) << c.d[0];
        // Once a marker applies, sine and PN, combined and amplitude alone, must all report it.
        if (c.code >= 65400) {
            EXPECT_EQ(amp(r), c.code);
            EXPECT_EQ(epc::calculatorGetAmpSine(), c.code);
            EXPECT_EQ(epc::calculatorGetAmpPN(), c.code);
            EXPECT_EQ(epc::calculatorGetDistAndAmpPN(), r);
        }
    }
    epc::adcOverflowEnable(0);
    epc::saturationEnable(false);
    // With a width of 0 the lower threshold is also 1001, so an amplitude of 1000 fails whatever
    // slot 7 held before.
    epc::hysteresisSetThresholds(1001, 0);
    const uint32_t r = sine4(1000, 1000, 3000, 1000, 7);  // amplitude 1000
    EXPECT_EQ(r, (65300u << 16) | 65300u);
    EXPECT_EQ(epc::calculatorGetAmpSine(), 1000);  // the amplitude alone ignores the hysteresis
}

TEST_F(EpcTest, HysteresisSequence) {
    epc::hysteresisSetThresholds(30, 20);
    EXPECT_EQ(epc::pipe().hysteresis.lowerThreshold, 10);
    EXPECT_EQ(epc::hysteresisUpdate(1, 35), 1);
    EXPECT_EQ(epc::hysteresisUpdate(1, 25), 1);  // kept between the thresholds
    EXPECT_EQ(epc::hysteresisUpdate(2, 5), 0);
    EXPECT_EQ(epc::hysteresisUpdate(2, 25), 0);
    EXPECT_EQ(epc::hysteresisUpdate(3, 9), 0);
    EXPECT_EQ(epc::hysteresisUpdate(3, 30), 1);
    EXPECT_EQ(epc::hysteresisUpdate(1, 10), 1);
    EXPECT_EQ(epc::hysteresisUpdate(1, 9), 0);
    EXPECT_EQ(epc::hysteresisIsEnabled(1), 0);
    EXPECT_EQ(epc::hysteresisIsEnabled(3), 1);
    epc::hysteresisUpdateThresholds(30);  // clears the verdicts
    EXPECT_EQ(epc::hysteresisIsEnabled(3), 0);
    EXPECT_EQ(epc::hysteresisUpdate(-1, 50), 1);  // outside the map: no verdict kept
    EXPECT_EQ(epc::hysteresisUpdate(epc::kHysteresisSlots, 20), 0);
}

// ---- readout order ----------------------------------------------------------------------

TEST_F(EpcTest, ReadoutOrderOfTwoHalvesOneHalfAndDualMgx) {
    // Two halves are read from the middle outward with their lines alternating: samples 0, 320 and
    // 640 start rows 119, 120 and 118. A single half is read from its last row to row 0. Dual MGX
    // uses the same pattern on an image of half the height.
    struct Case {
        bool mgx;
        int halves;
        uint16_t w;
        uint8_t h;
        uint32_t src;
        uint16_t col;
        uint8_t row;
    } cases[] = {
        {false, 2, 320, 240, 0, 0, 119},       {false, 2, 320, 240, 319, 319, 119},
        {false, 2, 320, 240, 320, 0, 120},     {false, 2, 320, 240, 640, 0, 118},
        {false, 2, 320, 240, 76799, 319, 239}, {false, 1, 160, 60, 0, 0, 59},
        {false, 1, 160, 60, 160, 0, 58},       {false, 1, 160, 60, 9599, 159, 0},
        {true, 2, 320, 240, 0, 0, 59},         {true, 2, 320, 240, 320, 0, 60},
        {true, 2, 320, 240, 1280, 0, 58},      {true, 1, 160, 60, 0, 0, 29},
        {true, 1, 160, 60, 320, 0, 28},
    };
    for (const Case &c : cases) {
        if (c.halves == 1) {
            epc::configSetPartType(4);
        } else {
            epc::configSetPartType(2);
        }
        // Applies the number of halves of the part just chosen, which the iterators depend on.
        epc::pruInit();
        epc::IteratorValue v{};
        bool found = false;
        if (c.mgx) {
            epc::iteratorMGXInit(c.w * c.h, c.w, c.h);
            // The iterators only move forward, so the walk runs until it meets the wanted source
            // sample.
            while (epc::iteratorMGXHasNext()) {
                epc::iteratorMGXNext(&v);
                if (v.src == c.src) {
                    found = true;
                    break;
                }
            }
        } else {
            epc::iteratorDefaultInit(c.w * c.h, c.w, c.h);
            while (epc::iteratorDefaultHasNext()) {
                epc::iteratorDefaultNext(&v);
                if (v.src == c.src) {
                    found = true;
                    break;
                }
            }
        }
        ASSERT_TRUE(found) << c.src;
        EXPECT_EQ(v.x, c.col) << c.mgx << " " << c.src;
        EXPECT_EQ(v.y, c.row) << c.mgx << " " << c.src;
        // The destination counts image positions row by row, independent of the readout order.
        EXPECT_EQ(v.dst, c.col + c.row * c.w);
    }
}

TEST_F(EpcTest, DualMgxIteratorSkipsThePartnerLine) {
    epc::iteratorMGXInit(76800, 320, 240);
    epc::IteratorValue v{};
    std::vector<bool> seen(320 * 120, false);
    uint32_t count = 0;
    while (epc::iteratorMGXHasNext()) {
        epc::iteratorMGXNext(&v);
        // Two lines of 320 form a group of 640 samples. Even groups are walked, and the odd groups
        // are their partners.
        ASSERT_EQ((v.src / 640) % 2, 0u) << v.src;  // never a partner line
        ASSERT_LT(v.dst, 320u * 120u);
        EXPECT_FALSE(seen[v.dst]);
        seen[v.dst] = true;
        EXPECT_EQ(v.indexCal, count);
        // Within a group the first 320 samples belong to the upper half and the rest to the lower.
        EXPECT_EQ(v.upperHalf, (v.src % 640) < 320 ? 1 : 0);
        ++count;
    }
    EXPECT_EQ(count, 320u * 120u);
}

TEST_F(EpcTest, SortedPlanesLandInImageOrder) {
    std::vector<uint16_t> frame(320 * 240 * 4);
    // Values run from 1 to 4000, so none triggers a marker, the 12-bit mask changes nothing, and
    // the samples compared below differ from their neighbours in the readout.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(1 + i % 4000);
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calcBWSorted(&out), 307200);
    EXPECT_EQ(out[119 * 320], frame[0]);
    EXPECT_EQ(out[120 * 320], frame[320]);
    EXPECT_EQ(out[118 * 320], frame[640]);
    // Each plane is sorted by itself, so sample 5 of the second plane lands in row 119 of the
    // second image.
    EXPECT_EQ(out[76800 + 119 * 320 + 5], frame[76800 + 5]);  // plane 1
}

// ---- sorting variants -------------------------------------------------------------------

TEST_F(EpcTest, FourDcsFrameCountsAndAmplitudePlacement) {
    std::vector<uint16_t> frame(320 * 240 * 4, 1000);
    // Pixel of sample 0 (row 119, column 0): DCS2 - DCS0 = 2000.
    frame[2 * 76800] = 3000;
    uint16_t *out = nullptr;
    registerFrame(frame);
    EXPECT_EQ(epc::calcDefPiDelayGetDataSorted(0, &out), 76800);
    EXPECT_EQ(out, epc::pipe().sorted.pixelData[epc::kVarDefPiDelay]);
    EXPECT_EQ(out[119 * 320], 15000);
    registerFrame(frame);
    EXPECT_EQ(epc::calcDefPiDelayGetDataSorted(1, &out), 76800);
    EXPECT_EQ(out[119 * 320], 1000);
    registerFrame(frame);
    EXPECT_EQ(epc::calcDefPiDelayGetDataSorted(2, &out), 153600);
    EXPECT_EQ(out[119 * 320], 15000);
    EXPECT_EQ(out[76800 + 119 * 320], 1000);
    EXPECT_EQ(out[76800 + 1], 0);
    // Any other kind walks the frame and writes nothing.
    for (int i = 0; i < 2 * epc::kMaxPixels; ++i)
        epc::pipe().sorted.pixelData[epc::kVarDefPiDelay][i] = 0xBEEF;
    registerFrame(frame);
    EXPECT_EQ(epc::calcDefPiDelayGetDataSorted(3, &out), 76800);
    for (int i = 0; i < 2 * epc::kMaxPixels; ++i) ASSERT_EQ(out[i], 0xBEEF) << i;
}

TEST_F(EpcTest, DcsSumCheckZeroesTheWorkingCopyOnly) {
    std::vector<uint16_t> frame(320 * 240 * 4, 2048);
    // Sample 1: DCS0 + DCS2 = 4200; sample 2: both sums 4096 but with signal.
    frame[1] = 1100;
    frame[2 * 76800 + 1] = 3100;
    frame[2] = 1048;
    frame[2 * 76800 + 2] = 3048;
    const std::vector<uint16_t> original = frame;
    epc::configEnableAddArg(1);
    // Each pair of samples should add up to 4096. The sum 4200 is off by 104 and exceeds the 100
    // allowed, while 1048 + 3048 is exact and keeps its amplitude of 2000 / 2.
    epc::configSetDcsAdd_threshold(100);
    // Needed to make the rejected pixel visible, since its zeroed samples are reported through the
    // range test.
    epc::adcOverflowEnable(1);
    registerFrame(frame);
    uint16_t *out = nullptr;
    epc::calcDefPiDelayGetDataSorted(1, &out);
    EXPECT_EQ(out[119 * 320 + 1], 65500);  // zeroed samples fall below adcMin
    EXPECT_EQ(out[119 * 320 + 2], 1000);
    // The caller's frame is handed over without a copy, so the zeroing must happen elsewhere.
    EXPECT_EQ(frame, original);
    epc::configEnableAddArg(0);
}

TEST_F(EpcTest, DcsSumCheckPrintsItsProbePixel) {
    std::vector<uint16_t> frame(320 * 240 * 4, 2048);
    epc::configEnableAddArg(1);
    // Wide enough to reject nothing here; the test is about the text alone.
    epc::configSetDcsAdd_threshold(8000);
    epc::configSetPrint(2);
    registerFrame(frame);
    uint16_t *out = nullptr;
    std::string text = captureStdout([&] { epc::calcDefPiDelayGetDataSorted(0, &out); });
    // Both pair sums of the probe pixel are exactly 4096, so both deviations print as 0.0000. The
    // text is matched literally, including its repeated label.
    EXPECT_NE(text.find("print 4500 dcs0+2: 0.0000 dcs0+2: 0.0000 threshold 8000 \n"),
              std::string::npos);
    epc::configEnableAddArg(0);
}

// Ties a variant to the three switches that select its reference and to the pixelData entry that
// must hold its result.
struct VariantCase {
    const char *name;
    bool piDelay, mgx, pn;
    int (*fn)(int, uint16_t **);
    epc::SortVariant variant;
};

// One row for each of the eight combinations of the three switches.
const VariantCase kVariants[] = {
    {"DefPiDelay", true, false, false, epc::calcDefPiDelayGetDataSorted, epc::kVarDefPiDelay},
    {"DefNoPiDelay", false, false, false, epc::calcDefNoPiDelayGetDataSorted,
     epc::kVarDefNoPiDelay},
    {"MGXPiDelay", true, true, false, epc::calcMGXPiDelayGetDataSorted, epc::kVarMGXPiDelay},
    {"MGXNoPiDelay", false, true, false, epc::calcMGXNoPiDelayGetDataSorted, epc::kVarMGXNoPiDelay},
    {"PNDefPiDelay", true, false, true, epc::calcPNDefPiDelayGetDataSorted, epc::kVarPNDefPiDelay},
    {"PNDefNoPiDelay", false, false, true, epc::calcPNDefNoPiDelayGetDataSorted,
     epc::kVarPNDefNoPiDelay},
    {"PNMGXPiDelay", true, true, true, epc::calcPNMGXPiDelayGetDataSorted, epc::kVarPNMGXPiDelay},
    {"PNMGXNoPiDelay", false, true, true, epc::calcPNMGXNoPiDelayGetDataSorted,
     epc::kVarPNMGXNoPiDelay},
};

// Every variant and kind on random frames equals the scalar reference, value for value, for
// several geometries and settings.
TEST_F(EpcTest, VariantsEqualTheScalarReferenceOnRandomFrames) {
    struct Geometry {
        int part;
        int cols, rowsPerHalf;
        bool wideMask;  // EPC660 with 16-bit samples: components beyond the vector kernel
    } geometries[] = {{2, 320, 120, false}, {2, 30, 16, false}, {2, 30, 15, false},
                      {4, 160, 60, false},  {4, 14, 9, false},  {2, 40, 10, true}};
    std::mt19937 rng(12345);
    int runs = 0;
    for (const Geometry &g : geometries) {
        epc::configSetPartType(g.part);
        const bool epc635 = g.part == 4;
        epc::calculatorSetPixelMask(epc635 || g.wideMask ? 0xFFFF : 0x0FFF);
        epc::adcOverflowSetMin(epc635 ? 16 : 1);
        epc::adcOverflowSetMax(epc635 || g.wideMask ? 65503 : 4094);
        epc::pruInit();
        epc::pruSetSize(g.cols, g.rowsPerHalf);
        for (const VariantCase &vc : kVariants) {
            const int ndcs = vc.mgx ? (vc.piDelay ? 2 : 1) : (vc.piDelay ? 4 : 2);
            epc::pruSetDCS(ndcs);
            const size_t n = static_cast<size_t>(epc::pruGetExpectedBytes() / 2);
            for (int setting = 0; setting < 4; ++setting) {
                epc::adcOverflowEnable(setting & 1);
                epc::saturationEnable(setting & 2);
                epc::hysteresisSetThresholds(setting == 3 ? 400 : 0, setting == 3 ? 150 : 0);
                std::vector<uint16_t> frame = randomFrame(rng, n, epc635 || g.wideMask);
                for (int kind = 0; kind <= 2; ++kind) {
                    std::vector<uint16_t> expect;
                    const int expectCount =
                        referenceVariant(vc.piDelay, vc.mgx, vc.pn, kind, frame, expect);
                    registerFrame(frame);
                    uint16_t *out = nullptr;
                    ASSERT_EQ(vc.fn(kind, &out), expectCount) << vc.name << " kind " << kind;
                    ASSERT_EQ(out, epc::pipe().sorted.pixelData[vc.variant]);
                    for (int i = 0; i < expectCount; ++i) {
                        if (expect[i] == 0xDEAD) continue;  // not a pixel of this geometry
                        ASSERT_EQ(out[i], expect[i])
                            << vc.name << " kind " << kind << " setting " << setting << " at " << i
                            << " geometry " << g.cols << "x" << g.rowsPerHalf;
                    }
                    ++runs;
                }
            }
        }
    }
    EXPECT_EQ(runs, 6 * 8 * 4 * 3);
}

TEST_F(EpcTest, SwitchesChooseTheVariant) {
    epc::pruSetDCS(2);
    std::vector<uint16_t> frame(320 * 240 * 2, 1000);
    struct Case {
        int piDelay, mgx, pn;
        int count;
        epc::SortVariant variant;
    } cases[] = {{1, 1, 0, 38400, epc::kVarMGXPiDelay},
                 {0, 0, 0, 76800, epc::kVarDefNoPiDelay},
                 {0, 0, 1, 76800, epc::kVarPNDefNoPiDelay},
                 {1, 1, 1, 38400, epc::kVarPNMGXPiDelay}};
    for (const Case &c : cases) {
        epc::calculationEnablePiDelay(c.piDelay);
        epc::calculationEnableDualMGX(c.mgx);
        epc::calculationEnablePN(c.pn);
        registerFrame(frame);
        uint16_t *out = nullptr;
        EXPECT_EQ(epc::calculationDistanceSorted(&out), c.count);
        EXPECT_EQ(out, epc::pipe().sorted.pixelData[c.variant]);
    }
}

TEST_F(EpcTest, FacadeDistanceAndAmplitudeOfAFormat2Frame) {
    std::vector<uint16_t> frame(320 * 240 * 4, 1000);
    // Only DCS2 differs, so the components are 0 and 2000: angle 0 plus the half turn gives 15000,
    // and the amplitude is 2000 / 2.
    for (int i = 0; i < 76800; ++i) frame[2 * 76800 + i] = 3000;
    registerFrame(frame);
    uint16_t *out = nullptr;
    // The count shows that the fixture's switches select the default layout with four samples per
    // pixel.
    ASSERT_EQ(apiGetDistanceSorted(&out), 76800);
    for (int i = 0; i < 76800; ++i) ASSERT_EQ(out[i], 15000) << i;
    registerFrame(frame);
    ASSERT_EQ(apiGetAmplitudeSorted(&out), 76800);
    for (int i = 0; i < 76800; ++i) ASSERT_EQ(out[i], 1000) << i;
    registerFrame(frame);
    ASSERT_EQ(apiGetDistanceAndAmplitudeSorted(&out), 153600);
    EXPECT_EQ(out[0], 15000);
    EXPECT_EQ(out[76800], 1000);
}

// ---- raw outputs ------------------------------------------------------------------------

TEST_F(EpcTest, RawPlaneSortingMarksAndMasks) {
    epc::pruSetDCS(1);
    std::vector<uint16_t> frame(320 * 240, 0x1234);
    frame[0] = 4095;
    frame[1] = 0;
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calcBWSorted(&out), 76800);
    EXPECT_EQ(out[119 * 320], 4095);  // no marker while both tests are off
    EXPECT_EQ(out[119 * 320 + 1], 0);
    EXPECT_EQ(out[119 * 320 + 2], 0x234);
    epc::saturationEnable(true);
    epc::adcOverflowEnable(1);
    registerFrame(frame);
    ASSERT_EQ(apiGetBWSorted(&out), 76800);
    EXPECT_EQ(out[119 * 320], 65400);
    EXPECT_EQ(out[119 * 320 + 1], 65500);
    // The range test looks at the masked value: 0x1234 is 4660 and above the upper limit, but its
    // lower 12 bits, 564, are within range.
    EXPECT_EQ(out[119 * 320 + 2], 0x234);
}

TEST_F(EpcTest, RawPlaneSortingInTheThirdMode) {
    epc::pruSetDCS(2);
    epc::pipe().chip.currentMode = 2;
    std::vector<uint16_t> frame(320 * 240 * 2, 2000);
    frame[0] = 3000;
    frame[76800] = 1000;
    frame[76801] = 3000;
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calcBWSorted(&out), 153600);
    EXPECT_EQ(out[0], 952);  // first half: sample - 2048, at least 0
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[76800], 1048);  // second half: 2048 - sample, at least 0
    EXPECT_EQ(out[76801], 0);
}

TEST_F(EpcTest, RawPlaneSortingOfAnEpc635) {
    epc::configSetPartType(4);
    epc::calculatorSetPixelMask(0xFFFF);
    epc::pruInit();
    epc::pruSetDCS(1);
    std::vector<uint16_t> frame(160 * 60, 0x8000);
    frame[0] = 0x1230;
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calcBWSorted(&out), 9600);
    EXPECT_EQ(out[59 * 160], 0x123);  // flipped, shifted
    EXPECT_EQ(out[0], 0x800);
    epc::pipe().chip.currentMode = 2;
    registerFrame(frame);
    epc::calcBWSorted(&out);
    EXPECT_EQ(out[59 * 160], static_cast<uint16_t>(0x123 - 2048));
}

TEST_F(EpcTest, GrayOutputMasksACopy) {
    epc::pruSetDCS(1);
    std::vector<uint16_t> frame(320 * 240, 0xF123);
    frame[1] = 0x0900;
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calculationBW(&out), 76800);
    EXPECT_EQ(out[0], 0x123);
    EXPECT_EQ(frame[0], 0xF123);
    epc::pipe().chip.currentMode = 2;
    frame[76799] = 0x0100;
    registerFrame(frame);
    epc::calculationBW(&out);
    EXPECT_EQ(out[0], 0);                 // bit 11 clear in the first half
    EXPECT_EQ(out[1], 0x900 - 2048);      // bit 11 set
    EXPECT_EQ(out[76799], 2048 - 0x100);  // second half
    EXPECT_EQ(out[40000], 2048 - 0x123);
}

TEST_F(EpcTest, DualMgxAmplitudeImageFollowsTheDistanceImage) {
    epc::pruSetDCS(2);
    // Plane 0 line pair carries DCS0/DCS1, plane 1 line pair DCS2/DCS3.
    std::vector<uint16_t> frame(320 * 240 * 2, 1000);
    for (int i = 0; i < 76800; ++i) {
        // Groups of 640 samples alternate between a sample and its partner. The even groups of the
        // second plane are DCS2, so each pixel gets 3000 - 1000 there.
        if ((i / 640) % 2 == 0) frame[76800 + i] = 3000;  // DCS2 of every pixel
    }
    registerFrame(frame);
    uint16_t *out = nullptr;
    ASSERT_EQ(epc::calcMGXPiDelayGetDataSorted(2, &out), 76800);
    for (int i = 0; i < 38400; ++i) {
        ASSERT_EQ(out[i], 15000) << i;
        // The amplitudes follow after the 38400 pixels of the halved image, not after a full plane
        // of 76800.
        ASSERT_EQ(out[38400 + i], 1000) << i;
    }
    // Without the second plane a pixel has two samples, each taken against 2048. All samples equal
    // that value, so both components are 0 and the distance is the bare half turn.
    epc::pruSetDCS(1);
    std::vector<uint16_t> two(320 * 240, 2048);
    registerFrame(two);
    ASSERT_EQ(epc::calcMGXNoPiDelayGetDataSorted(2, &out), 76800);
    EXPECT_EQ(out[0], 15000);
    EXPECT_EQ(out[38400], 0);
}

// An odd number of lines per half leaves a line without its partner in the dual-MGX readout:
// the image pixels it would have given hold no measurement, and they say so instead of keeping
// whatever an earlier frame left there.
TEST_F(EpcTest, DualMgxPixelsWithoutAPartnerLineAreMarked) {
    struct Geometry {
        int part, cols, rowsPerHalf;
        int measuredPixels;  // pixels of the line pairs
    } geometries[] = {{2, 30, 15, 30 * 14}, {4, 14, 7, 14 * 3}, {2, 30, 16, 30 * 16}};
    for (const Geometry &g : geometries) {
        epc::configSetPartType(g.part);
        epc::pruInit();
        epc::pruSetSize(g.cols, g.rowsPerHalf);
        for (const VariantCase &vc : kVariants) {
            if (!vc.mgx) continue;
            epc::pruSetDCS(vc.piDelay ? 2 : 1);
            std::vector<uint16_t> frame(static_cast<size_t>(epc::pruGetExpectedBytes() / 2), 1000);
            for (int kind = 0; kind <= 2; ++kind) {
                std::fill(std::begin(epc::pipe().sorted.pixelData[vc.variant]),
                          std::end(epc::pipe().sorted.pixelData[vc.variant]), 0xDEAD);
                registerFrame(frame);
                uint16_t *out = nullptr;
                const int n = vc.fn(kind, &out);
                const int q = kind == 2 ? n / 2 : n;
                ASSERT_GE(q, g.measuredPixels) << vc.name;
                for (int i = 0; i < n; ++i) {
                    const int pixel = i % q;
                    const uint16_t want =
                        pixel < g.measuredPixels ? out[i] : epc::kCodeLowAmplitude;
                    ASSERT_NE(out[i], 0xDEAD) << vc.name << " kind " << kind << " at " << i;
                    ASSERT_EQ(out[i], want) << vc.name << " kind " << kind << " at " << i;
                }
            }
        }
    }
}

// A frame with more planes than the switches read (the frame source's DCS count set elsewhere,
// for example by a re-initialisation) still gives an image of the readout's size: the count
// never covers more pixels than the image has, so the corrections reach every pixel handed out.
TEST_F(EpcTest, ResultCountNeverExceedsTheImage) {
    epc::pruSetDCS(4);
    std::vector<uint16_t> frame(static_cast<size_t>(epc::pruGetExpectedBytes() / 2), 1000);
    for (const VariantCase &vc : kVariants) {
        if (vc.piDelay && !vc.mgx) continue;  // four planes are what these read
        const int image = vc.mgx ? 320 * 120 : 320 * 240;
        for (int kind = 0; kind <= 2; ++kind) {
            std::fill(std::begin(epc::pipe().sorted.pixelData[vc.variant]),
                      std::end(epc::pipe().sorted.pixelData[vc.variant]), 0xDEAD);
            registerFrame(frame);
            uint16_t *out = nullptr;
            const int n = vc.fn(kind, &out);
            ASSERT_EQ(n, kind == 2 ? 2 * image : image) << vc.name << " kind " << kind;
            for (int i = 0; i < n; ++i) ASSERT_NE(out[i], 0xDEAD) << vc.name << " at " << i;
        }
    }
}
