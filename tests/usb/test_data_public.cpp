// Data transfer through a handle that the library itself opened (ravik_dev_open).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ravik_data.h"
#include "ravik_lib.h"
#include "rk_dev_call.h"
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

// What a progress callback saw; it cancels once the named stage reports cancel_at bytes.
struct ProgressLog {
    std::vector<ravik_xfer_stage_e> stages;  // consecutive repeats folded
    std::vector<std::pair<uint64_t, uint64_t>> transfer;
    int cancel_stage = -1;
    uint64_t cancel_at = 0;
};

bool on_progress(void *user, ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
    auto *log = static_cast<ProgressLog *>(user);
    if (log->stages.empty() || log->stages.back() != stage) log->stages.push_back(stage);
    if (stage == RAVIK_XFER_TRANSFER) log->transfer.emplace_back(done, total);
    return !(int(stage) == log->cancel_stage && done >= log->cancel_at);
}

TEST_F(DataPublic, DownloadReportsEveryStageInOrderWithBytesUpToTheTotal) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 4;
    Camera &cam = add_camera(cfg);
    ASSERT_NE(open_first(), nullptr);
    const auto data = pattern(3 * 1018 + 17);
    const std::string in = write_file(data);
    ProgressLog log;
    ASSERT_EQ(ravik_firmware_upgrade_progress(&dev, 0, 5, in.c_str(), on_progress, &log), 1);
    EXPECT_EQ(log.stages, (std::vector<ravik_xfer_stage_e>{
                              RAVIK_XFER_VERSION_CHECK, RAVIK_XFER_ERASE, RAVIK_XFER_TRANSFER,
                              RAVIK_XFER_FINISH, RAVIK_XFER_RESET_WAIT}));
    ASSERT_FALSE(log.transfer.empty());
    for (size_t i = 1; i < log.transfer.size(); ++i)
        EXPECT_GE(log.transfer[i].first, log.transfer[i - 1].first);
    EXPECT_EQ(log.transfer.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
    EXPECT_EQ(log.transfer.size(), 5u);  // start, after chunks 1..3, and the whole block
    EXPECT_EQ(cam.stats().target_resets[0], 1u);
}

TEST_F(DataPublic, ProgressCallbackCancelsADownloadBetweenChunks) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 1;
    Camera &cam = add_camera(cfg);
    ASSERT_NE(open_first(), nullptr);
    const std::string in = write_file(pattern(5 * 1018));
    ProgressLog log;
    log.cancel_stage = RAVIK_XFER_TRANSFER;
    log.cancel_at = 2 * 1018;  // after the second chunk was acknowledged
    EXPECT_EQ(ravik_data_download_progress(&dev, in.c_str(), 0, 2, on_progress, &log), -1);
    EXPECT_EQ(cam.stats().chunks_received, 2u);
    EXPECT_EQ(cam.stats().target_resets[0], 0u);  // no restart after a cancelled download
    EXPECT_FALSE(dev.busy);
    EXPECT_TRUE(log_has("[ravik_bin_data_write] cancelled by the progress callback\n"));
    EXPECT_TRUE(g_waits.empty());
}

// Reports up to the one that answers false, which is the n-th.
struct Report {
    ravik_xfer_stage_e stage;
    uint64_t done, total;
};
struct CancelAt {
    size_t n;
    std::vector<Report> seen;
};

bool cancel_at_nth(void *user, ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
    auto *c = static_cast<CancelAt *>(user);
    c->seen.push_back({stage, done, total});
    return c->seen.size() != c->n;
}

// Every report of a download before the block is stored can cancel it: the download ends right
// there, with nothing reported after it. Once the block is stored an answer changes nothing.
TEST_F(DataPublic, DownloadEndsAtWhicheverReportCancelsItUntilTheBlockIsStored) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 4;
    add_camera(cfg);
    ASSERT_NE(open_first(), nullptr);
    const std::string in = write_file(pattern(2 * 1018));
    for (size_t n = 1; n < 20; ++n) {
        CancelAt c{n, {}};
        const int r = ravik_data_download_progress(&dev, in.c_str(), 5, 5, cancel_at_nth, &c);
        if (r == 1) {
            // The first report after the last chunk: the whole block, then the finish.
            ASSERT_GE(c.seen.size(), n + 1);
            EXPECT_EQ(c.seen[n - 1].stage, RAVIK_XFER_TRANSFER);
            EXPECT_EQ(c.seen[n - 1].done, 2u * 1018);
            EXPECT_EQ(c.seen.back().stage, RAVIK_XFER_FINISH);
            return;
        }
        ASSERT_EQ(r, -1) << n;
        EXPECT_EQ(c.seen.size(), n);  // nothing after the cancel
        EXPECT_TRUE(log_has("[ravik_bin_data_write] cancelled by the progress callback\n"));
        EXPECT_TRUE(log_has("[ravik_bin_data_write] data upgrade failed!\n"));
    }
    FAIL() << "no download went through";
}

TEST_F(DataPublic, UploadReportsPiecesAndCanBeCancelled) {
    CameraConfig cfg = default_config();
    Camera &cam = add_camera(cfg);
    const auto data = pattern(1000);
    cam.set_flash_block(7, {.version = 1, .addr = 0, .data = data});
    ASSERT_NE(open_first(), nullptr);
    const fs::path out = dir / "up.bin";
    ProgressLog log;
    ASSERT_EQ(ravik_data_upload_progress(&dev, 7, out.c_str(), on_progress, &log), 1);
    EXPECT_EQ(log.transfer,
              (std::vector<std::pair<uint64_t, uint64_t>>{{450, 1000}, {900, 1000}, {1000, 1000}}));
    EXPECT_EQ(log.stages.back(), RAVIK_XFER_FINISH);

    ProgressLog stop;
    stop.cancel_stage = RAVIK_XFER_TRANSFER;
    EXPECT_EQ(ravik_data_upload_progress(&dev, 7, out.c_str(), on_progress, &stop), -1);
    EXPECT_EQ(stop.transfer.size(), 1u);
    // Without a callback the calls behave as before.
    EXPECT_EQ(ravik_data_upload_progress(&dev, 7, out.c_str(), nullptr, nullptr), 1);
}

TEST_F(DataPublic, BlockInfoReportsVersionAndSizeOrNothingStored) {
    CameraConfig cfg = default_config();
    cfg.firmware_version = 7;
    Camera &cam = add_camera(cfg);
    cam.set_flash_block(5, {.version = 3, .addr = 0, .data = pattern(1234)});
    ASSERT_NE(open_first(), nullptr);
    struct Case {
        uint8_t type;
        uint16_t version;
        uint32_t size;
    };
    const uint32_t firmware_bytes = uint32_t(cam.flash_block(0)->data.size());
    for (const Case c :
         {Case{0, 7, firmware_bytes}, Case{5, 3, 1234}, Case{9, 0, RAVIK_DATA_NONE}}) {
        uint16_t version = 0xBEEF;
        uint32_t size = 0;
        ASSERT_EQ(ravik_data_block_info(&dev, c.type, &version, &size), 1) << int(c.type);
        if (c.size != RAVIK_DATA_NONE) {
            EXPECT_EQ(version, c.version) << int(c.type);
        }
        EXPECT_EQ(size, c.size) << int(c.type);
    }
    uint16_t v = 0;
    uint32_t n = 0;
    EXPECT_EQ(ravik_data_block_info(&dev, 0, &v, nullptr), -1);
    EXPECT_EQ(ravik_data_block_info(nullptr, 0, &v, &n), -1);
}

}  // namespace
