// Per-pixel calculator: loads one pixel's DCS samples into the camera's calculator registers and
// turns them into a 16-bit distance code and amplitude, by the sine (arctangent) or PN (ratio)
// method.
#pragma once

#include <cmath>
#include <cstdint>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"

namespace epc {

struct CalculatorState {
    uint16_t pixelMask = 0x0FFF;
    int8_t amplitudeDivider = 1;
    // Registers of the last loaded pixel: its masked samples, phase components and slot.
    uint16_t pixelDCS0 = 0, pixelDCS1 = 0, pixelDCS2 = 0, pixelDCS3 = 0;
    int32_t arg1 = 0, arg2 = 0;
    int32_t indexMemory = 0;
};

// Marker codes of distance and amplitude.
constexpr uint16_t kCodeLowAmplitude = 65300;
constexpr uint16_t kCodeSaturation = 65400;
constexpr uint16_t kCodeAdcOverflow = 65500;
// 30000 codes span one modulation period.
constexpr int kCodesPerPeriod = 30000;

void calculatorInit(int divider);
void calculatorSetPixelMask(uint16_t mask);
uint16_t calculatorGetPixelMask();
void calculatorSetArgs4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3, int slot,
                           int counter);
void calculatorSetArgs2DCS(uint16_t d0, uint16_t d1, int slot, int counter);
uint16_t calculatorGetAmpSine();
// Amplitude in the high 16 bits, distance code in the low 16 bits.
uint32_t calculatorGetDistAndAmpSine();
uint16_t calculatorGetAmpPN();
uint32_t calculatorGetDistAndAmpPN();

// ---- per-pixel kernels ----------------------------------------------------------------------
// The same arithmetic as the register calls above, on values held in locals, with the settings
// read once per frame. The sorting variants use these; the register calls are built on them.

struct PixelSettings {
    uint16_t mask;
    uint16_t adcMin;
    uint16_t adcMax;
    bool overflowOn;
    bool saturationOn;
    bool epc635;  // part types 4 and 5: 16-bit samples, components scaled down by 16
    int divider;
};

PixelSettings pixelSettingsNow();

struct PixelArgs {
    int32_t a1;
    int32_t a2;
    bool saturated;  // saturation test fired (and enabled)
    bool overflow;   // overflow test fired (and enabled)
};

inline bool outsideAdc(const PixelSettings &s, uint16_t d) {
    return d < s.adcMin || d > s.adcMax;
}

inline PixelArgs pixelArgs4(const PixelSettings &s, uint16_t d0, uint16_t d1, uint16_t d2,
                            uint16_t d3) {
    PixelArgs r;
    r.saturated = s.saturationOn && (d0 == kSaturationValue || d1 == kSaturationValue ||
                                     d2 == kSaturationValue || d3 == kSaturationValue);
    const uint16_t m0 = d0 & s.mask, m1 = d1 & s.mask, m2 = d2 & s.mask, m3 = d3 & s.mask;
    r.overflow = s.overflowOn &&
                 (outsideAdc(s, m0) || outsideAdc(s, m1) || outsideAdc(s, m2) || outsideAdc(s, m3));
    r.a1 = static_cast<int32_t>(m3) - static_cast<int32_t>(m1);
    r.a2 = static_cast<int32_t>(m2) - static_cast<int32_t>(m0);
    if (s.epc635) {
        r.a1 >>= 4;
        r.a2 >>= 4;
    }
    return r;
}

inline PixelArgs pixelArgs2(const PixelSettings &s, uint16_t d0, uint16_t d1) {
    PixelArgs r;
    r.saturated = s.saturationOn && (d0 == kSaturationValue || d1 == kSaturationValue);
    const uint16_t m0 = d0 & s.mask, m1 = d1 & s.mask;
    // The two missing samples stand at adcMin, which passes the check unless the limits cross.
    r.overflow = s.overflowOn && (outsideAdc(s, m0) || outsideAdc(s, m1) || (s.adcMin > s.adcMax));
    const int32_t c0 = s.epc635 ? (m0 >> 4) : m0;
    const int32_t c1 = s.epc635 ? (m1 >> 4) : m1;
    r.a2 = 2048 - c0;
    r.a1 = 2048 - c1;
    return r;
}

