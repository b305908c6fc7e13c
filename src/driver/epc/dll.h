// Demodulation delay and the on-chip delay-locked loop: bypass, and the automatic locking that
// measures the loop's control words and writes back their averages.
#pragma once

#include <cstdint>

namespace epc {

struct DllState {};  // TODO(pipeline): state of this module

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
