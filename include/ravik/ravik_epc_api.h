/* Facade of the EPC660/EPC635 depth pipeline: chip configuration, frame calculation,
 * corrections, filters and FLIM timing.
 *
 * Every open EPC camera has a depth pipeline of its own (chip model, calibration, corrections,
 * filter settings and history). The api* calls act on the current camera: the one chosen with
 * ravik_epc_select while it stays open, else the EPC camera opened last that is still open. With
 * no EPC camera open they act on a default pipeline of the library's, which reaches no device,
 * for chip-level work without a camera. Each call holds its camera's pipeline for its run, so it
 * may come from any thread: calls on one camera (facade calls, decodes, filter calls) are
 * serialised, calls on different cameras run side by side. A close ends the camera's pipeline:
 * its settings and filter history go with it, and the camera opened again starts from its
 * calibration files and the start values.
 *
 * For every call below, unless it states otherwise:
 *   Returns:  0 or a count on success, -1 on failure; "on" switches return their argument.
 *   Threads:  any thread (see above); no callbacks.
 *   Pointers: images and tables are handed out through a pointer: on return it points at the
 *             pipeline's own buffer, valid until the next call of the same kind on the same
 *             camera or its close; never free it.
 * deviceAddress is the chip's bus address, always 32. Distances are in the pipeline's codes or
 * centimetres, times in microseconds, temperatures in tenths of a degree Celsius, as stated. */
#ifndef RAVIK_EPC_API_H
#define RAVIK_EPC_API_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the current camera ----------------------------------------------------------------- */
/* Makes dev the camera the api* calls act on until it closes (or another is selected).
 * Returns 0, or -1 when dev is not an open EPC camera (nothing changes then). Any thread. */
RAVIK_API int ravik_epc_select(ravik_dev_t *dev);

/* ---- frame calculation ------------------------------------------------------------------ */
/* Distance codes: 0 ... 29999 span one modulation period; 65300 amplitude too low, 65400
 * saturation, 65500 ADC overflow. Results are pixel counts (twice for distance and amplitude). */
RAVIK_API int apiGetDistanceSorted(uint16_t **data);
RAVIK_API int apiGetAmplitudeSorted(uint16_t **data);
RAVIK_API int apiGetDistanceAndAmplitudeSorted(uint16_t **data);
RAVIK_API int apiGetBWSorted(uint16_t **data);
RAVIK_API int apiGetDCSSorted(uint16_t **data);

/* ---- amplitude limits, markers ---------------------------------------------------------- */
/* Minimum amplitude in the chip's amplitude counts (the distance of darker pixels becomes
 * 65300); any value is taken and returned, 0 lets every pixel through. It also sets the
 * hysteresis's upper threshold. */
RAVIK_API int apiSetMinAmplitude(int minAmplitude);
RAVIK_API int apiGetMinAmplitude(void);
/* Amplitude counts below the minimum amplitude that a pixel accepted before stays accepted. */
RAVIK_API int apiSetHysteresis(int hysteresis);
RAVIK_API int apiEnableAdcOverflow(int on);
RAVIK_API int apiEnableSaturation(int on);

/* ---- chip configuration ----------------------------------------------------------------- */
RAVIK_API int apiLoadConfig(int mode, int deviceAddress);
RAVIK_API int apiEnableABS(int on, int deviceAddress);
/* index 0 ... 5 into the frequency table (with the usual 96 MHz system clock: 24, 12, 6, 3,
 * 1.5 and 0.75 MHz); -1 for any other index, nothing changed. */
RAVIK_API int apiSetModulationFrequency(int index, int deviceAddress);
/* The six table entries in kHz. */
RAVIK_API int16_t *apiGetModulationFrequencies(void);
/* Readout window in pixels of one half of the chip: left even, right odd, 5 <= right <= 327;
 * top even, bottom odd, 1 <= bottom <= 125; at least 6 x the column reduction wide and 2 x the
 * row reduction high. -1 (printed reason, nothing changed) otherwise. */
RAVIK_API int apiSetROI(int left, int right, int top, int bottom, int deviceAddress);
RAVIK_API int apiEnableHorizontalBinning(int on, int deviceAddress);
RAVIK_API int apiEnableVerticalBinning(int on, int deviceAddress);
/* Row reduction exponent, clamped to 0 ... 3; returns the exponent in force. */
RAVIK_API int apiSetRowReduction(int n, int deviceAddress);
/* Integration times in microseconds: 2D (gray) 0 ... 1000000, 3D (distance) and the HDR
 * readout's second time 0 ... 4000; -1 outside (negative values too), nothing changed. */
RAVIK_API int apiSetIntegrationTime2D(int us);
RAVIK_API int apiSetIntegrationTime3D(int us, int deviceAddress);
RAVIK_API int apiSetIntegrationTime3DHDR(int us);
RAVIK_API int apiGetImagingTime(void);
RAVIK_API int apiEnableAddArgThreshold(int on);
RAVIK_API int apiSetAddArgThreshold(int threshold);
RAVIK_API int apiSetAddArgMin(int minimum);
RAVIK_API int apiSetAddArgMax(int maximum);
RAVIK_API int apiEnablePiDelay(int on, int deviceAddress);
RAVIK_API int apiEnableDualMGX(int on, int deviceAddress);
RAVIK_API int apiEnableHDR(int on, int deviceAddress);
/* Mode below 1: 0 (time of flight), else 1; returns the mode in force. */
RAVIK_API int apiSelectMode(int mode, int deviceAddress);
RAVIK_API int apiSelectPolynomial(int length, int index, int deviceAddress);
/* Returns its argument cut to 16 bits; changes nothing. */
RAVIK_API int16_t apiSetEnableImaging(int value);

