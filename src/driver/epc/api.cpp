// Facade of the pipeline: single forwards to the chip model, readout control, frame calculation
// and FLIM timing, plus the region-of-interest validation and the DCS count of the switches.
#include <cstdio>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/flim.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/pn.h"
#include "ravik/ravik_epc_api.h"

namespace {

// Pi delay doubles the number of planes and dual MGX halves it: 4 with pi delay alone, 2 with both
// or neither, 1 with dual MGX alone.
int dcsCount(bool piDelay, bool dualMGX) {
    if (piDelay) return dualMGX ? 2 : 4;
    return dualMGX ? 1 : 2;
}

void applyDCSCount(int n, int deviceAddress) {
    epc::pipe().facade.nDCSTOF = n;
    epc::configSetDCS(n, deviceAddress);
    epc::pruSetDCS(n);
}

// The row reduction exponent of the frame source (factor 1, 2, 4, 8 -> 0 ... 3).
int rowReductionExponent() {
    // Counts the halvings down to 1, so factor 8 goes 4, 2, 1 and gives 3.
    int f = epc::pruGetRowReduction(), e = 0;
    while (f > 1) {
        f >>= 1;
        ++e;
    }
    return e;
}

// Call this last in a geometry change, once the readout and the frame source both have their new
// settings.
void geometryChanged() {
    epc::imageCorrectionTransform();
    epc::imageDifferenceInit();
}

}  // namespace

