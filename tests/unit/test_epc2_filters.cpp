// Image filters: defect list loading, mapping and replacement with its bounds, spatial
// averaging, temporal averaging, the change mask and the three Kalman modes.
#include <cmath>

#include "test_epc2_support.h"

using namespace epc2_test;

namespace {

std::vector<uint16_t> ramp(int n) {
    std::vector<uint16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(i);
    return v;
}

// ---- defect pixels --------------------------------------------------------------------------

TEST_F(Epc2Test, DefectListKeepsOnlyDefectsOnTheSensor) {
    writeText("defects.txt",
              "010 020 W\n"
              "011 021 NE\n"
              "400 010 N\n"  // column beyond the sensor
              "010 300 N\n"  // row beyond the sensor
              "abc 010 N\n"
              "012 022 XX\n" +
                  std::string("013 023 S ") + std::string(300, 'x') +
                  "\n"           // overlong line: one defect, the rest is not another
                  "327 251 E");  // last line without line end
    std::string out;
    out = captureStdout([] { EXPECT_EQ(epc::imageCorrectionLoad("defects.txt"), 5); });
    EXPECT_NE(out.find("strN == W"), std::string::npos);
    EXPECT_NE(out.find("strN == E"), std::string::npos);
    EXPECT_EQ(epc::imageCorrectionLoad("missing.txt"), -1);
}

TEST_F(Epc2Test, DefectListHoldsAtMost1024) {
    std::string text;
    for (int i = 0; i < 1100; ++i) text += "020 020 N\n";
    writeText("defects.txt", text);
    EXPECT_EQ(epc::imageCorrectionLoad("defects.txt"), 1024);
}

TEST_F(Epc2Test, DefectMappingAndReplacement) {
    // Default window 4 ... 323, 6 ...; image 320 x 240.
    writeText("defects.txt",
              "010 020 W\n"  // -> row 14, column 6
              "011 020 W\n"  // next to it: takes the value just replaced
              "004 030 W\n"  // left edge, west: cannot be corrected
              "323 030 E\n"  // right edge, east
              "030 006 N\n"  // top row, north
              "031 006 E\n"  // top row, east: fine
              "003 030 E\n"  // left of the window: skipped silently
              "040 246 N\n"  // below 251 - 6: skipped
              "050 050 SE\n"
              "060 060 XX\n");
    std::string out = captureStdout([] { epc::imageCorrectionLoad("defects.txt"); });
    EXPECT_NE(out.find("pixel 4,30 can not be corrected\n"), std::string::npos);
    EXPECT_NE(out.find("pixel 323,30 can not be corrected\n"), std::string::npos);
    EXPECT_NE(out.find("pixel 30,6 can not be corrected\n"), std::string::npos);
    EXPECT_EQ(out.find("pixel 3,"), std::string::npos);
    EXPECT_EQ(out.find("pixel 40,"), std::string::npos);

    std::vector<uint16_t> img = ramp(76800);
    epc::imageCorrect(img.data());
    EXPECT_EQ(img, ramp(76800));  // not enabled

    epc::imageCorrectionEnable(1);
    out = captureStdout([&] { epc::imageCorrect(img.data()); });
    EXPECT_NE(out.find("unknown neighbour, check image_correction.txt"), std::string::npos);
    const int a = 320 * 14 + 6;
    EXPECT_EQ(img[a], a - 1);
    EXPECT_EQ(img[a + 1], a - 1);                  // list order
    EXPECT_EQ(img[0 * 320 + 27], 28);              // (31, 6) east
    EXPECT_EQ(img[44 * 320 + 46], 45 * 320 + 47);  // (50, 50) south-east
    EXPECT_EQ(img[54 * 320 + 56], 54 * 320 + 56);  // unknown direction: unchanged
    const std::vector<uint16_t> orig = ramp(76800);
    int changed = 0;
    for (int i = 0; i < 76800; ++i) changed += img[i] != orig[i];
    EXPECT_EQ(changed, 4);
}

TEST_F(Epc2Test, DefectMappingWithReductions) {
    epc::pruSetColReduction(1);
    epc::pruSetRowReduction(1);  // image 160 x 120
    writeText("defects.txt", "010 020 N\n");
    epc::imageCorrectionLoad("defects.txt");
    epc::imageCorrectionEnable(1);
    std::vector<uint16_t> img = ramp(19200);
    epc::imageCorrect(img.data());
    const int i = 160 * 7 + 3;  // (20 - 6) / 2, (10 - 4) / 2
    EXPECT_EQ(img[i], i - 160);
    // Dual MGX divides the rows by two whatever the reduction.
    epc::pruSetRowReduction(0);
    apiEnableDualMGX(1, epc::kChipAddress);  // remaps the list
    img = ramp(160 * 120);
    epc::imageCorrect(img.data());
    EXPECT_EQ(img[i], i - 160);
}

TEST_F(Epc2Test, DefectWhoseNeighbourLiesOutsideTheImageIsNotApplied) {
    smallImage(8, 2);  // 8 x 4 image, window still 4 ... 323
    writeText("defects.txt",
              "011 007 E\n"     // image row 1, last column: east neighbour beyond the row
              "004 009 SW\n"    // left edge of the window: cannot be corrected
              "005 009 SW\n"    // image row 3 (last), south-west: below the image
              "010 030 N\n"     // image index far past the image
              "006 008 NW\n");  // row 2, column 2: fine
    captureStdout([] { epc::imageCorrectionLoad("defects.txt"); });
    epc::imageCorrectionEnable(1);
    std::vector<uint16_t> img = ramp(32);
    epc::imageCorrect(img.data());
    std::vector<uint16_t> want = ramp(32);
    want[18] = 9;
    EXPECT_EQ(img, want);
}

// ---- spatial filter -------------------------------------------------------------------------

TEST_F(Epc2Test, SpatialFilterFourNeighbours) {
    smallImage(5, 3);  // 5 x 6
    epc::imageSetProcessing(1);
    std::vector<uint16_t> img(30, 100);
    img[2 * 5 + 2] = 200;    // interior (2, 2): mean of 200 and four 100
    img[3 * 5 + 2] = 65300;  // interior (3, 2): dark, dark beside it and two rows above ...
    img[3 * 5 + 1] = img[3 * 5 + 3] = 65300;
    img[1 * 5 + 2] = 65300;
    img[5 * 5 + 2] = 65400;  // ... and 65400 two rows below, which counts as valid
    epc::imageProcess(img.data());
    EXPECT_EQ(img[2 * 5 + 2], (200 + 100 + 100 + 100 + 100) / 5);  // reads come from the copy
    EXPECT_EQ(img[3 * 5 + 2], 65300);                              // one valid value of five
    // Border pixels: mean of the valid values among the pixel and its neighbours in the image.
    EXPECT_EQ(img[0], 100);
    EXPECT_EQ(img[1 * 5 + 2], 100);  // itself and the pixel below dark: left and right
    std::vector<uint16_t> dark(30, 65300);
    epc::imageProcess(dark.data());
    EXPECT_EQ(dark, std::vector<uint16_t>(30, 65300));
}

TEST_F(Epc2Test, SpatialFilterEightNeighbours) {
    smallImage(5, 3);  // 5 x 6: interior rows 2 and 3, columns 1 ... 3
    epc::imageSetProcessing(2);
    std::vector<uint16_t> img(30);
    for (int i = 0; i < 30; ++i) img[i] = static_cast<uint16_t>(1000 + 10 * i);
    std::vector<uint16_t> orig = img;
    epc::imageProcess(img.data());
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 5; ++c) {
            const int i = r * 5 + c;
            if (r >= 2 && r <= 3 && c >= 1 && c <= 3) {
                int sum = 0;
                for (int k : {0, -1, 1, -11, -10, -9, 9, 10, 11}) sum += orig[i + k];
                EXPECT_EQ(img[i], sum / 9) << i;
            } else {
                EXPECT_EQ(img[i], orig[i]) << i;  // borders unchanged
            }
        }
    }
    img = orig;
    for (int k : {-11, -10, -9, 9}) img[17 + k] = 65300;  // 5 valid of 9 -> dark
    epc::imageProcess(img.data());
    EXPECT_EQ(img[17], 65300);
    img = orig;
    for (int k : {-11, -10, -9}) img[17 + k] = 65300;  // 6 valid of 9 -> their mean
    epc::imageProcess(img.data());
    EXPECT_EQ(img[17], (orig[17] + orig[16] + orig[18] + orig[26] + orig[27] + orig[28]) / 6);

    EXPECT_EQ(epc::imageSetProcessing(7), 3);
    img = orig;
    epc::imageProcess(img.data());
    EXPECT_EQ(img, orig);
}

