// Delay-locked loop locking, averaging and smoothing; demodulation delay; FLIM timing registers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/epc/dll.h"
#include "driver/epc/flim.h"
#include "test_epc_fake.h"

using epc_test::EpcTest;

namespace {

// Hands back what f prints so tests can search the log text. Only one stdout capture can be active
// at a time, so calls must not be nested, and f has to return normally or the capture stays open.
std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Waits requested from the loop code, in microseconds. It is global because the wait hook is a
// plain function pointer that cannot carry a fixture, so SetUp has to empty it for each test.
std::vector<unsigned> g_waits;
void recordWait(unsigned us) {
    g_waits.push_back(us);
}

// A chip whose loop answers each measurement from a list: lock flag, thermometer codes, fine
// high byte and coarse value.
struct Measurement {
    bool locked;
    uint16_t d, e;
    uint8_t fineHigh, coarse;
};

// Plays the chip's side of a locking run: starting a measurement makes the fake load the next
// planned answer into the registers the driver then reads. Waits are recorded rather than slept,
// so a run of a hundred attempts costs no real time.
class DllTest : public EpcTest {
  protected:
    void SetUp() override {
        EpcTest::SetUp();
        g_waits.clear();
        epc::dllSetWaitFunction(recordWait);
        fake.onWrite = [this](int reg, uint8_t v) {
            // Writing 1 to register 164 starts a measurement. The answer goes straight into the
            // register file, bypassing the access log, so writesTo() reports only what the driver
            // wrote.
            if (reg == 164 && v == 1) {
                // Once the plan is used up, each further measurement answers as not locked, so an
                // empty plan means a loop that never locks.
                const Measurement m =
                    next < plan.size() ? plan[next] : Measurement{false, 0, 0, 0, 0};
                // Advances even past the end of the plan. Measurements appended later line up with
                // the next run only if the earlier run used exactly what was planned for it.
                ++next;
                // Bit 1 is what tells a locked answer from an unlocked one.
                fake.regs[112] = m.locked ? 0x03 : 0x01;
                fake.regs[116] = static_cast<uint8_t>(m.d >> 8);
                fake.regs[117] = static_cast<uint8_t>(m.d);
                fake.regs[118] = static_cast<uint8_t>(m.e >> 8);
                fake.regs[119] = static_cast<uint8_t>(m.e);
                fake.regs[120] = m.fineHigh;
                fake.regs[121] = m.coarse;
            }
        };
    }
    void TearDown() override {
        epc::dllSetWaitFunction(nullptr);
        EpcTest::TearDown();
    }
    // Fine value = high byte * 256 + count(d) * 16 + count(e).
    static Measurement fine(int value, uint8_t coarse) {
        const int t = (value >> 4) & 0xF, u = value & 0xF;
        return {true, static_cast<uint16_t>(t ? (1u << t) - 1 : 0),
                static_cast<uint16_t>(u ? (1u << u) - 1 : 0), static_cast<uint8_t>(value >> 8),
                coarse};
    }
    // The fine result spans ten bits: the low two bits of register 113 above the eight of 114.
    int writtenResult() const { return ((fake.regs[113] & 3) << 8) | fake.regs[114]; }
    std::vector<Measurement> plan;
    size_t next = 0;
};

}  // namespace

TEST(EpcDll, ThermometerCount) {
    EXPECT_EQ(epc::dllThermometerCount(0x00FF), 8);
    EXPECT_EQ(epc::dllThermometerCount(0x0001), 1);
    EXPECT_EQ(epc::dllThermometerCount(0), 0);
    // Fifteen ones is the largest count a hexadecimal digit in fine() can ask for.
    EXPECT_EQ(epc::dllThermometerCount(0x7FFF), 15);
}

TEST_F(EpcTest, DemodulationDelayAndBypass) {
    EXPECT_EQ(epc::dllDetermineAndSetDemodulationDelay(32), 2);
    EXPECT_EQ(fake.regs[139], 2);
    EXPECT_EQ(fake.regs[174], 1);
    // Preset bit 2 shows that the bypass sets bit 0 and leaves the rest of the register alone.
    fake.regs[174] = 0x04;
    epc::dllBypassDLL(1, 32);
    EXPECT_EQ(fake.regs[174], 0x05);
    epc::dllResetDemodulationDelay(32);
    EXPECT_EQ(fake.regs[139], 0);
    // Preheat is bit 3; bit 0 must survive both switching on and off.
    fake.regs[144] = 0x01;
    epc::dllEnablePreheat(1, 32);
    EXPECT_EQ(fake.regs[144], 0x09);
    epc::dllEnablePreheat(0, 32);
    EXPECT_EQ(fake.regs[144], 0x01);
}

