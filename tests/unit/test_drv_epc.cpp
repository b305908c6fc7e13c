// EPC driver against a register file without a camera: attach and start-up, frame information,
// decode checks and conversion, lens parameters, filters, calibration reload and use cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "driver/rk_drv_epc.h"
#include "rk_stream.h"
#include "support/open_dev.h"
#include "support/temp_dir.h"
#include "test_epc_fake.h"

namespace {

using epc_test::FakeChip;

constexpr uint16_t kVersion = 3, kChipId = 101, kWaferId = 7;
constexpr double kPi = 3.14159265358979323846;

bool g_chip_info_ok = true;

// Parameter reads of the fake camera: only the chip information is known.
bool chipInfoGet(ravik_dev_t *, ravik_param_item_t *items, int count) {
    if (!g_chip_info_ok) return false;
    for (int i = 0; i < count; ++i) {
        if (items[i].param_id != RAVIK_PARAM_CHIP_INFO) return false;
        const uint16_t words[3] = {kVersion, kChipId, kWaferId};
        items[i].param_val_len = 6;
        memcpy(items[i].param_val, words, sizeof words);
    }
    return true;
}

const epc::BridgeTransport kTransport = {epc_test::fakeRead, epc_test::fakeWrite,
                                         epc_test::fakeReset, epc_test::fakeParamSet, chipInfoGet};

// Four DCS planes of 16-bit samples in which every pixel carries the same phase and amplitude:
// the readout order does not matter. Phase in codes (30000 per period), as the sensor delivers
// it before any offset.
std::vector<uint8_t> uniformFrame(uint32_t w, uint32_t h, double phase, double amp,
                                  int planes = 4) {
    const double theta = (phase - 15000.0) / 30000.0 * 2.0 * kPi;
    const double dcs[4] = {2048 - amp * std::cos(theta), 2048 - amp * std::sin(theta),
                           2048 + amp * std::cos(theta), 2048 + amp * std::sin(theta)};
    const size_t px = size_t{w} * h;
    std::vector<uint8_t> raw(px * 2 * planes);
    for (int p = 0; p < planes; ++p) {
        const auto s = static_cast<uint16_t>(std::lround(dcs[p]));
        for (size_t i = 0; i < px; ++i) {
            raw[(p * px + i) * 2] = static_cast<uint8_t>(s);
            raw[(p * px + i) * 2 + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return raw;
}

ravik_frame_info_t infoFor(uint32_t w, uint32_t h, uint16_t format, size_t size) {
    ravik_frame_info_t info{};
    info.frame_size = static_cast<uint32_t>(size);
    info.frame_format = format;
    info.width = w;
    info.height = h;
    return info;
}

class EpcDriver : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        epc_test::resetPipeline(fake);
        epc::i2cSetTransport(&kTransport);
        epc::calculationSetEnableDRNU(0);
        epc::calculationSetEnableTemperature(0);
        g_chip_info_ok = true;
    }
    void TearDown() override {
        if (drv->priv) op->uninit(drv);
        epc::pruDropImage();
        epc::i2cSetTransport(nullptr);
        epc_test::g_fake = nullptr;
        TempDirTest::TearDown();
    }
    bool attach() { return op->init(drv, &dev); }
    epc_priv_t *priv() const { return static_cast<epc_priv_t *>(drv->priv); }

    int decode(int kind, const std::vector<uint8_t> &raw, const ravik_frame_info_t &info,
               std::vector<float> &out) {
        return op->frame_decode(drv, out.data(), static_cast<int>(out.size() * 4), kind, raw.data(),
                                static_cast<int>(raw.size()), &info);
    }

    FakeChip fake;
    ravik_dev_t dev{};
    ravik_drv_t *drv = &g_ravik_drivers[1];
    const ravik_drv_op_t *op = &g_ravik_driver_op_epc;
};

// ---- attach and start-up ------------------------------------------------------------------

TEST_F(EpcDriver, AttachTakesTheChipIdentityAndAppliesTheWorkingDefaults) {
    epc::configSetPartType(4);  // an EPC635 before: the attach serves an EPC660 regardless
    ASSERT_TRUE(attach());
    EXPECT_EQ(epc::pipe().bridge.dev, &dev);
    EXPECT_EQ(drv->dev, &dev);
    EXPECT_EQ(epc::configGetPartType(), 2);
    EXPECT_EQ(epc::configGetPartVersion(), kVersion);
    EXPECT_EQ(epc::configGetIcVersion(), kVersion);
    EXPECT_EQ(epc::configGetWaferID(), kWaferId);
    EXPECT_EQ(epc::configGetChipID(), kChipId);
    EXPECT_EQ(epc::configGetDeviceAddress(), 32);
    // 320 columns, 120 rows per half, two halves, four DCS.
    EXPECT_EQ(epc::pruGetNCols(), 320);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 120);
    EXPECT_EQ(epc::pruGetExpectedBytes(), 614400);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -6600);
    EXPECT_EQ(epc::configGetModulationFrequency(), 12000);
    EXPECT_EQ(epc::pruGetMinAmplitude(), 30);
    EXPECT_EQ(epc::pipe().hysteresis.lowerThreshold,
              10);                 // hysteresis 20 below the minimum amplitude
    EXPECT_EQ(fake.regs[151], 4);  // region of interest 4 ... 323, 6 ... 125
    EXPECT_EQ(fake.regs[153], 323 & 0xFF);
    EXPECT_EQ(fake.regs[154], 6);
    EXPECT_EQ(fake.regs[155], 125);
    // Without calibration files the corrections stay off; the parameter file is written.
    EXPECT_EQ(epc::configIsEnabledDRNUCorrection(), 0);
    EXPECT_FALSE(slurp("config.txt").empty());
    EXPECT_EQ(op->calib_save(drv, nullptr, 0, 2), -1);
    ASSERT_NE(priv(), nullptr);
    EXPECT_TRUE(priv()->len_map.inited);
    EXPECT_TRUE(priv()->min_amp_on);
    EXPECT_EQ(priv()->min_amp, 0u);
    EXPECT_EQ(priv()->pixel_calib_opt, 2);
    EXPECT_FALSE(priv()->len_calib_on);
    EXPECT_FALSE(priv()->pixel_calib_on);
    EXPECT_EQ(static_cast<void *>(priv()), static_cast<void *>(&priv()->len_map));
}

