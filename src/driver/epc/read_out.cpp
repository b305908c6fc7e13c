// Readout control: region of interest, binning, row reduction, dual-MGX and HDR patterns.
#include <cstdint>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"

namespace epc {

namespace {
int bitSet(int deviceAddress, int reg, uint8_t mask) {
    uint8_t v = 0;
    i2cReadReg(deviceAddress, reg, &v);
    return (v & mask) == mask;
}

void setDualReadout(int on, int deviceAddress) {
    i2cModifyReg(deviceAddress, reg::kReadoutMode, reg::kDualReadoutBit,
                 on ? reg::kDualReadoutBit : 0x00);
}

void setStepPattern(int deviceAddress, int step, uint8_t pattern) {
    i2cModifyReg(deviceAddress, reg::kSequencerSteps[step], reg::kStepPatternMask, pattern);
}
}  // namespace

int readOutSetROI(int left, int right, int top, int bottom, int deviceAddress) {
    const uint8_t regs[6] = {
        static_cast<uint8_t>((left >> 8) & 0xFF),  static_cast<uint8_t>(left & 0xFF),
        static_cast<uint8_t>((right >> 8) & 0xFF), static_cast<uint8_t>(right & 0xFF),
        static_cast<uint8_t>(top & 0xFF),          static_cast<uint8_t>(bottom & 0xFF),
    };
    i2cWriteBlock(deviceAddress, reg::kRoi, 6, regs);
    ReadOutState &s = pipe().readOut;
    s.tlX = static_cast<uint16_t>(left);
    s.brX = static_cast<uint16_t>(right);
    s.tlY = static_cast<uint8_t>(top);
    s.brY = static_cast<uint8_t>(bottom);
    return 0;
}

uint16_t readOutGetTopLeftX() {
    return pipe().readOut.tlX;
}
uint16_t readOutGetBottomRightX() {
    return pipe().readOut.brX;
}
uint8_t readOutGetTopLeftY() {
    return pipe().readOut.tlY;
}
uint8_t readOutGetBottomRightY() {
    return pipe().readOut.brY;
}

int readOutEnableHorizontalBinning(int on, int deviceAddress) {
    return i2cModifyReg(deviceAddress, reg::kReadoutMode, reg::kHorizontalBinningMask,
                        on ? reg::kHorizontalBinningMask : 0x00);
}

int readOutIsHorizontalBinning(int deviceAddress) {
    return bitSet(deviceAddress, reg::kReadoutMode, reg::kHorizontalBinningBit);
}

int readOutEnableVerticalBinning(int on, int deviceAddress) {
    return i2cModifyReg(deviceAddress, reg::kReadoutMode, reg::kVerticalBinningBit,
                        on ? reg::kVerticalBinningBit : 0x00);
}

int readOutIsVerticalBinning(int deviceAddress) {
    return bitSet(deviceAddress, reg::kReadoutMode, reg::kVerticalBinningBit);
}

int readOutSetRowReduction(int n, int deviceAddress) {
    return i2cModifyReg(deviceAddress, reg::kReadoutMode, reg::kRowReductionMask,
                        static_cast<uint8_t>((n & 3) << reg::kRowReductionShift));
}

int readOutEnableDualMGX(int on, int deviceAddress) {
    static const uint8_t kOn[2] = {4, 14};
    static const uint8_t kOff[2] = {0, 5};
    setDualReadout(on, deviceAddress);
    for (int i = 0; i < 2; ++i) setStepPattern(deviceAddress, i, on ? kOn[i] : kOff[i]);
    return on;
}

int readOutEnableHDR(int on, int deviceAddress) {
    static const uint8_t kOn[4] = {0, 5, 10, 15};
    static const uint8_t kOff[4] = {4, 1, 14, 11};
    setDualReadout(on, deviceAddress);
    for (int i = 0; i < 4; ++i) setStepPattern(deviceAddress, i, on ? kOn[i] : kOff[i]);
    i2cModifyReg(deviceAddress, reg::kPnHdrControl, reg::kHdrBit, on ? reg::kHdrBit : 0x00);
    return on;
}

}  // namespace epc
