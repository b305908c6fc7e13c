// The EPC depth pipeline under a fuzzer: a register file behind the register bridge instead of
// a camera, a reset of the pipeline's library-wide state before every input (so that a run is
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

// ---- state ----------------------------------------------------------------------------------

// How far the previous input reached into the library-wide stores, so that only that much is
// cleared for the next one.
struct Reach {
    size_t calValues = 0;  // slots x calibration pixels
    size_t calPixels = 0;
    int calRows = 0;
    int calCols = 0;
    size_t imagePixels = 0;  // of the readout
    bool filters = false;
    // The calibration stores stay as they are (a target that loads one calibration for all
    // its inputs).
    bool keepCalibration = false;

    void note() {
        const size_t w = static_cast<size_t>(epc::calibrateGetWidth());
        const size_t h = static_cast<size_t>(epc::calibrateGetHeight());
        const size_t n = static_cast<size_t>(epc::calibrateGetNumDistances());
        calValues = std::max(calValues, n * w * h);
        calPixels = std::max(calPixels, w * h);
        calRows = std::max(calRows, static_cast<int>(h));
        calCols = std::max(calCols, static_cast<int>(w));
        const size_t cols = static_cast<size_t>(std::max(0, epc::pruGetNCols()));
        const size_t rows = static_cast<size_t>(std::max(0, epc::pruGetNRowsPerHalf()) *
                                                std::max(0, epc::pruGetNumberOfHalves()));
        imagePixels = std::max(imagePixels, std::min(cols * rows, size_t{epc::kMaxPixels}));
    }
};
inline Reach g_reach;

template <class T>
void clearPrefix(T *p, size_t n, size_t cap) {
    memset(p, 0, sizeof(T) * std::min(n, cap));
}

FUZZ_HARNESS_ONLY inline void clearStores() {
    using namespace epc;
    const Reach &r = g_reach;
    CalibrationState &cal = pipe().calibration;
    for (int s = 0; s < kCalSets && !r.keepCalibration; ++s) {
        clearPrefix(cal.distImagesDRNU[s], r.calValues, kCalSetValues);
        clearPrefix(cal.distImagesDRNUMin[s], r.calPixels, kMaxPixels);
        clearPrefix(cal.distImagesDRNUMax[s], r.calPixels, kMaxPixels);
        clearPrefix(cal.distImagesDRNUSorted[s], r.calPixels, kMaxPixels);
        cal.distImagesSortedCount[s] = cal.distImagesSortedPlane[s] = -1;
        cal.distImagesTurned[s] = cal.distImagesLoaded[s] = false;
        cal.gOffsetDRNU_Temp[s] = cal.gTempCal_Temp[s] = 0;
        cal.gStepCalMM_Temp[s] = 0.0;
    }
    // The tables of mode 1 go back to absent, as in a camera that never used them.
    if (!r.keepCalibration) {
        cal.drnuLut.reset();
        cal.drnuLutTemp.reset();
    }
    const size_t gray = std::max(r.calPixels, r.imagePixels);
    clearPrefix(cal.grayScaleGain, gray, kMaxPixels);
    clearPrefix(cal.grayScaleOffset, gray, kMaxPixels);
    clearPrefix(pipe().temperature.gTemperatureGrayscaleData, gray, kMaxPixels);
    cal.gOffsetDRNU = cal.gTempCal = 0;
    cal.gStepCalMM = 0.0;
    memset(cal.gTemperatureDRNU, 0, sizeof cal.gTemperatureDRNU);
    memset(cal.gDrnuLutAverage, 0, sizeof cal.gDrnuLutAverage);
    memset(cal.gData, 0, sizeof cal.gData);
    if (r.filters) {
        imageFiltersResetState();
        calculationEnableKalman(0);
    }
    const bool keep = r.keepCalibration;
    g_reach = Reach{};
    g_reach.keepCalibration = keep;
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

// Everything back to the start values of a freshly attached EPC660 without calibration.
FUZZ_HARNESS_ONLY inline void resetPipeline() {
    using namespace epc;
    memset(&g_bus, 0, sizeof g_bus);
    g_bus.regs[130] = 23;  // 96 MHz system clock
    clearStores();

    pipe().chip = Chip{};
    configSetDeviceAddress(kAddr);
    configSetWaferID(7);
    configSetChipID(12);
    pruSetColReduction(0);
    pruSetRowReduction(0);
    pruDropImage();
    selectPart(2);
    pruSetMinAmplitude(0);
    pruSetDCS(4);
    calculationEnableHDR(0);
    calculationEnablePN(0);
    apiEnableDualMGX(0, kAddr);
    apiEnablePiDelay(1, kAddr);
    adcOverflowEnable(0);
    saturationEnable(false);
    hysteresisSetThresholds(0, 0);
    configFindModulationFrequencies();
    readOutSetROI(4, 323, 6, 125, kAddr);

    calibrateSetWidth(320);
    calibrateSetHeight(240);
    calibrateSetNumDistances(30);
    calibrateSetDRNUDiffTemp(0);
    calibrateSetDRNUDelay(0);
    calibrateSetDRNUAverage(0);

    calculationSetEnableDRNU(0);
    calculationSetEnableTemperature(0);
    calculationSetEnableAmbientLight(0);
    calculationSetDiffTemp(0);
    calculationSetAmbientLightFactorOrg(250.0);
    calculationSetAmbientLightFactor(250.0);
    calibrationSetOffsetPhase(0);
    calibrationSetDefaultOffsetPhase(0);
    calibrationEnableDefaultOffset(1);
    calibrateSetSpeedOfLightDiv2(149896229.0);
    calibrateSetTempCoef(1.7, 2);
    calibrateSetTempCoef(1.56131, 4);
    setCorrectGrayscaleOffset(0);
    setCorrectGrayscaleGain(0);
    const uint8_t zeros[8] = {};
    temperatureSetTemperatureByFrameHeader(zeros);

    imageCorrectionEnable(0);
    imageCorrectionLoad(nullptr);
    imageSetProcessing(0);
    imageSetNumberOfPicture(1);
    imageDifferenceSetThreshold(0);
    calculationSetKalmanK(0.1);
    calculationSetKalmanKdiff(0.1);
    calculationSetKalmanQ(2.0);
    calculationSetKalmanThreshold(1, 500);
    calculationSetKalmanThreshold(2, 500);
    calculationSetKalmanNumCheck(0);
}

// Once per process: the bridge, the arctangent table, quiet logging, and every store empty.
inline void initPipeline() {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    epc::i2cSetTransport(&kBus);
    epc::atan2lut_Init();
    g_reach.calValues = epc::kCalSetValues;
    g_reach.calPixels = epc::kMaxPixels;
    g_reach.calRows = epc::kMaxRows;
    g_reach.calCols = epc::kMaxCols;
    g_reach.imagePixels = epc::kMaxPixels;
    g_reach.filters = true;
    resetPipeline();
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
    g_reach.filters = true;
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

FUZZ_HARNESS_ONLY inline void markImagesUnwritten() {
    const size_t n = std::min<size_t>(2 * epc::kMaxPixels, 2 * (g_reach.imagePixels + 16));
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
    g_reach.note();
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