// ---- temporal average and change mask ---------------------------------------------------------

TEST_F(Epc2Test, TemporalAverage) {
    smallImage(2, 1);  // 2 x 2
    EXPECT_EQ(epc::imageSetNumberOfPicture(0), 1);
    std::vector<uint16_t> img = {1000, 65300, 7, 8};
    epc::imageAverage(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{1000, 65300, 7, 8}));  // N below 2: off

    epc::imageSetNumberOfPicture(4);
    img = {65300, 65400, 400, 0};
    epc::imageAverage(img.data());  // the first frame starts the average at its own values
    EXPECT_EQ(img, (std::vector<uint16_t>{65300, 65400, 400, 0}));
    img = {1000, 2000, 800, 29999};  // first valid after a marker: restarts at that value
    epc::imageAverage(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{1000, 2000, 500, 7499}));
    img = {2000, 65500, 400, 29999};
    epc::imageAverage(img.data());
    EXPECT_EQ(img[0], 1250);  // running 1000, input 2000, N = 4
    EXPECT_EQ(img[1], 65500);
    img = {2000, 3000, 400, 29999};
    epc::imageAverage(img.data());
    EXPECT_EQ(img[1], 3000);  // restarted after the code

    // Forgetting the history (as a new frame sequence does) starts the average afresh.
    epc::imageFiltersResetState();
    img = {4000, 10, 20, 30};
    epc::imageAverage(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{4000, 10, 20, 30}));
}

