// Corrections of the sorted phase image: phase offset, DRNU modes 1 and 2 (against a plain
// reference), temperature compensation, ambient light, grayscale, and the switches with their
// register writes.
#include <cfenv>
#include <cmath>
#include <ostream>
#include <random>

#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "support/isa_levels.h"
#include "test_epc2_support.h"

using namespace epc2_test;

namespace {

// One calibration step in phase counts, about 716.2. The 12491 is 149896229 / 12000 cut to whole
// millimetres; using the uncut number would shift the expected results.
constexpr double kS = 298.2 * 30000.0 / 12491.0;  // step at 12 MHz, 298.2 mm
// Counts for each unit of temperature difference, about 4.083; a difference of 10 moves a pixel by
// 40.83.
constexpr double kK = 1.7 * 30000.0 / 12491.0;    // EPC660 slope at 12 MHz

// Writes the same 16-bit value four times, low byte first, so the resulting frame temperature is
// the same whether one word or all four are used. Masking the shifted value keeps the bits of a
// negative temperature too.
void setHeaderTemperature(int16_t t) {
    uint8_t b[8];
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = static_cast<uint8_t>(t & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>((t >> 8) & 0xFF);
    }
    epc::temperatureSetTemperatureByFrameHeader(b);
}

// Distance images of a 4 x 2 grid: image k = 1000 + 1000 k, with a few special pixels.
class Epc2Drnu : public Epc2Test {
  protected:
    void SetUp() override {
        Epc2Test::SetUp();
        smallImage(4, 1);
        epc::calibrateSetWidth(4);
        epc::calibrateSetHeight(2);
        epc::calibrateSetNumDistances(6);
        std::vector<uint16_t> v;
        for (int k = 0; k < 6; ++k) {
            for (int p = 0; p < 8; ++p) v.push_back(static_cast<uint16_t>(1000 + 1000 * k));
        }
        const uint16_t falling[6] = {1000, 900, 800, 700, 600, 6000};
        for (int k = 0; k < 6; ++k) {
            v[k * 8 + 5] = 4444;        // pixel 5: no calibration (min = max)
            v[k * 8 + 6] = falling[k];  // pixel 6: the search runs out below slot 0
        }
        writeImages(1, v);
        ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
        epc::pipe().calibration.gStepCalMM = 298.2;
        epc::calculationSetEnableDRNU(2);
    }
    std::vector<uint16_t> run(std::vector<uint16_t> img) {
        epc::calculationCorrectDRNU2_opt(img.data(), img.data());
        return img;
    }
};

// ---- phase offset ---------------------------------------------------------------------------

TEST_F(Epc2Test, OffsetWrapsIntoOnePeriodAndLeavesMarkers) {
    smallImage(4, 1);
    epc::calibrationSetOffsetPhase(-6600);
    // -6600 acts as +23400 within the period of 30000: 7000 becomes 30400 and wraps to 400, and
    // 6600 lands exactly on 0. 65301 is next to a marker but is none, so it is shifted like a
    // phase: 88701 leaves 28701.
    std::vector<uint16_t> img = {100, 7000, 65300, 65400, 65500, 29999, 65301, 6600};
    epc::calculationAddOffset(img.data());
    const std::vector<uint16_t> want = {23500, 400, 65300, 65400, 65500, 23399, 28701, 0};
    EXPECT_EQ(img, want);

    for (int offset : {INT32_MAX, INT32_MIN, 90001, -90001}) {
        epc::calibrationSetOffsetPhase(offset);
        std::vector<uint16_t> v = {0, 65300, 1, 2, 3, 4, 5, 6};
        epc::calculationAddOffset(v.data());
        // In C++ the remainder of a negative number is negative, so a second step brings it into 0
        // to 29999: -90001 leaves -1, which becomes 29999. An input of 0 must come out as exactly
        // this number.
        const int64_t a = ((static_cast<int64_t>(offset) % 30000) + 30000) % 30000;
        EXPECT_EQ(v[0], a) << offset;
        EXPECT_EQ(v[1], 65300);
        for (uint16_t x : v) EXPECT_TRUE(x < 30000 || x == 65300);
    }
}

TEST_F(Epc2Test, OffsetInEachDrnuMode) {
    smallImage(4, 1);
    epc::pipe().calibration.gOffsetDRNU = 500;
    // Mode 1: the phase offset in force.
    epc::calculationSetEnableDRNU(1);
    epc::calibrationSetOffsetPhase(-1000);
    std::vector<uint16_t> v = {100, 65400, 0, 0, 0, 0, 0, 0};
    epc::calculationAddOffset(v.data());
    EXPECT_EQ(v[0], 29100);
    EXPECT_EQ(v[1], 65400);
    // Mode 2 with the default offset in force: trunc(885000 / 1249) = 708, whatever is set.
    epc::calculationSetEnableDRNU(2);
    epc::calibrationEnableDefaultOffset(1);
    epc::calibrationSetOffsetPhase(12345);
    v = {0, 29500, 65500, 0, 0, 0, 0, 0};
    epc::calculationAddOffset(v.data());
    EXPECT_EQ(v[0], 708);
    EXPECT_EQ(v[1], 208);
    EXPECT_EQ(v[2], 65500);
    // Mode 2 with it off: the phase offset plus the DRNU offset.
    epc::calibrationEnableDefaultOffset(0);
    epc::calibrationSetOffsetPhase(-1000);
    v = {100, 0, 0, 0, 0, 0, 0, 0};
    epc::calculationAddOffset(v.data());
    EXPECT_EQ(v[0], 29600);
}

TEST_F(Epc2Test, OffsetInCentimetres) {
    EXPECT_EQ(epc::calibrationSetOffset(100, epc::kChipAddress), 0);
    // The exact result is 2401.66; the fraction is cut, not rounded.
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), 2401);  // 100 x 30000 / 1249.135
    epc::calibrationSetDefaultOffsetPhase(2401);
    // The way back cuts as well: 2401 counts are 99.97 cm, so 100 cm set does not read back as
    // 100.
    EXPECT_EQ(epc::calibrationGetOffset(epc::kChipAddress), 99);
    epc::calibrationSetOffsetPhase(5);
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), 2401);
    EXPECT_EQ(epc::calibrationIsDefaultEnabled(), 1);
    // Switching the default off again does not bring back an earlier offset; the value in force at
    // that moment simply stays.
    epc::calibrationSetOffsetPhase(5);
    epc::calibrationEnableDefaultOffset(0);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), 5);
    EXPECT_EQ(epc::calibrationIsDefaultEnabled(), 0);
}

