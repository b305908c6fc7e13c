// Fixture of the calibration, correction, temperature and filter tests: the fake chip of the
// pipeline tests on a fresh pipeline, and a fresh working folder for the calibration files.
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
#include <random>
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

// GoogleTest allows one stdout capture at a time, so f must not call captureStdout or captureLog
// itself. The capture works on the file descriptor, which is why printf output from the driver is
// caught too.
inline std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Console log at debug level for the duration of f; returns what it printed.
inline std::string captureLog(const std::function<void()> &f) {
    // Read before the next call overwrites it; the last rk_log_enable puts this level back, so
    // later tests log as before.
    const uint32_t old = rk_log_level(rk::LOG_TARGET_CONSOLE);
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_DBG, nullptr);
    std::string out = captureStdout(f);
    rk_log_enable(rk::LOG_TARGET_CONSOLE, old, nullptr);
    return out;
}

// Returns void because the fatal ASSERT macros need it. A failed assertion leaves only this
// helper; the calling test runs on.
inline void writeBytes(const std::string &name, const void *data, size_t n) {
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    // With n == 0 the file is still created, but empty. data may then be null, as from an empty
    // vector, so fwrite is not called.
    if (n) {
        ASSERT_EQ(fwrite(data, 1, n, f), n);
    }
    fclose(f);
}

inline void writeText(const std::string &name, const std::string &text) {
    writeBytes(name, text.data(), text.size());
}

// The name comes from the driver rather than being spelled out again, so a test writes the same
// file name that the driver forms for this set.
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
    // Packed field by field in host byte order: bytes 0-3 offset, 4-7 temp, 8-15 step. A keep
    // below 16 gives a truncated file, for example 12 cuts step in half; it must not exceed 16,
    // the size of b.
    unsigned char b[16];
    memcpy(b, &offset, 4);
    memcpy(b + 4, &temp, 4);
    memcpy(b + 8, &step, 8);
    writeBytes(paramName(1), b, keep);
}

// Thirty distance images of 320 x 240 pixels, 700 codes apart, with a per-pixel offset and noise
// from rng; every 997th pixel has all its images alike and every 1009th two of them swapped (out
// of order), so that the per-pixel rule's fallbacks are met too.
inline std::vector<uint16_t> noisyDistanceImages(std::mt19937 &rng) {
    std::vector<uint16_t> images(30 * 76800);
    for (int p = 0; p < 76800; ++p) {
        const int base = 500 + (p * 37) % 300;
        for (int k = 0; k < 30; ++k) {
            images[k * 76800 + p] = static_cast<uint16_t>(base + 700 * k + rng() % 101);
        }
        if (p % 997 == 0) {
            for (int k = 0; k < 30; ++k) images[k * 76800 + p] = 3000;
        }
        if (p % 1009 == 0) std::swap(images[3 * 76800 + p], images[20 * 76800 + p]);
    }
    return images;
}

inline void writeImages(int set, const std::vector<uint16_t> &values, long extraBytes = 0) {
    // extraBytes < 0 cuts the file short, > 0 appends filler.
    const long total = static_cast<long>(values.size() * 2) + extraBytes;
    std::string b(reinterpret_cast<const char *>(values.data()), values.size() * 2);
    b.append(static_cast<size_t>(std::max(0L, extraBytes)), static_cast<char>(0xAB));
    // Four values with extraBytes = -3 give total = 8 - 3 = 5, so the third value is cut in the
    // middle. With +3 the file has 11 bytes, the last three 0xAB. A cut larger than the data
    // leaves an empty file.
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
        // mkdtemp replaces the XXXXXX in place, hence the writable array. On failure SetUp returns
        // here, before the working folder changes.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        resetCorrectionModules();
        // Cleared last, so that a test finds only log entries from its own calls, not from the
        // setup above.
        fake.log.clear();
    }
    void TearDown() override {
        // Leave the folder before deleting it, so the process is not left in a directory that no
        // longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        EpcTest::TearDown();
    }

    // The chip identity the calibration file names are built from, and the readout window at
    // the calibration origin; everything else starts as the test's fresh pipeline was made.
    static void resetCorrectionModules() {
        using namespace epc;
        configSetWaferID(7);
        configSetChipID(12);
        readOutSetROI(4, 323, 6, 125, kChipAddress);
    }

    // Small frame: cols x (2 x rowsPerHalf) image, window at the calibration origin.
    static void smallImage(int cols, int rowsPerHalf) { epc::pruSetSize(cols, rowsPerHalf); }

    std::filesystem::path old_, dir_;
};

}  // namespace epc2_test