TEST_F(Epc2Test, ChangeMask) {
    smallImage(4, 1);
    std::vector<uint16_t> ref = {1000, 1000, 1000, 1000, 5, 65300, 29999, 0};
    std::vector<uint16_t> img = ref;
    epc::imageDifference(img.data());
    EXPECT_EQ(img, ref);  // threshold 0: off

    epc::imageDifferenceSetThreshold(50);
    epc::imageDifference(img.data());
    EXPECT_EQ(img, ref);  // the first frame becomes the reference
    img = {1049, 951, 1050, 950, 54, 65300, 29950, 60000};
    epc::imageDifference(img.data());
    EXPECT_EQ(img, (std::vector<uint16_t>{65300, 65300, 1050, 950, 65300, 65300, 65300, 60000}));
    // The reference is not updated by later frames; a new one after init.
    img = {1000, 1000, 1000, 1000, 5, 65300, 29999, 0};
    epc::imageDifference(img.data());
    EXPECT_EQ(img, std::vector<uint16_t>(8, 65300));
    epc::imageDifferenceInit();
    img = {2000, 0, 0, 0, 0, 0, 0, 0};
    epc::imageDifference(img.data());
    EXPECT_EQ(img[0], 2000);
    img = {2000, 100, 0, 0, 0, 0, 0, 0};
    epc::imageDifference(img.data());
    EXPECT_EQ(img[0], 65300);
    EXPECT_EQ(img[1], 100);
}

// ---- Kalman ---------------------------------------------------------------------------------