inline int32_t sineAmplitude(const PixelSettings &s, const PixelArgs &p) {
    const double sum = static_cast<double>(p.a1) * p.a1 + static_cast<double>(p.a2) * p.a2;
    const double r = std::sqrt(sum);
    // Halving is exact in binary floating point, so the usual dividers skip the division.
    if (s.divider == 2) return static_cast<int32_t>(r * 0.5);
    if (s.divider == 1) return static_cast<int32_t>(r);
    return static_cast<int32_t>(r / s.divider);
}

inline uint16_t ampSine(const PixelSettings &s, const PixelArgs &p) {
    if (p.saturated) return kCodeSaturation;
    if (p.overflow) return kCodeAdcOverflow;
    return static_cast<uint16_t>(sineAmplitude(s, p));
}

inline uint32_t markerPair(uint16_t code) {
    return (static_cast<uint32_t>(code) << 16) | code;
}

// verdict(a) is the hysteresis test of the pixel's amplitude.
template <class Verdict>
inline uint32_t distAmpSineT(const PixelSettings &s, const PixelArgs &p, Verdict verdict) {
    if (p.saturated) return markerPair(kCodeSaturation);
    if (p.overflow) return markerPair(kCodeAdcOverflow);
    const int16_t a = static_cast<int16_t>(sineAmplitude(s, p));
    if (!verdict(a)) return markerPair(kCodeLowAmplitude);
    const uint32_t d = static_cast<uint32_t>(atan2LutFast(p.a1, p.a2) + 315000) % 30000u;
    return (static_cast<uint32_t>(static_cast<uint16_t>(a)) << 16) | d;
}

inline int32_t pnSum(const PixelArgs &p) {
    return std::abs(p.a1) + std::abs(p.a2);
}

inline uint16_t ampPN(const PixelSettings &s, const PixelArgs &p) {
    if (p.saturated) return kCodeSaturation;
    if (p.overflow) return kCodeAdcOverflow;
    return static_cast<uint16_t>(pnSum(p) / s.divider);
}

template <class Verdict>
inline uint32_t distAmpPNT(const PixelSettings &s, const PixelArgs &p, Verdict verdict) {
    if (p.saturated) return markerPair(kCodeSaturation);
    if (p.overflow) return markerPair(kCodeAdcOverflow);
    const int32_t sum = pnSum(p);
    const int16_t a = static_cast<int16_t>(sum / s.divider);
    if (!verdict(a)) return markerPair(kCodeLowAmplitude);
    uint32_t d = 0;
    if (sum != 0) {
        d = static_cast<uint32_t>(static_cast<double>(std::abs(p.a1)) / sum * 30000.0 + 0.5);
    }
    return (static_cast<uint32_t>(static_cast<uint16_t>(a)) << 16) | (d & 0xFFFFu);
}

// Slot-indexed forms for the sorting walk, whose slots always lie inside the verdict map of h
// (the pipeline's hysteresis, taken once per walk).
inline uint32_t distAmpSine(const PixelSettings &s, const PixelArgs &p, HysteresisState &h,
                            uint32_t slot) {
    return distAmpSineT(s, p, [&h, slot](int a) { return hysteresisUpdateFast(h, slot, a) != 0; });
}

inline uint32_t distAmpPN(const PixelSettings &s, const PixelArgs &p, HysteresisState &h,
                          uint32_t slot) {
    return distAmpPNT(s, p, [&h, slot](int a) { return hysteresisUpdateFast(h, slot, a) != 0; });
}

}  // namespace epc
