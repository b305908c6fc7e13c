// Calibration store: file names, the parameter, look-up table, distance-image, temperature and
// grayscale loaders on small generated files, the frequency sets and the table renewal.
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "driver/epc/pipeline.h"
#include "test_epc2_support.h"

using epc2_test::captureLog;
using epc2_test::Epc2Test;
using namespace epc2_test;

namespace {

// Reads in binary mode, so the bytes of a written file, the doubles of a parameter file included,
// arrive unchanged. A file that can't be opened gives an empty string, which the size and prefix
// checks below then reject.
std::string slurp(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- names ----------------------------------------------------------------------------------

TEST_F(Epc2Test, NamesCarryChipWaferAndChipIdAndTheSet) {
    // The return value is the length of the name up to the chip ID, not of the whole string:
    // "epc660_images_drnu_W007_C012" has 28 characters, the parameter name without "_10.bin" has
    // 27. Set 1 ends in 10 and set 0 in 20.
    char b[256];
    EXPECT_EQ(epc::calibrationGetDistanceImagesName(b, 1), 28);
    EXPECT_STREQ(b, "epc660_images_drnu_W007_C012_10.bin");
    EXPECT_EQ(epc::calibrationGetDistanceImagesName(b, 0), 28);
    EXPECT_STREQ(b, "epc660_images_drnu_W007_C012_20.bin");
    EXPECT_EQ(epc::calibrationGetParamName(b, 1), 27);
    EXPECT_STREQ(b, "epc660_drnu_param_W007_C012_10.bin");
    EXPECT_EQ(epc::calibrationGetParamName(b, 0), 27);
    EXPECT_STREQ(b, "epc660_drnu_param_W007_C012_20.bin");
    EXPECT_EQ(lutName(0), "epc660_drnu_W007_C012_20.csv");
    EXPECT_EQ(lutName(1), "epc660_drnu_W007_C012_10.csv");
    EXPECT_EQ(grayscaleName(), "./grayscale660_gain_offset_W007_C012.txt");
    // Three digits are a minimum width, not a limit: wafer 1234 keeps its four digits while chip 5
    // is padded to 005.
    epc::configSetWaferID(1234);
    epc::configSetChipID(5);
    EXPECT_EQ(paramName(1), "epc660_drnu_param_W1234_C005_10.bin");
}

TEST_F(Epc2Test, PartTypes4And5UseTheEpc635Names) {
    for (int part : {4, 5}) {
        epc::configSetPartType(part);
        EXPECT_EQ(paramName(1), "epc635_drnu_param_W007_C012_10.bin");
        EXPECT_EQ(distImagesName(1), "epc635_images_drnu_W007_C012_10.bin");
        EXPECT_EQ(lutName(0), "epc635_drnu_W007_C012_20.csv");
        EXPECT_EQ(temperatureName(12000), "epc635_temperature_drnu_W007_C012_10.csv");
        EXPECT_EQ(grayscaleName(), "./grayscale635_gain_offset_W007_C012.txt");
    }
    // The types on both sides of 4 and 5 must keep the epc660 names; the part number in the
    // message tells which round of the loop failed.
    for (int part : {0, 2, 3, 6}) {
        epc::configSetPartType(part);
        EXPECT_EQ(paramName(1), "epc660_drnu_param_W007_C012_10.bin") << part;
    }
}

TEST_F(Epc2Test, TemperatureFileFollowsTheModulationFrequency) {
    const struct {
        int khz;
        const char *suffix;
    } cases[] = {{5000, "_5.csv"},   {9999, "_5.csv"},   {10000, "_10.csv"},
                 {12000, "_10.csv"}, {19999, "_10.csv"}, {20000, "_20.csv"}};
    epc::calibrateSetNumDistances(2);
    for (const auto &c : cases) {
        const std::string name = std::string("epc660_temperature_drnu_W007_C012") + c.suffix;
        EXPECT_EQ(temperatureName(c.khz), name);
        // The loader picks the file of the current frequency.
        epc::pipe().chip.modulationFrequency = c.khz;
        writeText(name, std::to_string(c.khz / 100) + "\n" + std::to_string(c.khz / 100) + "\n");
        ASSERT_NE(epc::calibrationLoadTemperatureDRNU(), nullptr) << c.khz;
        EXPECT_EQ(epc::pipe().calibration.gTempCal, c.khz / 100);
        std::remove(name.c_str());
    }
}

// ---- parameter file and look-up table -----------------------------------------------------------

TEST_F(Epc2Test, MissingParameterFileGivesTheDefaults) {
    std::string log;
    log = captureLog([] { EXPECT_EQ(epc::calibrationLoadDRNU_LUT(), -1); });
    EXPECT_NE(log.find("[calibrationLoadDRNU_LUT] Can not open epc660_drnu_W007_C012_20.csv file"),
              std::string::npos);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(epc::pipe().calibration.gOffsetDRNU_Temp[s], 8364);
        EXPECT_EQ(epc::pipe().calibration.gTempCal_Temp[s], 361);
        EXPECT_DOUBLE_EQ(epc::pipe().calibration.gStepCalMM_Temp[s], 298.2);
    }
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 8364);
    EXPECT_EQ(epc::calibrateGetTempCalib(), 361);
    EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 298.2);
    // Default offset: trunc(885000 / 1249 - 8364) at 12 MHz.
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -7655);
}

