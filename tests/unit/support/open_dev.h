// A handle whose private record is set up as open would leave it: is_open set and a driver
// bound, with no USB behind it. Enough for calls that only consult the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

struct OpenDev {
    ravik_ll_dev_t ll{};
    ravik_dev_t dev{};

    explicit OpenDev(ravik_drv_t *drv = &g_ravik_drivers[0], const char *product = "ABC-T0-123") {
        snprintf(dev.product, sizeof dev.product, "%s", product);
        ll.is_open = true;
        if (drv) {
            rk_drv_bind(&ll, drv);  // as an open does: the device's own copy
        }
        dev.lldev = &ll;
        if (drv && drv->op && drv->op->init) drv->op->init(drv, &dev);
    }
    ~OpenDev() {
        if (ll.driver && ll.driver->op && ll.driver->op->uninit) ll.driver->op->uninit(ll.driver);
    }
    OpenDev(const OpenDev &) = delete;
    OpenDev &operator=(const OpenDev &) = delete;
};

// Collects what the library logs to the console (every level) while it lives.
class LogCapture {
  public:
    LogCapture() {
        rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_TRC, nullptr);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (!done_) take();
    }
    // Ends the capture and returns what was logged.
    std::string take() {
        done_ = true;
        std::string out = testing::internal::GetCapturedStdout();
        rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_WRN, nullptr);
        return out;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

  private:
    bool done_ = false;
};
