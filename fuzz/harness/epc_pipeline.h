// The EPC depth pipeline under a fuzzer: a register file behind the register bridge instead of
// a camera, a pipeline fresh from its construction for every input (so that a run is
// reproducible from its input alone), settings and raw frames drawn from the input, and the
// frame calculations with the checks on what they hand out.
//
// Checks:
// - a distance image holds only distance codes 0 ... 29999 and the markers 65300 (amplitude too
//   low), 65400 (saturation), 65500 (ADC overflow);
// - an amplitude image holds only amplitudes (at most 4096 for 12-bit samples: the components
//   are at most 4095 apart) or those markers; the result images are filled with a value that is
//   neither before each calculation, so an image pixel that the calculation left unwritten is
//   caught;
// - no calculation reports more values than its image holds, and a distance image has no more
//   pixels than the filters and corrections work on (pixels beyond would escape them).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "harness/fuzz_input.h"
#include "ravik/ravik_epc_api.h"
#include "rk_log.h"

namespace fuzz_epc {

using fuzz::Input;
constexpr int kAddr = epc::kChipAddress;

// ---- the chip behind the register bridge ----------------------------------------------------

struct Bus {
    uint8_t regs[256];
    uint8_t temperature[8];  // RAVIK_PARAM_TEMPERATURE words, little-endian
    uint8_t temperatureLen;  // param_val_len the camera reports
};
inline Bus g_bus;

inline bool busRead(ravik_dev_t *, uint8_t, uint32_t base, uint32_t *val, uint16_t n) {
    for (uint32_t i = 0; i < n; ++i) val[i] = base + i < 256 ? g_bus.regs[base + i] : 0;
    return true;
}
inline bool busWrite(ravik_dev_t *, uint8_t, uint32_t base, const uint32_t *val, uint16_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (base + i < 256) g_bus.regs[base + i] = static_cast<uint8_t>(val[i]);
    }
    return true;
}
inline bool busReset(ravik_dev_t *, uint32_t) {
    return true;
}
inline bool busParamSet(ravik_dev_t *, const ravik_param_item_t *, int) {
    return true;
}
inline bool busParamGet(ravik_dev_t *, ravik_param_item_t *items, int count) {
    for (int i = 0; i < count; ++i) {
        if (items[i].param_id != RAVIK_PARAM_TEMPERATURE) continue;
        items[i].param_val_len = g_bus.temperatureLen;
        memcpy(items[i].param_val, g_bus.temperature, sizeof g_bus.temperature);
    }
    return true;
}
inline const epc::BridgeTransport kBus = {busRead, busWrite, busReset, busParamSet, busParamGet};

// ---- the pipeline of one input ------------------------------------------------------------

// The register file of a chip just powered up: all zero but the system clock.
FUZZ_HARNESS_ONLY inline void resetBus() {
    memset(&g_bus, 0, sizeof g_bus);
    g_bus.regs[130] = 23;  // 96 MHz system clock
}

// Part types with the pipeline's start values for them (as the attach sets them).
inline void selectPart(int part) {
    using namespace epc;
    configSetPartType(part);
    pruInit();
    const bool epc635 = part == 4 || part == 5;
    calculatorSetPixelMask(epc635 ? 0xFFFF : 0x0FFF);
    adcOverflowSetMin(epc635 ? 16 : 1);
    adcOverflowSetMax(epc635 ? 65503 : 4094);
}

// What an attach sets that a new pipeline does not have: the chip's address, the wafer and chip
// id the calibration file names are made of, an EPC660, the facade's DCS count, the modulation
// frequencies of the system clock and the full readout window.
FUZZ_HARNESS_ONLY inline void attachChip() {
    using namespace epc;
    configSetDeviceAddress(kAddr);
    configSetWaferID(7);
    configSetChipID(12);
    selectPart(2);
    apiEnableDualMGX(0, kAddr);
    apiEnablePiDelay(1, kAddr);
    configFindModulationFrequencies();
    readOutSetROI(4, 323, 6, 125, kAddr);
}

// A pipeline fresh from its construction, bound to the calling thread for the scope, on a chip
// just powered up and attached: a run that starts on one is reproducible from its input alone.
// Its images cost only the pages the run writes.
class FreshPipeline {
  public:
    FreshPipeline() : pipeline_(create()), binding_(pipeline_.get()) {
        resetBus();
        attachChip();
    }
    FreshPipeline(const FreshPipeline &) = delete;
    FreshPipeline &operator=(const FreshPipeline &) = delete;

