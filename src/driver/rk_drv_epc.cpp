// Driver for cameras with the EPC660/EPC635 time-of-flight chip. The driver is thin: at open it
// attaches the EPC pipeline to the device (the adapter's attach sequence); for each frame it
// reads format, geometry and chip temperature from the frame descriptor; a decode hands the raw
// frame to the pipeline through the frame source, turns the pipeline's 16-bit codes into floats
// and, when lens undistortion is on, remaps the image.
//
// Each device has its own pipeline (epc::Pipeline): every operation binds it to the calling
// thread and holds its lock, so the calls of one camera are serialised and different cameras
// decode side by side.
//
// Decode rules beyond the plain conversion:
//  - nothing is read past the raw frame's length: the frame source hands the frame to the
//    pipeline only when its size equals what the geometry reads, and the decode refuses a
//    frame whose recorded size exceeds the bytes given; a gray-only (format 0) frame must hold
//    the two DCS planes the amplitude path reads;
//  - nothing is written past the destination, and never more than width x height values;
//  - with lens undistortion on, a frame that is not 320 x 240 is decoded without undistortion
//    (the lens map is made for 640 x 480 and its 2:1 reduction);
//  - every decode sets the frame source's DCS count from the calculation switches of the
//    format, so that the geometry matches the planes the calculation reads.
#include "driver/rk_drv_epc.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calc_workers.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/files.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/readout_rows.h"
#include "driver/epc/temperature.h"
#include "imgproc/rk_ray_table.h"
#include "ravik/ravik_epc_api.h"
#include "rk_ll_dev.h"
#include "rk_log.h"
#include "rk_stream.h"

extern const ravik_lens_param_t len_param_hx_20250 = {
    324.00744, 220.10985, 638.66337, 638.51692, -0.27313, 0.14523, -0.00099, 0.00032, 0.0, 640, 480,
};

