// Driver registry, the filter calls and the OPT8241 driver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ravik/ravik.h"
#include "rk_drv.h"
#include "rk_stream.h"
#include "support/open_dev.h"

namespace {

// Checks how the product string selects an entry of g_ravik_drivers, how the filter calls reach
// that entry, and how the OPT8241 entry describes and decodes frames. The entries are global and
// hold a pointer to the bound device, so a test that binds one has to unbind it: OpenDev does this
// in its destructor, RemainingSlots by hand. Handles built from a product string alone have no
// low-level device and count as never opened.
ravik_dev_t handle_with_product(const char *product) {
    ravik_dev_t dev{};
    snprintf(dev.product, sizeof dev.product, "%s", product);
    return dev;
}

// The string must have three non-empty fields separated by "-", and the middle one must equal a
// chip code exactly, including case. The outer fields do not influence which driver is chosen.
TEST(DrvFind, ChipCodeInTheMiddleFieldPicksTheDriver) {
    struct Case {
        const char *product;
        const ravik_drv_t *expected;
    };
    const Case cases[] = {
        {"ABC-T0-123", &g_ravik_drivers[0]},
        {"ABC-E1-123", &g_ravik_drivers[1]},
        {"ABC-E2-123", &g_ravik_drivers[2]},
        {"ABCDEFGHIJKLMNOP-T0-123", &g_ravik_drivers[0]},  // 16 chars: still a field
        {"ABC-E3-123", nullptr},
        {"T0", nullptr},
        {"ABC-T0-", nullptr},                   // empty third field
        {"ABC--T0-123", nullptr},               // empty middle field
        {"ABCDEFGHIJKLMNOPQ-T0-123", nullptr},  // 17 chars: the "-" is not where it belongs
        {"ABC-T00-123", nullptr},               // whole-string comparison
        {"ABC-t0-123", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        ravik_dev_t dev = handle_with_product(c.product);
        EXPECT_EQ(ravik_drv_find(&dev), c.expected) << c.product;
    }
    EXPECT_EQ(ravik_drv_find(nullptr), nullptr);
}

// Entries 1 and 2 share a name and an operation table but remain separate records, so only their
// addresses tell E1 from E2.
TEST(DrvFind, RegistryRecordsAndLogLine) {
    EXPECT_STREQ(g_ravik_drivers[0].name, "TI OP8241 chip driver");
    EXPECT_EQ(g_ravik_drivers[0].op, &g_ravik_driver_op_ti);
    EXPECT_STREQ(g_ravik_drivers[1].name, "EPC chip driver");
    EXPECT_STREQ(g_ravik_drivers[2].name, "EPC chip driver");
    EXPECT_EQ(g_ravik_drivers[1].op, &g_ravik_driver_op_epc);
    EXPECT_EQ(g_ravik_drivers[2].op, &g_ravik_driver_op_epc);

    ravik_dev_t dev = handle_with_product("ABC-E2-123");
    // The expected line is at debug level, so the capture, which also enables every level, has to
    // start before the lookup.
    LogCapture log;
    ravik_drv_find(&dev);
    EXPECT_NE(
        log.take().find("[DBG] [ravik_drv_find]  find driver for device ABC-E2-123 : EPC chip "
                        "driver\n"),
        std::string::npos);
}

// With neither a separator nor a terminator, only the size of the array can end the scan.
TEST(DrvFind, UnterminatedProductIsReadWithinTheRecord) {
    ravik_dev_t dev{};
    memset(dev.product, 'A', sizeof dev.product);  // no NUL anywhere
    EXPECT_EQ(ravik_drv_find(&dev), nullptr);
}

TEST(ChipName, NamesTheChipOfTheDriverTheProductPicks) {
    struct Case {
        const char *product;
        const char *chip;  // null: no driver
    };
    const Case cases[] = {
        {"ABC-T0-123", "OPT8241"},
        {"ABC-E1-123", "EPC660"},
        {"ABC-E2-123", "EPC635"},
        {"ABC-E3-123", nullptr},
        {"ABC-T0-", nullptr},
        {"T0", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *chip = ravik_dev_chip_name(c.product);
        if (c.chip)
            EXPECT_STREQ(chip, c.chip) << c.product;
        else
            EXPECT_EQ(chip, nullptr) << c.product;
    }
    EXPECT_EQ(ravik_dev_chip_name(nullptr), nullptr);
}

TEST(ChipName, ReadsAHandlesFieldOnlyWithinItsSize) {
    ravik_dev_t dev{};
    memset(dev.product, 'A', sizeof dev.product);
    memcpy(dev.product, "ABC-E1-", 7);  // the model field runs to the end, unterminated
    char beyond[sizeof dev.product + 8];
    memcpy(beyond, dev.product, sizeof dev.product);
    memcpy(beyond + sizeof dev.product, "-T0-9\0", 6);  // would make the middle field "T0"
    EXPECT_STREQ(ravik_dev_chip_name(dev.product), "EPC660");
    EXPECT_STREQ(ravik_dev_chip_name(beyond), "EPC660");
}

TEST(Filter, ResultsPerDriver) {
    OpenDev ti;
    // A driver whose filter slot is null counts as success, so 0 does not mean that a filter was
    // switched on.
    EXPECT_EQ(ravik_filter_enable(&ti.dev, 0, nullptr, 0), 0);  // the OPT8241 has no filters
    EXPECT_EQ(ravik_filter_disable(&ti.dev, 0), 0);

    // The product names a known chip, but without an open low-level device the calls fail before a
    // driver matters.
    ravik_dev_t never_opened = handle_with_product("ABC-T0-123");
    EXPECT_EQ(ravik_filter_enable(&never_opened, 0, nullptr, 0), -1);
    EXPECT_EQ(ravik_filter_disable(&never_opened, 0), -1);
    EXPECT_EQ(ravik_filter_enable(nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(ravik_filter_disable(nullptr, 0), -1);
}

TEST(Filter, DriverIsFoundOnFirstUseAndKept) {
    OpenDev dev(nullptr, "XYZ-E1-7");
    // Without a camera the EPC attach fails, so the driver has no filter state to change.
    EXPECT_EQ(ravik_filter_disable(&dev.dev, 4), 0);
    // The device's own copy of the registry's record: two cameras never share one.
    ASSERT_NE(dev.ll.driver, nullptr);
    ASSERT_EQ(dev.ll.driver, dev.ll.driver_rec.get());
    EXPECT_NE(dev.ll.driver, &g_ravik_drivers[1]);
    EXPECT_EQ(dev.ll.driver->op, g_ravik_drivers[1].op);
    EXPECT_EQ(g_ravik_drivers[1].priv, nullptr);
}

TEST(Filter, UnknownChipIsReported) {
    OpenDev dev(nullptr, "XYZ-Q9-7");
    LogCapture log;
    EXPECT_EQ(ravik_filter_enable(&dev.dev, 1, nullptr, 0), -1);
    EXPECT_EQ(ravik_filter_disable(&dev.dev, 1), -1);
    const std::string out = log.take();
    EXPECT_NE(out.find("[ERR] [ravik_filter_enable] cannot find driver for device: "
                       "product=XYZ-Q9-7\n"),
              std::string::npos);
    EXPECT_NE(out.find("[ERR] [ravik_filter_disable] cannot find driver for device: "
                       "product=XYZ-Q9-7\n"),
              std::string::npos);
    // A failed lookup stores nothing, so the second call searched again and logged its own line.
    EXPECT_EQ(dev.ll.driver, nullptr);
}

// One little-endian pixel word: upper half phase, lower half amplitude.
void put_word(std::vector<uint8_t> &raw, size_t p, uint16_t upper, uint16_t lower) {
    // The low half goes first: put_word(raw, 0, 0x0800, 0x0400) stores 00 04 00 08. The index p
    // counts words, not bytes.
    raw[4 * p + 0] = static_cast<uint8_t>(lower);
    raw[4 * p + 1] = static_cast<uint8_t>(lower >> 8);
    raw[4 * p + 2] = static_cast<uint8_t>(upper);
    raw[4 * p + 3] = static_cast<uint8_t>(upper >> 8);
}

class Opt8241 : public ::testing::Test {
  protected:
    // Must be declared before op, whose initializer reads it.
    ravik_drv_t *drv = &g_ravik_drivers[0];
    const ravik_drv_op_t *op = drv->op;
    ravik_frame_info_t info{};

    void SetUp() override {
        rk_stream_finfo_t d{};
        // 320 * 240 pixels of 4 bytes, which agrees with the geometry the driver reports in place
        // of the 17 x 3 below.
        d.frame_size = 307200;
        d.frame_idx = 9;
        d.frame_format = 5;
        d.width = 17;  // the descriptor's geometry is not used
        d.height = 3;
        ASSERT_TRUE(op->frame_get_info(drv, &info, &d));
    }
};

TEST_F(Opt8241, FrameInfoIsFixedGeometry) {
    EXPECT_EQ(info.frame_size, 307200u);
    EXPECT_EQ(info.frame_idx, 9);
    EXPECT_EQ(info.frame_format, 5);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.pixel_bytes, 4);
    EXPECT_EQ(info.reserved0, 0);
    EXPECT_EQ(info.reserved1, 0);
}

TEST_F(Opt8241, DecodeUsesTheLow12BitsOfEachHalf) {
    struct Case {
        uint16_t upper, lower;
        float dist, gray;
    };
    const Case cases[] = {
        {0x0800, 0x0400, 1.561419f, 0.25f},
        {0xF800, 0xF400, 1.561419f, 0.25f},  // high nibbles ignored
        {0x0000, 0x0000, 0.0f, 0.0f},
        {0x0FFF, 0x0FFF, static_cast<float>(4095 / 4096.0 * 3.122838), 4095 / 4096.0f},
    };
    std::vector<uint8_t> raw(4 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) put_word(raw, i, cases[i].upper, cases[i].lower);
    std::vector<float> dist(std::size(cases)), gray(std::size(cases));
    const int bytes = static_cast<int>(4 * std::size(cases));
    const int n = static_cast<int>(raw.size());
    EXPECT_EQ(op->frame_decode(drv, dist.data(), bytes, 1, raw.data(), n, &info), bytes);
    EXPECT_EQ(op->frame_decode(drv, gray.data(), bytes, 2, raw.data(), n, &info), bytes);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FLOAT_EQ(dist[i], cases[i].dist) << i;
        EXPECT_FLOAT_EQ(gray[i], cases[i].gray) << i;
    }
}

TEST_F(Opt8241, DecodeStopsAtTheDestinationAndTheSource) {
    std::vector<uint8_t> raw(307200);
    for (size_t p = 0; p < 76800; ++p) put_word(raw, p, 0x0800, 0x0400);
    std::vector<float> dst(120, -1.0f);
    // 100 floats of room: 100 written, and the result counts their bytes.
    EXPECT_EQ(op->frame_decode(drv, dst.data(), 400, 1, raw.data(), 307200, &info), 400);
    for (int i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(dst[i], 1.561419f) << i;
    for (int i = 100; i < 120; ++i) EXPECT_EQ(dst[i], -1.0f) << i;

    // A source of 10 bytes holds two whole words; the trailing half word is not read.
    std::fill(dst.begin(), dst.end(), -1.0f);
    std::vector<uint8_t> shortsrc(raw.begin(), raw.begin() + 10);
    EXPECT_EQ(op->frame_decode(drv, dst.data(), 480, 2, shortsrc.data(), 10, &info), 8);
    EXPECT_FLOAT_EQ(dst[0], 0.25f);
    EXPECT_FLOAT_EQ(dst[1], 0.25f);
    EXPECT_EQ(dst[2], -1.0f);

    // Unknown output kinds write nothing.
    std::fill(dst.begin(), dst.end(), -1.0f);
    EXPECT_EQ(op->frame_decode(drv, dst.data(), 480, 3, raw.data(), 307200, &info), 0);
    EXPECT_EQ(dst[0], -1.0f);
}

TEST_F(Opt8241, RemainingSlots) {
    ravik_dev_t dev{};
    EXPECT_TRUE(op->init(drv, &dev));
    EXPECT_EQ(drv->dev, &dev);
    EXPECT_EQ(drv->priv, nullptr);
    op->uninit(drv);
    // The driver record outlives this local dev, so the pointer must be cleared before the test
    // returns.
    drv->dev = nullptr;
    EXPECT_EQ(op->lens_param_get, nullptr);
    EXPECT_EQ(op->filter_enable, nullptr);
    EXPECT_EQ(op->filter_disable, nullptr);
    // With a count of 0 even index 0 is out of range, so the info call below has to fail.
    EXPECT_EQ(op->use_case_get_count(drv), 0);
    ravik_use_case_info_t uc{};
    EXPECT_FALSE(op->use_case_get_info(drv, &uc, 0));
    // The presence test of device open: never negative, so no package is fetched.
    EXPECT_EQ(op->calib_save(drv, nullptr, 0, 0), 0);
    EXPECT_EQ(op->calib_load(drv, nullptr, 0, 2), 0);
    EXPECT_TRUE(op->calib_apply(drv));
}

}  // namespace
