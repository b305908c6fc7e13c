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
    uint8_t v = 0;
    i2cReadReg(a, reg, &v);
    return v;
}

void step(int n) {
    printf("%d\n", n);
}

}  // namespace

void dllSetWaitFunction(void (*wait)(unsigned)) {
    pipe().dll.gWait = wait;
}

int dllThermometerCount(uint16_t code) {
    int n = 0;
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
    uint8_t r132, r172;
    switch (rd(a, reg::kModClockDivider)) {
        case 0:
            r132 = 3;
            r172 = 115;
            break;
        case 1:
            r132 = 7;
            r172 = 119;
            break;
        case 3:
            r132 = 15;
            r172 = 119;
            break;
        case 7:
            r132 = 31;
            r172 = 119;
            break;
        case 15:
            r132 = 63;
            r172 = 119;
            break;
        case 31:
            r132 = 127;
            r172 = 119;
            break;
        default:
            s.initializeDLL = false;
            return -1;
    }
    i2cWriteReg(a, reg::kDllSettingLow, r132);
    i2cWriteReg(a, reg::kDllSettingHigh, r172);
    dllLockAutomatically(a);
    s.initializeDLL = false;
    return 0;
}

int dllLockAutomatically(int a) {
    DllState &s = pipe().dll;
    void (*const sleepFor)(unsigned) = s.gWait ? s.gWait : waitUs;
    step(1);
    const uint8_t r2 = rd(a, reg::kReadoutControl);
    if (r2 & reg::kReadoutControlInvalid) return -1;
    const bool mode1 = (r2 & reg::kModeBit) != 0;
    i2cWriteReg(a, reg::kReadoutControl, static_cast<uint8_t>(r2 & ~reg::kDcsCountMask));
    step(2);

    uint8_t saved160[4] = {};
    i2cReadBlock(a, reg::kIntegrationMultiplier, 4, saved160);
    const uint8_t zero1[4] = {0, 1, 0, 0};
    i2cWriteBlock(a, reg::kIntegrationMultiplier, 4, zero1);
    const uint8_t saved154 = rd(a, reg::kRoiTop);
    i2cWriteReg(a, reg::kRoiTop, 118);
    step(3);

    const uint8_t m = rd(a, reg::kModClockDivider);
    uint8_t r139 = 0;
    if (!mode1) {
        int half;
        switch (m) {
            case 0:
                half = -1;
                break;
            case 1:
                half = 0;
                break;
            case 3:
                half = 1;
                break;
            case 7:
                half = 3;
                break;
            case 15:
                half = 7;
                break;
            case 31:
                half = 15;
                break;
            default:
                return -1;
        }
        if (half < 0) {
            r139 = static_cast<uint8_t>(rd(a, reg::kDemodulationDelay) |
                                        reg::kDemodulationDelayLockBit);
            i2cWriteReg(a, reg::kDemodulationDelay, r139);
            i2cWriteReg(a, reg::kModClockDivider, 1);
        } else {
            i2cWriteReg(a, reg::kModClockDivider, static_cast<uint8_t>(half));
        }
    }
    step(4);

    const uint8_t params[6] = {24, 255, 37, 127, 0, 1};
    i2cWriteBlock(a, reg::kDllLockParams, 6, params);
    i2cWriteReg(a, reg::kDllControl, reg::kDllControlMeasure);
    step(5);

    unsigned waitUsPerMeasurement;
    switch (m) {
        case 0:
            waitUsPerMeasurement = 2050;
            break;
        case 1:
            waitUsPerMeasurement = 4050;
            break;
        case 3:
            waitUsPerMeasurement = 8050;
            break;
        case 7:
            waitUsPerMeasurement = 16050;
            break;
        case 15:
            waitUsPerMeasurement = 32050;
            break;
        case 31:
            waitUsPerMeasurement = 64050;
            break;
        default:
            return -1;
    }
    step(6);

    uint16_t fine[kMatches] = {};
    uint8_t coarse[kMatches] = {};
    int matched = 0;
    int t = 0, u = 0;  // thermometer counts; a code with bit 15 set keeps the previous count
    for (int attempt = 1; attempt <= kMaxAttempts && matched < kMatches; ++attempt) {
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
            fine[matched] = static_cast<uint16_t>(r[4] * 256 + t * 16 + u);
            coarse[matched] = r[5];
            printf("dll_fine_ctrl_ext: 0x%04X (%d)\ndll_coarse_ctrl_ext: 0x%02X (%d)\n",
                   fine[matched], fine[matched], coarse[matched], coarse[matched]);
            ++matched;
            printf("INFO: DLL locked and matched %d times after a total of %d attempt(s).\n",
                   matched, attempt);
        } else if (attempt == kMaxAttempts) {
            printf("WARNING: DLL locking failed (max. no. of loops reached).\n");
        }
    }
    step(7);

    const uint8_t clear2[2] = {0, 0};
    i2cWriteBlock(a, reg::kDllLockParamsTail, 2, clear2);
    step(8);

    int K = 0, F = 0;
    if (matched > 0) {
        int sumCoarse = 0;
        for (int i = 0; i < matched; ++i) sumCoarse += coarse[i];
        K = static_cast<int>(static_cast<double>(sumCoarse) / matched + 0.5);
        int sumFine = 0, n = 0;
        for (int i = 0; i < matched; ++i) {
            if (coarse[i] == K) {
                sumFine += fine[i];
                ++n;
            }
        }
        F = n > 0 ? static_cast<int>(static_cast<double>(sumFine) / n + 0.5) : 0;
        for (int i = 0; i < matched; ++i) {
            if (coarse[i] < K) {
                printf(
                    "INFO: Coarse value below average. Difference to average for fine value: %d\n",
                    fine[i] - F);
            } else if (coarse[i] > K) {
                printf(
                    "INFO: Coarse value above average. Difference to average for fine value: %d\n",
                    fine[i] - F);
            }
        }
    }
    step(9);

    int result;
    if (s.initializeDLL || K != s.dll_coarse_ctrl_ext_avg_prev) {
        result = F;
    } else {
        result = static_cast<int>((s.dll_fine_ctrl_ext_avg_prev * 0.75 + F) / 1.75 + 0.5);
    }
    s.dll_fine_ctrl_ext_avg_prev = static_cast<uint16_t>(result);
    s.dll_coarse_ctrl_ext_avg_prev = static_cast<uint8_t>(K);
    step(10);

    const uint8_t out[3] = {static_cast<uint8_t>((result >> 8) & 3),
                            static_cast<uint8_t>(result & 0xFF), static_cast<uint8_t>(K)};
    i2cWriteBlock(a, reg::kDllResult, 3, out);
    i2cWriteReg(a, reg::kDllControl, reg::kDllControlUseResult);
    step(11);

    i2cWriteBlock(a, reg::kIntegrationMultiplier, 4, saved160);
    i2cWriteReg(a, reg::kRoiTop, saved154);
    if (!mode1) {
        i2cWriteReg(a, reg::kModClockDivider, m);
        if (m == 0) {
            i2cWriteReg(a, reg::kDemodulationDelay,
                        static_cast<uint8_t>(r139 & ~reg::kDemodulationDelayLockBit));
        }
    }
    i2cWriteReg(a, reg::kReadoutControl, r2);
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
