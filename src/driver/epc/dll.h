// Demodulation delay and the on-chip delay-locked loop: bypass, and the automatic locking that
// measures the loop's control words and writes back their averages.
#pragma once

#include <cstdint>

namespace epc {

struct DllState {
    // Control words of the last lock, which the next lock of the same coarse value averages with.
    uint16_t dll_fine_ctrl_ext_avg_prev = 0;
    uint8_t dll_coarse_ctrl_ext_avg_prev = 0;
    bool initializeDLL = false;            // locking within an initialisation: no averaging
    void (*gWait)(unsigned us) = nullptr;  // sleep between measurements; null is usleep
};

int dllDetermineAndSetDemodulationDelay(int deviceAddress);
int dllResetDemodulationDelay(int deviceAddress);
int dllBypassDLL(int on, int deviceAddress);
int dllInitialize(int deviceAddress);
int dllLockAutomatically(int deviceAddress);
int dllEnablePreheat(int on, int deviceAddress);
uint8_t dllGetCoarseCtrlExt();
uint16_t dllGetFineCtrlExt();

// Number of bits up to the highest set bit of a thermometer code (0 for 0).
int dllThermometerCount(uint16_t code);

// Sleep between measurements in microseconds; tests may replace it (nullptr restores usleep).
void dllSetWaitFunction(void (*wait)(unsigned us));

}  // namespace epc