// ---- switches -------------------------------------------------------------------------------

TEST_F(Epc2Test, SwitchingDrnuWritesTheLoopRegistersAndTheOffsets) {
    epc::pipe().calibration.gOffsetDRNU = 8364;
    epc::calibrationSetOffsetPhase(-6600);
    fake.log.clear();
    epc::calculationSetEnableDRNU(2);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{0x71, 0x72, 0x73, 0xAE}));
    EXPECT_EQ(fake.regs[0xAE], 4);
    EXPECT_EQ(fake.regs[0x71], 0);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -7655);
    epc::calibrationSetOffsetPhase(0);
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -7655);

    epc::calibrationSetOffsetPhase(-6600);
    epc::calculationSetEnableDRNU(0);
    EXPECT_EQ(fake.regs[0xAE], 1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -6600);  // left alone
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), 0);  // default now the FPN default

    fake.log.clear();
    epc::calculationSetEnableTemperature(1);
    EXPECT_EQ(fake.writeOrder(), (std::vector<int>{0x71, 0x72, 0x73, 0xAE}));
    EXPECT_EQ(fake.regs[0xAE], 1);
    epc::calculationSetEnableDRNU(1);
    epc::calculationSetEnableTemperature(0);
    EXPECT_EQ(fake.regs[0xAE], 4);
    EXPECT_EQ(epc::calculationGetEnableTemperature(), 0);
}

TEST_F(Epc2Test, TemperatureCoefficientByPartType) {
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(4), 1.56131);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(5), 1.56131);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(2), 1.7);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(3), 1.7);
    // Types 4 and 5 share one coefficient, so setting it for 5 changes it for 4, while the value
    // for the other types stays at 1.7.
    epc::calibrateSetTempCoef(2.5, 5);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(4), 2.5);
    EXPECT_DOUBLE_EQ(epc::calibrateGetTempCoef(0), 1.7);
    EXPECT_EQ(epc::calibrateGetoffsetPhaseDefaultFPN(), 0);
}

// ---- DRNU mode 1 ------------------------------------------------------------------------------

TEST_F(Epc2Test, DrnuLookUpTableSlotSelection) {
    smallImage(4, 1);
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(2);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gOffsetDRNU = 1000;
    ASSERT_TRUE(epc::calibrationLutEnsure("test"));
    for (int k = 0; k < 50; ++k) epc::pipe().calibration.drnuLut[k][1][2] = 10 * k + 1;
    epc::calculationSetEnableDRNU(1);
    struct {
        uint16_t in, out;
    } cases[] = {
        {3149, 3149 - 31},                      // (3149 - 1000) / S = 3.0 -> slot 3
        {999, 999 - 421},                       // just below the offset wraps: slot 42
        {1000, 1000 - 1},                       // slot 0
        {1358, 1358 - 1},                       // 0.4999 S: still slot 0
        {1359, 1359 - 11},                      // 0.5006 S: slot 1
        {30, static_cast<uint16_t>(30 - 411)},  // wraps to slot 41, result below zero wraps too
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> img(8, 65300);
        img[6] = c.in;  // row 1, column 2
        epc::calculationCorrectDRNU(img.data());
        EXPECT_EQ(img[6], c.out) << c.in;
        EXPECT_EQ(img[0], 65300);
    }
    // Slots beyond 49 and below 0 are clamped.
    epc::pipe().calibration.gStepCalMM = 5.0;
    std::vector<uint16_t> img(8, 0);
    img[6] = 20000;
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img[6], 20000 - 491);
    epc::pipe().calibration.gOffsetDRNU = 40000;
    img[6] = 100;  // d = -39900 + 30000 < 0
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img[6], 100 - 1);
}

TEST_F(Epc2Test, DrnuLookUpTableTemperatureSlopeAndMarkers) {
    smallImage(4, 1);
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(2);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gOffsetDRNU = 1000;
    epc::pipe().calibration.gTempCal = 300;
    ASSERT_TRUE(epc::calibrationLutEnsure("test"));
    for (int k = 0; k < 50; ++k) epc::pipe().calibration.drnuLut[k][0][0] = 10 * k + 1;
    epc::calculationSetEnableDRNU(1);
    epc::calculationSetEnableTemperature(1);
    setHeaderTemperature(310);
    std::vector<uint16_t> img = {3149, 65300, 65400, 65500, 65299, 0, 0, 0};
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img[0], 3087);  // 3149 - 31 - 10 x 3.12262, rounded
    EXPECT_EQ(img[1], 65300);
    EXPECT_EQ(img[2], 65400);
    EXPECT_EQ(img[3], 65500);
    EXPECT_EQ(img[4], static_cast<uint16_t>(std::lround(65299 - 10 * 3.12262)));
    // The ambient-light correction's difference replaces the frame temperature.
    epc::calculationSetEnableAmbientLight(1);
    epc::calculationSetDiffTemp(-20);
    img = {3149, 0, 0, 0, 0, 0, 0, 0};
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img[0], 3180);  // 3149 - 31 + 62.45
    // Off: no change at all.
    epc::calculationSetEnableDRNU(0);
    img = {3149, 0, 0, 0, 0, 0, 0, 0};
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img[0], 3149);
}

// A table never loaded is not allocated, and corrects as the zero table it stands for: nothing
// without the temperature compensation, the temperature shift with it.
TEST_F(Epc2Test, DrnuLookUpTableAbsentCorrectsAsAZeroTable) {
    smallImage(4, 1);
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(2);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gOffsetDRNU = 1000;
    epc::pipe().calibration.gTempCal = 300;
    setHeaderTemperature(310);
    epc::calculationSetEnableDRNU(1);
    const std::vector<uint16_t> in = {3149, 65300, 0, 29999, 1000, 5, 65500, 9};
    for (int temperature : {0, 1}) {
        epc::calculationSetEnableTemperature(temperature);
        std::vector<uint16_t> absent = in;
        epc::calculationCorrectDRNU(absent.data());
        EXPECT_FALSE(epc::pipe().calibration.drnuLut);
        if (temperature == 0) {
            EXPECT_EQ(absent, in);
        }
        ASSERT_TRUE(epc::calibrationLutEnsure("test"));  // zeros
        std::vector<uint16_t> zeros = in;
        epc::calculationCorrectDRNU(zeros.data());
        EXPECT_EQ(absent, zeros) << temperature;
        epc::pipe().calibration.drnuLut.reset();
        epc::pipe().calibration.drnuLutTemp.reset();
    }
}

