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
#include "driver/epc/registers.h"
#include "driver/epc/temperature.h"

namespace epc {

int configInit(int deviceAddress) {
    Chip &c = pipe().chip;
    // Fixed demodulation delay, loop bypassed.
    dllDetermineAndSetDemodulationDelay(deviceAddress);
    dllBypassDLL(1, deviceAddress);

    const bool epc635 = c.partType == 4 || c.partType == 5;
    calibrateSetHeight(epc635 ? 60 : 240);
    calibrateSetWidth(epc635 ? 160 : 320);

    c.gX = 0x10;
    c.gY = 0x39;
    c.gM = 0x34;
    c.gC = 0x8D;
    c.gL = 0;
    c.gZ = -268;
    c.sequencerVersion = 9;
    c.isFLIM = 0;
    c.modulationFrequency = 12000;

    configFindModulationFrequencies();
    calibrateSetNumDistances(30);
    temperatureInit();
    pruInit();

    if (epc635) {
        calculatorSetPixelMask(0xFFFF);
        adcOverflowSetMin(16);
        adcOverflowSetMax(65503);
        i2cWriteReg(deviceAddress, reg::kEpc635Setup, 99);
        calibrationSetNumberOfColumnsMax(168);
        calibrationSetNumberOfRowsMax(72);
    }

    // Every calibration file is read again: the other set loads when its frequency next needs it.
    calibrationForgetDistanceImages(0);

    c.enabledGrayscale = 1;
    if (calculateLoadGrayscaleGainOffset() < 0) c.enabledGrayscale = 0;
    c.enabledDRNU = 1;
    calibrationLoadDRNU_LUT();
    c.enabledAmbientLightCorrection = 0;

    if (configLoadParameters() < 0) configSaveParameters();

    c.enabledDRNU2 = 1;
    if (calibrationLoadDistanceImages(1) < 0) {
        c.enabledDRNU2 = 0;
        c.enabledDRNU = 0;
    }

    calculationInitKalman();
    if (c.enabledDRNU2) {
        calculationSetEnableDRNU(2);
        calculationSetEnableTemperature(1);
    } else if (calculationGetEnableDRNU() != 0 || calculationGetEnableTemperature() != 0) {
        // A re-initialisation that finds no calibration files must not go on correcting with
        // the tables of an earlier load.
        calculationSetEnableDRNU(0);
        calculationSetEnableTemperature(0);
    }

    printChipParam();
    atan2lutEnsure();
    return 0;
}

}  // namespace epc