std::vector<uint16_t> kalman(std::initializer_list<uint16_t> inputs) {
    std::vector<uint16_t> out;
    for (uint16_t v : inputs) {
        std::vector<uint16_t> img = {v, 0, 0, 0};
        epc::calculationFalmanFiltering(img.data());
        out.push_back(img[0]);
    }
    return out;
}

TEST_F(Epc2Test, KalmanSimpleFilter) {
    smallImage(2, 1);
    epc::calculationEnableKalman(1);
    EXPECT_EQ(kalman({1000, 1100}), (std::vector<uint16_t>{1000, 1010}));
    // A jump beyond the threshold follows the input at once.
    EXPECT_EQ(kalman({2000}), (std::vector<uint16_t>{2000}));
    EXPECT_EQ(kalman({2100, 2100}), (std::vector<uint16_t>{2010, 2019}));
}

TEST_F(Epc2Test, KalmanSimpleFilterWaitsForConfirmation) {
    smallImage(2, 1);
    epc::calculationEnableKalman(1);
    epc::calculationSetKalmanNumCheck(2);
    EXPECT_EQ(kalman({1000, 1000, 1000, 1000}), (std::vector<uint16_t>{0, 0, 1000, 1000}));
}

TEST_F(Epc2Test, KalmanFullFilter) {
    smallImage(2, 1);
    epc::calculationInitKalman();
    epc::calculationEnableKalman(2);
    // First sample passes; the measured variance then weighs the new samples.
    const std::vector<uint16_t> out = kalman({1234, 1240, 1250, 1260, 9000});
    EXPECT_EQ(out[0], 1234);
    EXPECT_EQ(out[1], 1240);
    EXPECT_EQ(out[2], 1250);
    EXPECT_EQ(out[3], std::lround(1250 + 10 * 2.0 / 52.0));
    EXPECT_EQ(out[4], 9000);  // a jump restarts the filter
}

TEST_F(Epc2Test, KalmanAdaptiveGain) {
    smallImage(2, 1);
    epc::calculationEnableKalman(3);
    EXPECT_EQ(kalman({1000, 1100, 1100}), (std::vector<uint16_t>{1000, 1000, 1010}));
}

TEST_F(Epc2Test, KalmanLeavesCodesAbove29999) {
    smallImage(2, 1);
    for (int mode : {1, 2, 3}) {
        epc::imageFiltersResetState();
        epc::calculationEnableKalman(mode);
        std::vector<uint16_t> img = {30000, 65300, 65400, 65500};
        epc::calculationFalmanFiltering(img.data());
        EXPECT_EQ(img, (std::vector<uint16_t>{30000, 65300, 65400, 65500})) << mode;
        img = {29999, 0, 0, 0};
        epc::calculationFalmanFiltering(img.data());
        EXPECT_EQ(img[0], 29999) << mode;  // first sample passes
    }
}

// ---- extent -----------------------------------------------------------------------------------

TEST_F(Epc2Test, FiltersStayInsideTheDualMgxImage) {
    // Dual MGX: a 4 x 2 distance image; the amplitude image follows right after it.
    smallImage(4, 2);
    epc::calculationEnableDualMGX(1);
    epc::imageSetNumberOfPicture(4);
    epc::imageSetProcessing(1);
    epc::calculationEnableKalman(1);
    epc::calibrationSetOffsetPhase(123);
    epc::calculationSetEnableTemperature(1);
    epc::pipe().calibration.gTempCal = -100;
    std::vector<uint16_t> img(16, 1000);
    epc::imageProcess(img.data());
    epc::imageAverage(img.data());
    epc::calculationFalmanFiltering(img.data());
    epc::calculationTemperatureCompensation(img.data());
    epc::calculationAddOffset(img.data());
    for (int i = 8; i < 16; ++i) EXPECT_EQ(img[i], 1000) << i;
    EXPECT_NE(img[0], 1000);
    epc::calculationEnableDualMGX(0);
}

}  // namespace
