// Span kernels of the sine method: one readout span (consecutive samples that land on
// consecutive image pixels) at a time, sixteen pixels per step where the processor has AVX2.
// Results are identical to the per-pixel kernels of calculator.h; the span kernels fall back to
// those for the pixels of a span that do not fill a step.
#pragma once

#include <cstdint>

#include "driver/epc/calculator.h"

namespace epc {

// Sample planes of one span: plane k of the pixel at span position i is plane[k][i].
struct SpanPlanes {
    const uint16_t *plane[4];
};

// Where one span's results go: out[dst0 + i] (distance or amplitude); for kind 2 the amplitude
// also at out[q + dst0 + i].
struct SpanOut {
    uint16_t *out;
    uint32_t dst0;
    uint32_t q;
    int kind;
};

// Checks the vector form of the arctangent table against atanLUT; atan2lut_Init calls it after
// filling the table. The vector kernels run only while the two agree.
void sineKernelTableChanged();
bool sineKernelTableExact();

// True when the sixteen-wide kernels serve these settings and ns samples per pixel (processor
// support; 12-bit samples or an EPC635; the usual dividers; rounding to nearest; the arctangent
// check passed).
bool sineSpanVectorUsable(const PixelSettings &s, int ns);

// A span kernel of one width and set of settings.
using SpanFn = void (*)(const PixelSettings &, const SpanPlanes &, uint32_t, uint32_t,
                        const SpanOut &);

// ns = 4 (four planes, pi-delay) or 2 (two planes); slot0 is the hysteresis slot of position 0.
void sineSpan(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0, uint32_t len,
              const SpanOut &out);

// Per-pixel reference of a span, used for the tail of a span and where the vector kernel does
// not apply.
void sineSpanScalar(const PixelSettings &s, int ns, const SpanPlanes &in, uint32_t slot0,
                    uint32_t begin, uint32_t len, const SpanOut &out);

}  // namespace epc
