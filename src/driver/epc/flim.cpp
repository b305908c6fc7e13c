#include "driver/epc/flim.h"

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"

namespace epc {

namespace {

struct Setting {
    int reg;      // first of the two value registers, high byte first
    int skipBit;  // bit of the skip register
};

// Indexed by flimSetDelay's index.
constexpr Setting kSettings[8] = {
    {0, 0},
    {reg::kFlimFlashWidth, 1},
    {reg::kFlimFlashDelay, 2},
    {reg::kFlimT1, 3},
    {reg::kFlimT2, 4},
    {reg::kFlimT3, 5},
    {reg::kFlimT4, 6},
    {reg::kFlimTRep, 7},
};

// Part types 1 and 3 up to IC version 2 have no skip bits.
bool hasSkipBits() {
    const int part = configGetPartType();
    return !((part == 1 || part == 3) && configGetIcVersion() <= 2);
}

int programSetting(const Setting &s, int value) {
    // Only the low 16 bits count, so 65536 acts as 0 and skips.
    const uint16_t t = static_cast<uint16_t>(value);
    const int a = configGetDeviceAddress();
    if (t != 0) {
        if (hasSkipBits()) flimResetSkip(s.skipBit);
        // Time 300 is sent as 299, bytes 0x01 and 0x2B.
        const uint16_t v = static_cast<uint16_t>(t - 1);
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
        i2cWriteBlock(a, s.reg, 2, b);
        return 0;
    }
    // Without skip bits a zero time can't be expressed, so nothing is written.
    if (!hasSkipBits()) return -1;
    flimSetSkip(s.skipBit);
    return 0;
}

}  // namespace

int flimSetDelay(int index, int t) {
    if (index < 1 || index > 7) return -1;
    if (index == 1) pipe().flim.flimFlashWidth = static_cast<uint16_t>(t);
    return programSetting(kSettings[index], t);
}

int flimSetFlashWidth(int t) {
    return flimSetDelay(1, t);
}
int flimSetFlashDelay(int t) {
    return flimSetDelay(2, t);
}
int flimSetT1(int t) {
    return flimSetDelay(3, t);
}
int flimSetT2(int t) {
    return flimSetDelay(4, t);
}
int flimSetT3(int t) {
    return flimSetDelay(5, t);
}
int flimSetT4(int t) {
    return flimSetDelay(6, t);
}
int flimSetTREP(int t) {
    return flimSetDelay(7, t);
}

int flimSetRepetitions(int n) {
    FlimState &s = pipe().flim;
    s.flimRepetitions = static_cast<uint16_t>(n);
    const uint16_t v = s.flimRepetitions == 0 ? 0 : static_cast<uint16_t>(s.flimRepetitions - 1);
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
    i2cWriteBlock(configGetDeviceAddress(), reg::kFlimRepetitions, 2, b);
    return v;
}

uint16_t flimGetRepetitions() {
    return pipe().flim.flimRepetitions;
}
uint16_t flimGetFlashWidth() {
    return pipe().flim.flimFlashWidth;
}

int flimSetSkip(int bit) {
    return i2cModifyReg(configGetDeviceAddress(), reg::kFlimSkip,
                        static_cast<uint8_t>(1u << (bit & 7)), 0xFF);
}

int flimResetSkip(int bit) {
    return i2cModifyReg(configGetDeviceAddress(), reg::kFlimSkip,
                        static_cast<uint8_t>(1u << (bit & 7)), 0x00);
}

uint16_t flimGetStep() {
    return static_cast<uint16_t>(static_cast<int>(configGetTModClk() * 1000.0f));
}

int illuminationEnable() {
    pipe().flim.illbEnabled = 1;
    gpio_set_val(0, 1);
    return 0;
}

int illuminationDisable() {
    pipe().flim.illbEnabled = 0;
    gpio_set_val(0, 0);
    return 0;
}

int isIlluminationEnabled() {
    return pipe().flim.illbEnabled;
}

}  // namespace epc
