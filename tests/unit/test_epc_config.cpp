// Chip model: clocks and modulation, integration times, register patterns, region of interest,
// the parameter file, print and the string helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/pn.h"
#include "ravik/ravik_epc_api.h"
#include "test_epc_fake.h"

using epc_test::EpcTest;

namespace {

// Whatever the callable prints comes back as text. The callable returns void, so results leave
// through captured references, as with rc in the region of interest test. gtest allows one stdout
// capture at a time, so f must not start another. A failed EXPECT inside f reports to stdout too
// and would land in the returned string.
std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Runs the test in a fresh working directory, so "./config.txt" is its own.
class TempDir {
  public:
    TempDir() {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/epc_cfg_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The old directory is recorded before the change, because the destructor needs it to
        // return. The checks are EXPECT since gtest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~TempDir() {
        // Leave the directory before removing it; otherwise the process would stand in a deleted
        // directory and later relative paths would fail.
        EXPECT_EQ(chdir(old_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

  private:
    std::string dir_;
    char old_[4096] = {};
};

// A file that does not exist gives an empty string, not an error, so a non-empty result also shows
// that the file was created.
std::string readFile(const char *name) {
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces existing content. The stream closes on return, so the text is on disk before
// configLoadParameters reads it.
void writeFile(const char *name, const std::string &text) {
    std::ofstream f(name);
    f << text;
}

// Joins the two parameter bytes, low byte first: 900 is 0x0384 and travels as 0x84, 0x03. Two
// bytes hold at most 65535. Callers assert that a parameter was sent before they index
// fake.params.
uint16_t intgTimeValue(const ravik_param_item_t &p) {
    return static_cast<uint16_t>(p.param_val[0] | (p.param_val[1] << 8));
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------

TEST_F(EpcTest, ChipTypeFollowsPartTypeAndVersion) {
    epc::configSetPartVersion(7);
    epc::configSetPartType(2);
    EXPECT_EQ(epc::pipe().chip.chip_type, 27);
    epc::configSetPartVersion(4);
    EXPECT_EQ(epc::pipe().chip.chip_type, 24);
    epc::configSetPartType(5);
    EXPECT_EQ(epc::pipe().chip.chip_type, 54);
}

// ---- clocks and modulation ----------------------------------------------------------------

TEST_F(EpcTest, SystemClockAndModulationTable) {
    // The rows fit (low five bits of register 130 + 1) x 4 MHz, divided by 2 to the power of bits
    // 4 and 5 of register 129. In the last row 0xE3 counts as 3, giving 16 MHz, and 0xDF counts as
    // 1, halving it to 8000 kHz. The table starts at a quarter of the clock and halves with
    // integer division, so 375 is followed by 187 and 93.
    struct Case {
        uint8_t r130, r129;
        int sysClk;
        int16_t table[6];
    } cases[] = {
        {23, 0x00, 96000, {24000, 12000, 6000, 3000, 1500, 750}},
        {23, 0x10, 48000, {12000, 6000, 3000, 1500, 750, 375}},
        {23, 0x30, 12000, {3000, 1500, 750, 375, 187, 93}},
        {0xE3, 0xDF, 8000, {2000, 1000, 500, 250, 125, 62}},  // only the field bits count
    };
    for (const Case &c : cases) {
        fake.regs[130] = c.r130;
        fake.regs[129] = c.r129;
        EXPECT_EQ(epc::configGetSysClk(), c.sysClk);
        // The search returns the last, lowest entry and also fills the table that the next line
        // reads, so it must run first for each row.
        EXPECT_EQ(epc::configFindModulationFrequencies(), c.table[5]);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(epc::configGetModulationFrequencies()[k], c.table[k]);
    }
    fake.regs[130] = 23;
    fake.regs[129] = 0;
    // Divider value 1 means division by 2, so the modulation period is twice the 10.4167 ns clock
    // period.
    fake.regs[133] = 1;
    EXPECT_NEAR(epc::configGetTPLLClk(), 1e6 / 96000.0, 1e-4);
    EXPECT_NEAR(epc::configGetTModClk(), 20.8333, 1e-4);
    EXPECT_EQ(epc::configGetModFreqCount(), 6);
    EXPECT_EQ(epc::configGetModeCount(), 3);
    EXPECT_EQ(epc::configGetImagingTime(), 15000);
}

// Index k writes 2^k - 1 to register 133, and the frequency is 24000 / (register + 1): index 3
// writes 7 and gives 3000 kHz. Indexes outside 0 to 5 select the 12000 kHz setting here, while
// configGetModFreqMode still reports the index as passed.
TEST_F(EpcTest, ModulationFrequencyByIndex) {
    struct Case {
        int index;
        int reg133;
        int kHz;
    } cases[] = {{0, 0, 24000}, {1, 1, 12000}, {2, 3, 6000},  {3, 7, 3000},
                 {4, 15, 1500}, {5, 31, 750},  {9, 1, 12000}, {-2, 1, 12000}};
    for (const Case &c : cases) {
        EXPECT_EQ(epc::configSetModulationFrequency(c.index, 32), 0);
        EXPECT_EQ(fake.regs[133], c.reg133) << c.index;
        EXPECT_EQ(epc::configGetModulationFrequency(), c.kHz) << c.index;
        EXPECT_EQ(epc::configGetModFreqMode(), c.index);
    }
}

TEST_F(EpcTest, FacadeRefusesModulationIndexOutOfRange) {
    // A marker value that no valid index writes, so an unchanged register shows that the refused
    // calls stopped before reaching the chip.
    fake.regs[133] = 0x55;
    EXPECT_EQ(apiSetModulationFrequency(6, 32), -1);
    EXPECT_EQ(apiSetModulationFrequency(-1, 32), -1);
    EXPECT_EQ(fake.regs[133], 0x55);
    EXPECT_EQ(apiSetModulationFrequency(3, 32), 0);
    EXPECT_EQ(fake.regs[133], 7);
    EXPECT_EQ(epc::configGetModulationFrequency(), 3000);
}

TEST_F(EpcTest, ModulationChangeResendsTheGrayTimeInGrayMode) {
    epc::pipe().chip.integrationTime2D = 900;
    epc::configSetModulationFrequency(1, 32);
    ASSERT_EQ(fake.intgTimeSends(), 1);
    EXPECT_EQ(intgTimeValue(fake.params[0]), 900);
}

// ---- integration times ------------------------------------------------------------------

TEST_F(EpcTest, IntegrationTimeLimits) {
    // Both limits are inclusive: 4000 for the 3D and HDR times, 1000000 for the 2D time. A refused
    // value returns -1 and leaves the stored time as it was, which the getters confirm after the
    // failed calls.
    EXPECT_EQ(epc::configSetIntegrationTime3D(4000, 32), 0);
    EXPECT_EQ(epc::configGetIntegrationTime3D(), 4000);
    EXPECT_EQ(epc::configSetIntegrationTime3D(4001, 32), -1);
    EXPECT_EQ(epc::configSetIntegrationTime3D(-1, 32), -1);
    EXPECT_EQ(epc::configGetIntegrationTime3D(), 4000);
    EXPECT_EQ(epc::configSetIntegrationTime2D(1000000), 0);
    EXPECT_EQ(epc::configSetIntegrationTime2D(1000001), -1);
    EXPECT_EQ(epc::configSetIntegrationTime2D(-5), -1);
    EXPECT_EQ(epc::configGetIntegrationTime2D(), 1000000);
    EXPECT_EQ(epc::configSetIntegrationTime3DHDR(4001), -1);
    EXPECT_EQ(epc::configSetIntegrationTime3DHDR(300), 0);
    EXPECT_EQ(epc::configGetIntegrationTime3DHDR(), 300);
}

TEST_F(EpcTest, AddArgumentThresholdFollowsTheIntegrationTime) {
    // The threshold stays at 80 up to 150 us and then rises by about 0.108 per us, rounded to the
    // nearest integer. For 700 us: 80 + 550 x 0.108 = 139.4, so 139. For 2000 us: 279.8, so 280.
    // Without the floor, 100 us would give about 75.
    struct Case {
        int us, threshold;
    } cases[] = {{700, 139}, {100, 80}, {150, 80}, {151, 80}, {160, 81}, {2000, 280}, {4000, 496}};
    for (const Case &c : cases) {
        ASSERT_EQ(epc::configSetIntegrationTime3D(c.us, 32), 0);
        EXPECT_EQ(epc::configGetDcsAdd_threshold(), c.threshold) << c.us;
    }
}

TEST_F(EpcTest, AddArgumentCalibrationPointsSetTheSlope) {
    epc::configSetIntegrationTime3D(200, 32);
    EXPECT_EQ(epc::configSetAddArgMin(100), 100);
    epc::configSetIntegrationTime3D(1200, 32);
    EXPECT_EQ(epc::configSetAddArgMax(300), 300);
    EXPECT_DOUBLE_EQ(epc::pipe().chip.addArgGain, 0.2);
    // The threshold moves only with the next time set.
    epc::configSetIntegrationTime3D(700, 32);
    EXPECT_EQ(epc::configGetDcsAdd_threshold(), 200);
    // Both points at one time keep the last slope instead of dividing by zero.
    epc::configSetAddArgMin(50);
    EXPECT_DOUBLE_EQ(epc::pipe().chip.addArgGain, 0.5);
    epc::configSetAddArgMax(60);
    EXPECT_DOUBLE_EQ(epc::pipe().chip.addArgGain, 0.5);
}

// Each setter stores its time in either mode but sends it only when its own mode is active: 2D in
// mode 0, 3D in mode 1. Clearing fake.params between steps keeps params[0] the first parameter of
// the step under test.
TEST_F(EpcTest, IntegrationTimeParameterGoesOutInItsOwnMode) {
    epc::configSetIntegrationTime3D(700, 32);  // mode 0: stored only
    EXPECT_EQ(fake.intgTimeSends(), 0);
    epc::configSetIntegrationTime2D(1500);
    ASSERT_EQ(fake.intgTimeSends(), 1);
    EXPECT_EQ(fake.params[0].param_val_len, 2);
    EXPECT_EQ(intgTimeValue(fake.params[0]), 1500);

    fake.params.clear();
    // The 700 us stored earlier in mode 0 goes out now. It precedes the frame mode parameter,
    // which configLoad sends last, so it is found at index 0.
    epc::configLoad(1, 32);  // mode 1 re-applies the 3D time
    ASSERT_EQ(fake.intgTimeSends(), 1);
    EXPECT_EQ(intgTimeValue(fake.params[0]), 700);
    fake.params.clear();
    epc::configSetIntegrationTime2D(2000);
    EXPECT_EQ(fake.intgTimeSends(), 0);
    epc::configSetIntegrationTime3D(1000, 32);
    ASSERT_EQ(fake.intgTimeSends(), 1);
    EXPECT_EQ(intgTimeValue(fake.params[0]), 1000);
}

TEST_F(EpcTest, GrayTimesBeyondTheParameterAreSentAsItsLargestValue) {
    // 70000 does not fit in 16 bits. Plain truncation would send 4464, a far shorter exposure, so
    // the sent value stops at 65535 while the getter keeps the full time.
    epc::configSetIntegrationTime2D(70000);
    ASSERT_EQ(fake.intgTimeSends(), 1);
    EXPECT_EQ(intgTimeValue(fake.params[0]), 65535);
    EXPECT_EQ(epc::configGetIntegrationTime2D(), 70000);
}

TEST_F(EpcTest, HdrTimesProgramMultiplierAndLengths) {
    fake.regs[130] = 24;  // 100 MHz: a modulation period of exactly 10 ns at divider 1
    fake.regs[133] = 0;
    epc::pipe().chip.integrationTime3D = 700;
    epc::pipe().chip.integrationTime3DHDR = 100;
    epc::configSetIntegrationTimesHDR();
    EXPECT_EQ(fake.writesTo(160), std::vector<uint8_t>{0});
    EXPECT_EQ(fake.writesTo(161), std::vector<uint8_t>{2});  // 700 / 655.36 us + 1
    EXPECT_EQ(fake.writesTo(162), std::vector<uint8_t>{0x88});
    EXPECT_EQ(fake.writesTo(163), std::vector<uint8_t>{0xB7});  // 34999: 35000 x 2 x 10 ns
    EXPECT_EQ(fake.writesTo(158), std::vector<uint8_t>{0x13});
    EXPECT_EQ(fake.writesTo(159), std::vector<uint8_t>{0x87});  // 4999
    // With HDR readout on, the 3D setter programs both times.
    fake.log.clear();
    epc::calculationEnableHDR(1);
    EXPECT_EQ(epc::configSetIntegrationTime3D(400, 32), 0);
    EXPECT_EQ(fake.writesTo(161), std::vector<uint8_t>{1});
    EXPECT_EQ(fake.intgTimeSends(), 0);
}

struct HdrCase {
    const char *name;
    int pllReg, dividerReg;  // registers 130 and 133
    int t3, th;              // integration times in us
    int m, l3, lh;           // multiplier and lengths programmed
};

std::ostream &operator<<(std::ostream &os, const HdrCase &c) {
    return os << c.name;
}

class HdrLengths : public EpcTest, public ::testing::WithParamInterface<HdrCase> {};

int programmed16(const epc_test::FakeChip &fake, int reg) {
    const auto hi = fake.writesTo(reg), lo = fake.writesTo(reg + 1);
    return hi.empty() || lo.empty() ? -1 : hi.back() << 8 | lo.back();
}

// Each length is trunc(t / M x 1000 / T - 1) on real numbers.
TEST_P(HdrLengths, FollowTheRealQuotient) {
    const HdrCase c = GetParam();
    fake.regs[130] = static_cast<uint8_t>(c.pllReg);
    fake.regs[133] = static_cast<uint8_t>(c.dividerReg);
    epc::pipe().chip.integrationTime3D = c.t3;
    epc::pipe().chip.integrationTime3DHDR = c.th;
    epc::configSetIntegrationTimesHDR();
    EXPECT_EQ(programmed16(fake, 160), c.m);
    EXPECT_EQ(programmed16(fake, 162), c.l3);
    EXPECT_EQ(programmed16(fake, 158), c.lh);
}

INSTANTIATE_TEST_SUITE_P(
    EpcTest, HdrLengths,
    ::testing::Values(
        // 100 MHz, 10 ns: 4000 us needs M = 7.
        // An HDR time below M still has a length; 1000 / 7 is not cut to 142 first.
        HdrCase{"hdr_below_m", 24, 0, 4000, 5, 7, 57141, 70},
        HdrCase{"no_early_cut", 24, 0, 4000, 1000, 7, 57141, 14284},
        HdrCase{"even_quotients", 24, 0, 700, 100, 2, 34999, 4999},
        // 96 MHz at divider 2 (12 MHz): T = 20.83 ns, 700 us is exactly 33600 periods.
        HdrCase{"whole_periods", 23, 1, 700, 700, 1, 33599, 33599},
        HdrCase{"no_hdr_time", 23, 1, 1, 0, 1, 47, 0},
        HdrCase{"no_3d_time", 23, 1, 0, 3000, 3, 0, 47999}),
    [](const ::testing::TestParamInfo<HdrCase> &i) { return std::string(i.param.name); });

// ---- register patterns ------------------------------------------------------------------

TEST_F(EpcTest, AbsSetsAndClearsBitsFourAndFiveOfTheFourSteps) {
    // 0x8A has bits 4 and 5 clear and others set, so the results prove that only 0x30 is added and
    // removed: 0x8A becomes 0xBA and then 0x8A again.
    for (int r : {34, 37, 40, 43}) fake.regs[r] = 0x8A;
    EXPECT_EQ(apiEnableABS(1, 32), 1);
    for (int r : {34, 37, 40, 43}) EXPECT_EQ(fake.regs[r], 0xBA) << r;
    EXPECT_TRUE(epc::configIsABS(32));
    apiEnableABS(0, 32);
    for (int r : {34, 37, 40, 43}) EXPECT_EQ(fake.regs[r], 0x8A) << r;
    EXPECT_FALSE(epc::configIsABS(32));
    // Bit 4 alone in the first step, with the other three steps cleared, does not count as ABS
    // being on.
    fake.regs[34] = 0x10;
    EXPECT_FALSE(epc::configIsABS(32));
}

TEST_F(EpcTest, DcsCountOfThePiDelayAndDualMgxSwitches) {
    struct Case {
        int piDelay, dualMGX, dcs;
    } cases[] = {{1, 0, 4}, {1, 1, 2}, {0, 0, 2}, {0, 1, 1}};
    for (const Case &c : cases) {
        fake.regs[2] = 0xC5;
        apiEnableDualMGX(c.dualMGX, 32);
        apiEnablePiDelay(c.piDelay, 32);
        EXPECT_EQ(epc::pipe().chip.nDCSTOF, c.dcs);
        EXPECT_EQ(epc::pruGetNDCS(), c.dcs);
        EXPECT_EQ(fake.regs[2], 0xC5 | ((c.dcs - 1) << 4)) << c.piDelay << c.dualMGX;
        EXPECT_EQ(epc::calculationIsPiDelay(), c.piDelay);
        EXPECT_EQ(epc::calculationIsDualMGX(), c.dualMGX);
    }
}

TEST_F(EpcTest, ModeBitAndModeSelection) {
    // The mode lives in bit 6 of register 2; the DCS count bits already set must survive.
    // Arguments are limited to 0 or 1, so 5 acts as 1 and -3 as 0, and the limited value is
    // returned.
    fake.regs[2] = 0x31;
    EXPECT_EQ(apiSelectMode(5, 32), 1);
    EXPECT_EQ(fake.regs[2], 0x71);
    EXPECT_TRUE(epc::calculationIsPN());
    EXPECT_EQ(apiSelectMode(-3, 32), 0);
    EXPECT_EQ(fake.regs[2], 0x31);
    EXPECT_FALSE(epc::calculationIsPN());
}

TEST_F(EpcTest, ConfigLoadSwitchesTheImagingMode) {
    struct Case {
        int mode, currentMode;
    } cases[] = {{1, 1}, {2, 2}, {0, 0}, {7, 0}};
    for (const Case &c : cases) {
        fake.params.clear();
        EXPECT_EQ(epc::configLoad(c.mode, 32), 0);
        EXPECT_EQ(epc::configGetCurrentMode(), c.currentMode);
        ASSERT_FALSE(fake.params.empty());
        const ravik_param_item_t &last = fake.params.back();
        EXPECT_EQ(last.param_id, static_cast<uint32_t>(RAVIK_PARAM_FRAME_MODE));
        EXPECT_EQ(last.param_val_len, 1);
        EXPECT_EQ(last.param_val[0], c.mode);
    }
    fake.regs[2] = 0x00;
    epc::pipe().chip.nDCSTOF = 2;
    epc::configLoad(1, 32);
    EXPECT_EQ(fake.regs[2], 0x10);
}

// The facade's configuration number is not the imaging mode number: configuration 2 ends in mode 0
// with one DCS, whereas configLoad(2) selects mode 2.
TEST_F(EpcTest, LoadConfigSetsTheFrameSourceDcsCount) {
    apiLoadConfig(1, 32);
    EXPECT_EQ(epc::pruGetNDCS(), 4);
    EXPECT_EQ(epc::configGetCurrentMode(), 1);
    apiLoadConfig(2, 32);
    EXPECT_EQ(epc::pruGetNDCS(), 1);
    EXPECT_EQ(epc::configGetCurrentMode(), 0);
}

TEST_F(EpcTest, HorizontalBinningAndRowReduction) {
    fake.regs[148] = 0x42;
    apiEnableHorizontalBinning(1, 32);
    // Horizontal binning sets bits 0 and 4 together, 0x42 | 0x11, and the frame source halves its
    // 320 columns to match. Sensor and frame geometry have to change together.
    EXPECT_EQ(fake.regs[148], 0x53);
    EXPECT_TRUE(epc::readOutIsHorizontalBinning(32));
    EXPECT_EQ(epc::pruGetColReduction(), 2);
    EXPECT_EQ(epc::pruGetNCols(), 160);
    apiEnableHorizontalBinning(0, 32);
    EXPECT_EQ(fake.regs[148], 0x42);
    EXPECT_EQ(epc::pruGetColReduction(), 1);

    // The argument is an exponent limited to 0 to 3 and stored in bits 2 and 3. 0xF3 leaves just
    // those bits clear, so 5 is stored as 3, the register reads 0xFF and the frame source divides
    // rows by 8.
    struct Case {
        int n, exponent;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
    for (const Case &c : cases) {
        fake.regs[148] = 0xF3;
        EXPECT_EQ(apiSetRowReduction(c.n, 32), c.exponent);
        EXPECT_EQ(fake.regs[148], 0xF3 | (c.exponent << 2)) << c.n;
        EXPECT_EQ(epc::pruGetRowReduction(), 1 << c.exponent);
    }
}

TEST_F(EpcTest, VerticalBinningKeepsALargerRowReduction) {
    fake.regs[148] = 0x00;
    apiEnableVerticalBinning(1, 32);
    EXPECT_EQ(fake.regs[148], 0x24);  // bit 5, reduction exponent 1
    EXPECT_TRUE(epc::readOutIsVerticalBinning(32));
    EXPECT_EQ(epc::pruGetRowReduction(), 2);
    // Exponent 3 is stronger than the 1 that binning needs, so enabling again keeps it: 0x20 | 3
    // << 2 = 0x2C. Disabling clears the exponent as well as bit 5; a reduction chosen before is
    // not restored.
    apiSetRowReduction(3, 32);
    apiEnableVerticalBinning(1, 32);
    EXPECT_EQ(fake.regs[148], 0x2C);
    EXPECT_EQ(epc::pruGetRowReduction(), 8);
    apiEnableVerticalBinning(0, 32);
    EXPECT_EQ(fake.regs[148], 0x00);
    EXPECT_EQ(epc::pruGetRowReduction(), 1);
    EXPECT_FALSE(epc::readOutIsVerticalBinning(32));
}

// Bit 7 of register 148 switches the readout, and only the low nibbles of registers 34 and 37
// carry the pattern. Switching off writes its own nibbles, 0 and 5, instead of bringing back what
// was there: register 34 goes from 0xA9 to 0xA4 to 0xA0.
TEST_F(EpcTest, DualMgxReadoutPattern) {
    fake.regs[148] = 0x01;
    fake.regs[34] = 0xA9;
    fake.regs[37] = 0x30;
    epc::readOutEnableDualMGX(1, 32);
    EXPECT_EQ(fake.regs[148], 0x81);
    EXPECT_EQ(fake.regs[34], 0xA4);
    EXPECT_EQ(fake.regs[37], 0x3E);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{148, 34, 37}));
    epc::readOutEnableDualMGX(0, 32);
    EXPECT_EQ(fake.regs[148], 0x01);
    EXPECT_EQ(fake.regs[34], 0xA0);
    EXPECT_EQ(fake.regs[37], 0x35);
}

TEST_F(EpcTest, HdrReadoutPattern) {
    // The high nibble 3 must survive both directions. The low nibbles become 0, 5, A, F when HDR
    // is on and 4, 1, E, B when it is off; bit 3 of register 146 follows the switch.
    for (int r : {34, 37, 40, 43}) fake.regs[r] = 0x30;
    fake.regs[146] = 0x01;
    epc::readOutEnableHDR(1, 32);
    EXPECT_EQ(fake.regs[148], 0x80);
    EXPECT_EQ(fake.regs[34], 0x30);
    EXPECT_EQ(fake.regs[37], 0x35);
    EXPECT_EQ(fake.regs[40], 0x3A);
    EXPECT_EQ(fake.regs[43], 0x3F);
    EXPECT_EQ(fake.regs[146], 0x09);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{148, 34, 37, 40, 43, 146}));
    // Each register is read before it is written.
    ASSERT_EQ(fake.log.size(), 12u);
    for (size_t i = 0; i < 12; i += 2) {
        EXPECT_FALSE(fake.log[i].write);
        EXPECT_TRUE(fake.log[i + 1].write);
        EXPECT_EQ(fake.log[i].base, fake.log[i + 1].base);
    }
    epc::readOutEnableHDR(0, 32);
    EXPECT_EQ(fake.regs[148], 0x00);
    EXPECT_EQ(fake.regs[34], 0x34);
    EXPECT_EQ(fake.regs[37], 0x31);
    EXPECT_EQ(fake.regs[40], 0x3E);
    EXPECT_EQ(fake.regs[43], 0x3B);
    EXPECT_EQ(fake.regs[146], 0x01);
}

// Both indexes are limited to the table instead of being refused, so 9, 12 and the negative values
// still select an entry. The chosen 16-bit value is returned, written high byte first to registers
// 140 and 141, and printed. In register 146 only the low three bits change.
TEST_F(EpcTest, PnPolynomialSelection) {
    fake.regs[146] = 0xF8;
    std::string out;
    out = captureStdout([&] { EXPECT_EQ(epc::pnSelectPolynomial(0, 9, 32), 0x7FE7); });
    EXPECT_EQ(fake.regs[146], 0xF9);
    EXPECT_EQ(fake.regs[140], 0x7F);
    EXPECT_EQ(fake.regs[141], 0xE7);
    EXPECT_NE(out.find("i2cData[0] = 7F\n"), std::string::npos);
    EXPECT_NE(out.find("i2cData[1] = E7\n"), std::string::npos);
    captureStdout([&] { EXPECT_EQ(apiSelectPolynomial(12, 0, 32), 0x011D); });
    EXPECT_EQ(fake.regs[146], 0xFF);
    captureStdout([&] { EXPECT_EQ(epc::pnSelectPolynomial(3, 2, 32), 0x107B); });
    captureStdout([&] { EXPECT_EQ(epc::pnSelectPolynomial(-4, -1, 32), 0x402B); });
}

TEST_F(EpcTest, ChipInformationFromTheInformationMemory) {
    fake.regs[0] = 0x66;
    fake.regs[1] = 0x02;
    const uint8_t mem[7] = {0x03, 0x01, 0x2C, 0x00, 0x7B, 0x09, 0x05};
    int next = 0;
    bool opened = false;
    fake.onWrite = [&](int reg, uint8_t v) {
        if (reg == 17 && v == 245) {
            opened = true;
            next = 0;
        }
    };
    fake.onRead = [&](int reg) { return reg == 18 && opened && next < 7 ? mem[next++] : -1; };
    epc::pipe().chip.sequencerVersion = 9;
    uint16_t info[8] = {};
    EXPECT_EQ(apiGetChipInfo(32, info), 8);
    EXPECT_EQ(info[0], 0x66);
    EXPECT_EQ(info[1], 0x02);
    EXPECT_EQ(info[2], 0x03);
    EXPECT_EQ(info[3], 0x012C);
    EXPECT_EQ(info[4], 0x007B);
    EXPECT_EQ(info[5], 0x09);
    EXPECT_EQ(info[6], 0x05);
    EXPECT_EQ(info[7], 9);
}

// ---- region of interest -----------------------------------------------------------------

TEST_F(EpcTest, RegionOfInterestValidation) {
    // Left and top must be even, right and bottom odd, each pair in order, with x within 0 to 327
    // and y within 0 to 125. Most rejected rows break a single rule: -2 is even but negative, 127
    // is odd but too large, and 12 to 11 has valid parity but is reversed.
    struct Case {
        int l, r, t, b;
        const char *message;  // nullptr: accepted
    } cases[] = {
        {4, 323, 6, 125, nullptr},
        {0, 327, 0, 125, nullptr},
        {4, 9, 6, 7, nullptr},  // the smallest window: 6 x 2
        {5, 323, 6, 125, "bad x coordinates"},
        {4, 322, 6, 125, "bad x coordinates"},
        {4, 3, 6, 125, "bad x coordinates"},
        {4, 329, 6, 125, "bad x coordinates"},
        {-2, 323, 6, 125, "bad x coordinates"},
        {12, 11, 6, 125, "bad x coordinates"},
        {4, 323, 6, 126, "bad y coordinates"},
        {4, 323, 7, 125, "bad y coordinates"},
        {4, 323, -2, 125, "bad y coordinates"},
        {4, 323, 6, 127, "bad y coordinates"},
        {4, 323, 8, 7, "bad y coordinates"},
        {4, 7, 6, 125, "size too small: min size = 6 x 2\n"},
    };
    for (const Case &c : cases) {
        // The log is cleared for each row so that the check for no writes covers this call alone.
        fake.log.clear();
        int rc = 0;
        std::string out = captureStdout([&] { rc = apiSetROI(c.l, c.r, c.t, c.b, 32); });
        if (!c.message) {
            EXPECT_EQ(rc, 0) << c.l << "," << c.r << "," << c.t << "," << c.b;
            EXPECT_EQ(epc::readOutGetTopLeftX(), c.l);
            EXPECT_EQ(epc::readOutGetBottomRightX(), c.r);
            EXPECT_EQ(epc::readOutGetTopLeftY(), c.t);
            EXPECT_EQ(epc::readOutGetBottomRightY(), c.b);
            EXPECT_EQ(epc::pruGetNCols(), c.r - c.l + 1);
            EXPECT_EQ(epc::pruGetNRowsPerHalf(), c.b - c.t + 1);
        } else {
            EXPECT_EQ(rc, -1) << c.l << "," << c.r << "," << c.t << "," << c.b;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            // Validation finishes before the first write, so a refused window leaves no
            // half-programmed region on the chip.
            EXPECT_TRUE(fake.writeOrder().empty());
        }
    }
}

TEST_F(EpcTest, RegionOfInterestRegistersAndGeometry) {
    EXPECT_EQ(apiSetROI(4, 323, 6, 125, 32), 0);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{150, 151, 152, 153, 154, 155}));
    // Each x takes two registers, high byte first: 323 is 0x0143. Each y fits in one.
    const uint8_t expect[6] = {0x00, 0x04, 0x01, 0x43, 6, 125};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fake.regs[150 + i], expect[i]) << 150 + i;
    // 320 columns x 120 rows x 2 halves x 4 DCS x 2 bytes per value = 614400.
    EXPECT_EQ(epc::pruGetExpectedBytes(), 614400);
}