namespace {

constexpr uint32_t kDefaultWidth = 320;
constexpr uint32_t kDefaultHeight = 240;
constexpr uint16_t kFormatGray = 0;
constexpr uint16_t kFormatDistance = 2;
constexpr uint16_t kFormatLastSwitched = 8;
constexpr uint16_t kFormatCalibData = 171;
constexpr uint8_t kPixelCalibReload = 2;
// Distance codes: 30000 per modulation period; from 65300 on markers (too dark, saturated,
// ADC overflow), which stay recognisable as code / 1000.
constexpr double kCodesPerPeriod = 30000.0;
constexpr uint16_t kFirstMarker = 65300;
constexpr double kMetresPerMarkerCode = 0.001;
// Modulation frequency the attach selects, for a pipeline that reports none.
constexpr double kAttachFrequencyKHz = 12000.0;
// Values of destination pixels without a source pixel after undistortion: no distance (an
// invalid pixel, never a point).
constexpr float kUndistortFillDistance = 0.0f;
constexpr float kUndistortFillGray = 0.0f;

struct FormatSwitches {
    bool piDelay, dualMGX, pn;
};
// Calculation switches of formats 0 ... 8.
constexpr FormatSwitches kFormatSwitches[kFormatLastSwitched + 1] = {
    {false, false, false}, {true, true, false},  {true, false, false},
    {false, true, true},   {false, true, false}, {true, false, true},
    {true, true, true},    {false, false, true}, {false, false, false},
};

epc_priv_t *priv_of(ravik_drv_t *drv) {
    return drv ? static_cast<epc_priv_t *>(drv->priv) : nullptr;
}

// DCS planes per frame that the pi-delay and dual-MGX switches imply.
int dcsForSwitches() {
    const bool pi = epc::calculationIsPiDelay() != 0;
    const bool mgx = epc::calculationIsDualMGX() != 0;
    if (pi) return mgx ? 2 : 4;
    return mgx ? 1 : 2;
}

// Sets the switches of formats 0 ... 8 and the frame source's DCS count to match; other formats
// leave both as they are.
void applyFormatSwitches(uint16_t format) {
    if (format > kFormatLastSwitched) return;
    const FormatSwitches &s = kFormatSwitches[format];
    epc::calculationEnablePiDelay(s.piDelay);
    epc::calculationEnableDualMGX(s.dualMGX);
    epc::calculationEnablePN(s.pn);
    epc::pruSetDCS(dcsForSwitches());
}

// configInit resets the frame source to the chip's defaults (geometry of the whole array, four
// DCS) and the model's modulation frequency to the attach's; a decode depends on the attach's
// region of interest, on a DCS count that matches the calculation switches and on the frequency
// the chip runs at (scale, offsets, calibration set), so all three are put back after it.
void reinitialiseChipModel() {
    const int left = epc::readOutGetTopLeftX(), right = epc::readOutGetBottomRightX();
    const int top = epc::readOutGetTopLeftY(), bottom = epc::readOutGetBottomRightY();
    const int frequencyIndex = epc::configGetModFreqMode();
    const int frequencyKHz = epc::configModulationFrequencyKHz();
    epc::configInit(epc::kChipAddress);
    if (right > left && bottom > top) epc::pruSetSize(right - left + 1, bottom - top + 1);
    epc::pruSetDCS(dcsForSwitches());
    if (epc::configModulationFrequencyKHz() != frequencyKHz)
        apiSetModulationFrequency(frequencyIndex, epc::kChipAddress);
}

// The filter's unsigned minimum amplitude as the pipeline's signed one.
int minAmplitudeOf(const epc_priv_t *priv) {
    return priv->min_amp > INT_MAX ? INT_MAX : static_cast<int>(priv->min_amp);
}

// Drops a frame registration the pipeline did not consume when the decode returns.
struct FrameRegistration {
    explicit FrameRegistration(const ravik_frame_t *f) { epc::pruSetImage(f); }
    ~FrameRegistration() { epc::pruDropImage(); }
    FrameRegistration(const FrameRegistration &) = delete;
    FrameRegistration &operator=(const FrameRegistration &) = delete;
};

// The destination and the raw frame must hold what the decode writes and reads; the frame
// source hands out the recorded frame size, which must lie inside the bytes given too.
bool sizesFit(int dst_bytes, int src_len, const ravik_frame_info_t *info, int64_t dst_need,
              int64_t src_need) {
    if (dst_bytes >= dst_need && src_len >= src_need &&
        info->frame_size <= static_cast<uint32_t>(src_len))
        return true;
    rk_log(RK_ERR, "[%s] wrong data len: src=%d, dst=%d\n", "epc_frame_decode", src_len, dst_bytes);
    return false;
}

// A frame of this format, size and destination can be decoded into `kind`: the gray format
// only to gray, whose amplitude path reads two DCS planes of 16-bit samples; the distance
// format to distance or gray, reading four.
bool decodable(uint16_t format, int kind, int dst_bytes, int src_len,
               const ravik_frame_info_t *info, int64_t pixels) {
    switch (format) {
        case kFormatGray:
            return kind == RK_DRV_OUT_GRAY &&
                   sizesFit(dst_bytes, src_len, info, pixels * 4, pixels * 4);
        case kFormatDistance:
            return sizesFit(dst_bytes, src_len, info, pixels * 4, pixels * 8) &&
                   (kind == RK_DRV_OUT_DISTANCE || kind == RK_DRV_OUT_GRAY);
        case kFormatCalibData:
            rk_log(RK_INF, "[%s] Calibration data frame,size:%d\n", "epc_frame_decode",
                   static_cast<int>(info->frame_size));
            return false;
        default:
            return false;
    }
}

// Distance codes to metres: code x metresPerCode, markers x 0.001, in single precision (a code
// is exact in a float; the product is within 2e-7 of the double one). Eight at a time where
// the processor has SSE2: the conversion runs on every pixel of every decode.
void codesToMetres(const uint16_t *codes, int n, float metresPerCode, float *out) {
    const float metresPerMarker = static_cast<float>(kMetresPerMarkerCode);
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i lastCode = _mm_set1_epi32(kFirstMarker - 1);
    const __m128 perCode = _mm_set1_ps(metresPerCode), perMarker = _mm_set1_ps(metresPerMarker);
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
        const __m128i halves[2] = {_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)};
        for (int h = 0; h < 2; ++h) {
            const __m128 marker = _mm_castsi128_ps(_mm_cmpgt_epi32(halves[h], lastCode));
            const __m128 scale =
                _mm_or_ps(_mm_and_ps(marker, perMarker), _mm_andnot_ps(marker, perCode));
            _mm_storeu_ps(out + i + 4 * h, _mm_mul_ps(_mm_cvtepi32_ps(halves[h]), scale));
        }
    }
