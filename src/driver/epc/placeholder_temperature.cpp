// PLACEHOLDERS for the temperature readout, until that module lands.
//
// The frame calculation, the chip model and the facade already call these at the points where
// the module plugs in. Meanwhile the settings are only kept (with their start values, so that
// "./config.txt" round-trips), loaders and tools report failure and image stages leave the
// image untouched. Every definition is weak, so the module's own definitions take over as they
// appear; delete this file once the module is complete.
#include <cstdint>

#include "driver/epc/temperature.h"

#define EPC_PLACEHOLDER __attribute__((weak))

namespace epc {

// ---- temperature ----------------------------------------------------------------------------
EPC_PLACEHOLDER void temperatureInit() {}
EPC_PLACEHOLDER void temperatureSetTemperatureByFrameHeader(const uint8_t *) {}
EPC_PLACEHOLDER int16_t temperatureGetTemperatureByFrameHeader() {
    return 0;
}
EPC_PLACEHOLDER int16_t temperatureGetTemperature(int) {
    return 0;
}
EPC_PLACEHOLDER int temperatureGetTemperatures(int, int16_t *) {
    return -1;
}
EPC_PLACEHOLDER int temperatureGetTemperatureROI(int, int16_t *) {
    return -1;
}
EPC_PLACEHOLDER double temperatureGetAveragedChipTemperature(int) {
    return 0.0;
}
EPC_PLACEHOLDER uint16_t temperatureGetGrayscalePixel(int) {
    return 0;
}

}  // namespace epc