TEST_F(EpcTest, RegionOfInterestMinimumGrowsWithTheReductions) {
    // These setters take exponents, so columns are divided by 2 and rows by 4. The minimum of 6 x
    // 2 applies after reduction and grows to 12 x 8 before it.
    epc::pruSetColReduction(1);
    epc::pruSetRowReduction(2);
    std::string out = captureStdout([&] { EXPECT_EQ(apiSetROI(4, 13, 6, 9, 32), -1); });
    EXPECT_NE(out.find("size too small: min size = 12 x 8\n"), std::string::npos);
    // Exactly the minimum: 12 columns / 2 = 6 and 8 rows / 4 = 2.
    EXPECT_EQ(apiSetROI(4, 15, 6, 13, 32), 0);
    EXPECT_EQ(epc::pruGetNCols(), 6);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 2);
}

// ---- minimum amplitude and hysteresis through the facade --------------------------------

TEST_F(EpcTest, MinimumAmplitudeAndHysteresisThresholds) {
    EXPECT_EQ(apiSetMinAmplitude(30), 30);
    EXPECT_EQ(apiGetMinAmplitude(), 30);
    EXPECT_EQ(apiSetHysteresis(20), 20);
    EXPECT_EQ(epc::pipe().hysteresis.upperThreshold, 30);
    EXPECT_EQ(epc::pipe().hysteresis.lowerThreshold, 10);
    epc::hysteresisUpdate(5, 40);
    EXPECT_EQ(epc::hysteresisIsEnabled(5), 1);
    apiSetMinAmplitude(0);  // keeps the width, clears the verdicts
    EXPECT_EQ(epc::pipe().hysteresis.upperThreshold, 0);
    EXPECT_EQ(epc::pipe().hysteresis.lowerThreshold, -20);
    EXPECT_EQ(epc::hysteresisIsEnabled(5), 0);
}