#endif
    for (; i < n; ++i) {
        const uint16_t v = codes[i];
        out[i] = static_cast<float>(v) * (v >= kFirstMarker ? metresPerMarker : metresPerCode);
    }
}

// Gray codes as floats, eight at a time where the processor has SSE2.
void codesToFloats(const uint16_t *codes, int n, float *out) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes + i));
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(codes[i]);
}

// Converts the pipeline's n codes into out (w x h values); values the calculation did not
// deliver become 0. Gray codes stay as they are; distance codes become metres. On the
// calculation's threads, as the calculation itself: the image is read and written once more
// here (half of a gray decode on one thread). The gray image's bands are those of its
// calculation; a distance image comes here only when its bands did not convert it as they
// finished it (decodeDistance).
void convertCodes(const uint16_t *codes, int n, int kind, float *out, uint32_t w, uint32_t h) {
    const int64_t pixels = int64_t{w} * h;
    const int count = static_cast<int>(n < 0 ? 0 : (n < pixels ? n : pixels));
    const float perCode = static_cast<float>(epc_range_metres() / kCodesPerPeriod);
    const int halves = epc::pruGetNumberOfHalves() == 1 ? 1 : 2;
    const int lines = static_cast<int>(h) / halves;
    const bool byReadout = kind == RK_DRV_OUT_GRAY && count == pixels && lines > 0 &&
                           static_cast<int>(h) % halves == 0;
    constexpr int kPixelsPerBand = 2048;  // bands no smaller than this pay their thread
    const int bands =
        byReadout ? epc::calcBandsFor(lines) : epc::calcBandsFor(count / kPixelsPerBand);
    auto convert = [&](int64_t i0, int64_t i1) {
        if (i1 <= i0) return;
        if (kind == RK_DRV_OUT_GRAY)
            codesToFloats(codes + i0, static_cast<int>(i1 - i0), out + i0);
        else
            codesToMetres(codes + i0, static_cast<int>(i1 - i0), perCode, out + i0);
    };
    auto band = [&](int b) {
        if (byReadout) {
            // The rows that band b of the amplitude calculation wrote, read from its own cache.
            const epc::ReadoutRows r =
                epc::readoutBandRows(b, bands, lines, static_cast<int>(h), halves);
            for (int piece = 0; piece < 2; ++piece)
                convert(int64_t{r.from[piece]} * w, int64_t{r.to[piece]} * w);
            return;
        }
        // Band edges on multiples of eight pixels: the vector steps stay whole.
        const int i0 = static_cast<int>(int64_t{count} * b / bands) & ~7;
        const int i1 =
            b + 1 == bands ? count : static_cast<int>(int64_t{count} * (b + 1) / bands) & ~7;
        convert(i0, i1);
    };
    // The gray image is too short to wait for sleeping workers; after a distance image's
    // calculation they are awake.
    if (kind == RK_DRV_OUT_GRAY)
        epc::calcWorkersForEachAwake(bands, band);
    else
        epc::calcWorkersForEach(bands, band);
    for (int64_t i = count; i < pixels; ++i) out[i] = 0.0f;
}

// Metres of the distance pixels as the decode's bands finish them (on their threads, the codes
// in cache). The bands cover the pipeline's image; the decode converts it again after them when
// that image is not the w x h one (a band outside it is refused) or the frame gave fewer pixels.
struct MetresAsDone {
    float *out;
    int64_t pixels;
    float perCode;
    std::atomic<bool> refused{false};  // written only by a band that lies outside

    static void pixelsDone(void *ctx, const uint16_t *image, int i0, int i1) {
        auto *self = static_cast<MetresAsDone *>(ctx);
        if (i1 <= i0) return;
        if (i0 < 0 || i1 > self->pixels) {
            self->refused.store(true, std::memory_order_relaxed);
            return;
        }
        codesToMetres(image + i0, i1 - i0, self->perCode, self->out + i0);
    }
};

// The distance image in metres into out (w x h values).
void decodeDistance(float *out, uint32_t w, uint32_t h) {
    MetresAsDone metres{out, int64_t{w} * h,
                        static_cast<float>(epc_range_metres() / kCodesPerPeriod)};
    uint16_t *codes = nullptr;
    const int n = epc::calculationDistanceSortedThen(
        &codes, epc::DistancePixelsDone{&MetresAsDone::pixelsDone, &metres});
    if (n != metres.pixels || metres.refused.load(std::memory_order_relaxed))
        convertCodes(codes, n, RK_DRV_OUT_DISTANCE, out, w, h);
}