extern "C" {

// ---- frame calculation ------------------------------------------------------------------

int apiGetDistanceSorted(uint16_t **data) {
    epc::FacadeCall call;
    return epc::calculationDistanceSorted(data);
}
int apiGetAmplitudeSorted(uint16_t **data) {
    epc::FacadeCall call;
    return epc::calculationAmplitudeSorted(data);
}
int apiGetDistanceAndAmplitudeSorted(uint16_t **data) {
    epc::FacadeCall call;
    return epc::calculationDistanceAndAmplitudeSorted(data);
}
int apiGetBWSorted(uint16_t **data) {
    epc::FacadeCall call;
    return epc::calculationBWSorted(data);
}
int apiGetDCSSorted(uint16_t **data) {
    epc::FacadeCall call;
    return epc::calculationDCSSorted(data);
}

// ---- amplitude limits, markers ----------------------------------------------------------

int apiSetMinAmplitude(int minAmplitude) {
    epc::FacadeCall call;
    epc::pruSetMinAmplitude(minAmplitude);
    epc::hysteresisUpdateThresholds(minAmplitude);
    return minAmplitude;
}

int apiGetMinAmplitude(void) {
    epc::FacadeCall call;
    return epc::pruGetMinAmplitude();
}

int apiSetHysteresis(int hysteresis) {
    epc::FacadeCall call;
    return epc::hysteresisSetThresholds(epc::pruGetMinAmplitude(), hysteresis);
}

int apiEnableAdcOverflow(int on) {
    epc::FacadeCall call;
    return epc::adcOverflowEnable(on);
}

int apiEnableSaturation(int on) {
    epc::FacadeCall call;
    epc::saturationEnable(on != 0);
    return on;
}

// ---- chip configuration -----------------------------------------------------------------

int apiLoadConfig(int mode, int deviceAddress) {
    epc::FacadeCall call;
    epc::pruSetDCS(mode == 1 ? epc::pipe().facade.nDCSTOF : 1);
    return epc::configLoad(mode == 1 ? 1 : 0, deviceAddress);
}

int apiEnableABS(int on, int deviceAddress) {
    epc::FacadeCall call;
    epc::configEnableABS(on, deviceAddress);
    epc::imageDifferenceInit();
    return on;
}

int apiSetModulationFrequency(int index, int deviceAddress) {
    epc::FacadeCall call;
    if (index < 0 || index >= epc::configGetModFreqCount()) return -1;
    epc::configSetModulationFrequency(index, deviceAddress);
    epc::imageDifferenceInit();
    epc::calibrationUpdateFrequency();
    return 0;
}

int16_t *apiGetModulationFrequencies(void) {
    epc::FacadeCall call;
    return epc::configGetModulationFrequencies();
}

int apiSetROI(int left, int right, int top, int bottom, int deviceAddress) {
    epc::FacadeCall call;
    if (left < 0 || (left & 1) || !(right & 1) || right < 5 || right > 327 || left > right) {
        printf("bad x coordinates\n");
        return -1;
    }
    if (top < 0 || (top & 1) || !(bottom & 1) || bottom < 1 || bottom > 125 || top > bottom) {
        printf("bad y coordinates\n");
        return -1;
    }
    const int width = right - left + 1;
    const int height = bottom - top + 1;
    const int minWidth = 6 * epc::pruGetColReduction();
    const int minHeight = 2 * epc::pruGetRowReduction();
    if (width < minWidth || height < minHeight) {
        printf("size too small: min size = %i x %i\n", minWidth, minHeight);
        return -1;
    }
    epc::readOutSetROI(left, right, top, bottom, deviceAddress);
    epc::pruSetSize(width, height);
    geometryChanged();
    return 0;
}

int apiEnableHorizontalBinning(int on, int deviceAddress) {
    epc::FacadeCall call;
    epc::readOutEnableHorizontalBinning(on, deviceAddress);
    epc::pruSetColReduction(on ? 1 : 0);
    geometryChanged();
    return on;
}

int apiSetRowReduction(int n, int deviceAddress) {
    epc::FacadeCall call;
    if (n < 0) n = 0;
    if (n > 3) n = 3;
    epc::readOutSetRowReduction(n, deviceAddress);
    epc::pruSetRowReduction(n);
    geometryChanged();
    return n;
}

int apiEnableVerticalBinning(int on, int deviceAddress) {
    epc::FacadeCall call;
    if (!on) {
        epc::readOutSetRowReduction(0, deviceAddress);
        epc::pruSetRowReduction(0);
        epc::readOutEnableVerticalBinning(0, deviceAddress);
    } else {
        int e = rowReductionExponent();
        if (e != 2 && e != 3) e = 1;
        epc::readOutSetRowReduction(e, deviceAddress);
        epc::pruSetRowReduction(e);
        epc::readOutEnableVerticalBinning(1, deviceAddress);
    }
    geometryChanged();
    return on;
}

int apiSetIntegrationTime2D(int us) {
    epc::FacadeCall call;
    return epc::configSetIntegrationTime2D(us);
}
int apiSetIntegrationTime3D(int us, int deviceAddress) {
    epc::FacadeCall call;
    return epc::configSetIntegrationTime3D(us, deviceAddress);
}
int apiSetIntegrationTime3DHDR(int us) {
    epc::FacadeCall call;
    return epc::configSetIntegrationTime3DHDR(us);
}
int apiGetImagingTime(void) {
    epc::FacadeCall call;
    return epc::configGetImagingTime();
}
int apiEnableAddArgThreshold(int on) {
    epc::FacadeCall call;
    return epc::configEnableAddArg(on);
}
int apiSetAddArgThreshold(int threshold) {
    epc::FacadeCall call;
    return epc::configSetDcsAdd_threshold(threshold);
}
int apiSetAddArgMin(int minimum) {
    epc::FacadeCall call;
    return epc::configSetAddArgMin(minimum);
}
int apiSetAddArgMax(int maximum) {
    epc::FacadeCall call;
    return epc::configSetAddArgMax(maximum);
}

int apiEnablePiDelay(int on, int deviceAddress) {
    epc::FacadeCall call;
    applyDCSCount(dcsCount(on != 0, epc::calculationIsDualMGX() != 0), deviceAddress);
    epc::calculationEnablePiDelay(on);
    epc::imageDifferenceInit();
    return on;
}

int apiEnableDualMGX(int on, int deviceAddress) {
    epc::FacadeCall call;
    const int n = dcsCount(epc::calculationIsPiDelay() != 0, on != 0);
    epc::readOutEnableDualMGX(on, deviceAddress);
    epc::configSetIntegrationTime3D(epc::configGetIntegrationTime3D(), deviceAddress);
    applyDCSCount(n, deviceAddress);
    epc::calculationEnableDualMGX(on);
    epc::imageDifferenceInit();
    epc::imageCorrectionTransform();
    return on;
}

int apiEnableHDR(int on, int deviceAddress) {
    epc::FacadeCall call;
    epc::readOutEnableHDR(on, deviceAddress);
    epc::calculationEnableHDR(on);
    epc::imageCorrectionTransform();
    epc::configSetIntegrationTimesHDR();
    epc::imageDifferenceInit();
    return on;
}

int apiSelectMode(int mode, int deviceAddress) {
    epc::FacadeCall call;
    mode = mode < 1 ? 0 : 1;
    epc::configSetMode(mode, deviceAddress);
    epc::calculationEnablePN(mode);
    epc::imageDifferenceInit();
    return mode;
}

int apiSelectPolynomial(int length, int index, int deviceAddress) {
    epc::FacadeCall call;
    return epc::pnSelectPolynomial(length, index, deviceAddress);
}

int16_t apiSetEnableImaging(int value) {
    epc::FacadeCall call;
    return static_cast<int16_t>(value);
}

// ---- identity and status ----------------------------------------------------------------

int apiIsEnabledDRNUCorrection(void) {
    epc::FacadeCall call;
    return epc::configIsEnabledDRNUCorrection();
}
int apiIsEnabledGrayscaleCorrection(void) {
    epc::FacadeCall call;
    return epc::configIsEnabledGrayscaleCorrection();
}
int apiIsEnabledTemperatureCorrection(void) {
    epc::FacadeCall call;
    return epc::configIsEnabledTemperatureCorrection();
}
int apiIsEnabledAmbientLightCorrection(void) {
    epc::FacadeCall call;
    return epc::configIsEnabledAmbientLightCorrection();
}
int apiGetIcVersion(void) {
    epc::FacadeCall call;
    return epc::configGetIcVersion();
}
int apiGetPartVersion(void) {
    epc::FacadeCall call;
    return epc::configGetPartVersion();
}
int apiIsFLIM(void) {
    epc::FacadeCall call;
    return epc::configIsFLIM();
}
int apiGetChipInfo(int deviceAddress, uint16_t *info) {
    epc::FacadeCall call;
    return epc::chipInfoGetInfo(deviceAddress, info);
}
int apiGetVersion(void) {
    epc::FacadeCall call;
    return epc::getVersion();
}

int apiPrint(int level) {
    epc::FacadeCall call;
    epc::configSetPrint(level);
    epc::configSaveParameters();
    return level;
}

int apiReadRegister(int registerAddress, int deviceAddress) {
    epc::FacadeCall call;
    uint8_t v = 0;
    if (epc::i2cReadReg(deviceAddress, registerAddress, &v) < 0) return -1;
    return v;
}

int apiWriteRegister(int registerAddress, int value, int deviceAddress) {
    epc::FacadeCall call;
    return epc::i2cWriteReg(deviceAddress, registerAddress, static_cast<uint8_t>(value));
}

int apiTOF(void) {
    epc::FacadeCall call;
    return epc::configRestartTOF();
}
int apiFLIM(void) {
    epc::FacadeCall call;
    return epc::configRestartFLIM();
}

int apiTest(int value) {
    epc::FacadeCall call;
    printf("test... ");
    fflush(stdout);
    return value;
}

// ---- FLIM timing ------------------------------------------------------------------------

int apiFLIMSetT1(int t) {
    epc::FacadeCall call;
    return epc::flimSetT1(t);
}
int apiFLIMSetT2(int t) {
    epc::FacadeCall call;
    return epc::flimSetT2(t);
}
int apiFLIMSetT3(int t) {
    epc::FacadeCall call;
    return epc::flimSetT3(t);
}
int apiFLIMSetT4(int t) {
    epc::FacadeCall call;
    return epc::flimSetT4(t);
}
int apiFLIMSetTREP(int t) {
    epc::FacadeCall call;
    return epc::flimSetTREP(t);
}
int apiFLIMSetRepetitions(int n) {
    epc::FacadeCall call;
    return epc::flimSetRepetitions(n);
}
int apiFLIMSetFlashDelay(int t) {
    epc::FacadeCall call;
    return epc::flimSetFlashDelay(t);
}
int apiFLIMSetFlashWidth(int t) {
    epc::FacadeCall call;
    return epc::flimSetFlashWidth(t);
}
int apiFLIMGetStep(void) {
    epc::FacadeCall call;
    return epc::flimGetStep();
}

}  // extern "C"
