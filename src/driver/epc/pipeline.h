// One camera's depth pipeline: the chip model and its configuration, the frame source's
// geometry and registered frame, the calibration tables, the corrections and offsets, the
// filter settings and their per-pixel history, the temperatures and the work images. Every open
// EPC camera owns one (through its driver record); with none open, the facade works on a
// default pipeline of its own.
//
// The modules keep their functions as they were and reach their state through pipe(), the
// pipeline bound to the calling thread:
//  - a driver operation binds its camera's pipeline for the call and holds its lock
//    (PipelineScope), so two calls on one camera are serialised and calls on different cameras
//    run side by side;
//  - a facade call (api*) binds the facade's current pipeline the same way (FacadeCall), unless
//    its thread is inside a call already;
//  - the calculation's worker threads bind the pipeline of the run whose bands they take;
//  - code that binds nothing (tests of a single module, chip-level tools) works on the facade's
//    current pipeline, unlocked.
//
// Start values of every module are the default member values of its state record, so a new
// pipeline is in the state of a camera just attached before its calibration files are read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/adc_overflow.h"
#include "driver/epc/calc_sorted.h"
#include "driver/epc/calculation.h"
#include "driver/epc/calculator.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/dll.h"
#include "driver/epc/drnu2.h"
#include "driver/epc/files.h"
#include "driver/epc/filters_kalman.h"
#include "driver/epc/flim.h"
#include "driver/epc/hysteresis.h"
#include "driver/epc/image_filters.h"
#include "driver/epc/iterator.h"
#include "driver/epc/temperature.h"

namespace epc {

// State of the facade's own helpers.
struct FacadeState {
    int32_t nDCSTOF = 4;  // DCS planes of a distance frame as the calculation switches imply
};

struct Pipeline {
    Chip chip;
    ReadOutState readOut;
    BridgeState bridge;
    FrameSourceState frameSource;
    SaturationState saturation;
    AdcOverflowState adcOverflow;
    FacadeState facade;
    CalculatorState calculator;
    HysteresisState hysteresis;
    IteratorsState iterator;
    SortedState sorted;
    CalculationState calculation;
    CalibrationState calibration;
    CorrectionsState corrections;
    Drnu2Cache drnu2;
    TemperatureState temperature;
    FiltersState filters;
    KalmanFilterState kalman;
    DllState dll;
    FlimState flim;
    FilesState files;  // the camera's calibration folder

    // One call on this camera at a time; recursive because a driver operation calls facade
    // functions, which bind the same pipeline again.
    std::recursive_mutex mutex;
};

// A pipeline in its start state, or null when memory is short. Its memory comes zeroed and
// page-aligned from the system and its large images are not touched before a stage first
// writes them, so a camera is charged resident memory only for the stages it uses.
std::shared_ptr<Pipeline> pipelineCreate();

namespace detail {
// constinit: the thread's pointer needs no dynamic initialisation, so reading it is one load.
extern thread_local constinit Pipeline *t_bound __attribute__((tls_model("initial-exec")));
Pipeline &unbound();
}  // namespace detail

// The pipeline the calling thread works on.
inline Pipeline &pipe() {
    Pipeline *p = detail::t_bound;
    return p ? *p : detail::unbound();
}

// Binds p to the calling thread for the scope, without locking: for the calculation's workers,
// which run bands of a call that holds p's lock.
class PipelineBinding {
  public:
    explicit PipelineBinding(Pipeline *p) : prev_(detail::t_bound) { detail::t_bound = p; }
    ~PipelineBinding() { detail::t_bound = prev_; }
    PipelineBinding(const PipelineBinding &) = delete;
    PipelineBinding &operator=(const PipelineBinding &) = delete;

  private:
    Pipeline *prev_;
};

// Locks p and binds it to the calling thread for the scope.
class PipelineScope {
  public:
    explicit PipelineScope(Pipeline &p) : lock_(p.mutex), binding_(&p) {}

  private:
    std::lock_guard<std::recursive_mutex> lock_;
    PipelineBinding binding_;
};

// ---- the facade's current pipeline --------------------------------------------------------
//
// The facade acts on the EPC camera selected by facadeSelect while it stays open, else on the
// one opened last that is still open, else on the default pipeline.

// An EPC camera's pipeline came into use (at open); it becomes the current one.
void facadeAdd(const std::shared_ptr<Pipeline> &p);
// The camera closes: its pipeline is no longer offered to the facade.
void facadeRemove(const Pipeline *p);
// Makes an added pipeline the current one; false for one that was not added.
bool facadeSelect(const Pipeline *p);
std::shared_ptr<Pipeline> facadeCurrent();
// Some EPC camera is open.
bool facadeAnyOpen();

// The facade's pipeline, locked and bound for a facade call; a call from a thread that is
// bound already (inside a driver operation, or a facade call within another) keeps its binding.
class FacadeCall {
  public:
    FacadeCall();
    FacadeCall(const FacadeCall &) = delete;
    FacadeCall &operator=(const FacadeCall &) = delete;

  private:
    std::shared_ptr<Pipeline> held_;  // keeps a camera's pipeline alive that closes meanwhile
    std::unique_lock<std::recursive_mutex> lock_;
    PipelineBinding binding_;
};

}  // namespace epc