// The image of `kind` into out (w x h values).
void decodeKind(float *out, int kind, uint32_t w, uint32_t h) {
    if (kind == RK_DRV_OUT_DISTANCE) {
        decodeDistance(out, w, h);
        return;
    }
    uint16_t *codes = nullptr;
    const int n = apiGetAmplitudeSorted(&codes);
    convertCodes(codes, n, kind, out, w, h);
}

// The camera's image before undistortion, of `pixels` values; null without memory.
float *undistortScratch(epc_priv_t *priv, int64_t pixels) {
    if (priv->undistort_scratch_pixels != pixels) {
        priv->undistort_scratch.reset(new (std::nothrow) float[pixels]);
        priv->undistort_scratch_pixels = priv->undistort_scratch ? pixels : 0;
    }
    return priv->undistort_scratch.get();
}

// Distance or gray image of a registered frame into dst, undistorted when asked and the frame
// has the size the lens map serves.
int decodeImage(epc_priv_t *priv, float *dst, int dst_bytes, int kind, uint32_t w, uint32_t h) {
    const int64_t pixels = int64_t{w} * h;
    const bool lens =
        priv->len_calib_on && priv->len_map.inited && w == kDefaultWidth && h == kDefaultHeight;
    float *const tmp = lens ? undistortScratch(priv, pixels) : nullptr;
    if (!tmp) {
        decodeKind(dst, kind, w, h);
        return static_cast<int>(pixels * 4);
    }
    decodeKind(tmp, kind, w, h);
    const float fill = kind == RK_DRV_OUT_DISTANCE ? kUndistortFillDistance : kUndistortFillGray;
    if (!rk_calib_len_undistort(&priv->len_map, dst, dst_bytes / 4, tmp, static_cast<int>(w),
                                static_cast<int>(h), fill))
        memcpy(dst, tmp, static_cast<size_t>(pixels) * sizeof(float));
    return static_cast<int>(pixels * 4);
}

// Gray image of a two-DCS frame: the amplitude codes as they are.
int decodeGray(float *dst, uint32_t w, uint32_t h) {
    uint16_t *codes = nullptr;
    const int n = apiGetAmplitudeSorted(&codes);
    const int64_t pixels = int64_t{w} * h;
    convertCodes(codes, n, RK_DRV_OUT_GRAY, dst, w, h);
    return static_cast<int>(pixels * 4);
}

// ---- operations -------------------------------------------------------------------------------

