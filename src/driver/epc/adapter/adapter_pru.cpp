// Frame source: hands the pipeline the raw frame the driver is decoding, or one fetched from the
// camera, together with the pipeline geometry.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "ravik/ravik_dev.h"

namespace epc {

// One static buffer serves camera frames and cleared images, so samples handed out from it are
// overwritten by the next such request. The alignment also permits access as 16-bit samples.
alignas(64) uint8_t pruCaptureFb[kPruCaptureFbBytes];

namespace {

int32_t nHalves = 2;
int32_t colReduction = 1;
int32_t rowReduction = 1;
int32_t nDCS = 4;
int32_t nColsRaw = 320;
int32_t nCols = 320;
int32_t nRowsPerHalfRaw = 120;
int32_t nRowsPerHalf = 120;
int32_t minAmplitude = 0;

ravik_frame_t g_frame;  // copy of the registered record
// Either null or the address of g_frame; it is set and cleared together with g_external_get_image.
ravik_frame_t *g_pframe = nullptr;
bool g_external_get_image = false;

// Starts from the raw size each time, so repeated reduction changes don't accumulate: 320 columns
// at factor 2 give 160, and back at factor 1 give 320 again.
void recompute() {
    nCols = nColsRaw / colReduction;
    nRowsPerHalf = nRowsPerHalfRaw / rowReduction;
}

// Exponents beyond this would overflow the factor; no readout reduces further than 2^7.
int32_t reductionFactor(int n) {
    if (n < 0) n = 0;
    if (n > 7) n = 7;
    return int32_t{1} << n;
}

// Hands out the adapter's buffer cleared, as many samples as the geometry asks and it holds.
int zeroImage(uint16_t **data, int64_t expected) {
    memset(pruCaptureFb, 0, sizeof pruCaptureFb);
    *data = reinterpret_cast<uint16_t *>(pruCaptureFb);
    // Caps the count at the buffer's 1322496 samples, so a caller looping over the result stays
    // inside it even when the geometry asks for more.
    int64_t bytes = expected < static_cast<int64_t>(kPruCaptureFbBytes)
                        ? expected
                        : static_cast<int64_t>(kPruCaptureFbBytes);
    return static_cast<int>(bytes / 2);
}

}  // namespace

// Parts 4 and 5 have a single half of 160 x 60; other parts use two halves of 320 x 120. A frame
// still registered is dropped, as it belongs to the earlier setup.
int pruInit() {
    int part = configGetPartType();
    if (part == 4 || part == 5) {
        nRowsPerHalfRaw = nRowsPerHalf = 60;
        nColsRaw = nCols = 160;
        nHalves = 1;
    } else {
        nRowsPerHalfRaw = nRowsPerHalf = 120;
        nColsRaw = nCols = 320;
        nHalves = 2;
    }
    nDCS = 4;
    pruDropImage();
    return 0;
}

int pruSetSize(int width, int heightPerHalf) {
    nColsRaw = width;
    nRowsPerHalfRaw = heightPerHalf;
    recompute();
    return 0;
}

int pruSetColReduction(int n) {
    colReduction = reductionFactor(n);
    recompute();
    return 0;
}

int pruSetRowReduction(int n) {
    rowReduction = reductionFactor(n);
    recompute();
    return 0;
}

int pruSetDCS(int n) {
    nDCS = n;
    return n;
}

int pruSetMinAmplitude(int a) {
    minAmplitude = a;
    return a;
}

int pruGetMinAmplitude() {
    return minAmplitude;
}
int pruGetNumberOfHalves() {
    return nHalves;
}
int pruGetColReduction() {
    return colReduction;
}
int pruGetRowReduction() {
    return rowReduction;
}
int pruGetNDCS() {
    return nDCS;
}
int pruGetNRowsPerHalf() {
    return nRowsPerHalf;
}
int pruGetNCols() {
    return nCols;
}

void pruSetImage(const ravik_frame_t *frame) {
    // A record without data cannot be consumed; it is not registered at all.
    if (!frame || !frame->frame_data) {
        pruDropImage();
        return;
    }
    // Copies the record but not the samples: frame_data still points to the caller's memory, which
    // must stay valid until the image has been consumed and processed.
    g_frame = *frame;
    g_pframe = &g_frame;
    g_external_get_image = true;
}

void pruDropImage() {
    g_pframe = nullptr;
    g_external_get_image = false;
}

bool pruHasImage() {
    return g_external_get_image;
}

int pruGetExpectedBytes() {
    // Two bytes per sample, multiplied in 64 bits: 320 columns x 4 DCS x 2 x 120 rows x 2 halves =
    // 614400.
    int64_t e = int64_t{nCols} * nDCS * 2 * nRowsPerHalf * nHalves;
    // The factors are tested one by one because two negative ones would give a positive product.
    if (e <= 0 || nCols <= 0 || nDCS <= 0 || nRowsPerHalf <= 0 || nHalves <= 0) return 0;
    // One below the maximum keeps the byte count even, as samples take two bytes.
    if (e > INT32_MAX) return INT32_MAX - 1;
    return static_cast<int>(e);
}

// A registered frame goes first, then the camera; if neither delivers the expected size, the
// caller gets zeros. *data is therefore set on every path, and the result is a sample count, not
// an error code.
int pruGetImage(uint16_t **data) {
    const int64_t expected = pruGetExpectedBytes();

    if (g_external_get_image && g_pframe && g_pframe->frame_data) {
        const ravik_frame_t *f = g_pframe;
        // The registration is cleared before the size check, so a mismatched frame is not offered
        // again and the next call turns to the camera.
        g_external_get_image = false;
        g_pframe = nullptr;
        if (static_cast<int64_t>(f->info.frame_size) == expected) {
            *data = reinterpret_cast<uint16_t *>(f->frame_data);
            // f points to g_frame, so this must come after the size check and after *data has
            // taken the pointer.
            g_frame.frame_data = nullptr;
            return static_cast<int>(expected / 2);
        }
        printf(" wrong frame size: expect %d, get %d\n", static_cast<int>(expected),
               static_cast<int>(f->info.frame_size));
        g_frame.frame_data = nullptr;
        return zeroImage(data, expected);
    }
    g_external_get_image = false;

    if (!g_rk_dev) {
        printf(" get frame failed\n");
        return zeroImage(data, expected);
    }
    // Capture is started only if it isn't running already, but it is stopped after this one
    // request whether or not a frame arrived.
    if (!ravik_cap_is_ongoing(g_rk_dev)) ravik_cap_start(g_rk_dev);
    ravik_frame_info_t info = {};
    int got = ravik_cap_get_frames(g_rk_dev, 1, pruCaptureFb, kPruCaptureFbBytes, &info);
    if (got > 0) {
        printf(" get one frame #%d: %dx%d, size=%d\n", info.frame_idx, static_cast<int>(info.width),
               static_cast<int>(info.height), static_cast<int>(info.frame_size));
        ravik_cap_stop(g_rk_dev);
        // The frame must match the geometry exactly and also fit the buffer, since the returned
        // count comes from the expected size.
        if (static_cast<int64_t>(info.frame_size) != expected ||
            expected > static_cast<int64_t>(kPruCaptureFbBytes)) {
            printf(" wrong frame size: expect %d, get %d\n", static_cast<int>(expected),
                   static_cast<int>(info.frame_size));
            return zeroImage(data, expected);
        }
        *data = reinterpret_cast<uint16_t *>(pruCaptureFb);
        return static_cast<int>(expected / 2);
    }
    printf(" get frame failed\n");
    ravik_cap_stop(g_rk_dev);
    return zeroImage(data, expected);
}

int pruRelease() {
    return 0;
}

}  // namespace epc
