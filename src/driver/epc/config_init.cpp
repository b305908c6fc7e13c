// Initialisation of the chip model at attach and at every re-initialisation: start values,
// loop bypass, modulation table, frame geometry, calibration and corrections.
#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/dll.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"

namespace epc {

int configInit(int deviceAddress) {
    // Fixed demodulation delay, loop bypassed.
    dllDetermineAndSetDemodulationDelay(deviceAddress);
    dllBypassDLL(1, deviceAddress);

    const bool epc635 = pipe().chip.partType == 4 || pipe().chip.partType == 5;
    calibrateSetHeight(epc635 ? 60 : 240);
    calibrateSetWidth(epc635 ? 160 : 320);

    pipe().chip.gX = 0x10;
    pipe().chip.gY = 0x39;
    pipe().chip.gM = 0x34;
    pipe().chip.gC = 0x8D;
    pipe().chip.gL = 0;
    pipe().chip.gZ = -268;
    pipe().chip.sequencerVersion = 9;
    pipe().chip.isFLIM = 0;
    pipe().chip.modulationFrequency = 12000;

    configFindModulationFrequencies();
    calibrateSetNumDistances(30);
    temperatureInit();
    pruInit();

    if (epc635) {
        calculatorSetPixelMask(0xFFFF);
        adcOverflowSetMin(16);
        adcOverflowSetMax(65503);
        i2cWriteReg(deviceAddress, 203, 99);
        calibrationSetNumberOfColumnsMax(168);
        calibrationSetNumberOfRowsMax(72);
    }

    pipe().chip.enabledGrayscale = 1;
    if (calculateLoadGrayscaleGainOffset() < 0) pipe().chip.enabledGrayscale = 0;
    pipe().chip.enabledDRNU = 1;
    calibrationLoadDRNU_LUT();
    pipe().chip.enabledAmbientLightCorrection = 0;

    if (configLoadParameters() < 0) configSaveParameters();

    pipe().chip.enabledDRNU2 = 1;
    if (calibrationLoadDistanceImages(1) < 0) {
        pipe().chip.enabledDRNU2 = 0;
        pipe().chip.enabledDRNU = 0;
    }

    calculationInitKalman();
    if (pipe().chip.enabledDRNU2) {
        calculationSetEnableDRNU(2);
        calculationSetEnableTemperature(1);
    } else if (calculationGetEnableDRNU() != 0 || calculationGetEnableTemperature() != 0) {
        // The corrections are library-wide: a camera without calibration files opened after a
        // calibrated one must not be corrected with the other camera's tables.
        calculationSetEnableDRNU(0);
        calculationSetEnableTemperature(0);
    }

    printChipParam();
    atan2lutEnsure();
    return 0;
}

}  // namespace epc
