// Evaluation-board services without hardware on the host: fixed answers.
#include "driver/epc/adapter/adapter.h"

namespace epc {

int gpio_export(int) {
    return 0;
}
int gpio_unexport(int) {
    return 0;
}
int gpio_open_dir(int) {
    return 0;
}
int gpio_set_dir(int, int) {
    return 0;
}
int gpio_get_dir(int) {
    return 1;
}
int gpio_close_dir(int) {
    return 0;
}
int gpio_open_val(int) {
    return 0;
}
int gpio_set_val(int, int) {
    return 0;
}
int gpio_get_val(int) {
    return 0;
}
int gpio_close_val(int) {
    return 0;
}

// The channel number itself serves as the handle, so 0 to 7 come back unchanged and 8 or -1 gives
// -1.
int adcOpen(int channel) {
    return channel >= 0 && channel <= 7 ? channel : -1;
}
int adcGetValue(int) {
    return 1024;
}
int adcGetValueMillivolts(int) {
    return 450;
}

// Ohm's law on the fixed 450 mV of adcGetValueMillivolts, taken as 450000 microvolts: 1000 ohms
// gives 450. Zero is refused before the division.
int adcGetValueMicroAmpere(int, unsigned int resistance) {
    if (resistance == 0) return -1;
    return static_cast<int>(450000u / resistance);
}

int bbbLEDEnable(int, int) {
    return 0;
}

}  // namespace epc
