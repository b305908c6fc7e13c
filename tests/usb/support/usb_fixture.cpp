#include "usb_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ravik_lib.h"
#include "rk_log.h"
#include "rk_stream.h"

namespace usb_test {

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

rk_stream_state_t stream_state(ravik_dev_t *dev) {
    rk_stream_state_t st{};
    if (dev && dev->lldev && dev->lldev->stream) rk_stream_get_state(dev->lldev->stream, &st);
    return st;
}

uint32_t frames_ready(ravik_dev_t *dev) {
    return stream_state(dev).frames_ready;
}

uint32_t le32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 |
           uint32_t(v[at + 3]) << 24;
}

void UsbTest::SetUp() {
    if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    log_path = "/tmp/ravik_usb_test_" + std::to_string(getpid()) + ".log";
    std::remove(log_path.c_str());
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, log_path.c_str());
    // An EPC open writes "./config.txt" and calibration files into the working folder: each
    // test gets its own, so tests running side by side do not share them.
    old_cwd = std::filesystem::current_path();
    char tmpl[] = "/tmp/ravik-usb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work_dir = tmpl;
    std::filesystem::current_path(work_dir);
    tb = std::make_unique<Testbed>();
    memset(&dev, 0, sizeof dev);
}

void UsbTest::TearDown() {
    if (dev.lldev) ravik_dev_close(&dev);
    if (default_dev.lldev) ravik_dev_close(&default_dev);
    tb.reset();
    if (HasFailure()) {
        // The tail of the log tells what the library saw.
        std::string text = log_text();
        size_t from = text.size() > 6000 ? text.size() - 6000 : 0;
        std::fprintf(stderr, "---- library log (tail) ----\n%s\n", text.c_str() + from);
        const auto *ti = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string keep = std::string("/tmp/ravik_usb_failed_") + ti->name() + ".log";
        for (auto &c : keep)
            if (c == '/' && &c > keep.data() + 5) c = '_';
        std::ofstream(keep, std::ios::binary) << text;
    }
    rk_log_disable();
    std::remove(log_path.c_str());
    if (!work_dir.empty()) {
        std::filesystem::current_path(old_cwd);
        std::error_code ec;
        std::filesystem::remove_all(work_dir, ec);
    }
}

CameraConfig UsbTest::default_config() {
    CameraConfig cfg;
    cfg.bus = 1;
    cfg.port = 3;
    cfg.addr = 5;
    return cfg;
}

Camera &UsbTest::add_camera(CameraConfig cfg) {
    return tb->add_camera(std::move(cfg));
}

ravik_dev_t *UsbTest::open_first() {
    ravik_dev_t *h = ravik_dev_open(&dev);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // caller checks the pointer.
    EXPECT_EQ(h, &dev);
    return h;
}

std::string UsbTest::log_text() const {
    std::ifstream in(log_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    return log_from < text.size() ? text.substr(log_from) : std::string();
}

bool UsbTest::log_has(const std::string &needle) const {
    return log_text().find(needle) != std::string::npos;
}

size_t UsbTest::log_count(const std::string &needle) const {
    std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void UsbTest::clear_log() {
    // The file stays open (the event thread may be logging); later reads start here.
    log_from = 0;
    // log_text cuts at log_from, so without the reset to 0 a 500-byte file marked at 300 would
    // give 200.
    log_from = log_text().size();
}

}  // namespace usb_test
