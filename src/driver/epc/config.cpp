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
#include "ravik/ravik_types.h"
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
    item.param_val[0] = static_cast<uint8_t>(v & 0xFF);
    item.param_val[1] = static_cast<uint8_t>(v >> 8);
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

void write16(int deviceAddress, int reg, int value) {
    const uint8_t b[2] = {static_cast<uint8_t>((value >> 8) & 0xFF),
                          static_cast<uint8_t>(value & 0xFF)};
    i2cWriteBlock(deviceAddress, reg, 2, b);
}

void addArgGainUpdate(const char *who) {
    const int span = pipe().chip.addArgMaxTime - pipe().chip.addArgMinTime;
    // Both calibration points at one time give no slope; the old one is kept.
    if (span != 0) {
        pipe().chip.addArgGain =
            static_cast<double>(pipe().chip.addArgMax - pipe().chip.addArgMin) / span;
    }
    rk_log(RK_DBG, "[%s] gain: %2.4f \n", who, pipe().chip.addArgGain);
}

}  // namespace

int truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

// ---- identity -------------------------------------------------------------------------------

void configSetPartType(int type) {
    pipe().chip.partType = type;
    pipe().chip.chip_type = pipe().chip.partType * 10 + pipe().chip.partVersion;
}

void configSetPartVersion(int version) {
    pipe().chip.partVersion = version;
    pipe().chip.chip_type = pipe().chip.partType * 10 + pipe().chip.partVersion;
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
    const int m = (readReg(130) & 0x1F) + 1;
    const int p = (readReg(129) >> 4) & 3;
    return (m * 4000) >> p;
}

float configGetTPLLClk() {
    return 1000000.0f / static_cast<float>(configGetSysClk());
}

float configGetTModClk() {
    const float sys = static_cast<float>(configGetSysClk());
    const float div = static_cast<float>((readReg(133) & 0x1F) + 1);
    return 1000000.0f / (sys / div);
}

int configFindModulationFrequencies() {
    const int sys = configGetSysClk();
    for (int k = 0; k < 6; ++k) {
        pipe().chip.modulationFrequencies[k] = static_cast<int16_t>(sys / (4 << k));
    }
    return pipe().chip.modulationFrequencies[5];
}

int16_t *configGetModulationFrequencies() {
    return pipe().chip.modulationFrequencies;
}

int configSetModulationFrequency(int index, int deviceAddress) {
    static const uint8_t kDivider[6] = {0, 1, 3, 7, 15, 31};
    const int programmed = index >= 0 && index < 6 ? index : 1;
    pipe().chip.modulationFrequency = pipe().chip.modulationFrequencies[programmed];
    pipe().chip.currentFreq = index;
    i2cWriteReg(deviceAddress, 133, kDivider[programmed]);
    if (static_cast<uint32_t>(pipe().chip.integrationTime2D) <= 1000000u &&
        pipe().chip.currentMode == 0) {
        sendIntegrationTime(static_cast<uint32_t>(pipe().chip.integrationTime2D));
    }
    configSetIntegrationTime3D(pipe().chip.integrationTime3D, deviceAddress);
    return 0;
}

int configModulationFrequencyKHz() {
    return pipe().chip.modulationFrequency;
}

int configGetModulationFrequency() {
    if (pipe().chip.gPrint >= 1) {
        rk_log(RK_DBG, "[%s] ---- modulation frequency = %i ----\n", "configGetModulationFrequency",
               pipe().chip.modulationFrequency);
    }
    return pipe().chip.modulationFrequency;
}

// ---- integration times ----------------------------------------------------------------------

int configSetIntegrationTime2D(int us) {
    const uint32_t t = static_cast<uint32_t>(us);
    if (t > 1000000u) return -1;
    if (pipe().chip.currentMode == 0) sendIntegrationTime(t);
    pipe().chip.integrationTime2D = us;
    return 0;
}

