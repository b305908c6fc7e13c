// Chip model: identity, clocks, modulation, integration times and register switches.
#include "driver/epc/config.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculation.h"
#include "driver/epc/corrections.h"
#include "driver/epc/flim.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"
#include "ravik/ravik_types.h"
#include "rk_le.h"
#include "rk_log.h"

namespace epc {

namespace {

// The integration time parameter carries 16 bits; longer gray times are sent as the longest
// the parameter can say rather than wrapped.
void sendIntegrationTime(uint32_t us) {
    const uint16_t v = static_cast<uint16_t>(std::min<uint32_t>(us, 0xFFFF));
    ravik_param_item_t item = {};
    item.param_id = RAVIK_PARAM_INTG_TIME;
    item.param_val_len = 2;
    rk_store_le16(item.param_val, v);
    paramSet(&item, 1);
}

void sendFrameMode(int mode) {
    ravik_param_item_t item = {};
    item.param_id = RAVIK_PARAM_FRAME_MODE;
    item.param_val_len = 1;
    item.param_val[0] = static_cast<uint8_t>(mode);
    paramSet(&item, 1);
}

uint8_t readReg(int reg) {
    uint8_t v = 0;
    i2cReadReg(pipe().chip.devAddress, reg, &v);
    return v;
}

// Writes a 16-bit value as a two-byte block starting at reg, high byte first. Anything above 16
// bits is masked off.
void write16(int deviceAddress, int reg, int value) {
    const uint8_t b[2] = {static_cast<uint8_t>((value >> 8) & 0xFF),
                          static_cast<uint8_t>(value & 0xFF)};
    i2cWriteBlock(deviceAddress, reg, 2, b);
}

void writeDcsCount(int deviceAddress, int n) {
    i2cModifyReg(deviceAddress, reg::kReadoutControl, reg::kDcsCountMask,
                 static_cast<uint8_t>(((n - 1) & 3) << reg::kDcsCountShift));
}

void addArgGainUpdate(const char *who) {
    Chip &c = pipe().chip;
    const int span = c.addArgMaxTime - c.addArgMinTime;
    // Both calibration points at one time give no slope; the old one is kept.
    if (span != 0) {
        c.addArgGain = static_cast<double>(c.addArgMax - c.addArgMin) / span;
    }
    rk_log(RK_DBG, "[%s] gain: %2.4f \n", who, c.addArgGain);
}

}  // namespace

// Cuts towards zero like a cast, but defines the cases where a cast is undefined: NaN gives 0 and
// out-of-range values saturate.
int truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

// ---- identity -------------------------------------------------------------------------------

void configSetPartType(int type) {
    Chip &c = pipe().chip;
    c.partType = type;
    c.chip_type = c.partType * 10 + c.partVersion;
}

void configSetPartVersion(int version) {
    Chip &c = pipe().chip;
    c.partVersion = version;
    c.chip_type = c.partType * 10 + c.partVersion;
}

void configSetIcVersion(int version) {
    pipe().chip.icType = version;
}
void configSetWaferID(uint16_t id) {
    pipe().chip.waferID = id;
}
void configSetChipID(uint16_t id) {
    pipe().chip.chipID = id;
}
void configSetDeviceAddress(int address) {
    pipe().chip.devAddress = address;
}
int configGetPartType() {
    return pipe().chip.partType;
}
int configGetPartVersion() {
    return pipe().chip.partVersion;
}
int configGetIcVersion() {
    return pipe().chip.icType;
}
uint16_t configGetWaferID() {
    return pipe().chip.waferID;
}
uint16_t configGetChipID() {
    return pipe().chip.chipID;
}
uint16_t configGetSequencerVersion() {
    return pipe().chip.sequencerVersion;
}
int configGetDeviceAddress() {
    return pipe().chip.devAddress;
}
int configGetCurrentMode() {
    return pipe().chip.currentMode;
}
int configGetModFreqMode() {
    return pipe().chip.currentFreq;
}
int configIsFLIM() {
    return pipe().chip.isFLIM;
}
uint8_t configGetGX() {
    return pipe().chip.gX;
}
uint8_t configGetGY() {
    return pipe().chip.gY;
}
int configGetGZ() {
    return pipe().chip.gZ;
}
uint8_t configGetGM() {
    return pipe().chip.gM;
}
uint8_t configGetGL() {
    return pipe().chip.gL;
}
uint8_t configGetGC() {
    return pipe().chip.gC;
}
int configIsEnabledDRNUCorrection() {
    return pipe().chip.enabledDRNU;
}
int configIsEnabledGrayscaleCorrection() {
    return pipe().chip.enabledGrayscale;
}
int configIsEnabledTemperatureCorrection() {
    return pipe().chip.enabledTemperatureCorrection;
}
int configIsEnabledAmbientLightCorrection() {
    return pipe().chip.enabledAmbientLightCorrection;
}
int configGetModFreqCount() {
    return 6;
}
int configGetModeCount() {
    return 3;
}
int configGetImagingTime() {
    return 15000;
}

// ---- clocks and modulation ------------------------------------------------------------------

int configGetSysClk() {
    const int m = (readReg(reg::kPllMultiplier) & reg::kPllMultiplierMask) + 1;
    const int p =
        (readReg(reg::kPllPostDivider) & reg::kPllPostDividerMask) >> reg::kPllPostDividerShift;
    return (m * 4000) >> p;
}

float configGetTPLLClk() {
    // A million divided by kHz gives the period in nanoseconds: 12.5 for 80000 kHz.
    return 1000000.0f / static_cast<float>(configGetSysClk());
}

float configGetTModClk() {
    const float sys = static_cast<float>(configGetSysClk());
    const float div =
        static_cast<float>((readReg(reg::kModClockDivider) & reg::kModClockDividerMask) + 1);
    return 1000000.0f / (sys / div);
}

int configFindModulationFrequencies() {
    Chip &c = pipe().chip;
    const int sys = configGetSysClk();
    for (int k = 0; k < 6; ++k) {
        c.modulationFrequencies[k] = static_cast<int16_t>(sys / (4 << k));
    }
    return c.modulationFrequencies[5];
}

int16_t *configGetModulationFrequencies() {
    return pipe().chip.modulationFrequencies;
}

int configSetModulationFrequency(int index, int deviceAddress) {
    Chip &c = pipe().chip;
    static const uint8_t kDivider[6] = {0, 1, 3, 7, 15, 31};
    const int programmed = index >= 0 && index < 6 ? index : 1;
    c.modulationFrequency = c.modulationFrequencies[programmed];
    c.currentFreq = index;
    i2cWriteReg(deviceAddress, reg::kModClockDivider, kDivider[programmed]);
    if (static_cast<uint32_t>(c.integrationTime2D) <= 1000000u && c.currentMode == 0) {
        sendIntegrationTime(static_cast<uint32_t>(c.integrationTime2D));
    }
    configSetIntegrationTime3D(c.integrationTime3D, deviceAddress);
    return 0;
}

int configModulationFrequencyKHz() {
    return pipe().chip.modulationFrequency;
}

int configGetModulationFrequency() {
    const Chip &c = pipe().chip;
    if (c.gPrint >= 1) {
        rk_log(RK_DBG, "[%s] ---- modulation frequency = %i ----\n", "configGetModulationFrequency",
               c.modulationFrequency);
    }
    return c.modulationFrequency;
}

// ---- integration times ----------------------------------------------------------------------

int configSetIntegrationTime2D(int us) {
    Chip &c = pipe().chip;
    const uint32_t t = static_cast<uint32_t>(us);
    if (t > 1000000u) return -1;
    if (c.currentMode == 0) sendIntegrationTime(t);
    c.integrationTime2D = us;
    return 0;
}

int configSetIntegrationTime3D(int us, int /*deviceAddress*/) {
    Chip &c = pipe().chip;
    const uint32_t t = static_cast<uint32_t>(us);
    if (t > 4000u) return -1;
    if (calculationIsHDR()) {
        c.integrationTime3D = us;
        configSetIntegrationTimesHDR();
    } else {
        if (c.currentMode == 1) sendIntegrationTime(t);
        c.integrationTime3D = us;
        if (us > c.addArgMinTime) {
            c.addArgThreshold = truncToInt(c.addArgMin + (us - c.addArgMinTime) * c.addArgGain);
        } else {
            c.addArgThreshold = c.addArgMin;
        }
    }
    calculationSetAmbientLightFactor(calculationGetAmbientLightFactorOrg() /
                                     std::sqrt(static_cast<double>(us)));
    return 0;
}

int configSetIntegrationTime3DHDR(int us) {
    if (static_cast<uint32_t>(us) > 4000u) return -1;
    pipe().chip.integrationTime3DHDR = us;
    configSetIntegrationTimesHDR();
    return 0;
}

// With the modulation period T = 1e6 x div / sys ns (sys in kHz), the multiplier
// trunc(t / U + 1), U = T x 65536 / 1000 us, and the lengths trunc(t / M x 1000 / T - 1) are
// ratios of integers: computed exactly, so that no time comes out a period short and a time
// below M still gets its length.
int configSetIntegrationTimesHDR() {
    const Chip &c = pipe().chip;
    const int64_t sys = configGetSysClk();
    const int64_t div = (readReg(reg::kModClockDivider) & reg::kModClockDividerMask) + 1;
    const int64_t t3 = std::max(c.integrationTime3D, 0);
    const int64_t th = std::max(c.integrationTime3DHDR, 0);
    const int64_t M = std::max(t3, th) * sys / (65536 * 1000 * div) + 1;
    // t x sys / (M x div x 1000) - 1, truncated toward zero: a value in (-1, 0) gives 0.
    auto length = [&](int64_t t) {
        return t > 0 ? static_cast<int>(std::max<int64_t>(t * sys / (M * div * 1000) - 1, 0)) : 0;
    };
    write16(c.devAddress, reg::kIntegrationMultiplier, static_cast<int>(M));
    write16(c.devAddress, reg::kIntegrationLength, length(t3));
    write16(c.devAddress, reg::kHdrIntegrationLength, length(th));
    return 0;
}

int configGetIntegrationTime2D() {
    return pipe().chip.integrationTime2D;
}
int configGetIntegrationTime3D() {
    return pipe().chip.integrationTime3D;
}
int configGetIntegrationTime3DHDR() {
    return pipe().chip.integrationTime3DHDR;
}

// Sends the time directly, whatever the mode, and does not store it, so a later call that sends a
// stored time replaces it.
int configSetIntegrationTime(int us) {
    sendIntegrationTime(static_cast<uint32_t>(us));
    return 0;
}

// ---- DCS sum check --------------------------------------------------------------------------

int configEnableAddArg(int on) {
    pipe().chip.addArgEnabled = on;
    return on;
}
int configStatusEnableAddArg() {
    return pipe().chip.addArgEnabled;
}
int configSetDcsAdd_threshold(int threshold) {
    pipe().chip.addArgThreshold = threshold;
    return threshold;
}
int configGetDcsAdd_threshold() {
    return pipe().chip.addArgThreshold;
}

int configSetAddArgMin(int m) {
    Chip &c = pipe().chip;
    c.addArgMinTime = c.integrationTime3D;
    c.addArgMin = m;
    addArgGainUpdate("configSetAddArgMin");
    return m;
}

int configSetAddArgMax(int m) {
    Chip &c = pipe().chip;
    c.addArgMaxTime = c.integrationTime3D;
    c.addArgMax = m;
    addArgGainUpdate("configSetAddArgMax");
    return m;
}

// ---- register switches ----------------------------------------------------------------------

int configEnableABS(int on, int deviceAddress) {
    pipe().chip.absEnabled = on;
    for (int step : reg::kSequencerSteps) {
        i2cModifyReg(deviceAddress, step, reg::kStepAbsMask, on ? reg::kStepAbsMask : 0x00);
    }
    return on;
}

int configIsABS(int deviceAddress) {
    uint8_t v = 0;
    i2cReadReg(deviceAddress, reg::kSequencerSteps[0], &v);
    return (v & reg::kStepAbsMask) == reg::kStepAbsMask;
}

int configSetDCS(int n, int deviceAddress) {
    pipe().chip.nDCSTOF = static_cast<uint8_t>(n);
    writeDcsCount(deviceAddress, n);
    return n;
}

int configSetMode(int on, int deviceAddress) {
    i2cModifyReg(deviceAddress, reg::kReadoutControl, reg::kModeBit, on ? reg::kModeBit : 0x00);
    return on;
}

int configLoad(int mode, int deviceAddress) {
    Chip &c = pipe().chip;
    if (mode == 1) {
        writeDcsCount(deviceAddress, c.nDCSTOF);
        c.currentMode = 1;
        if (calculationIsHDR()) {
            configSetIntegrationTimesHDR();
        } else {
            configSetIntegrationTime3D(c.integrationTime3D, deviceAddress);
        }
    } else if (mode == 2) {
        c.currentMode = 2;
    } else {
        c.currentMode = 0;
    }
    sendFrameMode(mode);
    return 0;
}

// Restarts on the evaluation board reset the chip through its boot control and switch the
// illumination, which the host does not have: the mode code is written and the model
// re-initialised.
int configRestartTOF() {
    const Chip &c = pipe().chip;
    rk_log(RK_DBG, "[%s] ---------------restart TOF--------------\n", "configRestartTOF");
    int code = c.partType == 3 ? 2 : (c.partType == 5 ? 4 : -1);
    if (code >= 0) {
        const uint8_t b[2] = {reg::kInfoMemRestart, static_cast<uint8_t>(code)};
        i2cWriteBlock(c.devAddress, reg::kInfoMemControl, 2, b);
    }
    illuminationDisable();
    configInit(c.devAddress);
    illuminationEnable();
    return 0;
}

int configRestartFLIM() {
    const Chip &c = pipe().chip;
    rk_log(RK_DBG, "[%s] ------------------restart FLIM---------------------\n",
           "configRestartFLIM");
    int code = c.partType == 2 ? 3 : (c.partType == 4 ? 5 : -1);
    if (code >= 0) {
        const uint8_t b[2] = {reg::kInfoMemRestart, static_cast<uint8_t>(code)};
        i2cWriteBlock(c.devAddress, reg::kInfoMemControl, 2, b);
    }
    illuminationDisable();
    configInit(c.devAddress);
    illuminationEnable();
    return 0;
}

int configInitRegisters(int mode) {
    const Chip &c = pipe().chip;
    if (mode != 2) return 0;
    if (c.partType == 3 && c.partVersion == 7) {
        i2cWriteReg(c.devAddress, reg::kRestartSetupV7A, 15);
        i2cWriteReg(c.devAddress, reg::kRestartSetupV7B, 15);
    }
    i2cWriteReg(c.devAddress, reg::kRestartSetup, 63);
    return 0;
}

// ---- print ----------------------------------------------------------------------------------

int configPrint() {
    return pipe().chip.gPrint;
}

int configSetPrint(int level) {
    pipe().chip.gPrint = level;
    return level;
}

int print(int on, int level, const char *format, ...) {
    if (!on || pipe().chip.gPrint < level) return 0;
    char text[513];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    printf("%s", text);
    return static_cast<int>(strlen(text));
}

void printChipParam() {
    const Chip &c = pipe().chip;
    const char *f = "printChipParam";
    rk_log(RK_DBG, "[%s] *** device type and IDs: \n", f);
    rk_log(RK_DBG, "[%s] chip_type: %d \n", f, c.chip_type);
    rk_log(RK_DBG, "[%s] icType: %d \n", f, c.icType);
    rk_log(RK_DBG, "[%s] partVersion: %d \n", f, c.partVersion);
    rk_log(RK_DBG, "[%s] waferID: %d \n", f, c.waferID);
    rk_log(RK_DBG, "[%s] chipID: %d \n", f, c.chipID);
    rk_log(RK_DBG, "[%s] sequencerVersion: %d \n", f, c.sequencerVersion);
    rk_log(RK_DBG, "[%s] devAddress: 0x%x \n", f, static_cast<unsigned>(c.devAddress));
    rk_log(RK_DBG, "[%s] currentMode: %d \n", f, c.currentMode);
    rk_log(RK_DBG, "[%s] currentFreq: %d \n", f, c.currentFreq);
    rk_log(RK_DBG, "[%s] modulationFrequency: %d \n", f, c.modulationFrequency);
    for (int i = 0; i < 6; ++i) {
        rk_log(RK_DBG, "[%s] modulationFrequencies[%d]: %d \n", f, i, c.modulationFrequencies[i]);
    }
    rk_log(RK_DBG, "[%s] *** runtime settings: \n", f);
    rk_log(RK_DBG, "[%s] integrationTime2D: %d \n", f, c.integrationTime2D);
    rk_log(RK_DBG, "[%s] integrationTime3D: %d \n", f, c.integrationTime3D);
    rk_log(RK_DBG, "[%s] integrationTime3DHDR: %d \n", f, c.integrationTime3DHDR);
    rk_log(RK_DBG, "[%s] nDCSTOF: %d \n", f, c.nDCSTOF);
    rk_log(RK_DBG, "[%s] absEnabled: %d \n", f, c.absEnabled);
    rk_log(RK_DBG, "[%s] isFLIM: %d \n", f, c.isFLIM);
    rk_log(RK_DBG, "[%s] *** calibration/correction settings: \n", f);
    rk_log(RK_DBG, "[%s] correctionBGMode: %d \n", f, c.correctionBGMode);
    rk_log(RK_DBG, "[%s] enabledDRNU: %d \n", f, c.enabledDRNU);
    rk_log(RK_DBG, "[%s] enabledDRNU2: %d \n", f, c.enabledDRNU2);
    rk_log(RK_DBG, "[%s] enabledGrayscale: %d \n", f, c.enabledGrayscale);
    rk_log(RK_DBG, "[%s] enabledTemperatureCorrection: %d \n", f, c.enabledTemperatureCorrection);
    rk_log(RK_DBG, "[%s] enabledAmbientLightCorrection: %d \n", f, c.enabledAmbientLightCorrection);
    rk_log(RK_DBG, "[%s] *** Print level: \n", f);
    rk_log(RK_DBG, "[%s] gPrint: %d \n", f, c.gPrint);
    rk_log(RK_DBG, "[%s] *** trimming values for temperature readout level: \n", f);
    rk_log(RK_DBG, "[%s] gX: 0x%x \n", f, c.gX);
    rk_log(RK_DBG, "[%s] gY: 0x%x \n", f, c.gY);
    rk_log(RK_DBG, "[%s] gM: %d \n", f, c.gM);
    rk_log(RK_DBG, "[%s] gC: %d \n", f, c.gC);
    rk_log(RK_DBG, "[%s] gL: %d \n", f, c.gL);
    rk_log(RK_DBG, "[%s] gZ: %d \n", f, c.gZ);
}

// ---- chip information and version -----------------------------------------------------------

int chipInfoGetInfo(int deviceAddress, uint16_t *info) {
    uint8_t id[2] = {0, 0};
    i2cReadBlock(deviceAddress, reg::kIdentification, 2, id);
    i2cWriteReg(deviceAddress, reg::kInfoMemControl, reg::kInfoMemRead);
    uint8_t mem[7] = {};
    for (uint8_t &b : mem) i2cReadReg(deviceAddress, reg::kInfoMemData, &b);
    if (!info) return 8;
    info[0] = id[0];
    info[1] = id[1];
    info[2] = mem[0];
    info[3] = static_cast<uint16_t>((mem[1] << 8) | mem[2]);
    info[4] = static_cast<uint16_t>((mem[3] << 8) | mem[4]);
    info[5] = mem[5];
    info[6] = mem[6];
    info[7] = pipe().chip.sequencerVersion;
    return 8;
}

int getVersion() {
    // Major * 10000 + minor * 100 + patch, so it must change together with the three functions
    // below.
    return 20800;
}
int getMajor() {
    return 2;
}
int getMinor() {
    return 8;
}
int getPatch() {
    return 0;
}

}  // namespace epc