  private:
    static std::shared_ptr<epc::Pipeline> create() {
        std::shared_ptr<epc::Pipeline> p = epc::pipelineCreate();
        FUZZ_CHECK(p != nullptr);
        return p;
    }

    std::shared_ptr<epc::Pipeline> pipeline_;
    epc::PipelineBinding binding_;  // released before the pipeline goes
};

// Once per process: the bridge, the arctangent table and quiet logging.
inline void initPipeline() {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    epc::i2cSetTransport(&kBus);
    epc::atan2lutEnsure();
}

// ---- settings from the input ----------------------------------------------------------------

// Readout geometry: part type, window, binning, readout switches, modulation frequency.
// Windows are small unless the input asks for the full one, so that most inputs run fast.
FUZZ_HARNESS_ONLY inline void applyReadout(Input &in) {
    const uint8_t a = in.u8();
    static const int kParts[8] = {2, 2, 3, 4, 4, 5, 0, 7};
    selectPart(kParts[a & 7]);
    if ((a & 0x38) == 0x38) {
        apiSetROI(4, 323, 6, 125, kAddr);
    } else {
        const int left = 2 * in.range(0, 12);
        const int width = 2 * in.range(3, 20);
        const int top = 2 * in.range(0, 8);
        const int height = 2 * in.range(1, 8);
        apiSetROI(left, left + width - 1, top, top + height - 1, kAddr);
    }
    if ((a & 0x30) == 0x10) apiEnableHorizontalBinning(1, kAddr);
    if ((a & 0x30) == 0x20) apiSetRowReduction(in.range(0, 3), kAddr);
    if (a & 0x40) apiEnableVerticalBinning(in.flag(), kAddr);

    const uint8_t b = in.u8();
    apiEnablePiDelay(!(b & 1), kAddr);
    apiEnableDualMGX((b >> 1) & 1, kAddr);
    apiSelectMode((b >> 2) & 1, kAddr);
    if (b & 0x08) apiEnableHDR(1, kAddr);
    apiSetModulationFrequency(static_cast<int>((b >> 4) % 6), kAddr);
}

// Amplitude limits, marker detection, integration time, temperatures.
FUZZ_HARNESS_ONLY inline void applyDetection(Input &in) {
    const uint8_t a = in.u8();
    apiEnableAdcOverflow(a & 1);
    apiEnableSaturation((a >> 1) & 1);
    if (a & 0x04) {
        apiSetMinAmplitude(in.range(0, 600));
        apiSetHysteresis(in.range(0, 100));
    }
    if (a & 0x08) apiEnableAddArgThreshold(1), apiSetAddArgThreshold(in.range(0, 9000));
    if (a & 0x10) apiSetIntegrationTime3D(in.range(0, 4100), kAddr);
    uint8_t header[8];
    for (uint8_t &b : header) b = in.u8();
    epc::temperatureSetTemperatureByFrameHeader(header);
    memcpy(g_bus.temperature, header, sizeof header);
    g_bus.temperatureLen = in.u8();
}

// Corrections: DRNU mode, temperature, ambient light, offsets, grayscale.
FUZZ_HARNESS_ONLY inline void applyCorrections(Input &in) {
    const uint8_t a = in.u8();
    apiCorrectDRNU(a % 3);
    apiCorrectTemperature((a >> 2) & 1);
    apiCorrectAmbientLight((a >> 3) & 1);
    apiEnableDefaultOffset(!((a >> 4) & 1));
    if (a & 0x20) apiSetOffset(static_cast<int16_t>(in.u16()), kAddr);
    apiCorrectGrayscaleOffset((a >> 6) & 1);
    apiCorrectGrayscaleGain((a >> 7) & 1);
    if ((a >> 3) & 1) {
        // The gray image the ambient-light correction reads.
        fuzz::Rng rng(in.u8());
        const int n = std::min(epc::kMaxPixels, epc::pruGetNCols() * epc::pruGetNRowsPerHalf() *
                                                    epc::pruGetNumberOfHalves());
        for (int i = 0; i < n; ++i)
            epc::pipe().temperature.gTemperatureGrayscaleData[i] =
                static_cast<uint16_t>(rng.next());
    }
}

