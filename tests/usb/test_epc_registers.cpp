// The EPC pipeline against a virtual EPC660 through the real libusb: chip registers behind the
// register bridge, the chip model's clocks and parameters, chip information, the delay-locked
// loop, and frames through the frame source into distance codes.
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/config.h"
#include "driver/epc/dll.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/pipeline.h"
#include "ravik/ravik_epc_api.h"
#include "rk_drv.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

class EpcUsbTest : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cfg.chip_info = ChipInfo{7, 101, 7};
        cfg.stream.fps = 0;
        cfg.epc.calibration = false;  // codes are checked against the attach's default offset
        cam = &add_camera(cfg);
        ASSERT_TRUE(open_first());
        epc::i2cSetTransport(nullptr);
        epc::pipe().bridge.dev = &dev;
        resetChipModel();
        epc::calculationEnablePiDelay(1);
        epc::calculationEnableDualMGX(0);
        epc::calculationEnablePN(0);
        epc::adcOverflowEnable(1);
        epc::hysteresisSetThresholds(0, 20);
        epc::atan2lut_Init();
        epc::dllSetWaitFunction([](unsigned) {});
    }
    static void resetChipModel() {
        epc::pipe().chip = epc::Chip{};
        epc::configSetPartType(2);
        epc::configSetDeviceAddress(epc::kChipAddress);
        epc::pruSetColReduction(0);
        epc::pruSetRowReduction(0);
        epc::pruInit();
    }
    void TearDown() override {
        epc::dllSetWaitFunction(nullptr);
        epc::pruDropImage();
        epc::pipe().bridge.dev = nullptr;
        if (dev.lldev) ravik_dev_close(&dev);
        UsbTest::TearDown();
    }
    Camera *cam = nullptr;
};

std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Distance code the pipeline should give for a pixel: the scene's phase plus the sensor delay,
// less the default phase offset of the attach at open, in 0 ... 29999.
int expectedCode(const Camera &c, int x, int y) {
    constexpr double kAttachOffset = -6600;
    constexpr double kRangeM = 149896229.0 / 12e6;  // one modulation period at 12 MHz
    double code =
        c.expected_distance(x, y) / kRangeM * 30000.0 + c.config().epc.sensor_delay + kAttachOffset;
    code = std::fmod(code, 30000.0);
    if (code < 0) code += 30000.0;
    return static_cast<int>(std::lround(code));
}

// Distance on the circle of 30000 codes, so that values on both sides of the wrap count as close:
// 29990 and 10 differ by 29980 one way and by 20 the other, and 20 is returned.
int codeDiff(int a, int b) {
    int d = std::abs(a - b) % 30000;
    return std::min(d, 30000 - d);
}

}  // namespace

TEST_F(EpcUsbTest, BridgeReadsAndWritesTheChipRegisters) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    uint8_t id[2] = {};
    uint8_t *p = id;
    ASSERT_EQ(epc::i2c(32, 'r', 0, 2, &p), 0);
    EXPECT_EQ(id[0], 0x60);
    EXPECT_EQ(id[1], 7);

    uint8_t roi[6] = {0, 8, 1, 0x3F, 10, 121};
    p = roi;
    ASSERT_EQ(epc::i2c(32, 'w', 150, 6, &p), 0);
    // One write of six bytes starting at register 150 must fill registers 150 to 155 in order, so
    // the register address has to advance with the bytes.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cam->reg(1, 150 + i), roi[i]);
    EXPECT_EQ(epc::i2c(32, 's', 0, 0, &p), 0);
}

TEST_F(EpcUsbTest, ClocksAndModulationFromTheChip) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    // The clock figures fit together: 96000 / 4 = 24000 is halved from entry to entry, giving
    // 12000 at index 1 and 750 after five halvings.
    EXPECT_EQ(epc::configGetSysClk(), 96000);
    EXPECT_EQ(epc::configFindModulationFrequencies(), 750);
    EXPECT_EQ(epc::configGetModulationFrequencies()[1], 12000);
    EXPECT_NEAR(epc::configGetTModClk(), 20.8333, 1e-3);
    // The first argument is an index, not a divider. Index 3 stands for a division by 8, written
    // to register 133 as 8 - 1 = 7, and 24000 / 8 = 3000.
    EXPECT_EQ(epc::configSetModulationFrequency(3, 32), 0);
    EXPECT_EQ(cam->reg(1, 133), 7u);
    EXPECT_EQ(epc::configGetModulationFrequency(), 3000);
}