int configSetIntegrationTime3D(int us, int /*deviceAddress*/) {
    const uint32_t t = static_cast<uint32_t>(us);
    if (t > 4000u) return -1;
    if (calculationIsHDR()) {
        pipe().chip.integrationTime3D = us;
        configSetIntegrationTimesHDR();
    } else {
        if (pipe().chip.currentMode == 1) sendIntegrationTime(t);
        pipe().chip.integrationTime3D = us;
        if (us > pipe().chip.addArgMinTime) {
            pipe().chip.addArgThreshold = truncToInt(
                pipe().chip.addArgMin + (us - pipe().chip.addArgMinTime) * pipe().chip.addArgGain);
        } else {
            pipe().chip.addArgThreshold = pipe().chip.addArgMin;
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
    const int64_t sys = configGetSysClk();
    const int64_t div = (readReg(133) & 0x1F) + 1;
    const int64_t t3 = std::max(pipe().chip.integrationTime3D, 0);
    const int64_t th = std::max(pipe().chip.integrationTime3DHDR, 0);
    const int64_t M = std::max(t3, th) * sys / (65536 * 1000 * div) + 1;
    // t x sys / (M x div x 1000) - 1, truncated toward zero: a value in (-1, 0) gives 0.
    auto length = [&](int64_t t) {
        return t > 0 ? static_cast<int>(std::max<int64_t>(t * sys / (M * div * 1000) - 1, 0)) : 0;
    };
    write16(pipe().chip.devAddress, 160, static_cast<int>(M));
    write16(pipe().chip.devAddress, 162, length(t3));
    write16(pipe().chip.devAddress, 158, length(th));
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
    pipe().chip.addArgMinTime = pipe().chip.integrationTime3D;
    pipe().chip.addArgMin = m;
    addArgGainUpdate("configSetAddArgMin");
    return m;
}

int configSetAddArgMax(int m) {
    pipe().chip.addArgMaxTime = pipe().chip.integrationTime3D;
    pipe().chip.addArgMax = m;
    addArgGainUpdate("configSetAddArgMax");
    return m;
}

// ---- register switches ----------------------------------------------------------------------

int configEnableABS(int on, int deviceAddress) {
    pipe().chip.absEnabled = on;
    for (int reg : {34, 37, 40, 43}) {
        i2cModifyReg(deviceAddress, reg, 0x30, on ? 0x30 : 0x00);
    }
    return on;
}

int configIsABS(int deviceAddress) {
    uint8_t v = 0;
    i2cReadReg(deviceAddress, 34, &v);
    return (v & 0x30) == 0x30;
}

int configSetDCS(int n, int deviceAddress) {
    pipe().chip.nDCSTOF = static_cast<uint8_t>(n);
    i2cModifyReg(deviceAddress, 2, 0x30, static_cast<uint8_t>(((n - 1) & 3) << 4));
    return n;
}

int configSetMode(int on, int deviceAddress) {
    i2cModifyReg(deviceAddress, 2, 0x40, on ? 0x40 : 0x00);
    return on;
}

int configLoad(int mode, int deviceAddress) {
    if (mode == 1) {
        i2cModifyReg(deviceAddress, 2, 0x30,
                     static_cast<uint8_t>(((pipe().chip.nDCSTOF - 1) & 3) << 4));
        pipe().chip.currentMode = 1;
        if (calculationIsHDR()) {
            configSetIntegrationTimesHDR();
        } else {
            configSetIntegrationTime3D(pipe().chip.integrationTime3D, deviceAddress);
        }
    } else if (mode == 2) {
        pipe().chip.currentMode = 2;
    } else {
        pipe().chip.currentMode = 0;
    }
    sendFrameMode(mode);
    return 0;
}

// Restarts on the evaluation board reset the chip through its boot control and switch the
// illumination, which the host does not have: the mode code is written and the model
// re-initialised.
int configRestartTOF() {
    rk_log(RK_DBG, "[%s] ---------------restart TOF--------------\n", "configRestartTOF");
    int code = pipe().chip.partType == 3 ? 2 : (pipe().chip.partType == 5 ? 4 : -1);
    if (code >= 0) {
        const uint8_t b[2] = {250, static_cast<uint8_t>(code)};
        i2cWriteBlock(pipe().chip.devAddress, 17, 2, b);
    }
    illuminationDisable();
    configInit(pipe().chip.devAddress);
    illuminationEnable();
    return 0;
}

int configRestartFLIM() {
    rk_log(RK_DBG, "[%s] ------------------restart FLIM---------------------\n",
           "configRestartFLIM");
    int code = pipe().chip.partType == 2 ? 3 : (pipe().chip.partType == 4 ? 5 : -1);
    if (code >= 0) {
        const uint8_t b[2] = {250, static_cast<uint8_t>(code)};
        i2cWriteBlock(pipe().chip.devAddress, 17, 2, b);
    }
    illuminationDisable();
    configInit(pipe().chip.devAddress);
    illuminationEnable();
    return 0;
}

int configInitRegisters(int mode) {
    if (mode != 2) return 0;
    if (pipe().chip.partType == 3 && pipe().chip.partVersion == 7) {
        i2cWriteReg(pipe().chip.devAddress, 209, 15);
        i2cWriteReg(pipe().chip.devAddress, 216, 15);
    }
    i2cWriteReg(pipe().chip.devAddress, 136, 63);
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
    const char *f = "printChipParam";
    rk_log(RK_DBG, "[%s] *** device type and IDs: \n", f);
    rk_log(RK_DBG, "[%s] chip_type: %d \n", f, pipe().chip.chip_type);
    rk_log(RK_DBG, "[%s] icType: %d \n", f, pipe().chip.icType);
    rk_log(RK_DBG, "[%s] partVersion: %d \n", f, pipe().chip.partVersion);
    rk_log(RK_DBG, "[%s] waferID: %d \n", f, pipe().chip.waferID);
    rk_log(RK_DBG, "[%s] chipID: %d \n", f, pipe().chip.chipID);
    rk_log(RK_DBG, "[%s] sequencerVersion: %d \n", f, pipe().chip.sequencerVersion);
    rk_log(RK_DBG, "[%s] devAddress: 0x%x \n", f, static_cast<unsigned>(pipe().chip.devAddress));
    rk_log(RK_DBG, "[%s] currentMode: %d \n", f, pipe().chip.currentMode);
    rk_log(RK_DBG, "[%s] currentFreq: %d \n", f, pipe().chip.currentFreq);
    rk_log(RK_DBG, "[%s] modulationFrequency: %d \n", f, pipe().chip.modulationFrequency);
    for (int i = 0; i < 6; ++i) {
        rk_log(RK_DBG, "[%s] modulationFrequencies[%d]: %d \n", f, i,
               pipe().chip.modulationFrequencies[i]);
    }
    rk_log(RK_DBG, "[%s] *** runtime settings: \n", f);
    rk_log(RK_DBG, "[%s] integrationTime2D: %d \n", f, pipe().chip.integrationTime2D);
    rk_log(RK_DBG, "[%s] integrationTime3D: %d \n", f, pipe().chip.integrationTime3D);
    rk_log(RK_DBG, "[%s] integrationTime3DHDR: %d \n", f, pipe().chip.integrationTime3DHDR);
    rk_log(RK_DBG, "[%s] nDCSTOF: %d \n", f, pipe().chip.nDCSTOF);
    rk_log(RK_DBG, "[%s] absEnabled: %d \n", f, pipe().chip.absEnabled);
    rk_log(RK_DBG, "[%s] isFLIM: %d \n", f, pipe().chip.isFLIM);
    rk_log(RK_DBG, "[%s] *** calibration/correction settings: \n", f);
    rk_log(RK_DBG, "[%s] correctionBGMode: %d \n", f, pipe().chip.correctionBGMode);
    rk_log(RK_DBG, "[%s] enabledDRNU: %d \n", f, pipe().chip.enabledDRNU);
    rk_log(RK_DBG, "[%s] enabledDRNU2: %d \n", f, pipe().chip.enabledDRNU2);
    rk_log(RK_DBG, "[%s] enabledGrayscale: %d \n", f, pipe().chip.enabledGrayscale);
    rk_log(RK_DBG, "[%s] enabledTemperatureCorrection: %d \n", f,
           pipe().chip.enabledTemperatureCorrection);
    rk_log(RK_DBG, "[%s] enabledAmbientLightCorrection: %d \n", f,
           pipe().chip.enabledAmbientLightCorrection);
    rk_log(RK_DBG, "[%s] *** Print level: \n", f);
    rk_log(RK_DBG, "[%s] gPrint: %d \n", f, pipe().chip.gPrint);
    rk_log(RK_DBG, "[%s] *** trimming values for temperature readout level: \n", f);
    rk_log(RK_DBG, "[%s] gX: 0x%x \n", f, pipe().chip.gX);
    rk_log(RK_DBG, "[%s] gY: 0x%x \n", f, pipe().chip.gY);
    rk_log(RK_DBG, "[%s] gM: %d \n", f, pipe().chip.gM);
    rk_log(RK_DBG, "[%s] gC: %d \n", f, pipe().chip.gC);
    rk_log(RK_DBG, "[%s] gL: %d \n", f, pipe().chip.gL);
    rk_log(RK_DBG, "[%s] gZ: %d \n", f, pipe().chip.gZ);
}

// ---- chip information and version -----------------------------------------------------------

int chipInfoGetInfo(int deviceAddress, uint16_t *info) {
    uint8_t id[2] = {0, 0};
    i2cReadBlock(deviceAddress, 0, 2, id);
    i2cWriteReg(deviceAddress, 17, 245);
    uint8_t mem[7] = {};
    for (uint8_t &b : mem) i2cReadReg(deviceAddress, 18, &b);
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