TEST_F(DllTest, LockingAtDividerOneMeasuresAtZeroAndRestores) {
    fake.regs[133] = 1;
    fake.regs[2] = 0x35;  // mode bit clear: the divider is halved for the measurement
    fake.regs[154] = 0x7D;
    // Distinct values in registers 160 to 163, so that a lost or swapped byte shows up in the
    // restore check.
    const uint8_t intg[4] = {0x00, 0x02, 0x12, 0x34};
    for (int i = 0; i < 4; ++i) fake.regs[160 + i] = intg[i];
    for (int i = 0; i < 10; ++i) plan.push_back(fine(0x1A5, 5));
    std::string out = captureStdout([&] { EXPECT_EQ(epc::dllInitialize(32), 0); });
    EXPECT_EQ(fake.writesTo(132), std::vector<uint8_t>{7});
    EXPECT_EQ(fake.writesTo(172), std::vector<uint8_t>{119});
    EXPECT_EQ(fake.writesTo(133), (std::vector<uint8_t>{0, 1}));
    // The waits expected in these tests fit 2000 us times (configured divider + 1), plus 50: 2050
    // at divider 0, 4050 at 1 and 8050 at 3. The configured divider counts, not the one used while
    // measuring.
    EXPECT_EQ(g_waits, std::vector<unsigned>(10, 4050));
    // The first write shows the state during locking; the register's final value is checked
    // separately for the restore.
    EXPECT_EQ(fake.writesTo(2).front(), 0x05);  // bits 4 and 5 cleared during the locking
    EXPECT_EQ(fake.writesTo(154).front(), 118);
    EXPECT_EQ(fake.writesTo(166), std::vector<uint8_t>{24});
    EXPECT_EQ(fake.writesTo(171).front(), 1);
    EXPECT_EQ(fake.writesTo(170).back(), 0);
    EXPECT_EQ(fake.writesTo(171).back(), 0);
    // Result, loop on, everything restored.
    EXPECT_EQ(writtenResult(), 0x1A5);
    EXPECT_EQ(fake.regs[115], 5);
    EXPECT_EQ(fake.regs[174], 4);
    EXPECT_EQ(fake.regs[2], 0x35);
    EXPECT_EQ(fake.regs[154], 0x7D);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fake.regs[160 + i], intg[i]);
    EXPECT_EQ(epc::dllGetFineCtrlExt(), 0x1A5);
    EXPECT_EQ(epc::dllGetCoarseCtrlExt(), 5);
    EXPECT_NE(out.find("INFO: DLL locked and matched 10 times after a total of 10 attempt(s).\n"),
              std::string::npos);
    EXPECT_NE(out.find("dll_fine_ctrl_ext: 0x01A5 (421)\ndll_coarse_ctrl_ext: 0x05 (5)\n"),
              std::string::npos);
    EXPECT_NE(out.find("12\n"), std::string::npos);
}

TEST_F(DllTest, CoarseAverageAndFineMeanOfTheMatchingMeasurements) {
    fake.regs[133] = 3;
    fake.regs[2] = 0x40;  // mode 1: the divider stays
    const int fines[8] = {400, 410, 420, 430, 400, 410, 420, 430};
    for (int f : fines) plan.push_back(fine(f, 5));
    // These two lift the coarse mean to (8 x 5 + 2 x 6) / 10 = 5.2 but must stay out of the fine
    // mean, which would otherwise be 434 instead of 3320 / 8 = 415. Their logged differences are
    // 500 - 415 and 520 - 415.
    plan.push_back(fine(500, 6));
    plan.push_back(fine(520, 6));
    std::string out = captureStdout([&] { EXPECT_EQ(epc::dllInitialize(32), 0); });
    EXPECT_EQ(fake.regs[115], 5);     // 5.2 rounded
    EXPECT_EQ(writtenResult(), 415);  // mean of the eight with coarse 5
    EXPECT_TRUE(fake.writesTo(133).empty());
    EXPECT_EQ(g_waits, std::vector<unsigned>(10, 8050));
    EXPECT_NE(
        out.find("INFO: Coarse value above average. Difference to average for fine value: 85\n"),
        std::string::npos);
    EXPECT_NE(
        out.find("INFO: Coarse value above average. Difference to average for fine value: 105\n"),
        std::string::npos);
    EXPECT_EQ(out.find("below average"), std::string::npos);
}