// ---- parameter file ---------------------------------------------------------------------

TEST_F(EpcTest, ParameterFileRoundTrip) {
    TempDir dir;
    epc::calculationSetAmbientLightFactorOrg(312.5);
    epc::configSetPrint(1);
    epc::calibrateSetDRNUDiffTemp(25);
    epc::calibrateSetDRNUDelay(7);
    epc::calibrateSetDRNUAverage(12);
    epc::calibrateSetTempCoef(1.234567, 4);
    epc::calibrateSetTempCoef(2.5, 2);
    epc::calibrateSetSpeedOfLightDiv2(149896229.0);
    ASSERT_EQ(epc::configSaveParameters(), 0);
    EXPECT_EQ(readFile("config.txt"),
              "312.500000\n1\n25\n7\n12\n1.234567\n2.500000\n149896229.00\n");

    epc::calculationSetAmbientLightFactorOrg(1);
    epc::configSetPrint(0);
    epc::calibrateSetDRNUDiffTemp(0);
    epc::calibrateSetDRNUDelay(0);
    epc::calibrateSetDRNUAverage(0);
    epc::calibrateSetTempCoef(0, 4);
    epc::calibrateSetTempCoef(0, 2);
    epc::calibrateSetSpeedOfLightDiv2(1.0);
    epc::pipe().chip.integrationTime3D = 625;
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactorOrg(), 312.5);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactor(), 312.5 / 25.0);
    EXPECT_EQ(epc::configPrint(), 1);
    EXPECT_EQ(epc::calibrateGetDRNUDiffTemp(), 25);
    EXPECT_EQ(epc::calibrateGetDRNUDelay(), 7);
    EXPECT_EQ(epc::calibrateGetDRNUAverage(), 12);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(4), 1.234567);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(5), 1.234567);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), 2.5);
    EXPECT_DOUBLE_EQ(epc::calibrateGetSpeedOfLightDiv2(), 149896229.0);
}

