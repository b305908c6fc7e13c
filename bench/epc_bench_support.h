// Shared pieces of the EPC frame-calculation benchmarks: the sensor geometry, the common
// settings of an opened camera, registering a frame with the frame source, and the counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calculation.h"
#include "driver/epc/config.h"
#include "driver/epc/fp_atan2_lut.h"
#include "driver/epc/hysteresis.h"

namespace epc_bench {

constexpr int kW = 320, kH = 240, kPixels = kW * kH;

// The camera after open: ADC overflow check, minimum amplitude 30, hysteresis 20.
inline void setUpPipeline(bool fourDcs) {
    epc::configSetPartType(2);
    epc::pruInit();
    epc::pruSetSize(kW, kH / 2);
    epc::pruSetDCS(fourDcs ? 4 : 2);
    epc::calculationEnablePiDelay(fourDcs);
    epc::calculationEnableDualMGX(0);
    epc::calculationEnablePN(0);
    epc::atan2lut_Init();
    epc::adcOverflowEnable(1);
    epc::pruSetMinAmplitude(30);
    epc::hysteresisSetThresholds(30, 20);
}

inline void registerFrame(std::vector<uint16_t> &frame) {
    static ravik_frame_t record;
    record.info.frame_size = static_cast<uint32_t>(frame.size() * 2);
    record.frame_data = reinterpret_cast<uint8_t *>(frame.data());
    epc::pruSetImage(&record);
}

inline void reportPerPixel(benchmark::State &state) {
    state.counters["ns/pixel"] = benchmark::Counter(
        kPixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["frames/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace epc_bench
