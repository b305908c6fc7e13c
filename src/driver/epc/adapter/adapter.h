// Board services the EPC pipeline is written against, supplied on top of the library's own
// device calls: the register bridge, the frame source, the saturation flag, the line reader and
// fixed stand-ins for the evaluation board's GPIO, ADC and LED.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ravik/ravik_types.h"

namespace epc {

// ---- register bridge ------------------------------------------------------------------------

// 'd' list chips, 'r' read, 'w' write, 's' software reset, 'l' reload (not available).
// Every register is one byte on the chip; 0 on success, -1 on failure.
int i2c(int deviceAddress, char op, int registerAddress, int count, unsigned char **data);

// Largest register block the bridge passes to the device in one call (the count travels in
// 16 bits).
constexpr int kI2cMaxCount = 0xFFFF;

// One camera's bridge.
struct BridgeState {
    // Device all register, parameter and capture calls of the pipeline go to; set at attach.
    ravik_dev_t *dev = nullptr;
    // Staging area of one bridge call; the bridge refuses blocks it cannot pass in one call, so
    // every accepted count fits.
    uint32_t g_staging[kI2cMaxCount];
};

// Calls the bridge makes on the device. The library always uses the ravik_* functions; a test
// may install its own table to record or answer the traffic without a camera. Passing nullptr
// restores the default. Also covers the parameter calls of the chip model.
struct BridgeTransport {
    bool (*reg_read)(ravik_dev_t *dev, uint8_t target, uint32_t base, uint32_t *val, uint16_t n);
    bool (*reg_write)(ravik_dev_t *dev, uint8_t target, uint32_t base, const uint32_t *val,
                      uint16_t n);
    bool (*reset)(ravik_dev_t *dev, uint32_t target);
    bool (*param_set)(ravik_dev_t *dev, const ravik_param_item_t *items, int count);
    bool (*param_get)(ravik_dev_t *dev, ravik_param_item_t *items, int count);
};
void i2cSetTransport(const BridgeTransport *transport);
const BridgeTransport &i2cTransport();

// Convenience wrappers over i2c for one register or a block, used throughout the pipeline.
// A failed read leaves the value as it was (callers pre-set it).
int i2cReadReg(int deviceAddress, int reg, uint8_t *value);
int i2cWriteReg(int deviceAddress, int reg, uint8_t value);
int i2cReadBlock(int deviceAddress, int reg, int count, uint8_t *values);
int i2cWriteBlock(int deviceAddress, int reg, int count, const uint8_t *values);
// Read a register, replace the bits in mask by value (already shifted), write it back. A failed
// read writes nothing and fails (-1).
int i2cModifyReg(int deviceAddress, int reg, uint8_t mask, uint8_t value);

// Parameter calls on the bridge's device through the transport.
bool paramSet(const ravik_param_item_t *items, int count);
bool paramGet(ravik_param_item_t *items, int count);

// ---- frame source ---------------------------------------------------------------------------

// Size of the adapter frame buffer.
constexpr size_t kPruCaptureFbBytes = 2644992;

// One camera's frame source.
struct FrameSourceState {
    // Geometry of the frames handed out: the raw size, the size after the column and row
    // reductions, the DCS count; and the minimum amplitude.
    int32_t nHalves = 2;
    int32_t colReduction = 1;
    int32_t rowReduction = 1;
    int32_t nDCS = 4;
    int32_t nColsRaw = 320;
    int32_t nCols = 320;
    int32_t nRowsPerHalfRaw = 120;
    int32_t nRowsPerHalf = 120;
    int32_t minAmplitude = 0;

    // The frame the driver registered, consumed by the next pruGetImage.
    ravik_frame_t g_frame{};  // copy of the registered record
    ravik_frame_t *g_pframe = nullptr;
    bool g_external_get_image = false;

    // Adapter frame buffer, used when no frame is registered; handed out as 16-bit samples,
    // so aligned for them (and for the vector loads of the calculation).
    alignas(64) uint8_t pruCaptureFb[kPruCaptureFbBytes];
};

int pruInit();
int pruSetSize(int width, int heightPerHalf);
int pruSetColReduction(int n);
int pruSetRowReduction(int n);
int pruSetDCS(int n);
int pruSetMinAmplitude(int a);
int pruGetMinAmplitude();
int pruGetNumberOfHalves();
int pruGetColReduction();
int pruGetRowReduction();
int pruGetNDCS();
int pruGetNRowsPerHalf();
int pruGetNCols();
// Registers the frame the driver is decoding; the next pruGetImage consumes it.
void pruSetImage(const ravik_frame_t *frame);
// Drops a registration that was not consumed.
void pruDropImage();
bool pruHasImage();
// Expected frame size in bytes of the current geometry (0 for a degenerate one).
int pruGetExpectedBytes();
// Hands out one frame's samples; returns their count.
int pruGetImage(uint16_t **data);
int pruRelease();

// ---- saturation -----------------------------------------------------------------------------

constexpr uint16_t kSaturationValue = 4095;

struct SaturationState {
    bool saturation_flag = false;  // the last samples set held one at full scale
    bool saturation_enable = false;
};

void saturationSet1DCS(uint16_t d0);
void saturationSet2DCS(uint16_t d0, uint16_t d1);
void saturationSet4DCS(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3);
void saturationEnable(bool on);
bool saturationCheck();
void saturationSetSaturationBit(int bit);

// The same on a state at hand, for loops over samples.
inline void saturationSet1DCS(SaturationState &s, uint16_t d0) {
    s.saturation_flag = d0 == kSaturationValue;
}
inline bool saturationCheck(const SaturationState &s) {
    return s.saturation_enable && s.saturation_flag;
}

// ---- attach ---------------------------------------------------------------------------------

// Binds the pipeline to an open device and brings the chip model into its working state
// (identity from the chip information, configInit, the camera's working defaults). False when
// the chip information cannot be read (the bridge's device cleared) or no device is given.
bool epc_adapter_init(ravik_dev_t *dev);
// Detaches: the pipeline no longer reaches any device.
void epc_adapter_uninit();

// ---- evaluation-board stand-ins -------------------------------------------------------------

int gpio_export(int gpio);
int gpio_unexport(int gpio);
int gpio_open_dir(int gpio);
int gpio_set_dir(int fd, int dir);
int gpio_get_dir(int fd);
int gpio_close_dir(int fd);
int gpio_open_val(int gpio);
int gpio_set_val(int fd, int val);
int gpio_get_val(int fd);
int gpio_close_val(int fd);
int adcOpen(int channel);
int adcGetValue(int fd);
int adcGetValueMillivolts(int fd);
int adcGetValueMicroAmpere(int fd, unsigned int resistance);
int bbbLEDEnable(int led, int on);

}  // namespace epc

// Line reader of the configuration file: the POSIX getline/getdelim contract under names that
// do not clash with libc's.
ssize_t rk_getdelim(char **lineptr, size_t *n, int delimiter, FILE *stream);
ssize_t rk_getline(char **lineptr, size_t *n, FILE *stream);
// rk_getline with a buffer that never grows beyond limit bytes (a fresh one has 128): the rest of a
// longer line is read and dropped, so a file of one endless line costs no memory. Returns the
// length kept, -1 as rk_getline.
ssize_t rk_getline_bounded(char **lineptr, size_t *n, FILE *stream, size_t limit);