TEST_F(Epc2Test, ParameterFileFillsBothSets) {
    writeParamFile(9000, 300, 310.5);
    epc::calibrationLoadDRNU_LUT();
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(epc::pipe().calibration.gOffsetDRNU_Temp[s], 9000);
        EXPECT_EQ(epc::pipe().calibration.gTempCal_Temp[s], 300);
        EXPECT_DOUBLE_EQ(epc::pipe().calibration.gStepCalMM_Temp[s], 310.5);
    }
    // A file too short for the step keeps the default step.
    writeParamFile(9100, 301, 310.5, 8);
    epc::calibrationLoadDRNU_LUT();
    EXPECT_EQ(epc::pipe().calibration.gOffsetDRNU_Temp[1], 9100);
    EXPECT_EQ(epc::pipe().calibration.gTempCal_Temp[1], 301);
    EXPECT_DOUBLE_EQ(epc::pipe().calibration.gStepCalMM_Temp[1], 298.2);
}

TEST_F(Epc2Test, LookUpTableLinesShiftWhenShortAndAreCutWhenLong) {
    epc::calibrateSetWidth(4);
    epc::calibrateSetHeight(2);
    epc::calibrateSetNumDistances(2);
    writeText(lutName(0), "1\n2\n3.5\n0 0 0 0\n0 0 0 0\n0 0 0 0\n0 0 0 0\n");
    writeText(lutName(1),
              "100\n250\n300.5\n"
              "1 2 3 4\n"
              "5 6\n"
              "7 8 9 10 11 12\n"
              "13 99999999999 x15 -16\n"
              "77 77 77 77\n");  // more lines than the table has
    ASSERT_EQ(epc::calibrationLoadDRNU_LUT(), 0);
    const int32_t expect[2][2][4] = {{{1, 2, 3, 4}, {5, 6, 7, 8}},
                                     {{9, 10, 13, INT32_MAX}, {0, -16, 0, 0}}};
    for (int k = 0; k < 2; ++k) {
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(epc::calibrateGetDRNULutPixel(k, r, c), expect[k][r][c])
                    << k << " " << r << " " << c;
            }
        }
    }
    // Nothing beyond the calibration grid is written.
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 4), 0);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 2, 0), 0);
    EXPECT_EQ(epc::pipe().calibration.drnuLutTemp[1][16], 0);
    // Set 1 is the current one: its header is in force.
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 100);
    EXPECT_EQ(epc::calibrateGetTempCalib(), 250);
    EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 300.5);
    EXPECT_EQ(epc::pipe().calibration.gOffsetDRNU_Temp[0], 1);
    EXPECT_DOUBLE_EQ(epc::pipe().calibration.gStepCalMM_Temp[0], 3.5);
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), 608);  // trunc(708.57 - 100)
}

TEST_F(Epc2Test, LookUpTableMissingLinesAreReportedAndReadingGoesOn) {
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(2);
    epc::calibrateSetNumDistances(2);
    writeText(lutName(0), "1\n2\n3\n1 1\n1 1\n1 1\n1 1\n");
    // A 2 x 2 grid with two distances needs four table lines. Set 0 has them all, so both reported
    // errors must come from this file.
    writeText(lutName(1), "1\n2\n3\n4 5\n6 7");  // last line without line end, two missing
    std::string log = captureLog([] { EXPECT_EQ(epc::calibrationLoadDRNU_LUT(), 0); });
    size_t n = 0;
    // Counts the messages: the ++p moves one character past the last match, otherwise find would
    // return the same place for ever.
    for (size_t p = 0; (p = log.find("error calibrationLoadDRNU_LUT", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 2u);
    EXPECT_NE(log.find("FILE LOAD OK"), std::string::npos);
    // The 7 is the last character of the file, so a final line without a line end still counts as
    // a line.
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 1, 1), 7);
}