TEST_F(Epc2Test, DrnuLookUpTableLeavesPixelsOffTheGridAlone) {
    smallImage(4, 1);
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(1);
    epc::pipe().calibration.gStepCalMM = 298.2;
    ASSERT_TRUE(epc::calibrationLutEnsure("test"));
    for (int k = 0; k < 50; ++k) {
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 4; ++c) epc::pipe().calibration.drnuLut[k][r][c] = 7;
        }
    }
    epc::calculationSetEnableDRNU(1);
    std::vector<uint16_t> img(8, 5000);
    epc::calculationCorrectDRNU(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{4993, 4993, 5000, 5000, 5000, 5000, 5000, 5000}));
}

// ---- DRNU mode 2 ------------------------------------------------------------------------------

TEST_F(Epc2Drnu, InterpolatesBetweenImages) {
    // In order: between two images, at the minimum, at the maximum, just below the maximum,
    // exactly on an image, the constant pixel, a marker, and one count above the minimum.
    std::vector<uint16_t> in = {4500, 1000, 6000, 5999, 2000, 4444, 65400, 1001};
    const std::vector<uint16_t> out = run(in);
    EXPECT_EQ(out[0], std::lround(3.5 * kS));                    // halfway between images 3 and 4
    EXPECT_EQ(out[1], 65300);                                    // at the minimum
    EXPECT_EQ(out[2], 65500);                                    // at the maximum
    EXPECT_EQ(out[3], std::lround(4 * kS + kS * 999 / 1000.0));  // last pair
    // An image's own value belongs to the slot that starts there, so 2000 gives one whole step
    // with no fraction. Only the maximum is excluded, because no image follows it.
    EXPECT_EQ(out[4], std::lround(kS));                          // exactly image 1
    EXPECT_EQ(out[5], 4444);                                     // no calibration: kept
    EXPECT_EQ(out[6], 65400);                                    // markers pass
    EXPECT_EQ(out[7], std::lround(kS / 1000.0));
}

// Pixels 0 ... 3 calibrated across the phase wrap (image 4 is 30000, read as 0): their images are
// stored turned so that they rise, and measured values are turned alike, on either side of the
// wrap; the span no image covers is split at its middle (raw 12750) into too near and too far.
// Pixels 4 ... 7 do not cross it and stay as they were.
TEST_F(Epc2Drnu, ImagesAcrossThePhaseWrapAreTurnedAndValuesWithThem) {
    std::vector<uint16_t> v;
    for (int k = 0; k < 6; ++k) {
        for (int p = 0; p < 8; ++p) {
            v.push_back(
                static_cast<uint16_t>(p < 4 ? (24000 + 1500 * k) % 30000 : 1000 + 1000 * k));
        }
    }
    writeImages(1, v);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    EXPECT_TRUE(epc::pipe().calibration.distImagesTurned[1]);
    EXPECT_EQ(epc::calibrateGetDistImagePixel(0), (24000 + 17250) % 30000);
    EXPECT_EQ(epc::calibrateGetDistImagePixel(4), 1000);
    const std::vector<uint16_t> out = run({29250, 750, 23000, 5000, 4500, 65400, 1000, 6500});
    EXPECT_EQ(out[0], std::lround(3.5 * kS));  // before the wrap
    EXPECT_EQ(out[1], std::lround(4.5 * kS));  // after it
    EXPECT_EQ(out[2], 65300);                  // nearer than image 0
    EXPECT_EQ(out[3], 65500);                  // farther than image 5
    EXPECT_EQ(out[4], std::lround(3.5 * kS));
    EXPECT_EQ(out[5], 65400);
    EXPECT_EQ(out[6], 65300);
    EXPECT_EQ(out[7], 65500);
    // Images that rise within the period are not turned.
    for (int k = 0; k < 6; ++k) {
        for (int p = 0; p < 4; ++p)
            v[static_cast<size_t>(k * 8 + p)] = static_cast<uint16_t>(100 + 10 * k);
    }
    writeImages(1, v);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    EXPECT_FALSE(epc::pipe().calibration.distImagesTurned[1]);
    EXPECT_EQ(epc::calibrateGetDistImagePixel(0), 100);
}

TEST_F(Epc2Drnu, BelowMinimumAboveMaximumAndTemperatureShift) {
    epc::calculationSetEnableTemperature(1);
    epc::pipe().calibration.gTempCal = 300;
    setHeaderTemperature(310);  // T = 10, shift 40.83
    std::vector<uint16_t> in = {4541, 1040, 6041, 6040, 1041, 4444, 65300, 65500};
    const std::vector<uint16_t> out = run(in);
    EXPECT_EQ(out[0], std::lround(3 * kS + kS * (4541 - 10 * kK - 4000) / 1000.0));
    EXPECT_EQ(out[1], 65300);  // 1040 - 40.8 is below the minimum
    EXPECT_EQ(out[2], 65500);  // 6041 - 40.8 at or above the maximum
    EXPECT_EQ(out[3], std::lround(4 * kS + kS * (6040 - 10 * kK - 5000) / 1000.0));
    EXPECT_EQ(out[4], std::lround(kS * (1041 - 10 * kK - 1000) / 1000.0));
    EXPECT_EQ(out[5], std::lround(4444 - 10 * kK));  // only temperature-compensated
    EXPECT_EQ(out[6], 65300);
    EXPECT_EQ(out[7], 65500);
}

TEST_F(Epc2Drnu, SearchGivesUpAndKeepsTheValue) {
    std::vector<uint16_t> in(8, 65300);
    // The start slot is (650 - 600) x 6 / 5400, cut to 0. Image 0 holds 1000, more than 650, so
    // the search steps down to slot -1 and ends, although 650 lies between images 4 and 5.
    in[6] = 650;  // falling images: start slot 0, the search leaves below it
    std::string log;
    std::vector<uint16_t> out;
    log = captureLog([&] { out = run(in); });
    EXPECT_EQ(out[6], 650);
    EXPECT_NE(log.find("[calculationCorrectDRNU2_opt]  cannot find proper dist in calibration: "
                       "650.00 (min=600, max=6000)\n"),
              std::string::npos)
        << log;
}