TEST_F(EpcTest, PartialParameterFileSetsOnlyItsLines) {
    TempDir dir;
    epc::calibrateSetDRNUDelay(44);
    epc::calibrateSetTempCoef(1.7, 2);
    writeFile("config.txt", "400.0 base factor\n0x2\n017 tenths\n");
    epc::pipe().chip.integrationTime3D = 400;
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactorOrg(), 400.0);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactor(), 20.0);
    EXPECT_EQ(epc::configPrint(), 2);                // hexadecimal
    EXPECT_EQ(epc::calibrateGetDRNUDiffTemp(), 15);  // octal
    EXPECT_EQ(epc::calibrateGetDRNUDelay(), 44);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), 1.7);
}

TEST_F(EpcTest, ParameterFileLinesWithoutNumbersGiveZero) {
    TempDir dir;
    // A line without a leading number counts as 0 and still takes its position, unlike an absent
    // line, which changes nothing. The empty line, " abc" and "x5" fill the first three settings,
    // so 9 is the delay and the eighth line, 4, is the speed of light value.
    writeFile("config.txt", "\n abc\nx5\n9\n1\n2\n3\n4\n5\n6\n");
    epc::configSetPrint(3);
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_EQ(epc::calculationGetAmbientLightFactor(), 0.0);  // no factor: 0 / sqrt(t)
    EXPECT_EQ(epc::configPrint(), 0);
    EXPECT_EQ(epc::calibrateGetDRNUDiffTemp(), 0);
    EXPECT_EQ(epc::calibrateGetDRNUDelay(), 9);
    EXPECT_DOUBLE_EQ(epc::calibrateGetSpeedOfLightDiv2(), 4.0);  // lines past the eighth ignored
}