TEST_F(EpcDriver, FailedChipInformationReadLeavesTheChipModel) {
    g_chip_info_ok = false;
    epc::pipe().chip.waferID = 55;
    epc::pipe().chip.partVersion = 9;
    epc::configSetPartType(4);
    LogCapture log;
    EXPECT_FALSE(attach());
    const std::string out = log.take();
    EXPECT_NE(out.find("Get chip info failed\n"), std::string::npos);
    EXPECT_NE(out.find("[ERR] [epc_init] epc_adapter_init failed!\n"), std::string::npos);
    EXPECT_EQ(epc::pipe().bridge.dev, nullptr);  // the facade's pipeline reaches no device
    EXPECT_EQ(drv->priv, nullptr);
    // The attach worked on a pipeline of the camera's own, which went with the failure: the
    // facade's pipeline is as it was.
    EXPECT_EQ(epc::configGetPartType(), 4);
    EXPECT_EQ(epc::pipe().chip.waferID, 55);
    EXPECT_EQ(epc::pipe().chip.partVersion, 9);
    EXPECT_TRUE(slurp("config.txt").empty());
    // Without private state the driver serves nothing.
    std::vector<float> out_img(76800);
    const auto raw = uniformFrame(320, 240, 15000, 500);
    EXPECT_EQ(decode(1, raw, infoFor(320, 240, 2, raw.size()), out_img), -1);
    EXPECT_FALSE(op->filter_enable(drv, 0, nullptr, 0));
}

TEST_F(EpcDriver, AttachWithoutDeviceIsRefused) {
    EXPECT_FALSE(epc::epc_adapter_init(nullptr));
    EXPECT_EQ(epc::pipe().bridge.dev, nullptr);
}