/* ---- identity and status ---------------------------------------------------------------- */
RAVIK_API int apiIsEnabledDRNUCorrection(void);
RAVIK_API int apiIsEnabledGrayscaleCorrection(void);
RAVIK_API int apiIsEnabledTemperatureCorrection(void);
RAVIK_API int apiIsEnabledAmbientLightCorrection(void);
RAVIK_API int apiGetIcVersion(void);
RAVIK_API int apiGetPartVersion(void);
RAVIK_API int apiIsFLIM(void);
/* Eight fields: identification bytes 0 and 1, information memory (one byte, two 16-bit values,
 * two bytes), sequencer version. Returns 8. */
RAVIK_API int apiGetChipInfo(int deviceAddress, uint16_t *info);
RAVIK_API int apiGetVersion(void);
RAVIK_API int apiPrint(int level);
/* Register value 0 ... 255, or -1. */
RAVIK_API int apiReadRegister(int registerAddress, int deviceAddress);
RAVIK_API int apiWriteRegister(int registerAddress, int value, int deviceAddress);
RAVIK_API int apiTOF(void);
RAVIK_API int apiFLIM(void);
RAVIK_API int apiTest(int value);

/* ---- corrections and calibration -------------------------------------------------------- */
RAVIK_API int apiEnableDefaultOffset(int on);
/* Phase offset of the distance, in centimetres. */
RAVIK_API int apiSetOffset(int centimetres, int deviceAddress);
RAVIK_API int apiGetOffset(int deviceAddress);
RAVIK_API int apiGetBadPixels(int deviceAddress);
RAVIK_API int apiCalibrateGrayscale(int mode, int deviceAddress);
RAVIK_API int apiCorrectGrayscaleOffset(int on);
RAVIK_API int apiCorrectGrayscaleGain(int on);
RAVIK_API int apiCalibrateDRNU(int deviceAddress);
RAVIK_API int apiCorrectDRNU(int mode);
RAVIK_API int apiCorrectTemperature(int on);
RAVIK_API int apiCorrectAmbientLight(int on);
/* Block of the 50 table slot means followed by the 50 calibration temperatures, or NULL. */
RAVIK_API int16_t *apiRenewDRNU(int stepTenthMM);
RAVIK_API int16_t *apiShowDRNU(void);
RAVIK_API int16_t *apiLoadTemperatureDRNU(void);
RAVIK_API int apiSetDRNUDelay(int delay);
/* Temperature difference in degrees Celsius, kept in tenths (truncated). */
RAVIK_API int apiSetDRNUDiffTemp(double diffTemp);
RAVIK_API int apiSetDRNUAverage(int frames);
RAVIK_API int apiSetAmbientLightFactor(double factor);
RAVIK_API int apiSetTempCoef(double coef);
/* Speed of light in metres per second (the pipeline keeps half of it). */
RAVIK_API int apiSetSpeedOfLight(double metresPerSecond);
RAVIK_API double apiGetSpeedOfLightDev2(void);
RAVIK_API int apiCorrectFlimOffset(int on);
RAVIK_API int apiCorrectFlimGain(int on);
RAVIK_API int apiCalibrateFlim(int deviceAddress);
RAVIK_API int apiIsFlimCorrectionAvailable(void);

/* ---- temperature ------------------------------------------------------------------------ */
/* Writes the temperature words and two illumination temperatures; returns their count. */
RAVIK_API int apiGetTemperature(int deviceAddress, int16_t *temperatures);
/* Averaged chip temperature in tenths of a degree Celsius. */
RAVIK_API int16_t apiGetAveragedTemperature(int deviceAddress);

/* ---- image filters ---------------------------------------------------------------------- */
RAVIK_API int apiEnableImageCorrection(int on);
RAVIK_API int apiSetImageAveraging(int frames);
RAVIK_API int apiSetImageProcessing(int mode);
RAVIK_API int apiSetImageDifferenceThreshold(int threshold);
RAVIK_API int apiEnableKalman(int mode);
RAVIK_API int apiSetKalmanKdiff(double kdiff);
RAVIK_API int apiSetKalmanK(double k);
RAVIK_API int apiSetKalmanQ(double q);
RAVIK_API int apiSetKalmanThreshold(int threshold);
RAVIK_API int apiSetKalmanNumCheck(int n);
RAVIK_API int apiSetKalmanThreshold2(int threshold);

/* ---- FLIM timing ------------------------------------------------------------------------ */
/* Times in modulation clock periods; 0 skips the step where the chip allows it. */
RAVIK_API int apiFLIMSetT1(int t);
RAVIK_API int apiFLIMSetT2(int t);
RAVIK_API int apiFLIMSetT3(int t);
RAVIK_API int apiFLIMSetT4(int t);
RAVIK_API int apiFLIMSetTREP(int t);
RAVIK_API int apiFLIMSetRepetitions(int n);
RAVIK_API int apiFLIMSetFlashDelay(int t);
RAVIK_API int apiFLIMSetFlashWidth(int t);
/* Modulation clock period in picoseconds. */
RAVIK_API int apiFLIMGetStep(void);

#ifdef __cplusplus
}
#endif

#endif