TEST_F(DllTest, RepeatedLockingWithTheSameCoarseValueIsSmoothed) {
    fake.regs[133] = 1;
    fake.regs[2] = 0x40;
    for (int i = 0; i < 10; ++i) plan.push_back(fine(400, 5));
    // Initialising first gives the smoothing a known previous result, whatever earlier tests left
    // in the library.
    captureStdout([&] { epc::dllInitialize(32); });
    EXPECT_EQ(writtenResult(), 400);
    for (int i = 0; i < 10; ++i) plan.push_back(fine(470, 5));
    captureStdout([&] { EXPECT_EQ(epc::dllLockAutomatically(32), 0); });
    EXPECT_EQ(writtenResult(), 440);  // (400 x 0.75 + 470) / 1.75
    // A different coarse value takes the new mean as it is.
    for (int i = 0; i < 10; ++i) plan.push_back(fine(300, 6));
    captureStdout([&] { epc::dllLockAutomatically(32); });
    EXPECT_EQ(writtenResult(), 300);
    // An initialisation never smooths.
    for (int i = 0; i < 10; ++i) plan.push_back(fine(200, 6));
    captureStdout([&] { epc::dllInitialize(32); });
    EXPECT_EQ(writtenResult(), 200);
}

TEST_F(DllTest, NoLockWithinOneHundredAttempts) {
    fake.regs[133] = 0;
    fake.regs[2] = 0x00;
    fake.regs[139] = 0x02;
    // Running out of attempts still returns 0; the failure shows only in the warning and in the
    // zero fine and coarse results.
    std::string out = captureStdout([&] { EXPECT_EQ(epc::dllLockAutomatically(32), 0); });
    EXPECT_NE(out.find("WARNING: DLL locking failed (max. no. of loops reached).\n"),
              std::string::npos);
    EXPECT_EQ(g_waits.size(), 100u);
    EXPECT_EQ(g_waits.front(), 2050u);
    EXPECT_EQ(writtenResult(), 0);
    EXPECT_EQ(fake.regs[115], 0);
    // Divider 0: bit 4 of register 139 during the measurement at divider 1, then cleared.
    EXPECT_EQ(fake.writesTo(139), (std::vector<uint8_t>{0x12, 0x02}));
    EXPECT_EQ(fake.writesTo(133), (std::vector<uint8_t>{1, 0}));
}

TEST_F(DllTest, EachDividerHasItsLoopSettingsMeasurementDividerAndWait) {
    struct Row {
        uint8_t divider, settingLow, settingHigh, measuredAt;
        unsigned waitUs;
    } rows[] = {{0, 3, 115, 1, 2050},   {1, 7, 119, 0, 4050},    {3, 15, 119, 1, 8050},
                {7, 31, 119, 3, 16050}, {15, 63, 119, 7, 32050}, {31, 127, 119, 15, 64050}};
    for (const Row &r : rows) {
        fake.log.clear();
        g_waits.clear();
        plan.assign(10, fine(0x120, 2));
        next = 0;
        fake.regs[2] = 0x00;  // mode 0: measured at the divider below
        fake.regs[133] = r.divider;
        captureStdout([&] { EXPECT_EQ(epc::dllInitialize(32), 0); });
        const int d = r.divider;
        EXPECT_EQ(fake.writesTo(132), std::vector<uint8_t>{r.settingLow}) << d;
        EXPECT_EQ(fake.writesTo(172), std::vector<uint8_t>{r.settingHigh}) << d;
        EXPECT_EQ(fake.writesTo(133), (std::vector<uint8_t>{r.measuredAt, r.divider})) << d;
        EXPECT_EQ(g_waits, std::vector<unsigned>(10, r.waitUs)) << d;
        EXPECT_EQ(writtenResult(), 0x120) << d;
    }
}

TEST_F(DllTest, StatesThatDoNotAllowLocking) {
    // Refused because of register 2 alone, as the divider is still 0 here.
    fake.regs[2] = 0x80;
    EXPECT_EQ(epc::dllLockAutomatically(32), -1);
    fake.regs[2] = 0x00;
    fake.regs[133] = 2;
    captureStdout([&] { EXPECT_EQ(epc::dllLockAutomatically(32), -1); });
    EXPECT_EQ(epc::dllInitialize(32), -1);
    // No wait was requested, so the refusals came before any measurement.
    EXPECT_TRUE(g_waits.empty());
}

TEST_F(DllTest, SwitchingTheLoopOnRunsTheLocking) {
    fake.regs[133] = 1;
    fake.regs[174] = 0x01;
    for (int i = 0; i < 10; ++i) plan.push_back(fine(0x123, 3));
    captureStdout([&] { EXPECT_EQ(epc::dllBypassDLL(0, 32), 0); });
    // The bypass bit is cleared first; the locking run then leaves 4 in the register, as after an
    // initialisation.
    EXPECT_EQ(fake.writesTo(174).front(), 0x00);
    EXPECT_EQ(fake.regs[174], 4);
    EXPECT_EQ(writtenResult(), 0x123);
}