TEST_F(EpcDriver, DistanceImageCalibrationSwitchesDrnuAndTemperatureOn) {
    ASSERT_TRUE(attach());  // names the files after this chip
    char name[256];
    epc::calibrationGetDistanceImagesName(name, 1);
    EXPECT_STREQ(name, "epc660_images_drnu_W007_C101_10.bin");
    std::vector<uint8_t> images(size_t{30} * 240 * 320 * 2);
    for (size_t i = 0; i < images.size() / 2; ++i) {
        const uint16_t v = static_cast<uint16_t>(1000 + 700 * (i / (320 * 240)));
        images[2 * i] = static_cast<uint8_t>(v);
        images[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    FILE *f = fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(images.data(), 1, images.size(), f), images.size());
    fclose(f);
    EXPECT_EQ(op->calib_save(drv, nullptr, 0, 2), 0);
    op->uninit(drv);
    ASSERT_TRUE(attach());
    EXPECT_EQ(epc::calculationGetEnableDRNU(), 2);
    EXPECT_EQ(epc::calculationGetEnableTemperature(), 1);

    // A camera without calibration opened next is not corrected with these tables.
    op->uninit(drv);
    ASSERT_EQ(remove(name), 0);
    ASSERT_TRUE(attach());
    EXPECT_EQ(epc::calculationGetEnableDRNU(), 0);
    EXPECT_EQ(epc::calculationGetEnableTemperature(), 0);
    EXPECT_EQ(epc::calibrationGetOffsetPhase(), -6600);
}

// ---- frame information ----------------------------------------------------------------------

TEST_F(EpcDriver, FrameInformationFromTheDescriptor) {
    ASSERT_TRUE(attach());
    struct Case {
        const char *name;
        uint32_t size;
        uint16_t format, width, height;
        bool ok;
        uint32_t w, h;
        uint8_t pixel_bytes;
    };
    const Case cases[] = {
        {"four dcs, default size", 614400, 2, 0, 0, true, 320, 240, 8},
        {"two dcs", 307200, 0, 320, 240, true, 320, 240, 4},
        {"own size", 153600, 2, 160, 120, true, 160, 120, 8},
        {"not a multiple", 614401, 2, 0, 0, false, 0, 0, 0},
        {"calibration data of any size", 12345, 171, 0, 0, true, 320, 240, 0},
        {"more bytes than 8 bits of pixel size", 320 * 240 * 300, 2, 0, 0, true, 320, 240, 44},
    };
    for (const Case &c : cases) {
        rk_stream_finfo_t d{};
        d.frame_size = c.size;
        d.frame_idx = 77;
        d.frame_format = c.format;
        d.width = c.width;
        d.height = c.height;
        const int16_t temps[4] = {300, 310, 320, 330};
        memcpy(d.sensor, temps, sizeof temps);
        ravik_frame_info_t info;
        memset(&info, 0xA5, sizeof info);
        EXPECT_EQ(op->frame_get_info(drv, &info, &d), c.ok) << c.name;
        EXPECT_EQ(info.width, c.w) << c.name;
        EXPECT_EQ(info.height, c.h) << c.name;
        EXPECT_EQ(info.pixel_bytes, c.pixel_bytes) << c.name;
        EXPECT_EQ(info.frame_size, c.ok ? c.size : 0u) << c.name;
        EXPECT_EQ(info.frame_idx, c.ok ? 77 : 0) << c.name;
        EXPECT_EQ(info.reserved0, 0) << c.name;
        EXPECT_EQ(info.reserved1, 0) << c.name;
    }
    // The temperature words reach the pipeline when the frame is described.
    EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), 315);
}

// ---- decode -----------------------------------------------------------------------------------

