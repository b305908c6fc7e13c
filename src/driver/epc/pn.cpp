#include "driver/epc/pn.h"

#include <algorithm>
#include <cstdio>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/registers.h"

namespace epc {

const uint16_t polynomials[8][5] = {
    {0x8003, 0x8011, 0x8017, 0x802D, 0xFFFD}, {0x402B, 0x4039, 0x4053, 0x405F, 0x7FE7},
    {0x201B, 0x2027, 0x2035, 0x2053, 0x3FFD}, {0x1053, 0x1069, 0x107B, 0x107D, 0x1FC9},
    {0x0805, 0x0817, 0x082B, 0x082D, 0x0FE9}, {0x0409, 0x041B, 0x0427, 0x042D, 0x07F9},
    {0x0211, 0x021B, 0x0221, 0x022D, 0x03FB}, {0x011D, 0x012B, 0x012D, 0x014D, 0x01F5},
};

int pnSelectPolynomial(int length, int index, int deviceAddress) {
    // Row 0 is never used; negative indexes count as the smallest.
    const int n = length < 1 ? 1 : std::min(length, 7);
    const int k = std::clamp(index, 0, 4);
    i2cModifyReg(deviceAddress, reg::kPnHdrControl, reg::kPnLengthMask, static_cast<uint8_t>(n));
    const uint16_t poly = polynomials[n][k];
    uint8_t bytes[2] = {static_cast<uint8_t>(poly >> 8), static_cast<uint8_t>(poly & 0xFF)};
    printf("i2cData[0] = %X\n", bytes[0]);
    printf("i2cData[1] = %X\n", bytes[1]);
    i2cWriteBlock(deviceAddress, reg::kPnPolynomial, 2, bytes);
    return poly;
}

}  // namespace epc