// Releases what epc_init acquired, in reverse: the facade lets go of the pipeline, the
// pipeline leaves the device, then the lens map and the record go.
void releasePriv(epc_priv_t *priv, bool attached) {
    if (!priv) return;
    if (priv->pipeline) {
        epc::facadeRemove(priv->pipeline.get());
        if (attached) {
            const epc::PipelineScope scope(*priv->pipeline);
            epc::epc_adapter_uninit();
        }
    }
    rk_calib_len_uninit_map(&priv->len_map);
    delete priv;
    // The workers and the point clouds' ray tables serve every camera; the last EPC camera to
    // go returns them, and the memory freed to the allocator goes back to the system.
    if (!epc::facadeAnyOpen()) {
        epc::calcWorkersStop();
        rk_ray_table_release_all();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
}

bool epc_init(ravik_drv_t *drv, ravik_dev_t *dev) {
    if (!drv) return false;
    drv->dev = dev;
    if (epc_priv_t *old = priv_of(drv)) {
        // A second open without a close: the record serves the newer device.
        drv->priv = nullptr;
        releasePriv(old, true);
    }
    auto *priv = new (std::nothrow) epc_priv_t{};
    if (!priv) return false;
    rk_calib_len_init_map(&priv->len_map, &len_param_hx_20250);
    priv->len_calib_on = false;
    priv->pixel_calib_on = false;
    priv->pixel_calib_opt = kPixelCalibReload;
    priv->min_amp_on = true;
    priv->min_amp = 0;
    priv->pipeline = epc::pipelineCreate();
    if (!priv->pipeline) {
        rk_log(RK_ERR, "[%s] no memory for the depth pipeline\n", "epc_init");
        releasePriv(priv, false);
        return false;
    }
    bool attached;
    {
        const epc::PipelineScope scope(*priv->pipeline);
        epc::filesSetFolder(dev && dev->lldev ? dev->lldev->calib_dir : std::string());
        attached = epc::epc_adapter_init(dev);
    }
    if (!attached) {
        rk_log(RK_ERR, "[%s] epc_adapter_init failed!\n", "epc_init");
        releasePriv(priv, false);
        return false;
    }
    drv->priv = priv;
    epc::facadeAdd(priv->pipeline);
    return true;
}

void epc_uninit(ravik_drv_t *drv) {
    epc_priv_t *priv = priv_of(drv);
    if (drv) drv->priv = nullptr;
    releasePriv(priv, true);
}

bool epc_frame_get_info(ravik_drv_t *drv, ravik_frame_info_t *info,
                        const rk_stream_finfo_t *finfo) {
    if (!info || !finfo) return false;
    // The temperature of the frame's header corrects this camera's next decode (a camera whose
    // attach failed has no pipeline, but its frames are still described).
    if (epc_priv_t *priv = priv_of(drv)) {
        uint8_t words[sizeof finfo->sensor];
        memcpy(words, finfo->sensor, sizeof words);
        const epc::PipelineScope scope(*priv->pipeline);
        epc::temperatureSetTemperatureByFrameHeader(words);
    }

    memset(info, 0, sizeof *info);
    const uint32_t w = finfo->width ? finfo->width : kDefaultWidth;
    const uint32_t h = finfo->height ? finfo->height : kDefaultHeight;
    const uint16_t format = finfo->frame_format;
    rk_log(RK_TRC, "[%s] Frame format:%d\n", "epc_frame_get_info", format);
    if (format != kFormatCalibData && finfo->frame_size % (w * h) != 0) return false;

    info->frame_size = finfo->frame_size;
    info->frame_format = format;
    info->frame_idx = finfo->frame_idx;
    info->width = w;
    info->height = h;
    info->pixel_bytes = static_cast<uint8_t>(finfo->frame_size / w / h);
    rk_log(RK_TRC, "[%s] frame: sz=%d, wxh = %dx%d\n", "epc_frame_get_info",
           static_cast<int>(info->frame_size), static_cast<int>(w), static_cast<int>(h));
    return true;
}

// The camera reports the chip's sensors in tenths of a degree Celsius (the unit of the
// calibration's temperature): an EPC660 part four, any other part one, as the temperature
// readout takes them. The integration time in force is the one of the chip's imaging mode.
void epc_frame_get_meta(ravik_drv_t *drv, const rk_stream_finfo_t *finfo,
                        ravik_frame_meta_t *meta) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv || !finfo || !meta) return;
    const epc::PipelineScope scope(*priv->pipeline);
    const int part = epc::configGetPartType();
    const int count = part == 2 || part == 3 ? 4 : 1;
    meta->temp_count = static_cast<uint8_t>(count);
    meta->temp_in_celsius = 1;
    for (int i = 0; i < 4; ++i) {
        meta->temp_raw[i] = i < count ? finfo->sensor[i] : 0;
        meta->temp_c[i] = i < count ? static_cast<int16_t>(finfo->sensor[i]) / 10.0f : 0.0f;
    }
    const int us = epc::configGetCurrentMode() == 0 ? epc::configGetIntegrationTime2D()
                                                    : epc::configGetIntegrationTime3D();
    meta->integration_time_us = us > 0 ? static_cast<uint32_t>(us) : 0;
    const int khz = epc::configModulationFrequencyKHz();
    meta->modulation_khz = khz > 0 ? static_cast<uint32_t>(khz) : 0;
}