TEST_F(EpcDriver, DecodeRefusesSizesItCannotServe) {
    ASSERT_TRUE(attach());
    struct Case {
        const char *name;
        uint16_t format;
        int kind;
        size_t src, dst_floats;
        uint32_t frame_size;
        int result;
        const char *message;  // expected in the log, or none for "no error message"
    };
    const char *kLen = "[ERR] [epc_frame_decode] wrong data len: src=";
    const Case cases[] = {
        {"distance fits", 2, 1, 614400, 76800, 614400, 307200, nullptr},
        {"gray fits", 2, 2, 614400, 76800, 614400, 307200, nullptr},
        {"raw one byte short", 2, 1, 614399, 76800, 614399, -1, kLen},
        {"destination one float short", 2, 1, 614400, 76799, 614400, -1, kLen},
        {"recorded size beyond the bytes", 2, 1, 614400, 76800, 614402, -1, kLen},
        {"unknown kind", 2, 3, 614400, 76800, 614400, -1, nullptr},
        {"gray-only frame, gray", 0, 2, 307200, 76800, 307200, 307200, nullptr},
        {"gray-only frame asked for distance", 0, 1, 307200, 76800, 307200, -1, nullptr},
        {"gray-only frame of one plane", 0, 2, 153600, 76800, 153600, -1, kLen},
        {"calibration data", 171, 1, 614400, 76800, 614400, -1,
         "[INF] [epc_frame_decode] Calibration data frame,size:614400\n"},
        {"format 5", 5, 1, 614400, 76800, 614400, -1, nullptr},
        {"format 8", 8, 1, 614400, 76800, 614400, -1, nullptr},
        {"format 9", 9, 1, 614400, 76800, 614400, -1, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> raw(c.src, 0x10);
        std::vector<float> out(c.dst_floats + 1, -7.0f);
        out.resize(c.dst_floats);
        LogCapture log;
        const int r = decode(c.kind, raw, infoFor(320, 240, c.format, c.frame_size), out);
        const std::string text = log.take();
        EXPECT_EQ(r, c.result) << c.name;
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text.find("[ERR]"), std::string::npos) << c.name << ": " << text;
        }
        EXPECT_FALSE(epc::pruHasImage()) << c.name;  // never left registered
    }
}

// A record's width and height are any 32-bit numbers: their product is refused, not computed
// past the integer range.
TEST_F(EpcDriver, DecodeRefusesImageSizesBeyondAnyFrame) {
    ASSERT_TRUE(attach());
    std::vector<uint8_t> raw(64, 0x10);
    std::vector<float> out(16, -7.0f);
    const uint32_t sides[][2] = {{0xE0000000u, 0xE0000000u}, {0xFFFFFFFFu, 2}, {65536, 65536}};
    for (const auto &s : sides) {
        EXPECT_EQ(decode(1, raw, infoFor(s[0], s[1], 2, 64), out), -1) << s[0] << "x" << s[1];
        EXPECT_EQ(out[0], -7.0f);
    }
}

TEST_F(EpcDriver, CodesBecomeMetresOfTheModulationPeriodAndMarkersStayRecognisable) {
    ASSERT_TRUE(attach());  // 12 MHz: the period spans c / 2f = 12.4913524 m
    const double range = 149896229.0 / 12e6;
    EXPECT_DOUBLE_EQ(epc_range_metres(), range);
    struct Case {
        uint16_t code;
        double metres;
    };
    const Case cases[] = {{0, 0.0},
                          {15000, range / 2},
                          {29999, range * 29999 / 30000},
                          {30000, range},
                          {65299, range * 65299 / 30000},
                          {65300, 65.3},
                          {65400, 65.4},
                          {65500, 65.5}};
    for (const Case &c : cases) EXPECT_NEAR(epc_code_to_metres(c.code), c.metres, 1e-9) << c.code;
    // The codes of another modulation frequency span its own period.
    ASSERT_EQ(apiSetModulationFrequency(3, 32), 0);
    EXPECT_EQ(epc::configGetModulationFrequency(), 3000);
    EXPECT_NEAR(epc_code_to_metres(15000), 149896229.0 / 3e6 / 2, 1e-9);
    EXPECT_NEAR(epc_code_to_metres(65300), 65.3, 1e-9);
}

TEST_F(EpcDriver, UniformFrameDecodesToItsPhaseLessTheDefaultOffset) {
    ASSERT_TRUE(attach());
    // Sensor phase 6600 + 12000 codes: after the -6600 of the attach, code 12000 = 0.4 periods.
    const auto raw = uniformFrame(320, 240, 18600, 800);
    const auto info = infoFor(320, 240, 2, raw.size());
    std::vector<float> dist(76800), gray(76800);
    ASSERT_EQ(decode(1, raw, info, dist), 307200);
    ASSERT_EQ(decode(2, raw, info, gray), 307200);
    for (size_t i = 0; i < dist.size(); i += 997) {
        EXPECT_NEAR(dist[i], 0.4 * 149896229.0 / 12e6, 0.003) << i;  // DCS rounding
        EXPECT_NEAR(gray[i], 800.0, 2.0) << i;
    }
    // A gray-only frame: two planes against mid-scale carry the same amplitude.
    const auto raw0 = uniformFrame(320, 240, 18600, 800, 2);
    std::vector<float> gray0(76800);
    ASSERT_EQ(decode(2, raw0, infoFor(320, 240, 0, raw0.size()), gray0), 307200);
    for (size_t i = 0; i < gray0.size(); i += 997) EXPECT_NEAR(gray0[i], 800.0, 2.0) << i;
}

