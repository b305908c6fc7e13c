// FLIM timing: gate times, repetition period and count, flash delay and width, each of which
// the chip can skip; and the illumination switch.
#pragma once

#include <cstdint>

namespace epc {

// Settings as last written; the chip's registers cannot be read back for them.
struct FlimState {
    uint16_t flimRepetitions = 1;
    uint16_t flimFlashWidth = 0;
    int32_t illbEnabled = 0;  // illumination switch
};

int flimSetT1(int t);
int flimSetT2(int t);
int flimSetT3(int t);
int flimSetT4(int t);
int flimSetTREP(int t);
int flimSetFlashDelay(int t);
int flimSetFlashWidth(int t);
// Index 1 flash width, 2 flash delay, 3 ... 6 T1 ... T4, 7 TREP.
int flimSetDelay(int index, int t);
int flimSetRepetitions(int n);
uint16_t flimGetRepetitions();
uint16_t flimGetFlashWidth();
int flimSetSkip(int bit);
int flimResetSkip(int bit);
uint16_t flimGetStep();
int illuminationEnable();
int illuminationDisable();
int isIlluminationEnabled();

}  // namespace epc
