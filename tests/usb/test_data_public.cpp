// Data transfer through a handle that the library itself opened (ravik_dev_open).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ravik_data.h"
#include "ravik_lib.h"
#include "support/usb_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace usb_test;

// Plain globals, because the sleep hook is a function that gets nothing but the time. g_mu guards
// the lists; g_handle is the handle whose busy flag is sampled.
std::mutex g_mu;
std::vector<uint32_t> g_waits;
std::vector<bool> g_busy;
ravik_dev_t *g_handle = nullptr;

// Returns at once instead of waiting, so a 20000 ms wait costs the test no time.
void record_wait(uint32_t ms) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_waits.push_back(ms);
    g_busy.push_back(rk_dev_is_busy(g_handle));
}

class DataPublic : public UsbTest {
  protected:
    fs::path dir;

    void SetUp() override {
        UsbTest::SetUp();
        // The skip in the base SetUp leaves only that function; without this line the folder and
        // hook would be set up with no bus behind them.
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/ravik_data_pub_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::lock_guard<std::mutex> lk(g_mu);
        g_waits.clear();
        g_busy.clear();
        g_handle = &dev;
        rk_data_set_sleep(record_wait);
    }

    void TearDown() override {
        // The base closes the device first, while the hook and the folder still exist.
        UsbTest::TearDown();
        rk_data_set_sleep(nullptr);
        if (!dir.empty()) fs::remove_all(dir);
    }

    std::string write_file(const std::vector<uint8_t> &data) {
        const fs::path p = dir / "in.bin";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        return p.string();
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The low byte of i * 193 repeats every 256 bytes; the second term breaks that, so index 0
    // gives 0 and index 256 gives 1.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 193) ^ (i >> 8));
    return v;
}

TEST_F(DataPublic, DownloadAndUploadRoundTrip) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 1;
    Camera &cam = add_camera(cfg);
    ASSERT_NE(open_first(), nullptr);

    // Three full chunks and a last one of 17 bytes, 3071 in total.
    const auto data = pattern(3 * 1018 + 17);
    const std::string in = write_file(data);
    ASSERT_EQ(ravik_data_download(&dev, in.c_str(), 6, 2, 0), 1);
    ASSERT_TRUE(cam.flash_block(6).has_value());
    EXPECT_EQ(cam.flash_block(6)->data, data);

    const fs::path out = dir / "out.bin";
    ASSERT_EQ(ravik_data_upload(&dev, 6, out.c_str()), 1);
    std::ifstream f(out, std::ios::binary);
    const std::vector<uint8_t> back{std::istreambuf_iterator<char>(f),
                                    std::istreambuf_iterator<char>()};
    EXPECT_EQ(back, data);
    EXPECT_FALSE(dev.busy);
    EXPECT_TRUE(log_has("[ravik_bin_data_write] Data transfer finished.\n"));
    EXPECT_TRUE(g_waits.empty());
}

TEST_F(DataPublic, FirmwareUpgradeRestartsTheBoardAndHoldsBusyThroughTheWait) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 4;
    Camera &cam = add_camera(cfg);
    ASSERT_NE(open_first(), nullptr);

    const std::string in = write_file(pattern(2037));
    ASSERT_EQ(ravik_firmware_upgrade(&dev, 0, 5, in.c_str()), 1);
    EXPECT_EQ(cam.stats().target_resets[0], 1u);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Exactly one wait, with the flag true when it was asked for; a flag given back before the
        // wait would be recorded as false.
        EXPECT_EQ(g_waits, std::vector<uint32_t>{20000});
        EXPECT_EQ(g_busy, std::vector<bool>{true});
    }
    EXPECT_FALSE(dev.busy);
    EXPECT_TRUE(log_has("[ravik_bin_data_write]  * Wait board to reset...\n"));
}

}  // namespace