TEST_F(Epc2Drnu, WindowBeyondTheCalibratedAreaLeavesThosePixels) {
    // Window two columns right of the grid origin: image columns 2 and 3 lie off the grid.
    epc::readOutSetROI(6, 9, 6, 7, epc::kChipAddress);
    std::vector<uint16_t> in = {4500, 4500, 4500, 4500, 4500, 4500, 4500, 4500};
    std::vector<uint16_t> out = run(in);
    // With the window starting at 6 and the grid at 4, image column j is grid column j + 2. The
    // calibration must be looked up by sensor position and not by position in the image.
    EXPECT_EQ(out[0], std::lround(3.5 * kS));  // grid column 2
    EXPECT_EQ(out[1], std::lround(3.5 * kS));  // grid column 3
    EXPECT_EQ(out[2], 4500);                   // grid columns 4 and 5 do not exist
    EXPECT_EQ(out[3], 4500);
    // Image pixel 4 falls on the pixel with the falling images. 4500 lies between its images 4 and
    // 5, and (4500 - 600) / (6000 - 600) = 3900 / 5400 of a step is added to four whole ones.
    EXPECT_EQ(out[4], std::lround(4 * kS + kS * 3900 / 5400.0));  // grid pixel 6
    EXPECT_EQ(out[5], std::lround(3.5 * kS));
    EXPECT_EQ(out[6], 4500);
    EXPECT_EQ(out[7], 4500);
    // Rows below the grid.
    epc::readOutSetROI(4, 7, 7, 8, epc::kChipAddress);
    out = run(in);
    EXPECT_EQ(out[0], std::lround(3.5 * kS));  // grid row 1
    EXPECT_EQ(out[4], 4500);                   // grid row 2 does not exist
    // Left of the grid.
    epc::readOutSetROI(2, 5, 6, 7, epc::kChipAddress);
    // Here the first two grid columns come out as -2 and -1. They must be left out and not wrap to
    // the end of the row before.
    out = run(in);
    EXPECT_EQ(out[0], 4500);
    EXPECT_EQ(out[1], 4500);
    EXPECT_EQ(out[2], std::lround(3.5 * kS));
}

// A speed of light too small for any range makes the temperature slope infinite; with no
// temperature difference the shift is still none (not 0 x infinity), and nothing is read off
// the calibration.
TEST_F(Epc2Drnu, NoTemperatureDifferenceShiftsNothingWhateverTheSlope) {
    epc::calibrateSetSpeedOfLightDiv2(1.0);
    epc::pipe().calibration.gTempCal = 300;
    setHeaderTemperature(300);
    const std::vector<uint16_t> in = {4500, 1000, 6000, 5999, 2000, 4444, 65400, 1001};
    const std::vector<uint16_t> plain = run(in);
    epc::calculationSetEnableTemperature(1);
    EXPECT_EQ(run(in), plain);
}

TEST_F(Epc2Drnu, SeparateDestination) {
    std::vector<uint16_t> in = {4500, 1000, 6000, 5999, 2000, 4444, 65400, 1001};
    // Filled with 1, a value that none of these pixels may end with except the last, so a pixel
    // that is never written to shows up in the comparison.
    std::vector<uint16_t> out(8, 1);
    epc::calculationCorrectDRNU2_opt(out.data(), in.data());
    EXPECT_EQ(out, run(in));
    EXPECT_EQ(in[0], 4500);
}

// Plain mode 2 written from the steps, for every pixel through the accessors.
uint16_t referenceDrnu2(uint16_t raw, int r, int j, double t) {
    const int w = epc::calibrateGetWidth();
    const int h = epc::calibrateGetHeight();
    const int n = epc::calibrateGetNumDistances();
    const int y = epc::readOutGetTopLeftY() - 6 + r;
    const int x = epc::readOutGetTopLeftX() - 4 + j;
    if (y < 0 || y >= h || x < 0 || x >= w) return raw;
    const int c = y * w + x;
    if (raw >= 65300) return raw;
    const double rmm = static_cast<uint16_t>(149896229.0 / 12000);
    const double s = epc::pipe().calibration.gStepCalMM * 30000 / rmm;
    double v = raw;
    if (epc::calculationGetEnableTemperature()) v = v - t * (1.7 * 30000 / rmm);
    const int set = epc::calibrationCurrentSet();
    const int lo = epc::pipe().calibration.distImagesDRNUMin[set][c];
    const int hi = epc::pipe().calibration.distImagesDRNUMax[set][c];
    auto rnd = [](double d) { return static_cast<uint16_t>(static_cast<int32_t>(std::round(d))); };
    if (lo >= hi) return rnd(v);
    if (v <= lo) return 65300;
    if (v >= hi) return 65500;
    int k = static_cast<int>((v - lo) * n / (hi - lo));
    k = std::min(k, n - 2);
    const int k0 = k;
    while (k >= 0 && k <= n - 2 && std::abs(k - k0) <= 29) {
        const double m0 = epc::calibrateGetDistImagePixel(k * w * h + c);
        const double m1 = epc::calibrateGetDistImagePixel((k + 1) * w * h + c);
        if (m0 <= v && v < m1) return rnd(m1 == m0 ? s * k : s * k + s * (v - m0) / (m1 - m0));
        k += v < m0 ? -1 : 1;
    }
    return rnd(v);
}

TEST_F(Epc2Test, DrnuDistanceImagesMatchThePlainReference) {
    std::mt19937 rng(7);
    const std::vector<uint16_t> images = epc2_test::noisyDistanceImages(rng);
    writeImages(1, images);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableDRNU(2);
    std::vector<uint16_t> in(76800);
    const uint16_t markers[3] = {65300, 65400, 65500};
    for (uint16_t &v : in) v = rng() % 50 == 0 ? markers[rng() % 3] : rng() % 23000;
    for (bool temp : {false, true}) {
        epc::calculationSetEnableTemperature(temp);
        for (int16_t header : {300, 317, 250}) {
            setHeaderTemperature(header);
            std::vector<uint16_t> out = in;
            epc::calculationCorrectDRNU2_opt(out.data(), out.data());
            int bad = 0;
            for (int r = 0; r < 240 && bad < 5; ++r) {
                for (int j = 0; j < 320 && bad < 5; ++j) {
                    const int i = r * 320 + j;
                    const uint16_t want = referenceDrnu2(in[i], r, j, header - 300);
                    if (out[i] != want) {
                        ++bad;
                        ADD_FAILURE() << "pixel " << i << " in " << in[i] << " got " << out[i]
                                      << " want " << want;
                    }
                }
            }
        }
    }
}

