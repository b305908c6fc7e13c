// Register file and parameter sink behind the EPC register bridge, for tests without a camera.
// Installed through the bridge's transport hook; records every access in order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/config.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/pipeline.h"
#include "ravik/ravik_epc_api.h"

namespace epc_test {

struct RegAccess {
    bool write;
    uint32_t base;
    std::vector<uint8_t> values;  // written values, or as many zeros as registers read
};

struct FakeChip {
    uint8_t regs[256] = {};
    std::vector<RegAccess> log;
    std::vector<ravik_param_item_t> params;
    bool failRead = false;
    bool failWrite = false;
    bool failReset = false;
    int resets = 0;
    // Called after a register is written (register, value).
    std::function<void(int, uint8_t)> onWrite;
    // Answers a register read instead of the register file when it returns 0 ... 255.
    std::function<int(int)> onRead;

    // Values written to one register, in order.
    std::vector<uint8_t> writesTo(int reg) const {
        std::vector<uint8_t> out;
        for (const RegAccess &a : log) {
            if (!a.write) continue;
            for (size_t i = 0; i < a.values.size(); ++i) {
                if (static_cast<int>(a.base + i) == reg) out.push_back(a.values[i]);
            }
        }
        return out;
    }
    // Registers written, in order of writing (one entry per register).
    std::vector<int> writeOrder() const {
        std::vector<int> out;
        for (const RegAccess &a : log) {
            if (!a.write) continue;
            for (size_t i = 0; i < a.values.size(); ++i)
                out.push_back(static_cast<int>(a.base + i));
        }
        return out;
    }
    int intgTimeSends() const {
        int n = 0;
        for (const auto &p : params) n += p.param_id == RAVIK_PARAM_INTG_TIME;
        return n;
    }
};

inline FakeChip *g_fake = nullptr;

inline bool fakeRead(ravik_dev_t *, uint8_t target, uint32_t base, uint32_t *val, uint16_t n) {
    EXPECT_EQ(target, RAVIK_REG_TARGET_CHIP);
    if (g_fake->failRead) return false;
    g_fake->log.push_back({false, base, std::vector<uint8_t>(n, 0)});
    for (uint32_t i = 0; i < n; ++i) {
        const int hooked = g_fake->onRead ? g_fake->onRead(static_cast<int>(base + i)) : -1;
        if (hooked >= 0) {
            val[i] = static_cast<uint32_t>(hooked);
        } else {
            val[i] = base + i < 256 ? g_fake->regs[base + i] : 0;
        }
    }
    return true;
}

inline bool fakeWrite(ravik_dev_t *, uint8_t target, uint32_t base, const uint32_t *val,
                      uint16_t n) {
    EXPECT_EQ(target, RAVIK_REG_TARGET_CHIP);
    if (g_fake->failWrite) return false;
    RegAccess a{true, base, {}};
    for (uint32_t i = 0; i < n; ++i) a.values.push_back(static_cast<uint8_t>(val[i]));
    g_fake->log.push_back(a);
    for (uint32_t i = 0; i < n; ++i) {
        if (base + i < 256) {
            g_fake->regs[base + i] = static_cast<uint8_t>(val[i]);
            if (g_fake->onWrite)
                g_fake->onWrite(static_cast<int>(base + i), g_fake->regs[base + i]);
        }
    }
    return true;
}

inline bool fakeReset(ravik_dev_t *, uint32_t target) {
    EXPECT_EQ(target, RAVIK_REG_TARGET_CHIP);
    if (g_fake->failReset) return false;
    ++g_fake->resets;
    return true;
}

inline bool fakeParamSet(ravik_dev_t *, const ravik_param_item_t *items, int count) {
    for (int i = 0; i < count; ++i) g_fake->params.push_back(items[i]);
    return true;
}

inline bool fakeParamGet(ravik_dev_t *, ravik_param_item_t *, int) {
    return false;
}

inline const epc::BridgeTransport kFakeTransport = {fakeRead, fakeWrite, fakeReset, fakeParamSet,
                                                    fakeParamGet};

// The fake chip behind the bridge of the calling thread's pipeline, an EPC660 with the usual
// 96 MHz system clock, and the chip-level set-up an attach would do. Every other setting keeps
// the start value the pipeline was made with.
inline void resetPipeline(FakeChip &fake) {
    g_fake = &fake;
    epc::i2cSetTransport(&kFakeTransport);
    fake.regs[130] = 23;
    fake.regs[129] = 0;
    epc::configSetPartType(2);
    epc::configSetDeviceAddress(epc::kChipAddress);
    epc::pruInit();
    apiEnableDualMGX(0, epc::kChipAddress);  // also the facade's DCS count
    apiEnablePiDelay(1, epc::kChipAddress);
    epc::atan2lutEnsure();
    epc::configFindModulationFrequencies();
    fake.log.clear();
}

// Each test works on a pipeline of its own, fresh from its construction and bound to the test's
// thread.
class EpcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pipeline_ = epc::pipelineCreate();
        ASSERT_TRUE(pipeline_);
        bound_.emplace(pipeline_.get());
        resetPipeline(fake);
    }
    void TearDown() override {
        epc::pruDropImage();
        epc::i2cSetTransport(nullptr);
        g_fake = nullptr;
        bound_.reset();
        pipeline_.reset();
    }
    FakeChip fake;
    std::shared_ptr<epc::Pipeline> pipeline_;
    std::optional<epc::PipelineBinding> bound_;
};

}  // namespace epc_test
