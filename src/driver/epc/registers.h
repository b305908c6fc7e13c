// EPC660 / EPC635 chip registers the pipeline reads and writes, by what they do. Every register
// is one byte; a value of two bytes starts at the named register, high byte first, and a block
// names its first register. Masks are the bits of the register named just above them.
#pragma once

#include <cstdint>

namespace epc::reg {

// ---- identity and the chip's information memory --------------------------------------------
constexpr int kIdentification = 0x00;      // 2 bytes, read at chip information
constexpr int kInfoMemControl = 0x11;      // a command byte, then its argument
constexpr int kInfoMemData = 0x12;         // successive reads step through the memory
constexpr uint8_t kInfoMemRead = 0xF5;     // command: read the memory from its start
constexpr uint8_t kInfoMemRestart = 0xFA;  // command: restart into the mode code that follows

// ---- sequencer ------------------------------------------------------------------------------
constexpr int kReadoutControl = 0x02;
constexpr uint8_t kDcsCountMask = 0x30;  // DCS count - 1
constexpr int kDcsCountShift = 4;
constexpr uint8_t kModeBit = 0x40;
constexpr uint8_t kLockingRefusedBit = 0x80;  // set: the chip state allows no locking of the loop

// The four sequencer steps, each with its ABS bits and its readout pattern.
constexpr int kSequencerSteps[4] = {0x22, 0x25, 0x28, 0x2B};
constexpr uint8_t kStepAbsMask = 0x30;      // both set: ABS on
constexpr uint8_t kStepPatternMask = 0x0F;  // per-step readout pattern of dual-MGX and HDR

// ---- clocks ---------------------------------------------------------------------------------
constexpr int kPllPostDivider = 0x81;
constexpr uint8_t kPllPostDividerMask = 0x30;  // exponent p of the divider 2^p
constexpr int kPllPostDividerShift = 4;
constexpr int kPllMultiplier = 0x82;
constexpr uint8_t kPllMultiplierMask = 0x1F;  // multiplier m - 1
constexpr int kModClockDivider = 0x85;
constexpr uint8_t kModClockDividerMask = 0x1F;  // divider - 1

// ---- demodulation delay and delay-locked loop -----------------------------------------------
constexpr int kDemodulationDelay = 0x8B;
constexpr uint8_t kDemodulationDelayLockBit = 0x10;  // set while locking at divider 0
constexpr int kDllStatus = 0x70;
constexpr uint8_t kDllStatusLocked = 0x03;  // both bits: the loop locked
constexpr int kDllResult = 0x71;            // 3 bytes: fine high bits, fine low byte, coarse
constexpr int kDllMeasurement = 0x74;       // 6 bytes: two thermometer codes, fine high, coarse
constexpr int kDllSettingLow = 0x84;        // loop settings of the modulation divider
constexpr int kDllSettingHigh = 0xAC;
constexpr int kDllMeasureStart = 0xA4;    // 1 starts one measurement
constexpr int kDllLockParams = 0xA6;      // 6 bytes
constexpr int kDllLockParamsTail = 0xAA;  // the last two, cleared after the measurements
constexpr int kDllControl = 0xAE;
constexpr uint8_t kDllControlMeasure = 0x00;
constexpr uint8_t kDllControlBypass = 0x01;     // also the bypass bit
constexpr uint8_t kDllControlUseResult = 0x04;  // the loop runs on the written result
constexpr int kPreheat = 0x90;
constexpr uint8_t kPreheatBit = 0x08;

// ---- PN modulation and HDR ------------------------------------------------------------------
constexpr int kPnPolynomial = 0x8C;  // 2 bytes
constexpr int kPnHdrControl = 0x92;
constexpr uint8_t kPnLengthMask = 0x07;
constexpr uint8_t kHdrBit = 0x08;

// ---- readout window and binning -------------------------------------------------------------
constexpr int kReadoutMode = 0x94;
constexpr uint8_t kHorizontalBinningMask = 0x11;  // both bits set together
constexpr uint8_t kHorizontalBinningBit = 0x10;   // the one tested
constexpr uint8_t kRowReductionMask = 0x0C;       // exponent of the row reduction
constexpr int kRowReductionShift = 2;
constexpr uint8_t kVerticalBinningBit = 0x20;
constexpr uint8_t kDualReadoutBit = 0x80;  // dual-MGX or HDR readout
// 6 bytes: left column (high, low), right column (high, low), top row, bottom row.
constexpr int kRoi = 0x96;
constexpr int kRoiTop = 0x9A;

// ---- integration --------------------------------------------------------------------------
constexpr int kHdrIntegrationLength = 0x9E;   // 2 bytes
constexpr int kIntegrationMultiplier = 0xA0;  // 2 bytes, followed by the integration length
constexpr int kIntegrationLength = 0xA2;      // 2 bytes

// ---- FLIM timing: each value 2 bytes, in modulation clock periods minus one ----------------
constexpr int kFlimSkip = 0x2F;  // a set bit leaves the step out
constexpr int kFlimT1 = 0xB0;
constexpr int kFlimT2 = 0xB2;
constexpr int kFlimT3 = 0xB4;
constexpr int kFlimT4 = 0xB6;
constexpr int kFlimTRep = 0xB8;
constexpr int kFlimRepetitions = 0xBA;
constexpr int kFlimFlashDelay = 0xBC;
constexpr int kFlimFlashWidth = 0xBE;

// ---- start-up settings ----------------------------------------------------------------------
constexpr int kRestartSetup = 0x88;  // written by a restart into mode 2
// Written too by that restart on part version 7 of part type 3.
constexpr int kRestartSetupV7A = 0xD1;
constexpr int kRestartSetupV7B = 0xD8;
constexpr int kEpc635Setup = 0xCB;  // written once at the initialisation of an EPC635

// ---- factory trimming -----------------------------------------------------------------------
constexpr int kTemperatureTrim = 0xE8;  // 8 bytes: offset and slope of each of four sensors
// Second byte of that block; the DRNU renewal reports it as the delay calibration.
constexpr int kDelayCalibration = 0xE9;

}  // namespace epc::reg
