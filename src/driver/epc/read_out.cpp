// Readout control: region of interest, binning, row reduction, dual-MGX and HDR patterns.
#include <cstdint>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "driver/epc/pipeline.h"

namespace epc {

namespace {
int bitSet(int deviceAddress, int reg, uint8_t mask) {
    uint8_t v = 0;
    i2cReadReg(deviceAddress, reg, &v);
    return (v & mask) == mask;
}
}  // namespace

int readOutSetROI(int left, int right, int top, int bottom, int deviceAddress) {
    const uint8_t regs[6] = {
        static_cast<uint8_t>((left >> 8) & 0xFF),  static_cast<uint8_t>(left & 0xFF),
        static_cast<uint8_t>((right >> 8) & 0xFF), static_cast<uint8_t>(right & 0xFF),
        static_cast<uint8_t>(top & 0xFF),          static_cast<uint8_t>(bottom & 0xFF),
    };
    i2cWriteBlock(deviceAddress, 150, 6, regs);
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
    return i2cModifyReg(deviceAddress, 148, 0x11, on ? 0x11 : 0x00);
}

int readOutIsHorizontalBinning(int deviceAddress) {
    return bitSet(deviceAddress, 148, 0x10);
}

int readOutEnableVerticalBinning(int on, int deviceAddress) {
    return i2cModifyReg(deviceAddress, 148, 0x20, on ? 0x20 : 0x00);
}

int readOutIsVerticalBinning(int deviceAddress) {
    return bitSet(deviceAddress, 148, 0x20);
}

int readOutSetRowReduction(int n, int deviceAddress) {
    return i2cModifyReg(deviceAddress, 148, 0x0C, static_cast<uint8_t>((n & 3) << 2));
}

int readOutEnableDualMGX(int on, int deviceAddress) {
    i2cModifyReg(deviceAddress, 148, 0x80, on ? 0x80 : 0x00);
    i2cModifyReg(deviceAddress, 34, 0x0F, on ? 4 : 0);
    i2cModifyReg(deviceAddress, 37, 0x0F, on ? 14 : 5);
    return on;
}

int readOutEnableHDR(int on, int deviceAddress) {
    static const uint8_t kOn[4] = {0, 5, 10, 15};
    static const uint8_t kOff[4] = {4, 1, 14, 11};
    static const int kSteps[4] = {34, 37, 40, 43};
    i2cModifyReg(deviceAddress, 148, 0x80, on ? 0x80 : 0x00);
    for (int i = 0; i < 4; ++i) i2cModifyReg(deviceAddress, kSteps[i], 0x0F, on ? kOn[i] : kOff[i]);
    i2cModifyReg(deviceAddress, 146, 0x08, on ? 0x08 : 0x00);
    return on;
}

}  // namespace epc