TEST_F(Epc2Test, MissingFirstTableStopsTheLoad) {
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(1);
    epc::calibrateSetNumDistances(1);
    writeText(lutName(1), "1\n2\n3\n4 5\n");
    EXPECT_EQ(epc::calibrationLoadDRNU_LUT(), -1);
    // Nothing was read: the tables of mode 1 were never allocated.
    EXPECT_FALSE(epc::pipe().calibration.drnuLutTemp);
    EXPECT_FALSE(epc::pipe().calibration.drnuLut);
}

TEST_F(Epc2Test, LookUpTablesAreAllocatedOnlyWhenATableFileIsRead) {
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(1);
    epc::calibrateSetNumDistances(1);
    const epc::CalibrationState &cal = epc::pipe().calibration;
    // The parameters alone, and a set made active, need no tables.
    EXPECT_EQ(epc::calibrationLoadDRNU_LUT(), -1);
    epc::calculationSetEnableDRNU(2);
    epc::calibrationUpdateFrequency();
    EXPECT_FALSE(cal.drnuLut);
    EXPECT_FALSE(cal.drnuLutTemp);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 0);

    writeText(lutName(0), "1\n2\n3\n4 5\n");
    writeText(lutName(1), "1\n2\n3\n6 7\n");
    ASSERT_EQ(epc::calibrationLoadDRNU_LUT(), 0);
    ASSERT_TRUE(cal.drnuLut);
    ASSERT_TRUE(cal.drnuLutTemp);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 7);
    // Asking again keeps the tables as they are.
    EXPECT_TRUE(epc::calibrationLutEnsure("test"));
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 7);
    EXPECT_EQ(cal.drnuLutTemp[0][0], 4);
}

TEST_F(Epc2Test, EachPipelineKeepsItsOwnCalibration) {
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(1);
    epc::calibrateSetNumDistances(1);
    writeText(lutName(0), "1\n2\n3\n4 5\n");
    writeText(lutName(1), "100\n2\n3\n6 7\n");
    ASSERT_EQ(epc::calibrationLoadDRNU_LUT(), 0);

    const std::shared_ptr<epc::Pipeline> other = epc::pipelineCreate();
    ASSERT_TRUE(other);
    {
        epc::PipelineBinding bound(other.get());
        EXPECT_EQ(epc::calibrateGetWidth(), 320);  // a camera just attached
        EXPECT_EQ(epc::calibrateGetNumDistances(), 30);
        EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 0);
        EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 0);
        epc::calibrateSetWidth(8);
    }
    EXPECT_FALSE(other->calibration.drnuLut);
    EXPECT_EQ(other->calibration.distImagesSortedCount[1], -1);
    EXPECT_EQ(other->drnu2.pairsOfLoad[1], ~0u);
    EXPECT_EQ(epc::calibrateGetWidth(), 2);
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 100);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 7);
}

// ---- distance images ----------------------------------------------------------------------------

class Epc2Images : public Epc2Test {
  protected:
    // Each value tells its own place: image k, pixel i is 1000 x (k + 1) + i, so 1003 can only be
    // pixel 3 of image 0. The grid is set before the tests write or load, because it fixes how
    // many bytes a block of images has.
    void SetUp() override {
        Epc2Test::SetUp();
        epc::calibrateSetWidth(4);
        epc::calibrateSetHeight(2);
        epc::calibrateSetNumDistances(3);
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 8; ++i) values.push_back(static_cast<uint16_t>(1000 * (k + 1) + i));
        }
        values[0 * 8 + 5] = values[1 * 8 + 5] = values[2 * 8 + 5] = 4444;  // a constant pixel
        // The smallest value of pixel 6 sits in the middle image. A minimum taken from the first
        // image, or from the two ends, would give 1006 instead of 9.
        values[1 * 8 + 6] = 9;                                             // minimum in image 1
    }
    std::vector<uint16_t> values;
};

