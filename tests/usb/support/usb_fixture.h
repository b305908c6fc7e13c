// Fixture of the USB integration tests: virtual cameras on an emulated bus, the real libusb,
// and the library's log captured in a file that tests can search.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ravik/ravik.h"
#include "ravik_ll.h"
#include "rk_ll_dev.h"
#include "rk_stream.h"
#include "testbed.h"

namespace usb_test {

using namespace ravik::sim;
using Clock = std::chrono::steady_clock;

// Polls cond every millisecond until it holds or the time is up.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit);

// Frames ready in the device's framer right now.
uint32_t frames_ready(ravik_dev_t *dev);
rk_stream_state_t stream_state(ravik_dev_t *dev);

// Little-endian 32-bit word of a byte vector.
uint32_t le32(const std::vector<uint8_t> &v, size_t at);

class UsbTest : public ::testing::Test {
  public:
    // The default camera sits on bus 1, port 3, address 5.
    static CameraConfig default_config();

  protected:
    void SetUp() override;
    void TearDown() override;

    Camera &add_camera(CameraConfig cfg = default_config());

    // Opens the first camera into `dev` (zero-filled handle); fails the test when it cannot.
    ravik_dev_t *open_first();

    // Everything the library logged since SetUp (or the last clear_log).
    std::string log_text() const;
    bool log_has(const std::string &needle) const;
    size_t log_count(const std::string &needle) const;
    void clear_log();

    std::unique_ptr<Testbed> tb;
    ravik_dev_t dev{};
    std::string log_path;
    size_t log_from = 0;
    // The test's own working folder (removed afterwards) and the one it replaced.
    std::filesystem::path work_dir;
    std::filesystem::path old_cwd;
};

}  // namespace usb_test
