#include "driver/epc/dll.h"

#include <unistd.h>

#include <cstdio>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/registers.h"

namespace epc {

namespace {

void waitUs(unsigned us) {
    usleep(us);
}

constexpr uint8_t kFixedDemodulationDelay = 2;
constexpr int kMaxAttempts = 100;
constexpr int kMatches = 10;

uint8_t rd(int a, int reg) {
    // Starts at 0, so a read that stores nothing yields 0 and not an indeterminate value.
    uint8_t v = 0;
    i2cReadReg(a, reg, &v);
    return v;
}

void step(int n) {
    printf("%d\n", n);
}

// One row per modulation clock divider (register value) the loop can lock at: the loop settings
// of the divider, the divider a locking in mode 0 measures at, and the wait per measurement.
// Divider 0 has no lower one: it is measured at divider 1 with the demodulation delay's locking
// bit set.
struct DividerRow {
    uint8_t divider;
    uint8_t settingLow, settingHigh;  // kDllSettingLow, kDllSettingHigh
    uint8_t measureDivider;
    bool lockBit;
    unsigned waitUs;
};

// Modulation frequencies at the usual system clock of 96 MHz.
constexpr DividerRow kDividers[] = {
    {0, 3, 115, 1, true, 2050},        // 24 MHz
    {1, 7, 119, 0, false, 4050},       // 12 MHz
    {3, 15, 119, 1, false, 8050},      // 6 MHz
    {7, 31, 119, 3, false, 16050},     // 3 MHz
    {15, 63, 119, 7, false, 32050},    // 1.5 MHz
    {31, 127, 119, 15, false, 64050},  // 750 kHz
};

const DividerRow *dividerRow(uint8_t divider) {
    for (const DividerRow &row : kDividers) {
        if (row.divider == divider) return &row;
    }
    return nullptr;
}

// What a locking changes and puts back.
struct LockContext {
    uint8_t readoutControl = 0;
    bool mode1 = false;  // the mode bit: the divider stays as it is
    uint8_t integration[4] = {};
    uint8_t roiTop = 0;
    uint8_t divider = 0;
    uint8_t demodulationDelay = 0;  // with the locking bit, when divider 0 was measured at 1
};

bool enterLocking(int a, LockContext &ctx) {
    ctx.readoutControl = rd(a, reg::kReadoutControl);
    if (ctx.readoutControl & reg::kLockingRefusedBit) return false;
    ctx.mode1 = (ctx.readoutControl & reg::kModeBit) != 0;
    i2cWriteReg(a, reg::kReadoutControl,
                static_cast<uint8_t>(ctx.readoutControl & ~reg::kDcsCountMask));
    return true;
}

constexpr uint8_t kLockingRoiTop = 118;

void saveAndClearIntegration(int a, LockContext &ctx) {
    i2cReadBlock(a, reg::kIntegrationMultiplier, 4, ctx.integration);
    const uint8_t shortest[4] = {0, 1, 0, 0};
    i2cWriteBlock(a, reg::kIntegrationMultiplier, 4, shortest);
    ctx.roiTop = rd(a, reg::kRoiTop);
    i2cWriteReg(a, reg::kRoiTop, kLockingRoiTop);
}

void setMeasurementDivider(int a, const DividerRow &row, LockContext &ctx) {
    if (row.lockBit) {
        ctx.demodulationDelay =
            static_cast<uint8_t>(rd(a, reg::kDemodulationDelay) | reg::kDemodulationDelayLockBit);
        i2cWriteReg(a, reg::kDemodulationDelay, ctx.demodulationDelay);
    }
    i2cWriteReg(a, reg::kModClockDivider, row.measureDivider);
}

struct Measurements {
    uint16_t fine[kMatches] = {};
    uint8_t coarse[kMatches] = {};
    int matched = 0;
};

// At most kMaxAttempts measurements, until kMatches of them found the loop locked.
Measurements measure(int a, unsigned waitUsPerMeasurement) {
    void (*const sleepFor)(unsigned) = pipe().dll.gWait ? pipe().dll.gWait : waitUs;
    Measurements m;
    int t = 0, u = 0;  // thermometer counts; a code with bit 15 set keeps the previous count
    for (int attempt = 1; attempt <= kMaxAttempts && m.matched < kMatches; ++attempt) {
        i2cWriteReg(a, reg::kDllMeasureStart, 1);
        sleepFor(waitUsPerMeasurement);
        const uint8_t status = rd(a, reg::kDllStatus);
        if ((status & reg::kDllStatusLocked) == reg::kDllStatusLocked) {
            uint8_t r[6] = {};
            i2cReadBlock(a, reg::kDllMeasurement, 6, r);
            const uint16_t d = static_cast<uint16_t>((r[0] << 8) | r[1]);
            const uint16_t e = static_cast<uint16_t>((r[2] << 8) | r[3]);
            if (!(d & 0x8000)) t = dllThermometerCount(d);
            if (!(e & 0x8000)) u = dllThermometerCount(e);
            const uint16_t fine = static_cast<uint16_t>(r[4] * 256 + t * 16 + u);
            m.fine[m.matched] = fine;
            m.coarse[m.matched] = r[5];
            printf("dll_fine_ctrl_ext: 0x%04X (%d)\ndll_coarse_ctrl_ext: 0x%02X (%d)\n", fine, fine,
                   r[5], r[5]);
            ++m.matched;
            printf("INFO: DLL locked and matched %d times after a total of %d attempt(s).\n",
                   m.matched, attempt);
        } else if (attempt == kMaxAttempts) {
            printf("WARNING: DLL locking failed (max. no. of loops reached).\n");
        }
    }
    return m;
}

struct Averages {
    int coarse = 0;  // rounded mean of the coarse values
    int fine = 0;    // rounded mean of the fine values measured at that coarse value
};

Averages average(const Measurements &m) {
    Averages avg;
    if (m.matched == 0) return avg;
    int sumCoarse = 0;
    for (int i = 0; i < m.matched; ++i) sumCoarse += m.coarse[i];
    avg.coarse = static_cast<int>(static_cast<double>(sumCoarse) / m.matched + 0.5);
    int sumFine = 0, n = 0;
    for (int i = 0; i < m.matched; ++i) {
        if (m.coarse[i] == avg.coarse) {
            sumFine += m.fine[i];
            ++n;
        }
    }
    avg.fine = n > 0 ? static_cast<int>(static_cast<double>(sumFine) / n + 0.5) : 0;
    for (int i = 0; i < m.matched; ++i) {
        if (m.coarse[i] < avg.coarse) {
            printf("INFO: Coarse value below average. Difference to average for fine value: %d\n",
                   m.fine[i] - avg.fine);
        } else if (m.coarse[i] > avg.coarse) {
            printf("INFO: Coarse value above average. Difference to average for fine value: %d\n",
                   m.fine[i] - avg.fine);
        }
    }
    return avg;
}

// A locking at the coarse value of the last one, outside an initialisation, weighs the last
// fine value 0.75 against the new one.
int smooth(const Averages &avg) {
    DllState &s = pipe().dll;
    int result;
    if (s.initializeDLL || avg.coarse != s.dll_coarse_ctrl_ext_avg_prev) {
        result = avg.fine;
    } else {
        result = static_cast<int>((s.dll_fine_ctrl_ext_avg_prev * 0.75 + avg.fine) / 1.75 + 0.5);
    }
    s.dll_fine_ctrl_ext_avg_prev = static_cast<uint16_t>(result);
    s.dll_coarse_ctrl_ext_avg_prev = static_cast<uint8_t>(avg.coarse);
    return result;
}

void writeResult(int a, int fine, int coarse) {
    const uint8_t out[3] = {static_cast<uint8_t>((fine >> 8) & 3),
                            static_cast<uint8_t>(fine & 0xFF), static_cast<uint8_t>(coarse)};
    i2cWriteBlock(a, reg::kDllResult, 3, out);
    i2cWriteReg(a, reg::kDllControl, reg::kDllControlUseResult);
}

void restore(int a, const LockContext &ctx) {
    i2cWriteBlock(a, reg::kIntegrationMultiplier, 4, ctx.integration);
    i2cWriteReg(a, reg::kRoiTop, ctx.roiTop);
    if (!ctx.mode1) {
        i2cWriteReg(a, reg::kModClockDivider, ctx.divider);
        if (ctx.divider == 0) {
            i2cWriteReg(
                a, reg::kDemodulationDelay,
                static_cast<uint8_t>(ctx.demodulationDelay & ~reg::kDemodulationDelayLockBit));
        }
    }
    i2cWriteReg(a, reg::kReadoutControl, ctx.readoutControl);
}

}  // namespace

void dllSetWaitFunction(void (*wait)(unsigned)) {
    pipe().dll.gWait = wait;
}

int dllThermometerCount(uint16_t code) {
    int n = 0;
    // Counts shifts, not set bits: 0x0007 gives 3, and so does 0x0005, because gaps below the
    // highest set bit don't matter.
    while (code) {
        ++n;
        code >>= 1;
    }
    return n;
}

int dllDetermineAndSetDemodulationDelay(int a) {
    i2cWriteReg(a, reg::kDemodulationDelay, kFixedDemodulationDelay);
    i2cWriteReg(a, reg::kDllControl, reg::kDllControlBypass);
    return kFixedDemodulationDelay;
}

int dllResetDemodulationDelay(int a) {
    return i2cWriteReg(a, reg::kDemodulationDelay, 0);
}

int dllBypassDLL(int on, int a) {
    if (on) {
        i2cModifyReg(a, reg::kDllControl, reg::kDllControlBypass, reg::kDllControlBypass);
    } else {
        i2cModifyReg(a, reg::kDllControl, reg::kDllControlBypass, 0x00);
        dllInitialize(a);
    }
    return 0;
}

int dllInitialize(int a) {
    DllState &s = pipe().dll;
    s.initializeDLL = true;
    const DividerRow *row = dividerRow(rd(a, reg::kModClockDivider));
    if (!row) {
        s.initializeDLL = false;
        return -1;
    }
    i2cWriteReg(a, reg::kDllSettingLow, row->settingLow);
    i2cWriteReg(a, reg::kDllSettingHigh, row->settingHigh);
    dllLockAutomatically(a);
    s.initializeDLL = false;
    return 0;
}

// The console lines "1" to "12" mark the steps as they are reached; a state that does not
// allow the locking returns -1 and leaves what was changed so far.
int dllLockAutomatically(int a) {
    step(1);
    LockContext ctx;
    if (!enterLocking(a, ctx)) return -1;
    step(2);
    saveAndClearIntegration(a, ctx);
    step(3);
    ctx.divider = rd(a, reg::kModClockDivider);
    const DividerRow *row = dividerRow(ctx.divider);
    if (!ctx.mode1) {
        if (!row) return -1;
        setMeasurementDivider(a, *row, ctx);
    }
    step(4);
    const uint8_t params[6] = {24, 255, 37, 127, 0, 1};
    i2cWriteBlock(a, reg::kDllLockParams, 6, params);
    i2cWriteReg(a, reg::kDllControl, reg::kDllControlMeasure);
    step(5);
    if (!row) return -1;
    step(6);
    const Measurements m = measure(a, row->waitUs);
    step(7);
    const uint8_t clear2[2] = {0, 0};
    i2cWriteBlock(a, reg::kDllLockParamsTail, 2, clear2);
    step(8);
    const Averages avg = average(m);
    step(9);
    const int result = smooth(avg);
    step(10);
    writeResult(a, result, avg.coarse);
    step(11);
    restore(a, ctx);
    step(12);
    return 0;
}

int dllEnablePreheat(int on, int a) {
    i2cModifyReg(a, reg::kPreheat, reg::kPreheatBit, on ? reg::kPreheatBit : 0x00);
    return 0;
}

uint8_t dllGetCoarseCtrlExt() {
    return pipe().dll.dll_coarse_ctrl_ext_avg_prev;
}
uint16_t dllGetFineCtrlExt() {
    return pipe().dll.dll_fine_ctrl_ext_avg_prev;
}

}  // namespace epc