TEST_F(EpcTest, ParameterFileTakesTheFirstWordAfterLeadingBlanks) {
    TempDir dir;
    writeFile("config.txt",
              "  400.0 base\n\t2\n \t017\n   9 ms\n 3\n  1.5\n\t2.25\n   1000.5  c/2\n");
    epc::pipe().chip.integrationTime3D = 400;
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactorOrg(), 400.0);
    EXPECT_EQ(epc::configPrint(), 2);
    EXPECT_EQ(epc::calibrateGetDRNUDiffTemp(), 15);  // still octal
    EXPECT_EQ(epc::calibrateGetDRNUDelay(), 9);
    EXPECT_EQ(epc::calibrateGetDRNUAverage(), 3);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(4), 1.5);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), 2.25);
    EXPECT_DOUBLE_EQ(epc::calibrateGetSpeedOfLightDiv2(), 1000.5);
}

// Values that no computation can use keep the one in force: a speed of light that is not a
// positive number, a temperature coefficient that is not a finite one.
TEST_F(EpcTest, ParameterFileKeepsValuesForUnusableWords) {
    struct Case {
        int line;
        const char *word;
    };
    const Case cases[] = {{8, "0"},   {8, ""},      {8, "abc"},   {8, "-3e8"},  {8, "nan"},
                          {8, "inf"}, {8, "1e999"}, {6, "nan"},   {6, "1e999"}, {6, "-inf"},
                          {7, "nan"}, {7, "inf"},   {7, "-1e999"}};
    for (const Case &c : cases) {
        TempDir dir;
        epc::calibrateSetTempCoef(1.56131, 4);
        epc::calibrateSetTempCoef(1.7, 2);
        epc::calibrateSetSpeedOfLightDiv2(149896229.0);
        const char *words[8] = {"250", "0", "0", "0", "0", "1.25", "1.5", "1000.5"};
        words[c.line - 1] = c.word;
        std::string text;
        for (const char *w : words) text += std::string(w) + "\n";
        writeFile("config.txt", text);
        ASSERT_EQ(epc::configLoadParameters(), 0);
        EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(4), c.line == 6 ? 1.56131 : 1.25) << c.word;
        EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), c.line == 7 ? 1.7 : 1.5) << c.word;
        EXPECT_DOUBLE_EQ(epc::calibrateGetSpeedOfLightDiv2(), c.line == 8 ? 149896229.0 : 1000.5)
            << c.word;
    }
}

