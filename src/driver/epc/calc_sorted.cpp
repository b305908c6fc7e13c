// Sorting variants. The walks below visit the samples in the same order and with the same
// mapping as the readout-order iterators (iterator.cpp), unrolled per readout line so that the
// per-pixel work is the calculator arithmetic alone.
#include "driver/epc/calc_sorted.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "driver/epc/calc_kernel.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/readout_rows.h"
#include "driver/epc/temperature.h"

namespace epc {

namespace {

inline uint32_t readoutLine(uint32_t w, int nHalves) {
    return static_cast<uint32_t>(nHalves == 2 ? 2 : (nHalves > 0 ? nHalves : 1)) * w;
}

// The default walk by spans over readout lines [yFrom, yTo): fs(src0, dst0, n) for each run of
// consecutive samples whose consecutive destinations all lie below `limit`, f(src, dst) for the
// samples of other runs.
template <class FS, class F>
inline void walkDefaultSpans(uint32_t count, uint32_t w, uint8_t h, int nHalves, uint32_t limit,
                             FS &&fs, F &&f, uint32_t yFrom = 0, uint32_t yTo = UINT32_MAX) {
    if (w == 0) return;
    const uint32_t line = readoutLine(w, nHalves);
    uint32_t src = yFrom * line;
    for (uint32_t y = yFrom; src < count && y < yTo; ++y) {
        for (uint32_t x0 = 0; x0 < line && src < count;) {
            uint32_t row, col0, span;
            if (nHalves == 2) {
                if (x0 < w) {
                    row = static_cast<uint8_t>(h / 2 - 1 - y);
                    col0 = x0;
                    span = w - x0;
                } else {
                    row = static_cast<uint8_t>(h / 2 + y);
                    col0 = x0 - w;
                    span = line - x0;
                }
            } else {
                row = static_cast<uint8_t>(h - 1 - y);
                col0 = x0;
                span = line - x0;
            }
            span = std::min(span, count - src);
            const uint32_t dst0 = col0 + row * w;
            if (dst0 + span <= limit) {
                fs(src, dst0, span);
            } else {
                for (uint32_t i = 0; i < span; ++i) {
                    if (dst0 + i < limit) f(src + i, dst0 + i);
                }
            }
            src += span;
            x0 += span;
        }
    }
}

// Default readout walk over `count` samples of a plane of width w and h rows (h in 8 bits, as
// the iterator takes it). f(src, dst) for every sample whose destination lies below `limit`.
template <class F>
inline void walkDefault(uint32_t count, uint32_t w, uint8_t h, int nHalves, uint32_t limit, F &&f) {
    // Reuses the span walk and unrolls each run, so both forms share one mapping and cannot drift
    // apart.
    walkDefaultSpans(
        count, w, h, nHalves, limit,
        [&](uint32_t src0, uint32_t dst0, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) f(src0 + i, dst0 + i);
        },
        f);
}

// Dual-MGX walk: the first line of each line pair; f(src, dst) while the partner sample
// (src + nHalves * w) lies inside `count`, for destinations below `limit`.
template <class F>
inline void walkMGX(uint32_t count, uint32_t w, uint8_t h, int nHalves, uint32_t limit, F &&f) {
    // Same guard as in walkDefaultSpans: without it a zero width would loop for ever.
    if (w == 0) return;
    const uint32_t line = static_cast<uint32_t>(nHalves == 2 ? 2 : (nHalves > 0 ? nHalves : 1)) * w;
    uint32_t index = 0;
    for (uint32_t y = 0; index < count; ++y) {
        for (uint32_t x = 0; x < line; ++x, ++index) {
            // Indices only grow, so once one partner falls outside count all later ones do too and
            // the walk can end.
            if (index + line >= count) return;
            uint32_t row, col;
            if (nHalves == 2) {
                if (x < w) {
                    // Two readout lines make one image row, so the image has h / 2 rows and its
                    // middle lies at h / 4: for h = 240 the first line goes to rows 59 and 60.
                    row = static_cast<uint8_t>(h / 4 - 1 - y);
                    col = x;
                } else {
                    row = static_cast<uint8_t>(h / 4 + y);
                    col = x - w;
                }
            } else {
                row = static_cast<uint8_t>(h / 2 - 1 - y);
                col = x;
            }
            const uint32_t dst = col + row * w;
            if (dst < limit) f(index, dst);
        }
        // The inner loop has already passed the first line of the pair. With w = 320 and two
        // halves it ends at 640, and this step moves on to 1280.
        index += line;  // skip the partner line
    }
}

// Stores one pixel's result by output kind.
struct Store {
    uint16_t *out;
    uint32_t q;  // output pixel count: the amplitude image of kind 2 starts here
    int kind;