int epc_frame_decode(ravik_drv_t *drv, float *dst, int dst_bytes, int kind, const uint8_t *src,
                     int src_len, const ravik_frame_info_t *info) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv || !dst || !src || !info || dst_bytes < 0 || src_len < 0) return -1;
    const uint32_t w = info->width, h = info->height;
    // Four DCS planes of the largest image must still be countable in bytes; two 32-bit sides
    // multiply exactly in 64 unsigned bits.
    if (w == 0 || h == 0 || uint64_t{w} * h > INT_MAX / 8) return -1;

    const int64_t pixels = int64_t{w} * h;
    const uint16_t format = info->frame_format;
    const bool fits = decodable(format, kind, dst_bytes, src_len, info, pixels);
    const epc::PipelineScope scope(*priv->pipeline);
    // Every decode, a refused one too, leaves the pipeline switched to its format; a refused
    // frame is never registered nor calculated.
    applyFormatSwitches(format);
    if (!fits) {
        // The minimum amplitude is applied, its clearing of the verdicts left to the next
        // decode (which clears them before reading any): a refused frame costs no pass over
        // the verdicts.
        if (priv->min_amp_on) {
            epc::pruSetMinAmplitude(minAmplitudeOf(priv));
            epc::hysteresisMoveThresholds(minAmplitudeOf(priv));
        }
        return -1;
    }
    if (priv->min_amp_on) apiSetMinAmplitude(minAmplitudeOf(priv));
    ravik_frame_t frame{};
    frame.info = *info;
    frame.frame_data = const_cast<uint8_t *>(src);  // the pipeline only reads it
    FrameRegistration registration(&frame);
    if (format == kFormatGray) return decodeGray(dst, w, h);
    return decodeImage(priv, dst, dst_bytes, kind, w, h);
}

// The images the decode undistorts are those of the map's ideal pinhole; a map entry of row
// r x sy, column c x sx serves image pixel (c, r), so its matrix divides by the same factors.
bool undistortedLens(epc_priv_t *priv, int width, int height, ravik_lens_param_t *lens) {
    if (!priv || width != int{kDefaultWidth} || height != int{kDefaultHeight}) return false;
    const epc::PipelineScope scope(*priv->pipeline);
    const rk_calib_len_map_t &m = priv->len_map;
    if (!priv->len_calib_on || !m.inited) return false;
    const int sx = m.width / width, sy = m.height / height;
    *lens = ravik_lens_param_t{};
    lens->fx = m.fx / sx;
    lens->fy = m.fy / sy;
    lens->cx = m.cx / sx;
    lens->cy = m.cy / sy;
    lens->width = width;
    lens->height = height;
    return true;
}

bool epc_lens_param_get(ravik_drv_t *drv, ravik_lens_param_t *lens, int width, int height) {
    const ravik_lens_param_t &l = len_param_hx_20250;
    if (width <= 0 || height <= 0 || l.width % width != 0 || l.height % height != 0) {
        rk_log(RK_WRN, "[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
               "epc_lens_param_get", static_cast<int>(l.width), static_cast<int>(l.height), width,
               height);
        return false;
    }
    if (!lens) return false;
    if (undistortedLens(priv_of(drv), width, height, lens)) return true;
    const int sx = l.width / width, sy = l.height / height;
    *lens = l;
    lens->cx = l.cx / sx;
    lens->cy = l.cy / sy;
    lens->fx = l.fx / sx;
    lens->fy = l.fy / sy;
    lens->width = width;
    lens->height = height;
    return true;
}

int epc_use_case_get_count(ravik_drv_t *) {
    return 0;
}

// Names of the calibration files the package of a use case unpacks into: index 0 the "_20"
// files, any other the "_10" files.
bool epc_use_case_get_info(ravik_drv_t *drv, ravik_use_case_info_t *info, int idx) {
    epc_priv_t *priv = priv_of(drv);
    if (!info) return true;
    if (!priv) return false;
    const epc::PipelineScope scope(*priv->pipeline);
    const int set = idx != 0 ? 1 : 0;
    if (info->img_file) epc::calibrationGetDistanceImagesName(info->img_file, set);
    if (info->param_file) epc::calibrationGetParamName(info->param_file, set);
    return true;
}

// A reload (mode 2) re-initialises the chip model, which reads every calibration file again.
int epc_calib_load(ravik_drv_t *drv, void *, int len, int mode) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv) return -1;
    const epc::PipelineScope scope(*priv->pipeline);
    if (mode == 2) reinitialiseChipModel();
    return len;
}

// Presence test of the calibration: 0 when the "_10" files are whole and no "_20" file is
// damaged (the "_20" set is optional: packages may not carry it).
int epc_calib_save(ravik_drv_t *drv, void *, int, int) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv) return -1;
    const epc::PipelineScope scope(*priv->pipeline);
    const bool whole = epc::calibrationDataFileCheck(1) == 0 && !epc::calibrationSetFilesDamaged(0);
    return whole ? 0 : -1;
}