TEST_F(EpcUsbTest, ChipModelParametersReachTheCamera) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_EQ(epc::configSetIntegrationTime2D(1500), 0);
    auto t = cam->param(13);
    ASSERT_TRUE(t.has_value());
    ASSERT_GE(t->size(), 2u);
    // The time is stored low byte first: 1500 is 0x05DC, so the bytes are 0xDC and 0x05, and 220 +
    // 5 * 256 = 1500.
    EXPECT_EQ((*t)[0] | ((*t)[1] << 8), 1500);
    // Loading mode 1 has to send two parameters: the mode in 10 and that mode's own integration
    // time in 13. Parameter 13 serves both modes, so the 1500 set above is replaced.
    ASSERT_EQ(epc::configLoad(1, 32), 0);
    auto mode = cam->param(10);
    ASSERT_TRUE(mode.has_value());
    ASSERT_GE(mode->size(), 1u);
    EXPECT_EQ((*mode)[0], 1);
    t = cam->param(13);
    EXPECT_EQ((*t)[0] | ((*t)[1] << 8), 700);  // the 3D time, now in mode 1
}

// Register patterns of the readout switches, read back from the camera's chip registers.
struct PatternCase {
    const char *name;
    // Written straight into the camera's registers, not through the driver, so a switch that
    // reads, changes and writes back starts from a known byte.
    std::vector<std::pair<int, uint8_t>> before;
    std::function<void()> act;
    // Registers that are not listed here are not compared.
    std::vector<std::pair<int, uint8_t>> after;
};

TEST_F(EpcUsbTest, ReadoutSwitchesWriteTheirRegisterPatterns) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    // Mixed start values show which bits a switch may touch. Turning abs on takes 0x8A to 0xBA,
    // which sets 0x30 and keeps the rest; the pi delay cases start from 0xC5 and set 0x10 or 0x30;
    // horizontal binning adds 0x11 to 0x42.
    const PatternCase cases[] = {
        {"abs on",
         {{34, 0x8A}, {37, 0x8A}, {40, 0x8A}, {43, 0x8A}},
         [] { apiEnableABS(1, 32); },
         {{34, 0xBA}, {37, 0xBA}, {40, 0xBA}, {43, 0xBA}}},
        {"abs off",
         {{34, 0xBA}, {37, 0xBA}, {40, 0xBA}, {43, 0xBA}},
         [] { apiEnableABS(0, 32); },
         {{34, 0x8A}, {37, 0x8A}, {40, 0x8A}, {43, 0x8A}}},
        {"two dcs without pi delay",
         {{2, 0xC5}},
         [] {
             apiEnableDualMGX(0, 32);
             apiEnablePiDelay(0, 32);
         },
         {{2, 0xD5}}},
        {"four dcs with pi delay",
         {{2, 0xC5}},
         [] {
             apiEnableDualMGX(0, 32);
             apiEnablePiDelay(1, 32);
         },
         {{2, 0xF5}}},
        {"horizontal binning",
         {{148, 0x42}},
         [] { apiEnableHorizontalBinning(1, 32); },
         {{148, 0x53}}},
        {"row reduction 4", {{148, 0xF3}}, [] { apiSetRowReduction(2, 32); }, {{148, 0xFB}}},
        {"vertical binning", {{148, 0x00}}, [] { apiEnableVerticalBinning(1, 32); }, {{148, 0x24}}},
        {"dual mgx readout",
         {{148, 0x01}, {34, 0xA9}, {37, 0x30}},
         [] { epc::readOutEnableDualMGX(1, 32); },
         {{148, 0x81}, {34, 0xA4}, {37, 0x3E}}},
        {"hdr readout",
         {{34, 0x30}, {37, 0x30}, {40, 0x30}, {43, 0x30}, {146, 0x01}},
         [] { epc::readOutEnableHDR(1, 32); },
         {{148, 0x80}, {34, 0x30}, {37, 0x35}, {40, 0x3A}, {43, 0x3F}, {146, 0x09}}},
    };
    for (const PatternCase &c : cases) {
        resetChipModel();
        // The hdr case expects 0x80 here but gives no start value of its own. Without this reset
        // it would begin with the 0x81 that the dual mgx case leaves behind.
        cam->set_reg(RAVIK_REG_TARGET_CHIP, 148, 0);
        for (auto [r, v] : c.before) cam->set_reg(RAVIK_REG_TARGET_CHIP, r, v);
        c.act();
        for (auto [r, v] : c.after)
            EXPECT_EQ(cam->reg(RAVIK_REG_TARGET_CHIP, r), v) << c.name << ", register " << r;
    }
}

TEST_F(EpcUsbTest, ChipInformationMemory) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    epc::pipe().chip.sequencerVersion = 9;
    uint16_t info[8] = {};
    ASSERT_EQ(epc::chipInfoGetInfo(32, info), 8);
    EXPECT_EQ(info[0], 0x60);
    EXPECT_EQ(info[1], 7);
    EXPECT_EQ(info[2], 2);    // part type
    EXPECT_EQ(info[3], 7);    // wafer id
    EXPECT_EQ(info[4], 101);  // chip id
    EXPECT_EQ(info[5], 7);
    EXPECT_EQ(info[6], 9);
}