    // Splits the packed result of the calculator functions, distance in the low half and amplitude
    // in the high half. The amplitude needs q further entries behind the distances.
    inline void dist(uint32_t dst, uint32_t r) const {
        if (kind == kOutDistance) {
            out[dst] = static_cast<uint16_t>(r);
        } else {
            out[dst] = static_cast<uint16_t>(r);
            out[dst + q] = static_cast<uint16_t>(r >> 16);
        }
    }
};

inline int resultCount(int kind, uint32_t q) {
    return static_cast<int>(kind == kOutDistanceAndAmplitude ? 2 * q : q);
}

// Clears verdict slots [from, to) (held inside the map).
void clearVerdictSlots(HysteresisState &h, uint32_t from, uint32_t to) {
    to = std::min<uint32_t>(to, kHysteresisSlots);
    if (from < to) memset(h.hysteresisMap + from, 0, to - from);
}

// The image rows (distance or amplitude image, w wide, q pixels) and verdict slots that band
// `band` writes for readout lines [y0, y1), noted for the warm-up after the next arrival.
void noteWarmLines(int band, const uint16_t *out, uint32_t q, uint32_t w, uint32_t h, int nHalves,
                   uint32_t y0, uint32_t y1, const HysteresisState &hyst, uint32_t line,
                   uint32_t p) {
    const bool rows = nHalves == 1 || nHalves == 2;
    const ReadoutRows r = readoutLineRows(static_cast<int>(y0), static_cast<int>(y1),
                                          static_cast<int>(h), nHalves == 2 ? 2 : 1);
    for (int k = 0; k < 2; ++k) {
        const uint32_t i0 = rows ? static_cast<uint32_t>(std::max(r.from[k], 0)) * w : 0;
        const uint32_t i1 = rows ? std::min(static_cast<uint32_t>(std::max(r.to[k], 0)) * w, q) : 0;
        calcWorkersNoteWarm(band, kWarmImage0 + k, i1 > i0 ? out + i0 : nullptr,
                            (i1 - std::min(i0, i1)) * sizeof(uint16_t));
    }
    const uint32_t from = y0 * line, to = std::min({y1 * line, p, uint32_t{kHysteresisSlots}});
    calcWorkersNoteWarm(band, kWarmVerdicts, to > from ? hyst.hysteresisMap + from : nullptr,
                        to > from ? to - from : 0);
}

// Zeroes the four samples of every pixel whose DCS sums stray from mid-scale by the threshold
// or more, in the working copy only.
void dcsSumCheck(uint16_t *mem, uint32_t p) {
    const int threshold = configGetDcsAdd_threshold();
    const int part = configGetPartType();
    const bool epc635 = part == 4 || part == 5;
    for (uint32_t i = 0; i < p; ++i) {
        // Samples 0 and 2, like 1 and 3, lie half a period apart, so their modulated parts cancel
        // and the sum should be twice mid-scale, 4096.
        int s02 = mem[i] + mem[2 * p + i];
        int s13 = mem[p + i] + mem[3 * p + i];
        if (epc635) {
            // These part types deliver samples scaled by 16, so the sum is brought back to the
            // 4096 scale before it is compared.
            s02 >>= 4;
            s13 >>= 4;
        }
        const int e02 = std::abs(s02 - 4096);
        const int e13 = std::abs(s13 - 4096);
        if (i == 4500) {
            print(1, 2, "print 4500 dcs0+2: %2.4f dcs0+2: %2.4f threshold %d \n",
                  static_cast<double>(e02), static_cast<double>(e13), threshold);
        }
        // Both errors must be strictly below the threshold. Sums of 4100 and 4090 give errors of 4
        // and 6 and pass a threshold of 7 but not 6; a threshold of 0 rejects every pixel.
        if (!(e02 < threshold && e13 < threshold)) {
            mem[i] = mem[p + i] = mem[2 * p + i] = mem[3 * p + i] = 0;
        }
    }
}

// Default readout, with (pMem) or without (PN) working copy. NS samples per pixel.
template <int NS, bool PN>
int defaultVariant(SortVariant variant, const int outputKind, uint16_t **data) {
    SortedState &sorted = pipe().sorted;
    int kind = outputKind;
    const uint32_t w = static_cast<uint16_t>(pruGetNCols());
    const int nHalves = pruGetNumberOfHalves();
    const uint8_t h = static_cast<uint8_t>(pruGetNRowsPerHalf() * nHalves);

    uint16_t *frame = nullptr;
    const int n = pruGetImage(&frame);
    uint32_t p = n > 0 ? static_cast<uint32_t>(n) / NS : 0;  // samples per plane
    p = std::min<uint32_t>(p, kMaxPixels);
    // Pixels of the image: a frame with more planes than the switches read gives no more.
    const uint32_t q = std::min<uint32_t>(p, w * h);

    const uint16_t *planes = frame;
    const bool ambient = !PN && calculationGetEnableAmbientLight() != 0;
    if (!PN) {
        // The working copy exists so that the DCS sum check can zero pixels without touching the
        // caller's frame; without the check nothing writes it, and the frame is read directly.
        if (NS == 4 && configStatusEnableAddArg()) {
            uint16_t *mem = sorted.pMemPiDelay;
            memcpy(mem, frame, sizeof(uint16_t) * NS * p);
            dcsSumCheck(mem, p);
            planes = mem;
        }
        if (ambient) {
            calculationSetDiffTemp(temperatureGetTemperature(configGetDeviceAddress()) -
                                   calibrateGetTempCalib());
        }
    }

    calculatorInit(NS == 4 ? 2 : 1);
    const PixelSettings s = pixelSettingsNow();
    const bool spans =
        !PN && !ambient &&
        (kind == kOutDistance || kind == kOutAmplitude || kind == kOutDistanceAndAmplitude);
    HysteresisState &hyst = pipe().hysteresis;
    // The spans' bands clear the verdicts they record; the other walks want them cleared now.
    // The amplitude alone records none: a pending clear is left to the next distance.
    const bool records = kind != kOutAmplitude;
    const bool clearInBands = spans && records ? hysteresisTakeClear(hyst) : false;
    if (!spans) hysteresisForRecording(hyst);
    uint16_t *out = sorted.pixelData[variant];
    const Store store{out, q, kind};

    auto samples = [&](uint32_t src, uint16_t &d0, uint16_t &d1, uint16_t &d2, uint16_t &d3) {
        d0 = planes[src];
        d1 = planes[p + src];
        if (NS == 4) {
            d2 = planes[2 * p + src];
            d3 = planes[3 * p + src];
        }
        if (ambient) {
            d0 = calculationAmbientDCSCorrectionPixel(d0, temperatureGetGrayscalePixel(src));
            d1 = calculationAmbientDCSCorrectionPixel(d1, temperatureGetGrayscalePixel(src));
        }
    };
    auto args = [&](uint32_t src) {
        uint16_t d0, d1, d2 = 0, d3 = 0;
        samples(src, d0, d1, d2, d3);
        return NS == 4 ? pixelArgs4(s, d0, d1, d2, d3) : pixelArgs2(s, d0, d1);
    };

    if (spans) {
        // Sine method by readout spans: consecutive samples land on consecutive pixels. Bands of
        // readout lines write disjoint pixels and verdicts.
        auto spanKernel = [&](uint32_t src0, uint32_t dst0, uint32_t n) {
            SpanPlanes in;
            for (int k = 0; k < 4; ++k) in.plane[k] = planes + (k < NS ? k : 0) * p + src0;
            sineSpan(s, NS, in, src0, n, SpanOut{out, dst0, q, kind});
        };
        auto pixel = [&](uint32_t src, uint32_t dst) {
            const PixelArgs a = args(src);
            if (kind == kOutAmplitude) {
                out[dst] = ampSine(s, a);
            } else {
                store.dist(dst, distAmpSine(s, a, hyst, src));
            }
        };
        const uint32_t line = readoutLine(w, nHalves);
        const uint32_t lines = line > 0 ? (p + line - 1) / line : 0;
        // The amplitude alone is little work per pixel, but a frame of a camera comes with cold
        // caches and the workers awake (woken at its arrival): on the caller alone it waited for
        // memory, more so for lines that a distance decode's bands left in the workers' caches.
        const int bands = calcBandsFor(static_cast<int>(lines));
        auto band = [&](int b) {
            const uint32_t y0 = lines * static_cast<uint32_t>(b) / static_cast<uint32_t>(bands);
            const uint32_t y1 = lines * static_cast<uint32_t>(b + 1) / static_cast<uint32_t>(bands);
            // The verdict slots are the band's samples.
            if (clearInBands) clearVerdictSlots(hyst, y0 * line, std::min(y1 * line, p));
            noteWarmLines(b, out, q, w, h, nHalves, y0, y1, hyst, line, p);
            walkDefaultSpans(p, w, h, nHalves, q, spanKernel, pixel, y0, y1);
        };
        // The amplitude alone is too short to wait for sleeping workers.
        if (kind == kOutAmplitude)
            calcWorkersForEachAwake(bands, band);
        else
            calcWorkersForEach(bands, band);
        if (clearInBands) clearVerdictSlots(hyst, p, kHysteresisSlots);
        kind = -1;  // done
    }
    switch (kind) {
        case kOutDistance:
        case kOutDistanceAndAmplitude:
            walkDefault(p, w, h, nHalves, q, [&](uint32_t src, uint32_t dst) {
                const PixelArgs a = args(src);
                store.dist(dst, PN ? distAmpPN(s, a, hyst, src) : distAmpSine(s, a, hyst, src));
            });
            break;
        case kOutAmplitude:
            walkDefault(p, w, h, nHalves, q, [&](uint32_t src, uint32_t dst) {
                const PixelArgs a = args(src);
                out[dst] = PN ? ampPN(s, a) : ampSine(s, a);
            });
            break;
        default:
            break;
    }

    // Leave the calculator registers as the per-pixel calls would: loaded with the last pixel.
    if (p > 0) {
        const uint32_t last = p - 1;
        uint16_t d0, d1, d2 = 0, d3 = 0;
        samples(last, d0, d1, d2, d3);
        if (NS == 4) {
            calculatorSetArgs4DCS(d0, d1, d2, d3, static_cast<int>(last), static_cast<int>(last));
        } else {
            calculatorSetArgs2DCS(d0, d1, static_cast<int>(last), static_cast<int>(last));
        }
    }

    *data = out;
    return resultCount(outputKind, q);
}

// Dual-MGX readout, reading the raw frame directly. NS samples per pixel: two line pairs of
// planes 0 and 1, or one line pair of plane 0.
template <int NS, bool PN>
int mgxVariant(SortVariant variant, int kind, uint16_t **data) {
    const uint32_t w = static_cast<uint16_t>(pruGetNCols());
    const int nHalves = pruGetNumberOfHalves();
    const uint8_t h = static_cast<uint8_t>(pruGetNRowsPerHalf() * nHalves);
    const uint32_t m = static_cast<uint32_t>(nHalves == 2 ? 2 : (nHalves > 0 ? nHalves : 1)) * w;

    uint16_t *frame = nullptr;
    const int n = pruGetImage(&frame);
    const uint32_t nn = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t half = nn / 2;  // second plane of the four-sample variants
    uint32_t walk = NS == 4 ? half : nn;
    walk = std::min<uint32_t>(walk, kMaxPixels);
    // Pixels of the image, one per line pair; a frame with more planes than the switches read
    // gives no more.
    const uint32_t imageRows = h / 2u;
    const uint32_t q =
        std::min<uint32_t>({NS == 4 ? nn / 4 : nn / 2, imageRows * w, uint32_t{kMaxPixels}});

    calculatorInit(NS == 4 ? 2 : 1);
    const PixelSettings s = pixelSettingsNow();
    HysteresisState &hyst = hysteresisForRecording(pipe().hysteresis);
    uint16_t *out = pipe().sorted.pixelData[variant];
    const Store store{out, q, kind};

    auto args = [&](uint32_t src) {
        return NS == 4 ? pixelArgs4(s, frame[src], frame[src + m], frame[half + src],
                                    frame[half + src + m])
                       : pixelArgs2(s, frame[src], frame[src + m]);
    };

    // With an odd number of lines per half the last line has no partner and gives no pixel:
    // the image pixels beyond the line pairs are marked as not measured rather than left as an
    // earlier frame wrote them.
    const uint32_t pairRows = nHalves == 2 ? 2u * (h / 4u) : h / 2u;
    for (uint32_t d = std::min(q, pairRows * w); d < q; ++d) {
        out[d] = kCodeLowAmplitude;
        if (kind == kOutDistanceAndAmplitude) out[q + d] = kCodeLowAmplitude;
    }

    uint32_t last = 0;
    bool any = false;
    switch (kind) {
        case kOutDistance:
        case kOutDistanceAndAmplitude:
            walkMGX(walk, w, h, nHalves, q, [&](uint32_t src, uint32_t dst) {
                const PixelArgs a = args(src);
                store.dist(dst, PN ? distAmpPN(s, a, hyst, src) : distAmpSine(s, a, hyst, src));
                last = src;
                any = true;
            });
            break;
        case kOutAmplitude:
            walkMGX(walk, w, h, nHalves, q, [&](uint32_t src, uint32_t dst) {
                const PixelArgs a = args(src);
                out[dst] = PN ? ampPN(s, a) : ampSine(s, a);
                last = src;
                any = true;
            });
            break;
        default:
            break;
    }

    if (any) {
        if (NS == 4) {
            calculatorSetArgs4DCS(frame[last], frame[last + m], frame[half + last],
                                  frame[half + last + m], static_cast<int>(last),
                                  static_cast<int>(last));
        } else {
            calculatorSetArgs2DCS(frame[last], frame[last + m], static_cast<int>(last),
                                  static_cast<int>(last));
        }
    }

    *data = out;
    return resultCount(kind, q);
}

}  // namespace

