/*
 * Works on one pixel at a time held in global registers: a set call masks the samples and forms
 * the two difference components, then get calls turn them into amplitude or distance through the
 * kernels of the header. Each get call takes a fresh settings snapshot. The registers, and the
 * saturation flag in the adapter, are shared, so the set and get calls of one pixel must not be
 * mixed with those of another.
 */
#include "driver/epc/calculator.h"

#include "driver/epc/config.h"

namespace epc {

uint16_t pixelMask = 0x0FFF;
uint16_t pixelDCS0 = 0, pixelDCS1 = 0, pixelDCS2 = 0, pixelDCS3 = 0;
int32_t arg1 = 0, arg2 = 0;
int8_t amplitudeDivider = 1;
int32_t indexMemory = 0;

PixelSettings pixelSettingsNow() {
    PixelSettings s;
    s.mask = pixelMask;
    s.adcMin = adcMin;
    s.adcMax = adcMax;
    s.overflowOn = adcOverflow;
    s.saturationOn = saturation_enable;
    const int part = configGetPartType();
    s.epc635 = part == 4 || part == 5;
    // A divider of 0 would divide by zero; it counts as 1.
    s.divider = amplitudeDivider == 0 ? 1 : amplitudeDivider;
    return s;
}

void calculatorInit(int divider) {
    amplitudeDivider = static_cast<int8_t>(divider);
}
void calculatorSetPixelMask(uint16_t mask) {
    // Takes effect at the next set call; samples already in the registers stay as they were
    // masked.
    pixelMask = mask;
}
uint16_t calculatorGetPixelMask() {
    return pixelMask;
}

namespace {

// The flags of the last loaded pixel: the saturation flag lives in the adapter; the overflow
// verdict is recomputed from the registers by each get call.
PixelArgs registerArgs(const PixelSettings &s) {
    PixelArgs p;
    p.a1 = arg1;
    p.a2 = arg2;
    p.saturated = saturationCheck();
    // Tests the masked samples at full scale; the shift for part types 4 and 5 touches only the
    // components.
    p.overflow = s.overflowOn && (outsideAdc(s, pixelDCS0) || outsideAdc(s, pixelDCS1) ||
                                  outsideAdc(s, pixelDCS2) || outsideAdc(s, pixelDCS3));
    return p;
}

// Also updates the hysteresis state of the loaded slot, so a repeated distance call updates it
// again.
bool registerVerdict(int a) {
    return hysteresisUpdate(indexMemory, a) != 0;
}

}  // namespace

void calculatorSetArgs4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3, int slot,
                           int /*counter*/) {
    pixelDCS0 = d0 & pixelMask;
    pixelDCS1 = d1 & pixelMask;
    pixelDCS2 = d2 & pixelMask;
    pixelDCS3 = d3 & pixelMask;
    // Gets the unmasked samples, since masking could alter the saturation value.
    saturationSet4DCS(d0, d1, d2, d3);
    indexMemory = slot;
    // Samples 100, 300, 900, 700 give arg1 = 700 - 300 = 400 and arg2 = 900 - 100 = 800.
    arg1 = static_cast<int32_t>(pixelDCS3) - pixelDCS1;
    arg2 = static_cast<int32_t>(pixelDCS2) - pixelDCS0;
    const int part = configGetPartType();
    if (part == 4 || part == 5) {
        // The shift follows the subtraction and rounds down: -17 becomes -2.
        arg1 >>= 4;
        arg2 >>= 4;
    }
}

void calculatorSetArgs2DCS(uint16_t d0, uint16_t d1, int slot, int /*counter*/) {
    pixelDCS0 = d0 & pixelMask;
    pixelDCS1 = d1 & pixelMask;
    pixelDCS2 = pixelDCS3 = adcMin;
    indexMemory = slot;
    saturationSet2DCS(d0, d1);
    int32_t c0 = pixelDCS0, c1 = pixelDCS1;
    const int part = configGetPartType();
    if (part == 4 || part == 5) {
        // Here the shift comes first, to bring the sample to the scale of the 2048 midpoint: 36864
        // becomes 2304, and arg2 is -256.
        c0 = pixelDCS0 >> 4;
        c1 = pixelDCS1 >> 4;
    }
    arg2 = 2048 - c0;
    arg1 = 2048 - c1;
}

uint16_t calculatorGetAmpSine() {
    const PixelSettings s = pixelSettingsNow();
    return ampSine(s, registerArgs(s));
}

// Saturated or overflowing pixels return their marker before the hysteresis test and leave its
// state alone.
uint32_t calculatorGetDistAndAmpSine() {
    const PixelSettings s = pixelSettingsNow();
    return distAmpSineT(s, registerArgs(s), registerVerdict);
}

uint16_t calculatorGetAmpPN() {
    const PixelSettings s = pixelSettingsNow();
    return ampPN(s, registerArgs(s));
}

// With arg1 = 400, arg2 = -200 and divider 2 the amplitude is 600 / 2 = 300 and the distance code
// 400 / 600 * 30000 = 20000.
uint32_t calculatorGetDistAndAmpPN() {
    const PixelSettings s = pixelSettingsNow();
    return distAmpPNT(s, registerArgs(s), registerVerdict);
}

}  // namespace epc