TEST_F(EpcTest, FacadeRefusesUnusableSpeedsAndCoefficientsAndKeepsTheFile) {
    TempDir dir;
    ASSERT_EQ(apiSetSpeedOfLight(299792458.0), 0);
    ASSERT_EQ(apiSetTempCoef(1.25), 0);
    const std::string saved = readFile("config.txt");
    for (double v : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        captureStdout([&] { EXPECT_EQ(apiSetSpeedOfLight(v), -1) << v; });
        EXPECT_DOUBLE_EQ(apiGetSpeedOfLightDev2(), 149896229.0);
    }
    for (double v : {double(NAN), double(INFINITY), -double(INFINITY)})
        EXPECT_EQ(apiSetTempCoef(v), -1) << v;
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), 1.25);
    EXPECT_EQ(readFile("config.txt"), saved);
}

TEST_F(EpcTest, ParameterFileWithAnEndlessLineReadsItsFirstWord) {
    TempDir dir;
    writeFile("config.txt", "300.5 " + std::string(4 << 20, '#') + "\n2\n");
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_DOUBLE_EQ(epc::calculationGetAmbientLightFactorOrg(), 300.5);
    EXPECT_EQ(epc::configPrint(), 2);
}

// Whatever the library saves it reads back as it was, however many digits "%f" needs.
TEST_F(EpcTest, ParameterFileReadsBackLongNumbersWhole) {
    TempDir dir;
    epc::calculationSetAmbientLightFactorOrg(5.92e52);
    epc::calibrateSetTempCoef(-3.5e40, 4);
    epc::calibrateSetSpeedOfLightDiv2(1.25e60);
    ASSERT_EQ(epc::configSaveParameters(), 0);
    const std::string saved = readFile("config.txt");
    ASSERT_GT(saved.find('\n'), 50u);  // a first line longer than any fixed word buffer

    epc::calculationSetAmbientLightFactorOrg(1);
    epc::calibrateSetTempCoef(1, 4);
    epc::calibrateSetSpeedOfLightDiv2(1);
    ASSERT_EQ(epc::configLoadParameters(), 0);
    EXPECT_EQ(epc::calculationGetAmbientLightFactorOrg(), 5.92e52);
    EXPECT_EQ(epc::calibrateGetTempCoef(4), -3.5e40);
    EXPECT_EQ(epc::calibrateGetSpeedOfLightDiv2(), 1.25e60);
    ASSERT_EQ(epc::configSaveParameters(), 0);
    EXPECT_EQ(readFile("config.txt"), saved);
}