// A code that lies exactly halfway between two whole numbers when s k and the interpolated part
// are rounded apart, as the per-pixel rule rounds them, but just below halfway when they are
// fused into one rounding: the vector kernels must round twice too. Images 1024 apart, the value
// halfway between images 3 and 4, a step of 685.857... (found by search): 2400.5 rounds to 2401.
TEST_F(Epc2Test, DrnuRoundsTheStepAndTheInterpolationApartAsThePerPixelRule) {
    smallImage(32, 1);
    epc::calibrateSetWidth(32);
    epc::calibrateSetHeight(2);
    epc::calibrateSetNumDistances(6);
    std::vector<uint16_t> v;
    for (int k = 0; k < 6; ++k)
        for (int p = 0; p < 64; ++p) v.push_back(static_cast<uint16_t>(1000 + 1024 * k));
    writeImages(1, v);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().calibration.gStepCalMM = 285.56805238095234;
    epc::calculationSetEnableDRNU(2);
    const std::vector<uint16_t> in(64, 1000 + 3 * 1024 + 512);
    for (rk_isa level : isaLevels()) {
        IsaCap cap(level);
        std::vector<uint16_t> out = in;
        epc::calculationCorrectDRNU2_opt(out.data(), out.data());
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 2401) << isaName(level) << " pixel " << i;
    }
}