TEST_F(Epc2Images, OneByteShortFailsAndALongerFileLoads) {
    writeImages(1, values, -1);
    std::string log = captureLog([] { EXPECT_EQ(epc::calibrationLoadDistanceImages(1), -1); });
    EXPECT_NE(log.find("ERR"), std::string::npos);
    EXPECT_NE(log.find("[calibrationLoadDistanceImages] Loading failed\n"), std::string::npos);
    EXPECT_EQ(epc::pipe().calibration.distImagesDRNUMax[1][0], 0);  // planes not rebuilt

    writeImages(1, values, 100);
    EXPECT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(epc::calibrateGetDistImagePixel(i), values[i]) << i;
    EXPECT_EQ(epc::calibrateGetDistImagePixel(24), 0);  // bytes beyond the block ignored
    EXPECT_EQ(epc::calibrateGetDistImagePixel(-1), 0);
    EXPECT_EQ(epc::calibrateGetDistImagePixel(epc::kCalSetValues), 0);
}

TEST_F(Epc2Images, MinimumAndMaximumPlanes) {
    writeImages(1, values);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    const uint16_t *lo = epc::pipe().calibration.distImagesDRNUMin[1];
    const uint16_t *hi = epc::pipe().calibration.distImagesDRNUMax[1];
    EXPECT_EQ(lo[0], 1000);
    EXPECT_EQ(hi[0], 3000);
    EXPECT_EQ(lo[5], 4444);
    EXPECT_EQ(hi[5], 4444);
    EXPECT_EQ(lo[6], 9);
    EXPECT_EQ(hi[6], 3006);
    EXPECT_EQ(lo[8], 0);  // outside the grid untouched
}

TEST_F(Epc2Images, SetsAreSeparateAndTheCurrentOneIsRead) {
    writeImages(0, std::vector<uint16_t>(24, 77));
    writeImages(1, values);
    EXPECT_EQ(epc::calibrationDataFileCheck(1), 0);
    EXPECT_EQ(epc::calibrationDataFileCheck(0), 0);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(0), 0);
    ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    EXPECT_EQ(epc::calibrateGetDistImagePixel(3), 1003);
    epc::pipe().chip.currentFreq = 0;
    EXPECT_EQ(epc::calibrateGetDistImagePixel(3), 77);
    std::remove(distImagesName(0).c_str());
    EXPECT_EQ(epc::calibrationDataFileCheck(0), -1);
    std::string log = captureLog([] { EXPECT_EQ(epc::calibrationLoadDistanceImages(0), -1); });
    EXPECT_NE(log.find("Can not open epc660_images_drnu_W007_C012_20.bin file"), std::string::npos);
}

// ---- temperature and grayscale files ----------------------------------------------------------

TEST_F(Epc2Test, TemperatureFileMeanAndMissingLines) {
    epc::calibrateSetNumDistances(5);
    epc::pipe().calibration.gTemperatureDRNU[4] = 55;
    writeText(temperatureName(12000), "300\n302 junk\n301\n299\n");
    int16_t *t = epc::calibrationLoadTemperatureDRNU();
    ASSERT_EQ(t, epc::pipe().calibration.gTemperatureDRNU);
    EXPECT_EQ(t[0], 300);
    EXPECT_EQ(t[1], 302);
    EXPECT_EQ(t[3], 299);
    EXPECT_EQ(t[4], 55);  // missing line: left as it was, adds nothing
    EXPECT_EQ(epc::pipe().calibration.gTempCal, 1202 / 5);  // integer mean over all five

    writeText(temperatureName(12000), "99999\n-99999\n");
    epc::calibrateSetNumDistances(2);
    epc::calibrationLoadTemperatureDRNU();
    EXPECT_EQ(epc::pipe().calibration.gTemperatureDRNU[0], 32767);
    EXPECT_EQ(epc::pipe().calibration.gTemperatureDRNU[1], -32768);

    std::remove(temperatureName(12000).c_str());
    epc::pipe().calibration.gTempCal = 123;
    EXPECT_EQ(epc::calibrationLoadTemperatureDRNU(), nullptr);
    EXPECT_EQ(epc::pipe().calibration.gTempCal, 123);
}