// The template arguments give the samples per pixel and whether the PN functions are used. Since
// each of these entry points names its own variant buffer, a result survives calls to the other
// variants.
int calcDefPiDelayGetDataSorted(int kind, uint16_t **data) {
    return defaultVariant<4, false>(kVarDefPiDelay, kind, data);
}
int calcDefNoPiDelayGetDataSorted(int kind, uint16_t **data) {
    return defaultVariant<2, false>(kVarDefNoPiDelay, kind, data);
}
int calcMGXPiDelayGetDataSorted(int kind, uint16_t **data) {
    return mgxVariant<4, false>(kVarMGXPiDelay, kind, data);
}
int calcMGXNoPiDelayGetDataSorted(int kind, uint16_t **data) {
    return mgxVariant<2, false>(kVarMGXNoPiDelay, kind, data);
}
int calcPNDefPiDelayGetDataSorted(int kind, uint16_t **data) {
    return defaultVariant<4, true>(kVarPNDefPiDelay, kind, data);
}
int calcPNDefNoPiDelayGetDataSorted(int kind, uint16_t **data) {
    return defaultVariant<2, true>(kVarPNDefNoPiDelay, kind, data);
}
int calcPNMGXPiDelayGetDataSorted(int kind, uint16_t **data) {
    return mgxVariant<4, true>(kVarPNMGXPiDelay, kind, data);
}
int calcPNMGXNoPiDelayGetDataSorted(int kind, uint16_t **data) {
    return mgxVariant<2, true>(kVarPNMGXNoPiDelay, kind, data);
}