// The frame's DRNU mode 2, temperature and offset in one stage, in row bands, at every kernel
// level, against the per-pixel steps one after the other (the search for every pixel, then the
// offset pass): readout windows on the grid, wider than it and narrower with widths that fill no
// vector, offsets of either rule.
TEST_F(Epc2Test, DrnuWithTheOffsetInOneStageGivesTheSeparateStepsCodes) {
    std::mt19937 rng(31);
    const std::vector<uint16_t> images = epc2_test::noisyDistanceImages(rng);
    writeImages(1, images);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableDRNU(2);
    epc::calculationSetEnableTemperature(1);
    setHeaderTemperature(317);
    struct Window {
        int left, top, cols, rowsPerHalf;
    };
    const Window windows[] = {
        {4, 6, 320, 120}, {0, 0, 328, 126}, {61, 37, 37, 9}, {300, 100, 28, 30}};
    const uint16_t markers[3] = {65300, 65400, 65500};
    int compared = 0;
    for (const Window &w : windows) {
        epc::readOutSetROI(w.left, w.left + w.cols - 1, w.top, w.top + w.rowsPerHalf - 1,
                           epc::kChipAddress);
        smallImage(w.cols, w.rowsPerHalf);
        const int pixels = w.cols * w.rowsPerHalf * 2;
        std::vector<uint16_t> in(static_cast<size_t>(pixels));
        for (uint16_t &v : in) {
            const unsigned r = rng() % 50;
            v = r == 0 ? markers[rng() % 3] : r == 1 ? static_cast<uint16_t>(rng()) : rng() % 23000;
        }
        for (int defaultOffset : {1, 0}) {
            epc::calibrationEnableDefaultOffset(defaultOffset);
            epc::calibrationSetOffsetPhase(defaultOffset ? 0 : -6600);
            std::vector<uint16_t> want = in;
            {
                IsaCap cap(rk_isa::scalar);
                const int32_t sorted = epc::pipe().calibration.distImagesSortedCount[1];
                epc::pipe().calibration.distImagesSortedCount[1] = -1;
                epc::calculationCorrectDRNU2_opt(want.data(), want.data());
                epc::pipe().calibration.distImagesSortedCount[1] = sorted;
                epc::calculationAddOffset(want.data());
            }
            for (rk_isa level : isaLevels()) {
                IsaCap cap(level);
                epc::CorrectionPlan plan;
                epc::correctionsPrepare(plan, 2);
                ASSERT_EQ(plan.step, epc::kStepDrnuImages);
                std::vector<uint16_t> got = in;
                const int rows = w.rowsPerHalf * 2;
                epc::correctionsApplyRows(plan, got.data(), 0, 7);
                epc::correctionsApplyRows(plan, got.data(), 7, rows);
                for (int i = 0; i < pixels; ++i) {
                    ASSERT_EQ(got[i], want[i]) << isaName(level) << " window " << w.cols << "x"
                                               << rows << " pixel " << i << " in " << in[i];
                }
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 4 * 2 * static_cast<int>(isaLevels().size()));
}

// The counting path (images in order) against the search itself: the same image with the order
// flags dropped goes through the search for every pixel.
struct PathCase {
    const char *name;
    int images;
    int spacing;    // 0 even, 1 growing gaps, 2 random order, 3 even with a gap at the top
    int frequency;  // kHz
    double step;    // mm
    bool temperature;
    // True gives random input from pixel to pixel, false a smooth surface where neighbours have
    // nearly the same value.
    bool noisyInput;
};

class Epc2Paths : public Epc2Test, public ::testing::WithParamInterface<PathCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.name;
}

// Loads the case's images and settings.
void loadCase(const PathCase &pc, std::mt19937 &rng) {
    epc::calibrateSetNumDistances(pc.images);
    std::vector<uint16_t> images(static_cast<size_t>(pc.images) * 76800);
    for (int p = 0; p < 76800; ++p) {
        const int base = 400 + (p * 13) % 500;
        for (int k = 0; k < pc.images; ++k) {
            int v =
                pc.spacing == 1 ? base + 30 * k * k : base + 700 * k + static_cast<int>(rng() % 31);
            if (pc.spacing == 2) v = static_cast<int>(rng() % 25000);
            if (pc.spacing == 3 && k == pc.images - 1) v += 2000;
            images[static_cast<size_t>(k) * 76800 + p] = static_cast<uint16_t>(std::min(v, 65535));
        }
    }
    writeImages(1, images);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().chip.modulationFrequency = pc.frequency;
    epc::pipe().calibration.gStepCalMM = pc.step;
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableDRNU(2);
    epc::calculationSetEnableTemperature(pc.temperature);
    setHeaderTemperature(311);
}

// Corrects one frame with the vector kernel and with the search; reports the first pixels that
// differ.
void expectBothPathsAgree(const PathCase &pc, const std::vector<uint16_t> &in, int frame) {
    const auto [fast, plain] = epc2_test::drnu2BothWays(in);
    int bad = 0;
    for (size_t i = 0; i < in.size() && bad < 5; ++i) {
        if (fast[i] != plain[i]) {
            ++bad;
            ADD_FAILURE() << pc.name << " frame " << frame << " pixel " << i << " in " << in[i]
                          << ": " << fast[i] << " vs " << plain[i];
        }
    }
}

void expectCountingMatchesTheSearch(const PathCase &pc) {
    std::mt19937 rng(5);
    loadCase(pc, rng);
    std::vector<uint16_t> in(76800);
    for (int i = 0; i < 76800; ++i) {
        const int x = i % 320, y = i / 320;
        in[i] = pc.noisyInput ? static_cast<uint16_t>(rng() % 28000)
                              : static_cast<uint16_t>(
                                    1000 + 9000 * (1 + std::sin(x / 40.0) * std::cos(y / 30.0)));
        if (i % 331 == 0) in[i] = 65300 + 100 * static_cast<uint16_t>(i % 3);
    }
    expectBothPathsAgree(pc, in, 0);
}

TEST_P(Epc2Paths, CountingPathMatchesTheSearch) {
    expectCountingMatchesTheSearch(GetParam());
}

// A scene that drifts a little each frame, with noise: pixels stay in their pair, step to the
// pair below or above (back and forth near a boundary, or on in one direction), and now and then
// jump farther; the pairs kept from frame to frame must give the codes of the search each time.
TEST_P(Epc2Paths, PairsFollowADriftingScene) {
    const PathCase pc = GetParam();
    std::mt19937 rng(9);
    loadCase(pc, rng);
    std::vector<uint16_t> in(76800);
    for (int t = 0; t < 40; ++t) {
        const double phase = t < 25 ? t * 0.05 : (50 - t) * 0.05;  // on, then back
        for (int i = 0; i < 76800; ++i) {
            const int x = i % 320, y = i / 320;
            const double v = 1000 + 9000 * (1 + std::sin(x / 40.0 + phase) * std::cos(y / 30.0));
            in[i] = static_cast<uint16_t>(v + static_cast<int>(rng() % 81) - 40);
            if (t % 7 == 3 && i % 97 == 0) in[i] = static_cast<uint16_t>(rng() % 28000);
            if (i % 331 == 0) in[i] = 65300 + 100 * static_cast<uint16_t>(i % 3);
        }
        expectBothPathsAgree(pc, in, t);
    }
}

// A scene that sweeps the whole span of the images and beyond, drifting on: pixels reach the
// first and the last pair (whose records have no image beyond them), fall below the minimum
// and rise above the maximum, and come back in.
TEST_P(Epc2Paths, PairsFollowASceneAcrossEveryPair) {
    const PathCase pc = GetParam();
    std::mt19937 rng(13);
    loadCase(pc, rng);
    std::vector<uint16_t> in(76800);
    for (int t = 0; t < 24; ++t) {
        for (int i = 0; i < 76800; ++i) {
            const int x = i % 320, y = i / 320;
            const double v = 11500 + 11200 * std::sin(x / 25.0 + y / 60.0 + t * 0.04);
            in[i] = static_cast<uint16_t>(v + static_cast<int>(rng() % 61) - 30);
        }
        expectBothPathsAgree(pc, in, t);
    }
}

// Pixels whose first image is 0: a value held in the first pair that falls to 0 without a shift,
// or under a shift down to the shift or below it (v < 0, floor(v) cut at 0), is at or below the
// minimum, and comes back.
TEST_F(Epc2Test, ValuesAtOrBelowZeroLeaveTheFirstPair) {
    std::mt19937 rng(17);
    std::vector<uint16_t> images(30 * 76800);
    for (int p = 0; p < 76800; ++p) {
        for (int k = 0; k < 30; ++k) {
            images[k * 76800 + p] = static_cast<uint16_t>(k == 0 ? 0 : 700 * k + rng() % 31);
        }
    }
    epc2_test::writeImages(1, images);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableDRNU(2);
    setHeaderTemperature(311);
    for (bool shifted : {true, false}) {
        epc::calculationSetEnableTemperature(shifted);
        epc::CorrectionPlan plan;
        epc::correctionsPrepare(plan, 2);
        const double tk = plan.drnu2.tk;
        ASSERT_TRUE(shifted ? tk > 2.0 && tk != std::floor(tk) : tk == 0.0) << tk;
        const int t = static_cast<int>(tk);
        std::vector<uint16_t> in(76800);
        for (int frame = 0; frame < 4; ++frame) {
            for (int i = 0; i < 76800; ++i) {
                const bool under = frame % 2 == 1 && i % 3 != 0;
                in[i] = static_cast<uint16_t>(under ? rng() % (t + 1) : t + 1 + rng() % 400);
            }
            const auto [fast, plain] = epc2_test::drnu2BothWays(in);
            for (int i = 0; i < 76800; ++i) {
                ASSERT_EQ(fast[i], plain[i])
                    << "shift " << tk << " frame " << frame << " pixel " << i << " in " << in[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drnu2, Epc2Paths,
    ::testing::Values(PathCase{"even", 30, 0, 12000, 298.2, true, false},
                      PathCase{"even_noisy", 30, 0, 12000, 298.2, false, true},
                      PathCase{"growing", 30, 1, 12000, 298.2, true, false},
                      // The slot guess falls one short: windows end at the pair's upper image.
                      PathCase{"top_gap", 30, 3, 12000, 298.2, true, false},
                      PathCase{"random", 30, 2, 12000, 298.2, true, true},
                      PathCase{"31_images", 31, 0, 12000, 298.2, true, false},
                      PathCase{"40_images", 40, 0, 12000, 298.2, true, true},
                      PathCase{"20_mhz", 30, 0, 20000, 298.2, true, false},
                      PathCase{"no_range", 30, 0, 0, 298.2, true, false},
                      PathCase{"huge_step", 30, 0, 12000, 1e12, false, false},
                      PathCase{"negative_step", 30, 0, 12000, -298.2, true, false}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

// The kernel's proof of the same codes holds when the processor rounds to nearest; in another
// rounding mode both paths still give the same codes.
TEST_F(Epc2Test, CountingPathMatchesTheSearchInEveryRoundingMode) {
    for (int mode : {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        expectCountingMatchesTheSearch(PathCase{"even_noisy", 30, 0, 12000, 298.2, true, true});
        std::fesetround(FE_TONEAREST);
    }
}

TEST_F(Epc2Test, OffsetOverEveryCode) {
    // The image has more pixels than there are 16-bit codes, 76800 against 65536, so each code
    // occurs at least once.
    std::vector<uint16_t> all(76800);
    for (int i = 0; i < 76800; ++i) all[i] = static_cast<uint16_t>(i);  // 0 ... 65535, 0 ...
    for (int offset : {0, 1, -1, 708, -6600, 29999, -29999, 123456}) {
        epc::calibrationSetOffsetPhase(offset);
        std::vector<uint16_t> v = all;
        epc::calculationAddOffset(v.data());
        const int a = ((offset % 30000) + 30000) % 30000;
        for (int i = 0; i < 76800; ++i) {
            const uint16_t x = all[i];
            // Only the three exact markers pass. Values between and above them, such as 65301, are
            // shifted and reduced to the period like any other.
            const uint16_t want =
                x == 65300 || x == 65400 || x == 65500 ? x : static_cast<uint16_t>((x + a) % 30000);
            ASSERT_EQ(v[i], want) << offset << " at " << x;
        }
    }
}

// ---- temperature compensation -----------------------------------------------------------------

TEST_F(Epc2Test, TemperatureCompensationWithoutDrnu) {
    smallImage(4, 1);
    epc::pipe().calibration.gTempCal = 300;
    epc::calculationSetEnableTemperature(1);
    setHeaderTemperature(300);
    std::vector<uint16_t> img = {1000, 65299, 65300, 65400, 65500, 30, 0, 29999};
    std::vector<uint16_t> out = img;
    epc::calculationTemperatureCompensation(out.data());
    EXPECT_EQ(out, img);  // equal temperatures: nothing subtracted

    setHeaderTemperature(310);  // K x T = 40.83, rounded 41
    std::string log = captureLog([&] { epc::calculationTemperatureCompensation(out.data()); });
    EXPECT_NE(log.find("[calculationTemperatureCompensation] tempDiff = 10.00\n"),
              std::string::npos);
    EXPECT_EQ(
        out, (std::vector<uint16_t>{959, 65258, 65300, 65400, 65500, static_cast<uint16_t>(30 - 41),
                                    static_cast<uint16_t>(-41), 29958}));
    // Switched off: nothing.
    epc::calculationSetEnableTemperature(0);
    out = img;
    epc::calculationTemperatureCompensation(out.data());
    EXPECT_EQ(out, img);
    // EPC635 coefficient.
    epc::configSetPartType(4);
    epc::calculationSetEnableTemperature(1);
    setHeaderTemperature(310);  // EPC635: the first word
    out = img;
    epc::calculationTemperatureCompensation(out.data());
    EXPECT_EQ(out[0], 1000 - std::lround(1.56131 * 30000 / 12491 * 10));
}

// ---- ambient light and grayscale ----------------------------------------------------------------

TEST_F(Epc2Test, AmbientLightPerDcsValue) {
    // The correction is the grayscale value's distance from 2048 divided by the factor: (2548 -
    // 2048) / 250 = 2 is taken off, and a value below 2048 adds.
    epc::calculationSetAmbientLightFactor(250.0);
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 2048), 2000);
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 2548), 1998);  // round(2.0)
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 1548), 2002);
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 2172), 2000);  // round(0.496)
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 2173), 1999);  // round(0.5)
    epc::configSetPartType(4);
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(40000, 2048 * 16), 40000);
    // For part type 4 the values are sixteen times as large, so the 500 above the middle takes off
    // 32 instead of 2. The extra 15 must not change the result.
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(40000, 2548 * 16 + 15), 40000 - 32);
    // No factor: no number to subtract, and nothing undefined.
    epc::calculationSetAmbientLightFactor(0.0);
    epc::configSetPartType(2);
    EXPECT_EQ(epc::calculationAmbientDCSCorrectionPixel(2000, 2048), 2000);
    const uint16_t r = epc::calculationAmbientDCSCorrectionPixel(2000, 3000);
    // 952 divided by 0 is infinite and is limited to 32767 before it is subtracted, after which
    // the result wraps in 16 bits. The call with 2048 above is 0 / 0 and subtracts nothing.
    EXPECT_EQ(r, static_cast<uint16_t>(2000 - 32767));
}