TEST_F(EpcDriver, EveryDecodeMatchesTheDcsCountToTheFormat) {
    ASSERT_TRUE(attach());
    std::vector<float> out(76800);
    const auto raw0 = uniformFrame(320, 240, 18600, 800, 2);
    ASSERT_EQ(decode(2, raw0, infoFor(320, 240, 0, raw0.size()), out), 307200);
    EXPECT_EQ(epc::pruGetNDCS(), 2);
    EXPECT_EQ(epc::calculationIsPiDelay(), 0);
    const auto raw2 = uniformFrame(320, 240, 18600, 800);
    ASSERT_EQ(decode(1, raw2, infoFor(320, 240, 2, raw2.size()), out), 307200);
    EXPECT_EQ(epc::pruGetNDCS(), 4);
    EXPECT_EQ(epc::calculationIsPiDelay(), 1);
    struct Case {
        uint16_t format;
        int dcs, pi, mgx, pn;
    };
    const Case cases[] = {{1, 2, 1, 1, 0}, {3, 1, 0, 1, 1}, {4, 1, 0, 1, 0}, {5, 4, 1, 0, 1},
                          {6, 2, 1, 1, 1}, {7, 2, 0, 0, 1}, {8, 2, 0, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(decode(1, raw2, infoFor(320, 240, c.format, raw2.size()), out), -1);
        EXPECT_EQ(epc::pruGetNDCS(), c.dcs) << c.format;
        EXPECT_EQ(epc::calculationIsPiDelay(), c.pi) << c.format;
        EXPECT_EQ(epc::calculationIsDualMGX(), c.mgx) << c.format;
        EXPECT_EQ(epc::calculationIsPN(), c.pn) << c.format;
    }
    // Formats outside the table leave the switches and the count alone.
    EXPECT_EQ(decode(1, raw2, infoFor(320, 240, 171, raw2.size()), out), -1);
    EXPECT_EQ(epc::pruGetNDCS(), 2);
    EXPECT_EQ(epc::calculationIsPN(), 0);
}

TEST_F(EpcDriver, FrameOfAnotherSizeThanTheGeometryGivesMarkersNotMemory) {
    ASSERT_TRUE(attach());
    // 160 x 120 four-DCS frame while the geometry reads 320 x 240: the frame source refuses it.
    const auto raw = uniformFrame(160, 120, 18600, 800);
    std::vector<float> out(160 * 120, -7.0f);
    testing::internal::CaptureStdout();
    ASSERT_EQ(decode(1, raw, infoFor(160, 120, 2, raw.size()), out), 160 * 120 * 4);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find(" wrong frame size: expect 614400, get 153600\n"), std::string::npos);
    for (float v : out) ASSERT_FALSE(v > 0.0f && v < 60.0f);  // no distance of another frame
}