int calcBWSorted(uint16_t **data) {
    Pipeline &pl = pipe();
    uint16_t *const gBWSorted = pl.sorted.gBWSorted;
    SaturationState &saturation = pl.saturation;
    const AdcOverflowState &overflow = pl.adcOverflow;
    uint16_t *frame = nullptr;
    const int got = pruGetImage(&frame);
    const uint32_t n = std::min<uint32_t>(got > 0 ? static_cast<uint32_t>(got) : 0, kRawOutSamples);
    memcpy(gBWSorted, frame, sizeof(uint16_t) * n);

    const int ndcs = pruGetNDCS() > 0 ? pruGetNDCS() : 1;
    const uint32_t plane = n / static_cast<uint32_t>(ndcs);
    const uint32_t w = static_cast<uint16_t>(pruGetNCols());
    const int nHalves = pruGetNumberOfHalves();
    const uint8_t h = static_cast<uint8_t>(pruGetNRowsPerHalf() * nHalves);
    const uint16_t mask = calculatorGetPixelMask();
    const int mode = configGetCurrentMode();

    // Marker or masked sample of one raw sample.
    auto marked = [&](uint16_t sample, bool shift) -> uint16_t {
        saturationSet1DCS(saturation, sample);
        if (saturationCheck(saturation)) return kCodeSaturation;
        const uint16_t v = sample & mask;
        if (adcOverflowCheck1DCS(overflow, v)) return kCodeAdcOverflow;
        return shift ? static_cast<uint16_t>(v >> 4) : v;
    };

    if (nHalves == 2) {
        if (mode == 2) {
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t sample = frame[i];
                saturationSet1DCS(saturation, sample);
                const int v = sample & mask;
                int r = i < n / 2 ? v - 2048 : 2048 - v;
                if (r < 0) r = 0;
                gBWSorted[i] =
                    saturationCheck(saturation) ? kCodeSaturation : static_cast<uint16_t>(r);
            }
        } else {
            for (int k = 0; k < ndcs; ++k) {
                const uint16_t *src = frame + static_cast<uint32_t>(k) * plane;
                uint16_t *dst = gBWSorted + static_cast<uint32_t>(k) * plane;
                walkDefault(plane, w, h, nHalves, plane,
                            [&](uint32_t s, uint32_t d) { dst[d] = marked(src[s], false); });
            }
        }
    } else {
        for (int k = 0; k < ndcs; ++k) {
            const uint16_t *src = frame + static_cast<uint32_t>(k) * plane;
            uint16_t *dst = gBWSorted + static_cast<uint32_t>(k) * plane;
            if (mode == 2) {
                walkDefault(plane, w, h, nHalves, plane, [&](uint32_t s, uint32_t d) {
                    dst[d] = static_cast<uint16_t>(((src[s] & mask) >> 4) - 2048);
                });
            } else {
                walkDefault(plane, w, h, nHalves, plane,
                            [&](uint32_t s, uint32_t d) { dst[d] = marked(src[s], true); });
            }
        }
    }

    *data = gBWSorted;
    return static_cast<int>(n);
}

}  // namespace epc