TEST_F(Epc2Test, AmbientLightPerImage) {
    smallImage(4, 1);
    epc::pruSetDCS(2);
    epc::calculationSetAmbientLightFactor(250.0);
    for (int i = 0; i < 8; ++i) {
        epc::pipe().temperature.gTemperatureGrayscaleData[i] =
            static_cast<uint16_t>(2048 + 250 * i);
    }
    epc::calculationCopyGrayscaleForAmbient();
    std::vector<uint16_t> img(16, 3000);
    epc::calculationAmbientDCSCorrection(img.data(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(img[i], 3000 - i) << i;
        EXPECT_EQ(img[8 + i], 3000 - i) << i;
    }
    // One DCS plane: nothing past it is touched.
    epc::pruSetDCS(1);
    std::vector<uint16_t> one(16, 3000);
    epc::calculationAmbientDCSCorrection(one.data(), 8);
    EXPECT_EQ(one[7], 2993);
    EXPECT_EQ(one[8], 3000);
}

TEST_F(Epc2Test, GrayscaleOffsetThenGain) {
    smallImage(4, 1);
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(2);
    for (int i = 0; i < 8; ++i) {
        epc::pipe().calibration.grayScaleOffset[i] = 10.4;
        epc::pipe().calibration.grayScaleGain[i] = 1.5;
    }
    std::vector<uint16_t> img = {2048, 3048, 65300, 65400, 1048, 65299, 100, 4095};
    std::vector<uint16_t> out = img;
    epc::calculateGrayscaleCorrection(out.data());
    EXPECT_EQ(out, img);  // both off

    epc::setCorrectGrayscaleOffset(1);
    out = img;
    epc::calculateGrayscaleCorrection(out.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{2038, 3038, 65300, 65400, 1038, 65289, 90, 4085}));

    epc::setCorrectGrayscaleGain(1);
    out = img;
    epc::calculateGrayscaleCorrection(out.data());
    // (v - 10.4 -> rounded) then (v - 2048) x 1.5 + 2048, rounded.
    auto gain = [](int v) { return static_cast<uint16_t>(std::lround((v - 2048) * 1.5 + 2048)); };
    EXPECT_EQ(out, (std::vector<uint16_t>{2033, 3533, 65300, 65400, 533, gain(65289), gain(90),
                                          gain(4085)}));
    EXPECT_EQ(out[7], 5104);  // 5103.5 rounds up
}

