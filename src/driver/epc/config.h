// The EPC chip model: identity, clocks and modulation frequencies, integration times, readout
// window and modes, correction switches; the register operations that change them, the readout
// control, the parameter file "./config.txt" and the pipeline's console print.
#pragma once

#include <cstdint>

namespace epc {

// The readout window as last programmed; the start values are the chip's own window.
struct ReadOutState {
    uint16_t tlX = 4;
    uint16_t brX = 323;
    uint8_t tlY = 6;
    uint8_t brY = 125;
};

// Bus address the library always passes for the chip.
constexpr int kChipAddress = 32;

struct Chip {
    int32_t chip_type = 0;  // part type * 10 + part version
    int32_t icType = 0;
    int32_t partType = 0;  // 2, 3: EPC660; 4, 5: EPC635
    int32_t partVersion = 0;
    uint16_t waferID = 0;
    uint16_t chipID = 0;
    uint16_t sequencerVersion = 0;
    int32_t devAddress = 0;
    int32_t currentMode = 0;              // 0 gray, 1 distance, 2 third mode
    int32_t currentFreq = 1;              // index into modulationFrequencies
    int32_t modulationFrequency = 12000;  // kHz
    int16_t modulationFrequencies[6] = {};
    int32_t integrationTime2D = 700;  // us
    int32_t integrationTime3D = 700;
    int32_t integrationTime3DHDR = 700;
    uint8_t nDCSTOF = 4;
    int32_t absEnabled = 1;
    int32_t isFLIM = 0;
    int32_t correctionBGMode = 0;
    int32_t enabledDRNU = 0;
    int32_t enabledDRNU2 = 0;
    int32_t enabledGrayscale = 0;
    int32_t enabledTemperatureCorrection = 0;
    int32_t enabledAmbientLightCorrection = 0;
    int32_t addArgEnabled = 0;       // DCS sum check on
    int32_t addArgThreshold = 8000;  // current threshold of the check
    int32_t addArgMin = 80;          // threshold at the lower calibration point
    int32_t addArgMinTime = 150;     // us
    int32_t addArgMax = 280;         // threshold at the upper calibration point
    int32_t addArgMaxTime = 2000;    // us
    double addArgGain = 0.10811;     // threshold per us
    int32_t gPrint = 0;
    uint8_t gX = 0, gY = 0, gM = 0, gC = 0, gL = 0;
    int32_t gZ = 0;
};

// Identity.
int configInit(int deviceAddress);
void configSetPartType(int type);
void configSetPartVersion(int version);
void configSetIcVersion(int version);
void configSetWaferID(uint16_t id);
void configSetChipID(uint16_t id);
void configSetDeviceAddress(int address);
int configGetPartType();
int configGetPartVersion();
int configGetIcVersion();
uint16_t configGetWaferID();
uint16_t configGetChipID();
uint16_t configGetSequencerVersion();
int configGetDeviceAddress();
int configGetCurrentMode();
int configGetModFreqMode();
int configIsFLIM();
uint8_t configGetGX();
uint8_t configGetGY();
int configGetGZ();
uint8_t configGetGM();
uint8_t configGetGL();
uint8_t configGetGC();
int configIsEnabledDRNUCorrection();
int configIsEnabledGrayscaleCorrection();
int configIsEnabledTemperatureCorrection();
int configIsEnabledAmbientLightCorrection();
int configGetModFreqCount();
int configGetModeCount();
int configGetImagingTime();

// Clocks and modulation.
int configFindModulationFrequencies();
int16_t *configGetModulationFrequencies();
int configSetModulationFrequency(int index, int deviceAddress);
int configGetModulationFrequency();
// The frequency in force (kHz), without the debug print.
int configModulationFrequencyKHz();
int configGetSysClk();     // kHz
float configGetTModClk();  // ns
float configGetTPLLClk();  // ns

// Integration times.
int configSetIntegrationTime2D(int us);
int configSetIntegrationTime3D(int us, int deviceAddress);
int configSetIntegrationTime3DHDR(int us);
int configSetIntegrationTimesHDR();
int configGetIntegrationTime2D();
int configGetIntegrationTime3D();
int configGetIntegrationTime3DHDR();
int configSetIntegrationTime(int us);

// DCS sum check.
int configEnableAddArg(int on);
int configStatusEnableAddArg();
int configSetDcsAdd_threshold(int threshold);
int configGetDcsAdd_threshold();
int configSetAddArgMin(int m);
int configSetAddArgMax(int m);

// Chip registers.
int configEnableABS(int on, int deviceAddress);
int configIsABS(int deviceAddress);
int configSetDCS(int n, int deviceAddress);
int configSetMode(int on, int deviceAddress);
int configLoad(int mode, int deviceAddress);
int configRestartTOF();
int configRestartFLIM();
int configInitRegisters(int mode);

// Parameter file and print level.
int configSaveParameters();
int configLoadParameters();
int configPrint();
int configSetPrint(int level);
void printChipParam();
// Console print gated by the print level: prints when on and gPrint >= level; at most 512
// characters. Returns the length printed.
int print(int on, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Chip information: reads identification and information memory into eight fields.
int chipInfoGetInfo(int deviceAddress, uint16_t *info);

// Kit version.
int getVersion();
int getMajor();
int getMinor();
int getPatch();

// Readout control.
int readOutSetROI(int left, int right, int top, int bottom, int deviceAddress);
uint16_t readOutGetTopLeftX();
uint16_t readOutGetBottomRightX();
uint8_t readOutGetTopLeftY();
uint8_t readOutGetBottomRightY();
int readOutEnableHorizontalBinning(int on, int deviceAddress);
int readOutIsHorizontalBinning(int deviceAddress);
int readOutEnableVerticalBinning(int on, int deviceAddress);
int readOutIsVerticalBinning(int deviceAddress);
int readOutSetRowReduction(int n, int deviceAddress);
int readOutEnableDualMGX(int on, int deviceAddress);
int readOutEnableHDR(int on, int deviceAddress);

// String helpers.
constexpr int kParseMaxWords = 256;
constexpr int kParseWordStride = 50;  // a word keeps at most 49 characters and its NUL
int helperStringToInteger(const char *text);
double helperStringToDouble(const char *text);
int helperStringToHex(const char *text);
int helperParseCommand(const char *text, char (*table)[kParseWordStride]);
bool helperIntervalCheck(uint32_t start, uint32_t now, uint32_t interval);

// Saturating conversion of a truncated double to int; NaN gives 0.
int truncToInt(double v);

}  // namespace epc
