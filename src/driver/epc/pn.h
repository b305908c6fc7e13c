// PN modulation: sequence length and feedback polynomial of the chip's pseudo-noise generator.
#pragma once

#include <cstdint>

namespace epc {

extern const uint16_t polynomials[8][5];

// Length index 1 ... 7 (0 counts as 1), polynomial index 0 ... 4; returns the polynomial written.
int pnSelectPolynomial(int length, int index, int deviceAddress);

}  // namespace epc