TEST_F(Epc2Test, GrayscaleDefaultsWithoutFile) {
    smallImage(4, 1);  // 4 x 2
    std::string log = captureLog([] { EXPECT_EQ(epc::calculateLoadGrayscaleGainOffset(), -1); });
    EXPECT_NE(log.find("Could not open ./grayscale660_gain_offset_W007_C012.txt file."),
              std::string::npos);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(epc::pipe().calibration.grayScaleGain[i], 1.0);
        EXPECT_EQ(epc::pipe().calibration.grayScaleOffset[i], 0.0);
    }
    EXPECT_EQ(epc::pipe().calibration.grayScaleGain[8], 0.0);  // only the readout's pixels
}

TEST_F(Epc2Test, GrayscaleFileStoresValuesOneAfterAnother) {
    smallImage(4, 1);  // 4 columns, 2 rows
    writeText(grayscaleName(),
              "1.5 2 0.5 1\n"
              "1.25\n"              // short: following values start early
              "10 20 30 40 50\n");  // the offsets: one line, cut at four; the second is missing
    std::string log = captureLog([] { EXPECT_EQ(epc::calculateLoadGrayscaleGainOffset(), 0); });
    const double gains[8] = {1.5, 2, 0.5, 1, 1.25, 1, 1, 1};
    const double offsets[8] = {10, 20, 30, 40, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(epc::pipe().calibration.grayScaleGain[i], gains[i]) << i;
        EXPECT_DOUBLE_EQ(epc::pipe().calibration.grayScaleOffset[i], offsets[i]) << i;
    }
    EXPECT_NE(log.find("[calculateLoadGrayscaleGainOffset] error offset: 1\n"), std::string::npos);
    EXPECT_EQ(log.find("error gain"), std::string::npos);
}

// ---- frequency sets
// -------------------------------------------------------------------------------

TEST_F(Epc2Test, FrequencyChangeSwitchesTheActiveSetOnlyWithDrnuOn) {
    epc::calibrateSetWidth(2);
    epc::calibrateSetHeight(1);
    epc::calibrateSetNumDistances(1);
    writeText(lutName(0), "2000\n280\n300\n11 12\n");
    writeText(lutName(1), "1000\n290\n298.2\n21 22\n");
    ASSERT_EQ(epc::calibrationLoadDRNU_LUT(), 0);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 22);

    epc::pipe().chip.currentFreq = 0;
    epc::calibrationUpdateFrequency();  // DRNU off: nothing happens
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 1000);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 22);

    epc::calculationSetEnableDRNU(2);
    epc::pipe().chip.modulationFrequency = 24000;
    epc::calibrationUpdateFrequency();
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 2000);
    EXPECT_EQ(epc::calibrateGetTempCalib(), 280);
    EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 300.0);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(0, 0, 1), 12);
    // R_cm = 624 at 24 MHz: trunc(885000 / 624 - 2000) = -581, in force and as the default.
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -581);
    epc::calibrationSetOffsetPhase(0);
    epc::calibrationEnableDefaultOffset(1);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -581);
}

// ---- renewal
// --------------------------------------------------------------------------------------

class Epc2Renew : public Epc2Test {
  protected:
    // Images of a flat target at steps of `trueStep` tenths of a millimetre, with a fixed
    // per-pixel pattern.
    void makeImages(int trueStep) {
        epc::calibrateSetWidth(8);
        epc::calibrateSetHeight(4);
        epc::calibrateSetNumDistances(30);
        // Turns the step into phase counts, with 30000 counts for 12491 mm: 2985 tenths are 298.5
        // mm, or about 716.9 counts from one image to the next.
        const double lsb = trueStep / 10.0 * 30000.0 / 12491.0;
        std::vector<uint16_t> v;
        for (int k = 0; k < 30; ++k) {
            for (int i = 0; i < 32; ++i) {
                // The pattern adds 0, 3, 6, 9 or 12 by pixel and is the same in every image, so
                // only the step decides how flat the result is.
                v.push_back(static_cast<uint16_t>(std::lround(1000 + k * lsb + (i % 5) * 3)));
            }
        }
        writeImages(1, v);
        ASSERT_EQ(epc::calibrationLoadDistanceImages(1), 0);
    }
};

