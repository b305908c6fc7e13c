// Fixture of the calibration, correction, temperature and filter tests: the fake chip of the
// pipeline tests, a fresh working folder for the calibration files, and every setting of those
// modules back at its start value.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "rk_log.h"
#include "test_epc_fake.h"

namespace epc2_test {

inline std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Console log at debug level for the duration of f; returns what it printed.
inline std::string captureLog(const std::function<void()> &f) {
    const uint32_t old = rk_log_level(rk::LOG_TARGET_CONSOLE);
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_DBG, nullptr);
    std::string out = captureStdout(f);
    rk_log_enable(rk::LOG_TARGET_CONSOLE, old, nullptr);
    return out;
}

inline void writeBytes(const std::string &name, const void *data, size_t n) {
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    if (n) {
        ASSERT_EQ(fwrite(data, 1, n, f), n);
    }
    fclose(f);
}

inline void writeText(const std::string &name, const std::string &text) {
    writeBytes(name, text.data(), text.size());
}

inline std::string distImagesName(int set) {
    char b[256];
    epc::calibrationGetDistanceImagesName(b, set);
    return b;
}
inline std::string paramName(int set) {
    char b[256];
    epc::calibrationGetParamName(b, set);
    return b;
}
inline std::string lutName(int set) {
    char b[256];
    epc::calibrationGetLutName(b, sizeof b, set);
    return b;
}
inline std::string temperatureName(int khz) {
    char b[256];
    epc::calibrationGetTemperatureName(b, sizeof b, khz);
    return b;
}
inline std::string grayscaleName() {
    char b[256];
    epc::calibrationGetGrayscaleName(b, sizeof b);
    return b;
}

// 16-byte parameter file: offset, temperature, step.
inline void writeParamFile(int32_t offset, int32_t temp, double step, size_t keep = 16) {
    unsigned char b[16];
    memcpy(b, &offset, 4);
    memcpy(b + 4, &temp, 4);
    memcpy(b + 8, &step, 8);
    writeBytes(paramName(1), b, keep);
}

inline void writeImages(int set, const std::vector<uint16_t> &values, long extraBytes = 0) {
    // extraBytes < 0 cuts the file short, > 0 appends filler.
    const long total = static_cast<long>(values.size() * 2) + extraBytes;
    std::string b(reinterpret_cast<const char *>(values.data()), values.size() * 2);
    b.append(static_cast<size_t>(std::max(0L, extraBytes)), static_cast<char>(0xAB));
    writeBytes(distImagesName(set), b.data(), static_cast<size_t>(std::max(0L, total)));
}

// A frame corrected by DRNU mode 2 (set 1) with the vector kernel, then with the per-pixel
// search (the same images with their order flags dropped): {fast, plain}.
inline std::pair<std::vector<uint16_t>, std::vector<uint16_t>> drnu2BothWays(
    const std::vector<uint16_t> &in) {
    std::vector<uint16_t> fast = in, plain = in;
    epc::calculationCorrectDRNU2_opt(fast.data(), fast.data());
    const int32_t sortedCount = epc::pipe().calibration.distImagesSortedCount[1];
    epc::pipe().calibration.distImagesSortedCount[1] = -1;
    epc::calculationCorrectDRNU2_opt(plain.data(), plain.data());
    epc::pipe().calibration.distImagesSortedCount[1] = sortedCount;
    return {fast, plain};
}

class Epc2Test : public epc_test::EpcTest {
  protected:
    void SetUp() override {
        EpcTest::SetUp();
        old_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/ravik-epc2-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        resetCorrectionModules();
        fake.log.clear();
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        EpcTest::TearDown();
    }

    static void resetCorrectionModules() {
        using namespace epc;
        configSetWaferID(7);
        configSetChipID(12);
        calibrateSetWidth(320);
        calibrateSetHeight(240);
        calibrateSetNumDistances(30);
        readOutSetROI(4, 323, 6, 125, kChipAddress);
        calculationSetEnableDRNU(0);
        calculationSetEnableTemperature(0);
        calculationSetEnableAmbientLight(0);
        calculationSetDiffTemp(0);
        calculationSetAmbientLightFactorOrg(250.0);
        calculationSetAmbientLightFactor(250.0);
        calibrationSetDefaultOffsetPhase(0);
        calibrationEnableDefaultOffset(1);
        calibrateSetSpeedOfLightDiv2(149896229.0);
        calibrateSetTempCoef(1.7, 2);
        calibrateSetTempCoef(1.56131, 4);
        setCorrectGrayscaleOffset(0);
        setCorrectGrayscaleGain(0);
        CalibrationState &cal = pipe().calibration;
        cal.drnuLut.reset();
        cal.drnuLutTemp.reset();
        memset(cal.distImagesDRNU, 0, sizeof cal.distImagesDRNU);
        memset(cal.distImagesDRNUMin, 0, sizeof cal.distImagesDRNUMin);
        memset(cal.distImagesDRNUMax, 0, sizeof cal.distImagesDRNUMax);
        // Images wiped without a load: what was derived from the last load no longer holds.
        for (int s = 0; s < kCalSets; ++s) {
            cal.distImagesSortedCount[s] = cal.distImagesSortedPlane[s] = -1;
        }
        for (int s = 0; s < kCalSets; ++s) {
            cal.gOffsetDRNU_Temp[s] = cal.gTempCal_Temp[s] = 0;
            cal.gStepCalMM_Temp[s] = 0.0;
        }
        cal.gOffsetDRNU = cal.gTempCal = 0;
        cal.gStepCalMM = 0.0;
        memset(cal.gTemperatureDRNU, 0, sizeof cal.gTemperatureDRNU);
        memset(cal.grayScaleGain, 0, sizeof cal.grayScaleGain);
        memset(cal.grayScaleOffset, 0, sizeof cal.grayScaleOffset);
        memset(pipe().temperature.gTemperatureGrayscaleData, 0,
               sizeof pipe().temperature.gTemperatureGrayscaleData);
        const uint8_t zeros[8] = {};
        temperatureSetTemperatureByFrameHeader(zeros);
        imageCorrectionEnable(0);
        imageCorrectionLoad(nullptr);
        imageSetProcessing(0);
        imageSetNumberOfPicture(1);
        imageDifferenceSetThreshold(0);
        calculationEnableKalman(0);
        calculationSetKalmanK(0.1);
        calculationSetKalmanKdiff(0.1);
        calculationSetKalmanQ(2.0);
        calculationSetKalmanThreshold(1, 500);
        calculationSetKalmanThreshold(2, 500);
        calculationSetKalmanNumCheck(0);
        imageFiltersResetState();
    }

    // Small frame: cols x (2 x rowsPerHalf) image, window at the calibration origin.
    static void smallImage(int cols, int rowsPerHalf) { epc::pruSetSize(cols, rowsPerHalf); }

    std::filesystem::path old_, dir_;
};

}  // namespace epc2_test