// The five image filters with their parameters.
FUZZ_HARNESS_ONLY inline void applyFilters(Input &in) {
    const uint8_t a = in.u8();
    if (!a) return;
    apiEnableImageCorrection(a & 1);
    apiSetImageProcessing((a >> 1) & 3);
    if (a & 0x08) apiSetImageAveraging(in.range(0, 9));
    if (a & 0x10) apiSetImageDifferenceThreshold(in.range(0, 300));
    const int kalman = (a >> 5) & 3;
    apiEnableKalman(kalman);
    if (kalman) {
        apiSetKalmanK(in.number(0.01));
        apiSetKalmanKdiff(in.number(0.01));
        apiSetKalmanQ(in.number(0.1));
        apiSetKalmanThreshold(in.range(0, 2000));
        apiSetKalmanThreshold2(in.range(0, 2000));
        apiSetKalmanNumCheck(in.range(0, 4));
    }
}

// ---- frames and checks ----------------------------------------------------------------------

constexpr uint16_t kUnwritten = 0xA5A5;  // neither a distance code, an amplitude nor a marker
constexpr uint16_t kMaxAmplitude = 4096;

inline bool isMarker(uint16_t v) {
    return v == epc::kCodeLowAmplitude || v == epc::kCodeSaturation || v == epc::kCodeAdcOverflow;
}
inline bool isDistanceCode(uint16_t v) {
    return v < epc::kCodesPerPeriod || isMarker(v);
}
inline bool isAmplitude(uint16_t v) {
    return v <= kMaxAmplitude || isMarker(v);
}

// Raw samples of one frame in one of several shapes: a target seen at random phases and
// amplitudes, uniform 12-bit or 16-bit noise, the ADC's edge values, or the input's own bytes.
FUZZ_HARNESS_ONLY inline void fillFrame(std::vector<uint16_t> &raw, Input &in) {
    const uint8_t shape = in.u8();
    fuzz::Rng rng(in.u16());
    const size_t planes = static_cast<size_t>(std::max(1, epc::pruGetNDCS()));
    const size_t plane = std::max<size_t>(1, raw.size() / planes);
    const bool epc635 = epc::configGetPartType() == 4 || epc::configGetPartType() == 5;
    switch (shape % 5) {
        case 0: {
            static const int16_t kCos[16] = {1000,  924,  707,  383,  0, -383, -707, -924,
                                             -1000, -924, -707, -383, 0, 383,  707,  924};
            for (size_t i = 0; i < raw.size(); ++i) {
                const uint32_t r = fuzz::Rng(i % plane + shape).next();
                const int phase = static_cast<int>(r & 15);
                const int amp = static_cast<int>((r >> 4) % 2000);
                const int k = static_cast<int>(i / plane) & 3;
                const int v = 2048 + amp * kCos[(phase + 4 * k) & 15] / 1000;
                raw[i] = static_cast<uint16_t>(epc635 ? v << 4 : v);
            }
            break;
        }
        case 1:
            for (uint16_t &s : raw) s = static_cast<uint16_t>(rng.next() & 0x0FFF);
            break;
        case 2:
            for (uint16_t &s : raw) s = static_cast<uint16_t>(rng.next());
            break;
        case 3: {
            static const uint16_t kEdges[10] = {0, 1, 15, 16, 2047, 2048, 4094, 4095, 65503, 65535};
            for (uint16_t &s : raw) s = kEdges[rng.next() % 10];
            break;
        }
        default: {
            size_t n = 64;
            const uint8_t *p = in.take(n);
            for (size_t i = 0; i < raw.size(); ++i)
                raw[i] = n ? static_cast<uint16_t>(p[(2 * i) % n] | p[(2 * i + 1) % n] << 8) : 0;
            break;
        }
    }
}

// The result image of the variant the switches choose.
inline uint16_t *variantImage() {
    using namespace epc;
    static const SortVariant kBySwitch[8] = {
        kVarDefNoPiDelay,   kVarDefPiDelay,   kVarMGXNoPiDelay,   kVarMGXPiDelay,
        kVarPNDefNoPiDelay, kVarPNDefPiDelay, kVarPNMGXNoPiDelay, kVarPNMGXPiDelay};
    const int i = (calculationIsPiDelay() ? 1 : 0) | (calculationIsDualMGX() ? 2 : 0) |
                  (calculationIsPN() ? 4 : 0);
    return pipe().sorted.pixelData[kBySwitch[i]];
}