TEST_F(EpcUsbTest, LoopLockingWritesTheMeasuredControlWords) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    // Thermometer codes 0x003F and 0x000F (6 and 4), fine high byte 1, coarse 5.
    cam->set_dll_result(3, {0x00, 0x3F, 0x00, 0x0F, 0x01, 0x05});
    // The camera gives the same result at each attempt, so ten attempts yield ten matches. The
    // fine word is 0x0164: its high byte goes to register 113 and its low byte to 114.
    std::string out = captureStdout([] { EXPECT_EQ(epc::dllBypassDLL(0, 32), 0); });
    EXPECT_NE(out.find("matched 10 times after a total of 10 attempt(s)"), std::string::npos);
    EXPECT_EQ(cam->reg(1, 113), 1u);
    EXPECT_EQ(cam->reg(1, 114), 0x64u);  // 256 + 6 * 16 + 4
    EXPECT_EQ(cam->reg(1, 115), 5u);
    EXPECT_EQ(cam->reg(1, 174), 4u);
    EXPECT_EQ(cam->reg(1, 133), 1u);  // restored after measuring at divider 0
}

TEST_F(EpcUsbTest, LoopThatNeverLocks) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    cam->set_dll_result(1, {0, 0, 0, 0, 0, 0});
    // Giving up still returns 0, so the printed warning is what distinguishes this outcome from a
    // lock.
    std::string out = captureStdout([] { EXPECT_EQ(epc::dllLockAutomatically(32), 0); });
    EXPECT_NE(out.find("WARNING: DLL locking failed (max. no. of loops reached).\n"),
              std::string::npos);
    EXPECT_EQ(cam->reg(1, 114), 0u);
}

TEST_F(EpcUsbTest, RegisteredFrameDecodesToTheScene) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    cam->set_scene(Scene::ramp(1.0, 4.0));
    std::vector<uint8_t> raw = cam->render_frame(0);
    // 320 * 240 pixels with 8 bytes each make 614400 bytes, and the calculation below returns one
    // code per pixel, 76800.
    ASSERT_EQ(raw.size(), 614400u);
    ravik_frame_t f = {};
    f.info.frame_size = static_cast<uint32_t>(raw.size());
    f.info.frame_format = 2;
    f.frame_data = raw.data();
    // The image is handed over by address and its data pointer leads into raw, so f and raw must
    // both live until the codes have been calculated.
    epc::pruSetImage(&f);
    uint16_t *codes = nullptr;
    ASSERT_EQ(epc::calculationDistanceSorted(&codes), 76800);
    int worst = 0;
    for (int y = 0; y < 240; y += 7) {
        for (int x = 0; x < 320; x += 5) {
            const int c = codes[y * 320 + x];
            // Checked before the comparison because codeDiff works modulo 30000 and would fold a
            // marker such as 65500 down to 5500. The steps of 7 rows and 5 columns sample 35 * 64
            // = 2240 pixels.
            ASSERT_LT(c, 30000) << x << "," << y;
            worst = std::max(worst, codeDiff(c, expectedCode(*cam, x, y)));
        }
    }
    // 30 codes are 30 / 30000 * 12.5 = 0.0125 in distance.
    EXPECT_LE(worst, 30);  // a few codes of DCS rounding
}

TEST_F(EpcUsbTest, FrameSourceFetchesAFrameWhenNoneIsRegistered) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 10 * 614400));
    cam->set_scene(Scene::plane(2.0));
    uint16_t *codes = nullptr;
    int n = 0;
    std::string out = captureStdout([&] { n = epc::calculationDistanceSorted(&codes); });
    ASSERT_EQ(n, 76800);
    EXPECT_NE(out.find(" get one frame #"), std::string::npos) << out;
    EXPECT_NE(out.find(": 320x240, size=614400\n"), std::string::npos) << out;
    EXPECT_FALSE(ravik_cap_is_ongoing(&dev));
    EXPECT_LE(codeDiff(codes[120 * 320 + 160], expectedCode(*cam, 160, 120)), 30);
}

TEST_F(EpcUsbTest, FrameOfAnotherGeometryBecomesZerosAndOverflowMarkers) {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_TRUE(ravik_cap_set_frame_buffer(&dev, nullptr, 10 * 614400));
    epc::pruSetSize(160, 120);  // expects 307200 bytes, the camera sends 614400
    uint16_t *codes = nullptr;
    std::string out =
        captureStdout([&] { EXPECT_EQ(epc::calculationDistanceSorted(&codes), 38400); });
    EXPECT_NE(out.find(" wrong frame size: expect 307200, get 614400\n"), std::string::npos) << out;
    for (int i = 0; i < 38400; ++i) ASSERT_EQ(codes[i], 65500) << i;
}

}  // namespace usb_test
