// Frame source: hands the pipeline the raw frame the driver is decoding, or one fetched from the
// camera, together with the pipeline geometry.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "driver/epc/pipeline.h"
#include "ravik/ravik_dev.h"

namespace epc {

namespace {

void recompute(FrameSourceState &s) {
    s.nCols = s.nColsRaw / s.colReduction;
    s.nRowsPerHalf = s.nRowsPerHalfRaw / s.rowReduction;
}

// Exponents beyond this would overflow the factor; no readout reduces further than 2^7.
int32_t reductionFactor(int n) {
    if (n < 0) n = 0;
    if (n > 7) n = 7;
    return int32_t{1} << n;
}

// Hands out the adapter's buffer cleared, as many samples as the geometry asks and it holds.
int zeroImage(FrameSourceState &s, uint16_t **data, int64_t expected) {
    memset(s.pruCaptureFb, 0, sizeof s.pruCaptureFb);
    *data = reinterpret_cast<uint16_t *>(s.pruCaptureFb);
    int64_t bytes = expected < static_cast<int64_t>(kPruCaptureFbBytes)
                        ? expected
                        : static_cast<int64_t>(kPruCaptureFbBytes);
    return static_cast<int>(bytes / 2);
}

}  // namespace

int pruInit() {
    FrameSourceState &s = pipe().frameSource;
    int part = configGetPartType();
    if (part == 4 || part == 5) {
        s.nRowsPerHalfRaw = s.nRowsPerHalf = 60;
        s.nColsRaw = s.nCols = 160;
        s.nHalves = 1;
    } else {
        s.nRowsPerHalfRaw = s.nRowsPerHalf = 120;
        s.nColsRaw = s.nCols = 320;
        s.nHalves = 2;
    }
    s.nDCS = 4;
    pruDropImage();
    return 0;
}

int pruSetSize(int width, int heightPerHalf) {
    FrameSourceState &s = pipe().frameSource;
    s.nColsRaw = width;
    s.nRowsPerHalfRaw = heightPerHalf;
    recompute(s);
    return 0;
}

int pruSetColReduction(int n) {
    FrameSourceState &s = pipe().frameSource;
    s.colReduction = reductionFactor(n);
    recompute(s);
    return 0;
}

int pruSetRowReduction(int n) {
    FrameSourceState &s = pipe().frameSource;
    s.rowReduction = reductionFactor(n);
    recompute(s);
    return 0;
}

int pruSetDCS(int n) {
    pipe().frameSource.nDCS = n;
    return n;
}

int pruSetMinAmplitude(int a) {
    pipe().frameSource.minAmplitude = a;
    return a;
}

int pruGetMinAmplitude() {
    return pipe().frameSource.minAmplitude;
}
int pruGetNumberOfHalves() {
    return pipe().frameSource.nHalves;
}
int pruGetColReduction() {
    return pipe().frameSource.colReduction;
}
int pruGetRowReduction() {
    return pipe().frameSource.rowReduction;
}
int pruGetNDCS() {
    return pipe().frameSource.nDCS;
}
int pruGetNRowsPerHalf() {
    return pipe().frameSource.nRowsPerHalf;
}
int pruGetNCols() {
    return pipe().frameSource.nCols;
}

void pruSetImage(const ravik_frame_t *frame) {
    // A record without data cannot be consumed; it is not registered at all.
    if (!frame || !frame->frame_data) {
        pruDropImage();
        return;
    }
    FrameSourceState &s = pipe().frameSource;
    s.g_frame = *frame;
    s.g_pframe = &s.g_frame;
    s.g_external_get_image = true;
}

void pruDropImage() {
    FrameSourceState &s = pipe().frameSource;
    s.g_pframe = nullptr;
    s.g_external_get_image = false;
}

bool pruHasImage() {
    return pipe().frameSource.g_external_get_image;
}

int pruGetExpectedBytes() {
    const FrameSourceState &s = pipe().frameSource;
    int64_t e = int64_t{s.nCols} * s.nDCS * 2 * s.nRowsPerHalf * s.nHalves;
    if (e <= 0 || s.nCols <= 0 || s.nDCS <= 0 || s.nRowsPerHalf <= 0 || s.nHalves <= 0) return 0;
    if (e > INT32_MAX) return INT32_MAX - 1;
    return static_cast<int>(e);
}

int pruGetImage(uint16_t **data) {
    const int64_t expected = pruGetExpectedBytes();
    Pipeline &pl = pipe();
    FrameSourceState &s = pl.frameSource;

    if (s.g_external_get_image && s.g_pframe && s.g_pframe->frame_data) {
        const ravik_frame_t *f = s.g_pframe;
        s.g_external_get_image = false;
        s.g_pframe = nullptr;
        if (static_cast<int64_t>(f->info.frame_size) == expected) {
            *data = reinterpret_cast<uint16_t *>(f->frame_data);
            s.g_frame.frame_data = nullptr;
            return static_cast<int>(expected / 2);
        }
        printf(" wrong frame size: expect %d, get %d\n", static_cast<int>(expected),
               static_cast<int>(f->info.frame_size));
        s.g_frame.frame_data = nullptr;
        return zeroImage(s, data, expected);
    }
    s.g_external_get_image = false;

    ravik_dev_t *dev = pl.bridge.dev;
    if (!dev) {
        printf(" get frame failed\n");
        return zeroImage(s, data, expected);
    }
    if (!ravik_cap_is_ongoing(dev)) ravik_cap_start(dev);
    ravik_frame_info_t info = {};
    int got = ravik_cap_get_frames(dev, 1, s.pruCaptureFb, kPruCaptureFbBytes, &info);
    if (got > 0) {
        printf(" get one frame #%d: %dx%d, size=%d\n", info.frame_idx, static_cast<int>(info.width),
               static_cast<int>(info.height), static_cast<int>(info.frame_size));
        ravik_cap_stop(dev);
        if (static_cast<int64_t>(info.frame_size) != expected ||
            expected > static_cast<int64_t>(kPruCaptureFbBytes)) {
            printf(" wrong frame size: expect %d, get %d\n", static_cast<int>(expected),
                   static_cast<int>(info.frame_size));
            return zeroImage(s, data, expected);
        }
        *data = reinterpret_cast<uint16_t *>(s.pruCaptureFb);
        return static_cast<int>(expected / 2);
    }
    printf(" get frame failed\n");
    ravik_cap_stop(dev);
    return zeroImage(s, data, expected);
}

int pruRelease() {
    return 0;
}

}  // namespace epc