TEST_F(Epc2Test, GrayscaleLeavesPixelsOffTheGrid) {
    smallImage(4, 1);
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(1);
    for (int i = 0; i < 8; ++i) epc::pipe().calibration.grayScaleOffset[i] = 100.0;
    epc::setCorrectGrayscaleOffset(1);
    epc::readOutSetROI(6, 9, 6, 7, epc::kChipAddress);  // two columns right of the origin
    std::vector<uint16_t> img(8, 1000);
    epc::calculateGrayscaleCorrection(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{900, 900, 1000, 1000, 1000, 1000, 1000, 1000}));
}

}  // namespace

// ---- wiring into the frame calculation --------------------------------------------------------

class Epc2Pipeline : public Epc2Test {
  protected:
    void SetUp() override {
        Epc2Test::SetUp();
        std::mt19937 rng(11);
        std::vector<uint16_t> images(30 * 76800);
        for (int p = 0; p < 76800; ++p) {
            for (int k = 0; k < 30; ++k) {
                images[k * 76800 + p] = static_cast<uint16_t>(300 + 750 * k + rng() % 41);
            }
        }
        writeImages(1, images);
        ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
        epc::pipe().calibration.gStepCalMM = 298.2;
        epc::pipe().calibration.gTempCal = 300;
        raw.resize(4 * 76800);
        for (uint16_t &s : raw) s = static_cast<uint16_t>(100 + rng() % 3900);
        setHeaderTemperature(306);
    }
    std::vector<uint16_t> sorted(int (*calc)(uint16_t **), int expectCount) {
        ravik_frame_t f = {};
        f.info.frame_size = 614400;
        f.frame_data = reinterpret_cast<uint8_t *>(raw.data());
        epc::pruSetImage(&f);
        uint16_t *out = nullptr;
        EXPECT_EQ(calc(&out), expectCount);
        return std::vector<uint16_t>(out, out + expectCount);
    }
    std::vector<uint16_t> raw;
};

TEST_F(Epc2Pipeline, CalibratedConfigurationCorrectsAfterTheSortingAndAddsTheBoxOffset) {
    // Taken before any correction is switched on: this is the plain phase from which the expected
    // values are worked out.
    const std::vector<uint16_t> phase = sorted(epc::calculationDistanceSorted, 76800);
    epc::calculationSetEnableDRNU(2);
    epc::calculationSetEnableTemperature(1);
    epc::calibrationEnableDefaultOffset(1);
    const int offsetBefore = epc::calibrationGetOffsetPhase();
    const std::vector<uint16_t> got = sorted(epc::calculationDistanceSorted, 76800);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), offsetBefore);  // restored
    int bad = 0, markers = 0;
    for (int i = 0; i < 76800 && bad < 5; ++i) {
        uint16_t want = referenceDrnu2(phase[i], i / 320, i % 320, 6);
        // The box offset comes last and only on real values: 29500 would give 208, while a marker
        // set by mode 2 must not be moved.
        if (want < 65300) want = static_cast<uint16_t>((want + 708) % 30000);
        markers += want >= 65300;
        if (got[i] != want) {
            ++bad;
            ADD_FAILURE() << i << ": " << got[i] << " want " << want;
        }
    }
    // Makes sure that the comparison covers real distances; an image made up mostly of markers
    // would agree far too easily.
    EXPECT_LT(markers, 76800 / 2);

    // Distance and amplitude: the same distances, the amplitude image untouched.
    const std::vector<uint16_t> both =
        sorted(epc::calculationDistanceAndAmplitudeSorted, 2 * 76800);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), both.begin()));
    const std::vector<uint16_t> amp = sorted(epc::calculationAmplitudeSorted, 76800);
    // The combined result holds the whole distance image first, then the amplitude image from
    // index 76800 on.
    EXPECT_TRUE(std::equal(amp.begin(), amp.end(), both.begin() + 76800));
}

TEST_F(Epc2Pipeline, LookUpTableModeRunsWithTheRememberedOffset) {
    const std::vector<uint16_t> phase = sorted(epc::calculationDistanceSorted, 76800);
    epc::pipe().calibration.gOffsetDRNU = 1000;
    epc::calculationSetEnableDRNU(1);
    epc::calibrationSetOffsetPhase(-6600);
    const std::vector<uint16_t> got = sorted(epc::calculationDistanceSorted, 76800);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -6600);
    // An all-zero table: only the offset remains.
    for (int i = 0; i < 76800; i += 97) {
        EXPECT_EQ(got[i], (phase[i] - 6600 + 30000) % 30000) << i;
    }
}

TEST_F(Epc2Pipeline, FiltersRunBeforeTheCorrections) {
    epc::calculationSetEnableDRNU(2);
    epc::calculationSetEnableTemperature(1);
    epc::imageDifferenceSetThreshold(1);
    // The first call only stores the frame to compare with; its own result is not needed.
    sorted(epc::calculationDistanceSorted, 76800);  // reference frame
    // The same frame again: every pixel unchanged, masked before the corrections, and the
    // marker passes them.
    const std::vector<uint16_t> got = sorted(epc::calculationDistanceSorted, 76800);
    // Mode 2 and the temperature shift are both on. If they ran before the masking, or did not
    // pass the marker, the image would not be 65300 throughout.
    EXPECT_EQ(got, std::vector<uint16_t>(76800, 65300));

    // Without DRNU the temperature compensation runs, then the offset.
    epc::imageDifferenceSetThreshold(0);
    epc::calculationSetEnableDRNU(0);
    epc::calculationSetEnableTemperature(0);
    // With all corrections off and the offset at 0, the next result is the bare phase that the
    // expected values start from.
    epc::calibrationSetOffsetPhase(0);
    const std::vector<uint16_t> plain = sorted(epc::calculationDistanceSorted, 76800);
    epc::calculationSetEnableTemperature(1);
    epc::calibrationSetOffsetPhase(100);
    const std::vector<uint16_t> comp = sorted(epc::calculationDistanceSorted, 76800);
    // 4.083 x 6 = 24.5, or more exactly 24.498, so the shift is 24 and not 25.
    const int shift = static_cast<int>(std::lround(kK * 6));
    for (int i = 0; i < 76800; i += 101) {
        // The order shows in small values: 10 - 24 is first stored as 65522 in 16 bits, and only
        // then are 100 added and the period removed, which gives 5622.
        EXPECT_EQ(comp[i], ((plain[i] - shift + 65536) % 65536 + 100) % 30000) << i;
    }
}
