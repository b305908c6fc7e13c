// Vector forms (AVX2, and AVX-512 where the processor has it) of the per-pixel loops of the
// spatial filter, the temporal average and the change mask. Each gives the values of the
// per-pixel code in filters.cpp, which runs them where the processor has AVX2
// (filtersVectorUsable) and keeps the rest (borders, short rows, tails).
#pragma once

#include <cstdint>

namespace epc {

bool filtersVectorUsable();

// Spatial filter of row r, columns [c0, c1) (all interior: 1 <= c0, c1 <= w - 1, rows r - 2 and
// r + 2 inside the image), at least 16 columns: image values from the copy a. Mode 1 or 2.
void spatialRowVector(uint16_t *image, const uint16_t *a, int w, int r, int c0, int c1, int mode);

// Temporal average of pixels [i0, i0 + 8k) for depth n (2 <= n < 1024); returns the end.
int averageRangeVector(uint16_t *image, uint16_t *last, int i0, int i1, uint32_t n);

// Change mask against the reference for pixels [i0, i0 + 16k); returns the end.
int differenceRangeVector(uint16_t *image, const uint16_t *stored, int i0, int i1, int threshold);

}  // namespace epc