TEST_F(EpcTest, MissingParameterFileFails) {
    TempDir dir;
    EXPECT_EQ(epc::configLoadParameters(), -1);
}

// Each facade setter saves the whole parameter file, so one read at the end shows all three
// changes.
TEST_F(EpcTest, FacadeSettersRewriteTheParameterFile) {
    TempDir dir;
    std::string out = captureStdout([] { apiSetSpeedOfLight(299792458.0); });
    EXPECT_NE(out.find("apiSetSpeedOflight: 299792458.00\n"), std::string::npos);
    // The setter takes the full speed of light and stores half of it, which is also what the file
    // holds.
    EXPECT_DOUBLE_EQ(apiGetSpeedOfLightDev2(), 149896229.0);
    // Stored in tenths and truncated, not rounded: 2.57 becomes 25.
    apiSetDRNUDiffTemp(2.57);
    apiPrint(2);
    const std::string text = readFile("config.txt");
    // The leading newline ties the match to whole lines: print level 2, followed by the
    // temperature difference 25.
    EXPECT_NE(text.find("\n2\n25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("149896229.00\n"), std::string::npos);
}

TEST_F(EpcTest, InitialisationWritesAMissingParameterFile) {
    TempDir dir;
    epc::configInit(32);
    EXPECT_FALSE(readFile("config.txt").empty());
    // Start values, loop bypass, geometry, modulation table.
    EXPECT_EQ(epc::pipe().chip.gX, 0x10);
    EXPECT_EQ(epc::pipe().chip.gY, 0x39);
    EXPECT_EQ(epc::pipe().chip.gM, 0x34);
    EXPECT_EQ(epc::pipe().chip.gC, 0x8D);
    EXPECT_EQ(epc::pipe().chip.gZ, -268);
    EXPECT_EQ(epc::configGetSequencerVersion(), 9);
    EXPECT_EQ(epc::configGetModulationFrequency(), 12000);
    EXPECT_EQ(fake.writesTo(139), std::vector<uint8_t>{2});
    EXPECT_EQ(fake.regs[174], 1);
    EXPECT_EQ(epc::pruGetExpectedBytes(), 614400);
    EXPECT_EQ(epc::configGetModulationFrequencies()[1], 12000);
    EXPECT_EQ(epc::atanLUT[4095], 3750);
    // Without distance-image calibration the DRNU correction stays off.
    EXPECT_EQ(epc::configIsEnabledDRNUCorrection(), 0);
}

TEST_F(EpcTest, InitialisationOfAnEpc635) {
    TempDir dir;
    // The part type has to be set before configInit, which chooses the pixel mask, overflow limits
    // and geometry from it.
    epc::configSetPartType(4);
    epc::configInit(32);
    EXPECT_EQ(epc::calculatorGetPixelMask(), 0xFFFF);
    EXPECT_EQ(epc::adcOverflowGetMin(), 16);
    EXPECT_EQ(epc::adcOverflowGetMax(), 65503);
    EXPECT_EQ(fake.regs[203], 99);
    EXPECT_EQ(epc::pruGetNCols(), 160);
    EXPECT_EQ(epc::pruGetNumberOfHalves(), 1);
    EXPECT_EQ(epc::calibrateGetWidth(), 160);
    EXPECT_EQ(epc::calibrateGetHeight(), 60);
}

// ---- print and helpers ------------------------------------------------------------------

TEST_F(EpcTest, PrintIsGatedByTheLevelAndBounded) {
    // Output needs a non-zero first argument and a level no higher than the configured one.
    // Suppressed calls return 0; otherwise the result is the number of characters printed, 4 for
    // "v=5" and its newline.
    epc::configSetPrint(1);
    std::string out = captureStdout([] { EXPECT_EQ(epc::print(1, 2, "%s", "hidden"), 0); });
    EXPECT_TRUE(out.empty());
    out = captureStdout([] { EXPECT_EQ(epc::print(0, 0, "%s", "off"), 0); });
    EXPECT_TRUE(out.empty());
    epc::configSetPrint(2);
    out = captureStdout([] { EXPECT_EQ(epc::print(1, 2, "v=%d\n", 5), 4); });
    EXPECT_EQ(out, "v=5\n");
    const std::string longText(600, 'q');
    // 600 characters are cut to 512, and the return value is the printed length, not the length
    // asked for.
    out = captureStdout([&] { EXPECT_EQ(epc::print(1, 0, "%s", longText.c_str()), 512); });
    EXPECT_EQ(out, std::string(512, 'q'));
}

TEST(EpcHelpers, NumbersFromText) {
    EXPECT_EQ(epc::helperStringToInteger("42"), 42);
    EXPECT_EQ(epc::helperStringToInteger("0x1F"), 31);
    EXPECT_EQ(epc::helperStringToInteger("017"), 15);
    EXPECT_EQ(epc::helperStringToInteger("-12 rest"), -12);
    EXPECT_EQ(epc::helperStringToInteger("abc"), 0);
    // Values too large for 32 bits stop at the maximum instead of wrapping.
    EXPECT_EQ(epc::helperStringToInteger("99999999999"), INT32_MAX);
    EXPECT_DOUBLE_EQ(epc::helperStringToDouble("2.5e1"), 25.0);
    EXPECT_DOUBLE_EQ(epc::helperStringToDouble("x"), 0.0);
    EXPECT_EQ(epc::helperStringToHex("FF"), 255);
    EXPECT_EQ(epc::helperStringToHex("1a"), 26);
    // The hexadecimal helper accepts one byte: 0x100 is refused with -1. Text without digits gives
    // 0, which a caller cannot tell from a real zero.
    EXPECT_EQ(epc::helperStringToHex("100"), -1);
    EXPECT_EQ(epc::helperStringToHex("zz"), 0);
}

TEST(EpcHelpers, ParseCommandBoundsWordsAndLength) {
    static char table[epc::kParseMaxWords][epc::kParseWordStride];
    // The result is the index of the last word, not the count: three words give 2, and no words
    // give -1.
    EXPECT_EQ(epc::helperParseCommand("  w 12  0x3\n", table), 2);
    EXPECT_STREQ(table[0], "w");
    EXPECT_STREQ(table[1], "12");
    EXPECT_STREQ(table[2], "0x3");
    EXPECT_EQ(epc::helperParseCommand("", table), -1);
    EXPECT_EQ(epc::helperParseCommand("   ", table), -1);

    const std::string longWord(80, 'k');
    EXPECT_EQ(epc::helperParseCommand((longWord + " b").c_str(), table), 1);
    // A word keeps at most 49 characters. The rest is skipped, not carried into the next entry, so
    // "b" still lands at index 1.
    EXPECT_EQ(std::string(table[0]), std::string(49, 'k'));
    EXPECT_STREQ(table[1], "b");

    std::string many;
    for (int i = 0; i < 300; ++i) many += std::to_string(i) + " ";
    // Words after the 256th are dropped, so the index ends at 255 and the table is not overrun.
    EXPECT_EQ(epc::helperParseCommand(many.c_str(), table), 255);
    EXPECT_STREQ(table[255], "255");
}

TEST(EpcHelpers, IntervalCheckIsUnsigned) {
    // True once the unsigned difference reaches the interval: 100 passes and 99 does not. An
    // interval of 0 is never due.
    EXPECT_TRUE(epc::helperIntervalCheck(100, 200, 100));
    EXPECT_FALSE(epc::helperIntervalCheck(100, 199, 100));
    EXPECT_FALSE(epc::helperIntervalCheck(100, 500, 0));
    // The counter has wrapped: 0x10 - 0xFFFFFFF0 is 0x20 in 32-bit unsigned arithmetic. A signed
    // or wider comparison would break here.
    EXPECT_TRUE(epc::helperIntervalCheck(0xFFFFFFF0u, 0x10u, 0x20u));
}

TEST(EpcVersion, KitVersion) {
    // The version packs into one number as major x 10000 + minor x 100 + patch: 2, 8 and 0 give
    // 20800.
    EXPECT_EQ(apiGetVersion(), 20800);
    EXPECT_EQ(epc::getMajor(), 2);
    EXPECT_EQ(epc::getMinor(), 8);
    EXPECT_EQ(epc::getPatch(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(apiTest(17), 17);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test... ");
    // Only the low 16 bits of the argument come back, so 0x12345 returns 0x2345.
    EXPECT_EQ(apiSetEnableImaging(0x12345), 0x2345);
}