TEST_F(EpcDriver, LensUndistortionOnlyForTheLensSizes) {
    ASSERT_TRUE(attach());
    // A frame whose phase varies across the image, so that remapping shows.
    std::vector<uint8_t> raw(614400);
    for (size_t i = 0; i < 76800; ++i) {
        const double theta =
            (6600.0 + 30.0 * static_cast<double>(i % 320) - 15000.0) / 30000.0 * 2.0 * kPi;
        const double dcs[4] = {2048 - 800 * std::cos(theta), 2048 - 800 * std::sin(theta),
                               2048 + 800 * std::cos(theta), 2048 + 800 * std::sin(theta)};
        for (int p = 0; p < 4; ++p) {
            const auto s = static_cast<uint16_t>(std::lround(dcs[p]));
            raw[(p * 76800 + i) * 2] = static_cast<uint8_t>(s);
            raw[(p * 76800 + i) * 2 + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    const auto info = infoFor(320, 240, 2, raw.size());
    std::vector<float> plain(76800), lens(76800), expected(76800);
    ASSERT_EQ(decode(1, raw, info, plain), 307200);
    ASSERT_TRUE(op->filter_enable(drv, 0, nullptr, 0));
    ASSERT_EQ(decode(1, raw, info, lens), 307200);
    ASSERT_EQ(rk_calib_len_undistort(&priv()->len_map, expected.data(), 76800, plain.data(), 320,
                                     240, 0.0f),
              1);
    EXPECT_EQ(lens, expected);
    EXPECT_NE(lens, plain);

    // 160 x 120: decoded as it is, without undistortion.
    epc::pruSetSize(160, 60);
    std::vector<uint8_t> small(160 * 120 * 8);
    memcpy(small.data(), raw.data(), small.size());
    const auto sinfo = infoFor(160, 120, 2, small.size());
    std::vector<float> s_lens(19200), s_plain(19200);
    ASSERT_EQ(decode(1, small, sinfo, s_lens), 76800);
    ASSERT_TRUE(op->filter_disable(drv, 0));
    ASSERT_EQ(decode(1, small, sinfo, s_plain), 76800);
    EXPECT_EQ(s_lens, s_plain);
}

// ---- lens parameters ------------------------------------------------------------------------

TEST_F(EpcDriver, LensParametersScaleWithTheImageSize) {
    struct Case {
        int w, h;
        bool ok;
        double cx, cy, fx, fy;
    };
    const Case cases[] = {
        {640, 480, true, 324.00744, 220.10985, 638.66337, 638.51692},
        {320, 240, true, 162.00372, 110.054925, 319.331685, 319.258460},
        {160, 120, true, 81.00186, 55.0274625, 159.6658425, 159.62923},
        {320, 480, true, 162.00372, 220.10985, 319.331685, 638.51692},
        {300, 240, false, 0, 0, 0, 0},
        {0, 0, false, 0, 0, 0, 0},
        {1280, 960, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ravik_lens_param_t l{};
        LogCapture log;
        EXPECT_EQ(op->lens_param_get(drv, &l, c.w, c.h), c.ok) << c.w << "x" << c.h;
        const std::string text = log.take();
        if (!c.ok) {
            char msg[160];
            snprintf(msg, sizeof msg,
                     "[WRN] [epc_lens_param_get] lens param not match the frame size: lens: "
                     "640x480, frame: %dx%d\n",
                     c.w, c.h);
            EXPECT_NE(text.find(msg), std::string::npos) << text;
            continue;
        }
        EXPECT_NEAR(l.cx, c.cx, 1e-9);
        EXPECT_NEAR(l.cy, c.cy, 1e-9);
        EXPECT_NEAR(l.fx, c.fx, 1e-9);
        EXPECT_NEAR(l.fy, c.fy, 1e-9);
        EXPECT_EQ(l.k1, -0.27313);
        EXPECT_EQ(l.k2, 0.14523);
        EXPECT_EQ(l.p1, -0.00099);
        EXPECT_EQ(l.p2, 0.00032);
        EXPECT_EQ(l.k3, 0.0);
        EXPECT_EQ(l.width, c.w);
        EXPECT_EQ(l.height, c.h);
    }
}

// ---- filters, reload, use cases --------------------------------------------------------------

TEST_F(EpcDriver, MinimumAmplitudeFilterAppliesOnEveryDecode) {
    ASSERT_TRUE(attach());
    const auto raw = uniformFrame(320, 240, 18600, 800);
    const auto info = infoFor(320, 240, 2, raw.size());
    std::vector<float> out(76800);
    // Initially on with 0: the attach's 30 lasts until the first decode.
    ASSERT_EQ(decode(1, raw, info, out), 307200);
    EXPECT_EQ(epc::pipe().hysteresis.upperThreshold, 0);
    EXPECT_EQ(epc::pipe().hysteresis.lowerThreshold, -20);
    uint32_t amp = 900;  // above the frame's amplitude: every pixel too dark
    ASSERT_TRUE(op->filter_enable(drv, 4, &amp, sizeof amp));
    ASSERT_EQ(decode(1, raw, info, out), 307200);
    EXPECT_EQ(epc::pruGetMinAmplitude(), 900);
    EXPECT_NEAR(out[1234], 65.3, 1e-4);
    // Off: the last value applied stays.
    ASSERT_TRUE(op->filter_disable(drv, 4));
    apiSetMinAmplitude(5);
    ASSERT_EQ(decode(1, raw, info, out), 307200);
    EXPECT_EQ(epc::pruGetMinAmplitude(), 5);
    EXPECT_NEAR(out[1234], 0.4 * 149896229.0 / 12e6, 0.003);
    // A missing or short argument changes nothing.
    EXPECT_FALSE(op->filter_enable(drv, 4, nullptr, 4));
    uint8_t one = 1;
    EXPECT_FALSE(op->filter_enable(drv, 4, &one, 1));
    EXPECT_FALSE(priv()->min_amp_on);
}

TEST_F(EpcDriver, PixelCalibrationOptionTwoReinitialisesTheChipModel) {
    ASSERT_TRUE(attach());
    const size_t inits = fake.writesTo(139).size();  // configInit writes the demodulation delay
    uint8_t opt = 1;
    ASSERT_TRUE(op->filter_enable(drv, 1, &opt, 1));
    EXPECT_TRUE(priv()->pixel_calib_on);
    EXPECT_EQ(priv()->pixel_calib_opt, 1);
    EXPECT_EQ(fake.writesTo(139).size(), inits);
    opt = 2;
    ASSERT_TRUE(op->filter_enable(drv, 1, &opt, 1));
    EXPECT_EQ(fake.writesTo(139).size(), inits + 1);
    ASSERT_TRUE(op->filter_disable(drv, 1));
    EXPECT_FALSE(priv()->pixel_calib_on);
    EXPECT_EQ(priv()->pixel_calib_opt, 2);
    // Ids without a filter are accepted and change nothing.
    const auto settings = [](const epc_priv_t &p) {
        return std::make_tuple(p.pixel_calib_opt, p.min_amp, p.pixel_calib_on, p.len_calib_on,
                               p.min_amp_on, p.pipeline);
    };
    const auto before = settings(*priv());
    for (uint32_t id : {2u, 3u, 5u, 99u}) {
        EXPECT_TRUE(op->filter_enable(drv, id, &opt, 1)) << id;
        EXPECT_TRUE(op->filter_disable(drv, id)) << id;
    }
    EXPECT_EQ(before, settings(*priv()));
}

TEST_F(EpcDriver, ReloadKeepsTheGeometryAndTheDcsCountOfTheSwitches) {
    ASSERT_TRUE(attach());
    std::vector<float> out(76800);
    const auto raw0 = uniformFrame(320, 240, 18600, 800, 2);
    ASSERT_EQ(decode(2, raw0, infoFor(320, 240, 0, raw0.size()), out), 307200);
    apiSetROI(4, 163, 6, 65, 32);  // a smaller window: 160 x 60 per half
    const size_t inits = fake.writesTo(139).size();
    EXPECT_EQ(op->calib_load(drv, nullptr, 17, 2), 17);
    EXPECT_EQ(fake.writesTo(139).size(), inits + 1);
    EXPECT_EQ(epc::pruGetNCols(), 160);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 60);
    EXPECT_EQ(epc::pruGetNDCS(), 2);  // the switches still say two DCS
    EXPECT_EQ(epc::pruGetExpectedBytes(), 160 * 120 * 4);
    // Other modes only answer.
    EXPECT_EQ(op->calib_load(drv, nullptr, 5, 0), 5);
    EXPECT_EQ(fake.writesTo(139).size(), inits + 1);
}

TEST_F(EpcDriver, UseCasesNameTheCalibrationFiles) {
    ASSERT_TRUE(attach());
    char img[2][256] = {}, param[2][256] = {};
    ravik_use_case_info_t uc[2] = {{img[0], param[0]}, {img[1], param[1]}};
    EXPECT_TRUE(op->use_case_get_info(drv, &uc[0], 0));
    EXPECT_TRUE(op->use_case_get_info(drv, &uc[1], 1));
    EXPECT_STREQ(img[0], "epc660_images_drnu_W007_C101_20.bin");
    EXPECT_STREQ(param[0], "epc660_drnu_param_W007_C101_20.bin");
    EXPECT_STREQ(img[1], "epc660_images_drnu_W007_C101_10.bin");
    EXPECT_STREQ(param[1], "epc660_drnu_param_W007_C101_10.bin");
    EXPECT_EQ(op->use_case_get_count(drv), 0);
    EXPECT_TRUE(op->calib_apply(drv));
}

}  // namespace
