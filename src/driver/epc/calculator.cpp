#include "driver/epc/calculator.h"

#include "driver/epc/pipeline.h"

namespace epc {

namespace {

bool isEpc635(const Pipeline &pl) {
    return pl.chip.partType == 4 || pl.chip.partType == 5;
}

PixelSettings settingsOf(const Pipeline &pl) {
    const CalculatorState &c = pl.calculator;
    PixelSettings s;
    s.mask = c.pixelMask;
    s.adcMin = pl.adcOverflow.adcMin;
    s.adcMax = pl.adcOverflow.adcMax;
    s.overflowOn = pl.adcOverflow.adcOverflow;
    s.saturationOn = pl.saturation.saturation_enable;
    s.epc635 = isEpc635(pl);
    // A divider of 0 would divide by zero; it counts as 1.
    s.divider = c.amplitudeDivider == 0 ? 1 : c.amplitudeDivider;
    return s;
}

// The flags of the last loaded pixel: the saturation flag lives in the adapter; the overflow
// verdict is recomputed from the registers by each get call.
PixelArgs registerArgs(const Pipeline &pl, const PixelSettings &s) {
    const CalculatorState &c = pl.calculator;
    PixelArgs p;
    p.a1 = c.arg1;
    p.a2 = c.arg2;
    p.saturated = saturationCheck(pl.saturation);
    p.overflow = s.overflowOn && (outsideAdc(s, c.pixelDCS0) || outsideAdc(s, c.pixelDCS1) ||
                                  outsideAdc(s, c.pixelDCS2) || outsideAdc(s, c.pixelDCS3));
    return p;
}

// The hysteresis verdict at the slot of the last loaded pixel.
auto registerVerdict(const CalculatorState &c) {
    const int slot = c.indexMemory;
    return [slot](int a) { return hysteresisUpdate(slot, a) != 0; };
}

}  // namespace

PixelSettings pixelSettingsNow() {
    return settingsOf(pipe());
}

void calculatorInit(int divider) {
    pipe().calculator.amplitudeDivider = static_cast<int8_t>(divider);
}
void calculatorSetPixelMask(uint16_t mask) {
    pipe().calculator.pixelMask = mask;
}
uint16_t calculatorGetPixelMask() {
    return pipe().calculator.pixelMask;
}

void calculatorSetArgs4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3, int slot,
                           int /*counter*/) {
    Pipeline &pl = pipe();
    CalculatorState &c = pl.calculator;
    c.pixelDCS0 = d0 & c.pixelMask;
    c.pixelDCS1 = d1 & c.pixelMask;
    c.pixelDCS2 = d2 & c.pixelMask;
    c.pixelDCS3 = d3 & c.pixelMask;
    pl.saturation.saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue ||
                                    d2 == kSaturationValue || d3 == kSaturationValue;
    c.indexMemory = slot;
    c.arg1 = static_cast<int32_t>(c.pixelDCS3) - c.pixelDCS1;
    c.arg2 = static_cast<int32_t>(c.pixelDCS2) - c.pixelDCS0;
    if (isEpc635(pl)) {
        c.arg1 >>= 4;
        c.arg2 >>= 4;
    }
}

void calculatorSetArgs2DCS(uint16_t d0, uint16_t d1, int slot, int /*counter*/) {
    Pipeline &pl = pipe();
    CalculatorState &c = pl.calculator;
    c.pixelDCS0 = d0 & c.pixelMask;
    c.pixelDCS1 = d1 & c.pixelMask;
    c.pixelDCS2 = c.pixelDCS3 = pl.adcOverflow.adcMin;
    c.indexMemory = slot;
    pl.saturation.saturation_flag = d0 == kSaturationValue || d1 == kSaturationValue;
    int32_t c0 = c.pixelDCS0, c1 = c.pixelDCS1;
    if (isEpc635(pl)) {
        c0 = c.pixelDCS0 >> 4;
        c1 = c.pixelDCS1 >> 4;
    }
    c.arg2 = 2048 - c0;
    c.arg1 = 2048 - c1;
}

uint16_t calculatorGetAmpSine() {
    const Pipeline &pl = pipe();
    const PixelSettings s = settingsOf(pl);
    return ampSine(s, registerArgs(pl, s));
}

uint32_t calculatorGetDistAndAmpSine() {
    const Pipeline &pl = pipe();
    const PixelSettings s = settingsOf(pl);
    return distAmpSineT(s, registerArgs(pl, s), registerVerdict(pl.calculator));
}

uint16_t calculatorGetAmpPN() {
    const Pipeline &pl = pipe();
    const PixelSettings s = settingsOf(pl);
    return ampPN(s, registerArgs(pl, s));
}

uint32_t calculatorGetDistAndAmpPN() {
    const Pipeline &pl = pipe();
    const PixelSettings s = settingsOf(pl);
    return distAmpPNT(s, registerArgs(pl, s), registerVerdict(pl.calculator));
}

}  // namespace epc
