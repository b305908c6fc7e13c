// Temperature readout: the words of the newest frame header, the temperature parameter of the
// camera, the two illumination channels and the chip's own temperature pixels.
#include "driver/epc/temperature.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculation.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections_util.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"
#include "ravik/ravik_epc_api.h"
#include "ravik/ravik_types.h"
#include "rk_le.h"

namespace epc {

namespace {

constexpr int kAdcReads = 10;

// Part types 2 and 3 average four sensor words; other types use the first word.
bool isEpc660() {
    const int part = configGetPartType();
    return part == 2 || part == 3;
}

// Sensor temperature of four words: their mean on the EPC660, the first word otherwise.
int16_t sensorTemperature(const int16_t w[4]) {
    // The sum is formed in int, so four 16-bit words cannot overflow it; the division drops the
    // fraction, e.g. 251, 252, 253, 254 give 1010 / 4 = 252.
    if (isEpc660()) return static_cast<int16_t>((w[0] + w[1] + w[2] + w[3]) / 4);
    return w[0];
}

struct TemperatureParam {
    int16_t words[4];
    int count;  // words the camera reported
};

TemperatureParam readTemperatureParam() {
    ravik_param_item_t item = {};
    item.param_id = RAVIK_PARAM_TEMPERATURE;
    if (!paramGet(&item, 1)) item = ravik_param_item_t{};
    const int len =
        item.param_val_len > RAVIK_PARAM_VAL_MAX ? RAVIK_PARAM_VAL_MAX : item.param_val_len;
    TemperatureParam p = {};
    for (int i = 0; i < 4; ++i) {
        p.words[i] = static_cast<int16_t>(rk_load_le16(&item.param_val[2 * i]));
    }
    p.count = len / 2;
    return p;
}

int16_t readChannel(int fd) {
    int32_t sum = 0;
    for (int i = 0; i < kAdcReads; ++i) sum += adcGetValue(fd);
    return static_cast<int16_t>(sum / kAdcReads);
}

// Channel 4 and channel 2 temperatures; updates tempIllumination.
void illumination(int16_t &t4, int16_t &t2) {
    TemperatureState &s = pipe().temperature;
    t4 = temperatureIlluminationFromAdc(readChannel(s.fdAIN4));
    t2 = temperatureIlluminationFromAdc(readChannel(s.fdAIN2));
    s.tempIllumination = (t4 + t2) / 2;
}

// Pixels of the EPC660's four temperature sensors in the 328 x 4 readout.
constexpr int kSensorPixels[4][4] = {
    {0, 1, 656, 657}, {326, 327, 982, 983}, {328, 329, 984, 985}, {654, 655, 1310, 1311}};

}  // namespace

int16_t temperatureIlluminationFromAdc(int16_t reading) {
    return truncToI16((25.0 - (reading - 1452.13) / 4.41) * 10.0);
}

void temperatureInit() {
    TemperatureState &s = pipe().temperature;
    s.fdAIN2 = adcOpen(2);
    s.fdAIN4 = adcOpen(4);
}

void temperatureSetTemperatureByFrameHeader(const uint8_t *bytes) {
    if (!bytes) return;
    std::atomic<int16_t> *gtemps = pipe().temperature.gtemps;
    for (int i = 0; i < 4; ++i) {
        gtemps[i].store(static_cast<int16_t>(rk_load_le16(bytes + 2 * i)),
                        std::memory_order_relaxed);
    }
}

int16_t temperatureGetTemperatureByFrameHeader() {
    const std::atomic<int16_t> *gtemps = pipe().temperature.gtemps;
    int16_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = gtemps[i].load(std::memory_order_relaxed);
    return sensorTemperature(w);
}

int16_t temperatureGetTemperature(int) {
    const TemperatureParam p = readTemperatureParam();
    int16_t t4, t2;
    // The two results go unused; the call is here because it refreshes tempIllumination.
    illumination(t4, t2);
    return sensorTemperature(p.words);
}

int temperatureGetTemperatures(int, int16_t *out) {
    const TemperatureParam p = readTemperatureParam();
    int16_t t4, t2;
    illumination(t4, t2);
    // Without an array the call still refreshes tempIllumination, then reports no entries.
    if (!out) return 0;
    for (int i = 0; i < 4; ++i) out[i] = p.words[i];
    // The caller's array holds six values: the illumination pair follows the reported words,
    // at most four of them.
    const int n = p.count > 4 ? 4 : p.count;
    // With one reported word the pair lands in out[1] and out[2], replacing words copied above,
    // and the result is 3; with four words it is 6.
    out[n] = t4;
    out[n + 1] = t2;
    return n + 2;
}

int temperatureGetTemperatureROI(int deviceAddress, int16_t *out) {
    const bool mode1 = configGetCurrentMode() == 1;
    if (mode1) {
        pruSetDCS(1);
        configLoad(0, deviceAddress);
    }

    uint8_t readoutMode = 0;
    uint8_t window[6] = {};
    i2cReadReg(deviceAddress, reg::kReadoutMode, &readoutMode);
    i2cReadBlock(deviceAddress, reg::kRoi, 6, window);
    const int colRed = pruGetColReduction();
    const int rowRed = pruGetRowReduction();
    const int cols = pruGetNCols() * colRed;
    const int rows = pruGetNRowsPerHalf() * rowRed;
    if (colRed > 1) pruSetColReduction(0);
    if (rowRed > 1) pruSetRowReduction(0);

    i2cWriteReg(deviceAddress, reg::kReadoutMode, 0);

    const int part = configGetPartType();
    const bool epc635 = part == 4 || part == 5;
    int sensors;
    if (epc635) {
        static const uint8_t kWindow[6] = {0x00, 0x9C, 0x00, 0xA7, 0x40, 0x41};
        pruSetSize(12, 2);
        i2cWriteBlock(deviceAddress, reg::kRoi, 6, kWindow);
        sensors = 1;
    } else {
        static const uint8_t kWindow[6] = {0x00, 0x00, 0x01, 0x47, 0x7C, 0x7D};
        pruSetSize(328, 2);
        i2cWriteBlock(deviceAddress, reg::kRoi, 6, kWindow);
        sensors = 4;
    }

    uint16_t *image = nullptr;
    const int n = calculationBW(&image);
    int16_t raw[4] = {0, 0, 0, 0};
    if (!epc635) {
        for (int s = 0; s < 4; ++s) {
            int sum = 0;
            for (int idx : kSensorPixels[s]) sum += idx < n && image ? image[idx] : 0;
            raw[s] = static_cast<int16_t>(std::floor((sum - 8192) / 4.0));
        }
    }

    // Untrimmed defaults when the trim bytes cannot be read.
    uint8_t trim[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    i2cReadBlock(deviceAddress, reg::kTemperatureTrim, 8, trim);
    int32_t sum = 0;
    for (int s = 0; s < sensors; ++s) {
        const uint8_t to = trim[2 * s];
        const uint8_t ts = trim[2 * s + 1];
        const double offset = to == 255 ? 1082.0 : 1082.0 - (to - 127);
        const double slope = ts == 255 ? 3.7424012151 : 3.7424012151 - (ts - 127) / 127.0;
        const int16_t t = truncToI16(((raw[s] - offset) / slope + 25.0) * 10.0);
        if (out) out[s] = t;
        sum += t;
    }
    pipe().temperature.tempChip = sum / sensors;

    if (colRed > 1) pruSetColReduction(1);
    if (rowRed > 1) {
        if (rowRed == 2) {
            pruSetRowReduction(1);
        } else if (rowRed == 4) {
            pruSetRowReduction(2);
        } else if (rowRed == 8) {
            pruSetRowReduction(3);
        } else {
            printf("WARNING: Invalid reduction.\n");
        }
    }
    pruSetSize(cols, rows);
    i2cWriteReg(deviceAddress, reg::kReadoutMode, readoutMode);
    i2cWriteBlock(deviceAddress, reg::kRoi, 6, window);

    if (mode1) apiLoadConfig(1, deviceAddress);
    return sensors;
}

double temperatureGetAveragedChipTemperature(int deviceAddress) {
    int16_t t[4] = {0, 0, 0, 0};
    const int n = temperatureGetTemperatureROI(deviceAddress, t);
    if (n <= 0) return 0.0;
    int32_t sum = 0;
    for (int i = 0; i < n; ++i) sum += t[i];
    // Tenths become degrees: 250, 252, 251, 251 sum to 1004, and 1004 / 40 is 25.1.
    return sum / (n * 10.0);
}

uint16_t temperatureGetGrayscalePixel(int index) {
    if (index < 0 || index >= kMaxPixels) return 0;
    return pipe().temperature.gTemperatureGrayscaleData[index];
}

}  // namespace epc