bool epc_calib_apply(ravik_drv_t *) {
    return true;
}

bool epc_filter_enable(ravik_drv_t *drv, uint32_t id, void *arg, uint32_t size) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv) return false;
    const epc::PipelineScope scope(*priv->pipeline);
    switch (id) {
        case RK_EPC_FILTER_LENS:
            priv->len_calib_on = true;
            return true;
        case RK_EPC_FILTER_PIXEL_CALIB:
            if (!arg || size < 1) return false;
            priv->pixel_calib_on = true;
            priv->pixel_calib_opt = *static_cast<const uint8_t *>(arg);
            if (priv->pixel_calib_opt == kPixelCalibReload) reinitialiseChipModel();
            return true;
        case RK_EPC_FILTER_MIN_AMP:
            if (!arg || size < sizeof(uint32_t)) return false;
            priv->min_amp_on = true;
            memcpy(&priv->min_amp, arg, sizeof priv->min_amp);
            return true;
        default:
            return true;
    }
}

bool epc_filter_disable(ravik_drv_t *drv, uint32_t id) {
    epc_priv_t *priv = priv_of(drv);
    if (!priv) return false;
    const epc::PipelineScope scope(*priv->pipeline);
    switch (id) {
        case RK_EPC_FILTER_LENS:
            priv->len_calib_on = false;
            break;
        case RK_EPC_FILTER_PIXEL_CALIB:
            priv->pixel_calib_on = false;
            break;
        case RK_EPC_FILTER_MIN_AMP:
            priv->min_amp_on = false;
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

bool epc_select(ravik_drv_t *drv) {
    epc_priv_t *priv = drv && drv->op == &g_ravik_driver_op_epc ? priv_of(drv) : nullptr;
    return priv && epc::facadeSelect(priv->pipeline.get());
}

// A code is a fraction of the modulation period, whose length is the unambiguous range c / 2f
// of the frequency in force: the same range the pipeline's corrections work with (12.49 m at
// the 12 MHz of the attach).
double epc_range_metres() {
    const int f = epc::configGetModulationFrequency();
    const double khz = f > 0 ? f : kAttachFrequencyKHz;
    return epc::calibrateGetSpeedOfLightDiv2() / (khz * 1000.0);
}

double epc_code_to_metres(uint16_t code) {
    if (code >= kFirstMarker) return code * kMetresPerMarkerCode;
    return code * epc_range_metres() / kCodesPerPeriod;
}

// The whole pixel array in four 16-bit DCS planes: the largest frame an EPC camera sends.
static uint32_t epc_frame_bytes_max(ravik_drv_t *) {
    return 328u * 252u * 2u * 4u;
}

void epc_lib_end() {
    epc::calcWorkersStop();
}

// The frame's decode follows soon: the calculation's workers wake now instead of then.
void epc_frame_ready(ravik_drv_t *drv) {
    const epc_priv_t *priv = priv_of(drv);
    epc::calcWorkersExpectRun(priv ? priv->pipeline.get() : nullptr);
}

int epc_threads_cfg(int threads) {
    if (threads == 0) return epc::calcWorkersCount();
    const int n = epc::calcWorkersSetCount(threads);
    if (n < 0)
        rk_log(RK_ERR, "[%s] thread count %d outside 1 ... %d\n", "ravik_calc_threads_cfg", threads,
               epc::kMaxCalcThreads);
    return n;
}

extern const ravik_drv_op_t g_ravik_driver_op_epc = {
    .init = epc_init,
    .uninit = epc_uninit,
    .frame_get_info = epc_frame_get_info,
    .frame_decode = epc_frame_decode,
    .lens_param_get = epc_lens_param_get,
    .use_case_get_count = epc_use_case_get_count,
    .use_case_get_info = epc_use_case_get_info,
    .reserved = nullptr,
    .calib_load = epc_calib_load,
    .calib_save = epc_calib_save,
    .calib_apply = epc_calib_apply,
    .filter_enable = epc_filter_enable,
    .filter_disable = epc_filter_disable,
    .frame_bytes_max = epc_frame_bytes_max,
    .lib_end = epc_lib_end,
    .threads_cfg = epc_threads_cfg,
    .frame_ready = epc_frame_ready,
    .frame_get_meta = epc_frame_get_meta,
};