// Distance and amplitude of every pixel the readout gives, and a few beyond.
FUZZ_HARNESS_ONLY inline void markImagesUnwritten() {
    const size_t pixels = static_cast<size_t>(epc::planeImageGeometry().pixels);
    const size_t n = std::min<size_t>(2 * epc::kMaxPixels, 2 * (pixels + 16));
    uint16_t *img = variantImage();
    std::fill(img, img + n, kUnwritten);
}

FUZZ_HARNESS_ONLY inline void checkDistances(const uint16_t *out, int n) {
    for (int i = 0; i < n; ++i) {
        if (!isDistanceCode(out[i])) {
            fprintf(stderr, "pixel %d of %d: %u\n", i, n, out[i]);
            FUZZ_CHECK(isDistanceCode(out[i]));
        }
    }
}

FUZZ_HARNESS_ONLY inline void checkAmplitudes(const uint16_t *out, int n) {
    for (int i = 0; i < n; ++i) {
        if (!isAmplitude(out[i])) {
            fprintf(stderr, "pixel %d of %d: %u\n", i, n, out[i]);
            FUZZ_CHECK(isAmplitude(out[i]));
        }
    }
}

// Digests of every calculation's output, collected while set (to compare two runs of one
// input).
inline std::vector<uint64_t> *g_digests = nullptr;

inline uint64_t digest(const uint16_t *v, int n) {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) h = (h ^ v[i]) * 1099511628211ull;
    return h;
}

// One calculation of the kind the input picks, on a frame the input shapes.
FUZZ_HARNESS_ONLY inline void runFrame(Input &in) {
    const uint8_t sel = in.u8();
    const int expected = epc::pruGetExpectedBytes();
    // A frame the size the geometry asks for, or now and then one that is not (the frame source
    // then hands out a cleared image) or none at all.
    std::vector<uint16_t> raw(static_cast<size_t>(std::max(0, expected)) / 2);
    fillFrame(raw, in);
    ravik_frame_t f = {};
    f.info.frame_size = static_cast<uint32_t>(raw.size() * 2);
    if ((sel & 0x30) == 0x30) f.info.frame_size += (sel & 0x40) ? 2 : -2u;
    f.frame_data = reinterpret_cast<uint8_t *>(raw.data());
    if ((sel & 0xC0) != 0xC0 && !raw.empty()) epc::pruSetImage(&f);

    markImagesUnwritten();
    const int image = epc::distanceImageGeometry().pixels;
    uint16_t *out = nullptr;
    int n = 0;
    switch (sel % 6) {
        case 0:
            n = apiGetDistanceSorted(&out);
            FUZZ_CHECK(n >= 0 && n <= image);
            checkDistances(out, n);
            break;
        case 1:
            n = apiGetDistanceAndAmplitudeSorted(&out);
            FUZZ_CHECK(n >= 0 && n <= 2 * image && n % 2 == 0);
            checkDistances(out, n / 2);
            checkAmplitudes(out + n / 2, n / 2);
            break;
        case 2:
            n = apiGetAmplitudeSorted(&out);
            FUZZ_CHECK(n >= 0 && n <= image);
            checkAmplitudes(out, n);
            break;
        case 3:
            n = apiGetBWSorted(&out);
            FUZZ_CHECK(n >= 0 && n <= epc::kRawOutSamples);
            break;
        case 4:
            n = apiGetDCSSorted(&out);
            FUZZ_CHECK(n >= 0 && n <= epc::kRawOutSamples);
            break;
        default:
            n = epc::calculationBW(&out);
            FUZZ_CHECK(n >= 0 && n <= epc::kRawOutSamples);
            break;
    }
    FUZZ_CHECK(n == 0 || out != nullptr);
    if (g_digests) g_digests->push_back(digest(out, n));
    epc::pruDropImage();
}

// Up to three frames in a row: the temporal filters and the hysteresis keep state between them.
FUZZ_HARNESS_ONLY inline void runFrames(Input &in) {
    const int frames = 1 + static_cast<int>(in.below(3));
    for (int i = 0; i < frames; ++i) runFrame(in);
}

}  // namespace fuzz_epc
