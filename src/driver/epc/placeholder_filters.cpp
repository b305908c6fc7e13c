// PLACEHOLDERS for the image filters, until that module lands.
//
// The frame calculation, the chip model and the facade already call these at the points where
// the module plugs in. Meanwhile the settings are only kept (with their start values, so that
// "./config.txt" round-trips), loaders and tools report failure and image stages leave the
// image untouched. Every definition is weak, so the module's own definitions take over as they
// appear; delete this file once the module is complete.
#include <cstdint>

#include "driver/epc/image_filters.h"

#define EPC_PLACEHOLDER __attribute__((weak))

namespace epc {

// ---- filters --------------------------------------------------------------------------------
EPC_PLACEHOLDER int imageCorrectionLoad(const char *) {
    return -1;
}
EPC_PLACEHOLDER int imageCorrectionEnable(int) {
    return -1;
}
EPC_PLACEHOLDER void imageCorrectionTransform() {}
EPC_PLACEHOLDER void imageCorrect(uint16_t *) {}
EPC_PLACEHOLDER int imageSetProcessing(int) {
    return -1;
}
EPC_PLACEHOLDER void imageProcess(uint16_t *) {}
EPC_PLACEHOLDER int imageSetNumberOfPicture(int) {
    return -1;
}
EPC_PLACEHOLDER void imageAverage(uint16_t *) {}
EPC_PLACEHOLDER int imageDifferenceSetThreshold(int) {
    return -1;
}
EPC_PLACEHOLDER void imageDifferenceInit() {}
EPC_PLACEHOLDER void imageDifference(uint16_t *) {}
EPC_PLACEHOLDER int calculationEnableKalman(int) {
    return -1;
}
EPC_PLACEHOLDER double calculationSetKalmanK(double) {
    return -1.0;
}
EPC_PLACEHOLDER double calculationSetKalmanKdiff(double) {
    return -1.0;
}
EPC_PLACEHOLDER double calculationSetKalmanQ(double) {
    return -1.0;
}
EPC_PLACEHOLDER int calculationSetKalmanThreshold(int, int) {
    return -1;
}
EPC_PLACEHOLDER int calculationSetKalmanNumCheck(int) {
    return -1;
}
EPC_PLACEHOLDER void calculationInitKalman() {}
EPC_PLACEHOLDER void calculationFalmanFiltering(uint16_t *) {}

}  // namespace epc
