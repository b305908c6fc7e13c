// Fixture of the data transfer tests: one virtual camera, opened through the transport, behind a
// public handle. Each test runs in its own scratch folder with the log going to a file there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravik/ravik_data.h"
#include "ravik_data.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_dev_call.h"
#include "rk_log.h"
#include "testbed.h"

namespace data_test {

namespace fs = std::filesystem;
using namespace ravik::sim;

// The download's final waits, recorded instead of slept, with the busy flag seen meanwhile.
struct SleepLog {
    std::mutex mu;
    std::vector<uint32_t> ms;
    std::vector<bool> busy;
    ravik_dev_t *dev = nullptr;
};
inline SleepLog g_sleeps;

inline void record_sleep(uint32_t ms) {
    std::lock_guard<std::mutex> lk(g_sleeps.mu);
    g_sleeps.ms.push_back(ms);
    g_sleeps.busy.push_back(rk_dev_is_busy(g_sleeps.dev));
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

inline uint32_t le32(const std::vector<uint8_t> &p, size_t off) {
    return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
           uint32_t(p[off + 3]) << 24;
}

class DataTransfer : public ::testing::Test {
  protected:
    // Tests adjust this before calling open().
    CameraConfig cfg{};

    std::unique_ptr<Testbed> tb;
    Camera *cam = nullptr;
    ravik_ll_dev_t *ll = nullptr;
    ravik_dev_t dev{};
    fs::path dir;
    fs::path old_cwd;
    size_t log_from = 0;

    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        char tmpl[] = "/tmp/ravik_data_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_cwd = fs::current_path();
        fs::current_path(dir);
        rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
        rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, (dir / "test.log").c_str());
        {
            std::lock_guard<std::mutex> lk(g_sleeps.mu);
            g_sleeps.ms.clear();
            g_sleeps.busy.clear();
            g_sleeps.dev = &dev;
        }
        rk_data_set_sleep(record_sleep);
    }

    void open() {
        tb = std::make_unique<Testbed>();
        cam = &tb->add_camera(cfg);
        ll = new ravik_ll_dev_t{};
        ASSERT_TRUE(ravik_ll_dev_open(ll));
        ll->is_open = true;
        dev.lldev = ll;
    }

    void close() {
        if (ll) {
            if (ll->usb.usb_handle) ravik_ll_dev_close(ll);
            if (ll->usb.usb_ctx) libusb_exit(ll->usb.usb_ctx);
            delete ll;
            ll = nullptr;
        }
        dev.lldev = nullptr;
    }

    // A board restart takes the camera off the bus for a while; open it again once it is back.
    void reopen() {
        close();
        tb->wait_present(*cam, false, std::chrono::seconds(2));
        ASSERT_TRUE(tb->wait_present(*cam, true, std::chrono::seconds(10)));
        ll = new ravik_ll_dev_t{};
        ASSERT_TRUE(ravik_ll_dev_open(ll));
        ll->is_open = true;
        dev.lldev = ll;
    }

    void TearDown() override {
        close();
        tb.reset();
        rk_data_set_sleep(nullptr);
        rk_log_disable();
        if (!dir.empty()) {
            fs::current_path(old_cwd);
            if (!HasFailure())
                fs::remove_all(dir);
            else
                fprintf(stderr, "log and files kept in %s\n", dir.c_str());
        }
    }

    std::string write_file(const std::string &name, const std::vector<uint8_t> &data) {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()),
                static_cast<std::streamsize>(data.size()));
        return (dir / name).string();
    }

    static std::vector<uint8_t> read_file(const fs::path &p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    // What was logged since SetUp or the last mark_log(). The file stays open throughout: the
    // event thread may be logging while a test looks.
    std::string log_text() const {
        std::ifstream f(dir / "test.log");
        std::string all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        return log_from < all.size() ? all.substr(log_from) : std::string();
    }

    void mark_log() {
        log_from = 0;
        log_from = log_text().size();
    }

    bool logged(const std::string &s) const { return log_text().find(s) != std::string::npos; }

    std::vector<uint32_t> sleeps() {
        std::lock_guard<std::mutex> lk(g_sleeps.mu);
        return g_sleeps.ms;
    }

    // Data commands of one action sent in the given direction.
    std::vector<Command> data_cmds(uint16_t action, bool write) const {
        std::vector<Command> out;
        for (auto &c : cam->commands(LL_CMD_DATA, action))
            if (c.write == write) out.push_back(c);
        return out;
    }
};

}  // namespace data_test