// ---- FLIM timing ------------------------------------------------------------------------

TEST_F(EpcTest, FlimSettingsWriteValueMinusOneAndClearTheirSkipBit) {
    // One row per setting: its setter, the high-byte register of its pair, and its skip bit in
    // register 47.
    struct Case {
        int (*set)(int);
        int reg;
        int bit;
    } cases[] = {{epc::flimSetFlashWidth, 190, 1}, {epc::flimSetFlashDelay, 188, 2},
                 {epc::flimSetT1, 176, 3},         {epc::flimSetT2, 178, 4},
                 {epc::flimSetT3, 180, 5},         {epc::flimSetT4, 182, 6},
                 {epc::flimSetTREP, 184, 7}};
    for (const Case &c : cases) {
        fake.regs[47] = 0xFF;
        // 0x1235 is stored as 0x1234, high byte first. Starting from all skip bits set shows that
        // just the setting's own bit is cleared; for T1 that leaves 0xF7.
        EXPECT_EQ(c.set(0x1235), 0);
        EXPECT_EQ(fake.regs[c.reg], 0x12) << c.reg;
        EXPECT_EQ(fake.regs[c.reg + 1], 0x34) << c.reg;
        EXPECT_EQ(fake.regs[47], 0xFF & ~(1 << c.bit)) << c.reg;
        // Zero cannot be stored as value minus one, so it sets the skip bit instead.
        EXPECT_EQ(c.set(0), 0);
        EXPECT_EQ(fake.regs[47], 0xFF) << c.reg;
    }
    EXPECT_EQ(epc::flimGetFlashWidth(), 0);
}

TEST_F(EpcTest, FlimEdgeCases) {
    fake.regs[47] = 0x08;
    EXPECT_EQ(apiFLIMSetT1(2), 0);
    EXPECT_EQ(fake.regs[47], 0x00);
    EXPECT_EQ(fake.regs[176], 0x00);
    EXPECT_EQ(fake.regs[177], 0x01);
    EXPECT_EQ(apiFLIMSetT1(0), 0);
    EXPECT_EQ(fake.regs[47], 0x08);

    // The setter returns the stored value, 999 = 0x03E7, while the getter adds the one back.
    EXPECT_EQ(apiFLIMSetRepetitions(1000), 999);
    EXPECT_EQ(fake.regs[186], 0x03);
    EXPECT_EQ(fake.regs[187], 0xE7);
    EXPECT_EQ(epc::flimGetRepetitions(), 1000);
    EXPECT_EQ(epc::flimSetRepetitions(0), 0);

    // Index 1 selects the flash width; 0 and 8 lie outside the accepted indices.
    EXPECT_EQ(epc::flimSetDelay(1, 5), 0);
    EXPECT_EQ(fake.regs[190], 0);
    EXPECT_EQ(fake.regs[191], 4);
    EXPECT_EQ(epc::flimGetFlashWidth(), 5);
    EXPECT_EQ(epc::flimSetDelay(0, 5), -1);
    EXPECT_EQ(epc::flimSetDelay(8, 5), -1);

    fake.regs[133] = 1;  // 96 MHz / 2: 20.8333 ns
    // The step is returned in whole picoseconds: 1 / 48 MHz = 20.8333 ns gives 20833.
    EXPECT_EQ(apiFLIMGetStep(), 20833);
}

TEST_F(EpcTest, FlimWithoutSkipBits) {
    // With this part type, version 2 has no way to skip a setting, so zero is refused before
    // anything is written. From the same register state, version 3 accepts it and sets bit 3.
    epc::configSetPartType(3);
    epc::configSetIcVersion(2);
    fake.regs[47] = 0x00;
    EXPECT_EQ(epc::flimSetT1(0), -1);
    EXPECT_TRUE(fake.writeOrder().empty());
    EXPECT_EQ(epc::flimSetT1(3), 0);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{176, 177}));  // register 47 untouched
    epc::configSetIcVersion(3);
    EXPECT_EQ(epc::flimSetT1(0), 0);
    EXPECT_EQ(fake.regs[47], 0x08);
}

TEST_F(EpcTest, IlluminationSwitch) {
    EXPECT_EQ(epc::illuminationEnable(), 0);
    EXPECT_EQ(epc::isIlluminationEnabled(), 1);
    EXPECT_EQ(epc::illuminationDisable(), 0);
    EXPECT_EQ(epc::isIlluminationEnabled(), 0);
}