TEST_F(Epc2Renew, FromFileBuildsTheTableAndWritesItsFiles) {
    makeImages(2985);
    {
        std::string t;
        for (int k = 0; k < 30; ++k) t += std::to_string(300 + k % 3) + "\n";
        writeText(temperatureName(12000), t);
    }
    EXPECT_FALSE(epc::pipe().calibration.drnuLut);  // the renewal allocates it
    EXPECT_EQ(epc::calibrationDRNU_FromFile(2985), 0);
    EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 298.5);
    EXPECT_EQ(epc::calibrateGetTempCalib(), 301);  // mean of 300, 301, 302
    // Offset: mean of image 0 = 1000 + mean pattern (0 3 6 9 12 0 3 ...: 183 / 32).
    EXPECT_EQ(epc::calibrationGetOffsetDRNU(), 1005);
    const double lsb = 298.5 * 30000.0 / 12491.0;
    const uint16_t px = epc::calibrateGetDistImagePixel(7 * 32 + 9);
    EXPECT_EQ(epc::calibrateGetDRNULutPixel(7, 1, 1), std::lround(px - 1005 - 7 * lsb));

    const std::string table = slurp(lutName(1));
    EXPECT_EQ(table.rfind("1005\n301\n298.500000\n", 0), 0u) << table.substr(0, 40);
    size_t lines = 0;
    for (char c : table) lines += c == '\n';
    EXPECT_EQ(lines, 3u + 30 * 4);
    const std::string param = slurp("temp_param.bin");
    ASSERT_EQ(param.size(), 16u);
    int32_t off, temp;
    double step;
    memcpy(&off, param.data(), 4);
    memcpy(&temp, param.data() + 4, 4);
    memcpy(&step, param.data() + 8, 8);
    EXPECT_EQ(off, 1005);
    EXPECT_EQ(temp, 301);
    EXPECT_DOUBLE_EQ(step, 298.5);

    // What was written loads back as the same table.
    const int32_t *row = epc::pipe().calibration.drnuLut[29][3];
    std::vector<int32_t> before(row, row + 8);
    writeText(lutName(0), slurp(lutName(1)));
    epc::pipe().calibration.drnuLut.reset();
    epc::pipe().calibration.drnuLutTemp.reset();
    ASSERT_EQ(epc::calibrationLoadDRNU_LUT(), 0);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(epc::calibrateGetDRNULutPixel(29, 3, c), before[c]);
}

TEST_F(Epc2Renew, AutoRenewFindsTheStepOfTheImages) {
    makeImages(2985);
    EXPECT_EQ(epc::calibrationAutoRenew(), 1);
    EXPECT_NEAR(epc::calibrateGetStepCalMM(), 298.5, 0.15);
}

TEST_F(Epc2Renew, CoarseSearchNeverAcceptsTheEndsOfItsRange) {
    for (int step : {2600, 2700, 3400, 3500}) {
        makeImages(step);
        epc::pipe().calibration.gStepCalMM = 111.0;
        std::string log = captureLog([] { EXPECT_EQ(epc::calibrationAutoRenew(), 0); });
        EXPECT_NE(log.find("[calibrationAutoRenew]  cannot find best step between 2700 ~ 3400\n"),
                  std::string::npos)
            << step;
        EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 111.0) << step;
    }
}

TEST_F(Epc2Renew, RenewAndShowHandOutSlotMeansAndTemperatures) {
    makeImages(3000);
    std::string t;
    for (int k = 0; k < 30; ++k) t += std::to_string(250 + k) + "\n";
    writeText(temperatureName(12000), t);
    epc::pipe().calibration.gStepCalMM = 300.0;
    int16_t *d = epc::calibrateRenewDRNU(0);  // 0: the step in force
    ASSERT_EQ(d, epc::pipe().calibration.gData);
    EXPECT_DOUBLE_EQ(epc::calibrateGetStepCalMM(), 300.0);
    for (int k = 0; k < 30; ++k) {
        EXPECT_NEAR(d[k], 0, 1) << k;  // images at exactly the step: flat means
        EXPECT_EQ(d[50 + k], 250 + k);
    }
    memset(epc::pipe().calibration.gData, 0, sizeof epc::pipe().calibration.gData);
    d = epc::calibrateShowDRNU();
    EXPECT_EQ(d[50 + 29], 279);
    EXPECT_NEAR(d[10], 0, 1);

    d = epc::calibrateRenewDRNU(-1);  // search first
    EXPECT_NEAR(epc::calibrateGetStepCalMM(), 300.0, 0.15);
}

}  // namespace
