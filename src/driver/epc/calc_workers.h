// Worker threads of the frame calculation. The library starts none until a count above 1 is
// set; then the workers are started by the first frame that uses them, parked between frames
// (woken as a camera's frame arrives) and joined by calcWorkersStop (device close, library end)
// or a new count.
//
// A frame's work is cut into bands (row bands of the same image). No band reads what another
// band of the same run writes, and each pixel's result depends on that pixel's inputs alone, so
// the result does not depend on how the rows were cut nor on how many threads ran the bands.
#pragma once

#include <cstddef>

namespace epc {

constexpr int kMaxCalcThreads = 16;
// Bands of one run at most: a few per thread, so that a thread held up by the system delays
// the frame by one small band instead of a whole share.
constexpr int kBandsPerThread = 8;
constexpr int kMaxCalcBands = kMaxCalcThreads * kBandsPerThread;

// Threads (the caller's included) the frame calculation may use, 1 ... kMaxCalcThreads; returns
// the count in force, or -1 (nothing changed) for a count outside that range.
int calcWorkersSetCount(int threads);
int calcWorkersCount();
// Bands to cut `units` (rows, readout lines) into for the current thread count.
int calcBandsFor(int units);

// Runs job(ctx, band) for band = 0 ... bands - 1 on the caller and the workers and returns when
// every band is done. Each thread takes the next band not yet taken.
using CalcBandJob = void (*)(void *ctx, int band);
void calcWorkersRun(int bands, CalcBandJob job, void *ctx);

template <class F>
void calcWorkersForEach(int bands, F &f) {
    calcWorkersRun(
        bands, [](void *ctx, int band) { (*static_cast<F *>(ctx))(band); }, &f);
}

// The same with the workers that are awake only (spinning after a run, or woken by a frame's
// arrival); with none awake the caller runs every band. For work too short to pay the waking of
// a sleeping thread, which costs the caller an interrupt to that thread's processor and lands
// after the work is done.
void calcWorkersRunAwake(int bands, CalcBandJob job, void *ctx);

template <class F>
void calcWorkersForEachAwake(int bands, F &f) {
    calcWorkersRunAwake(
        bands, [](void *ctx, int band) { (*static_cast<F *>(ctx))(band); }, &f);
}

// A frame for a decode arrived (any thread; the capture calls it on the USB event thread):
// started workers that sleep wake and spin for the decode's first run, for a bounded time
// learnt from the recent decodes. Nothing happens while the application decodes none of the
// frames, nor before the workers were first started.
// `camera` is the frame's pipeline (null: unknown); the warm-up is for its bands only.
void calcWorkersExpectRun(const void *camera = nullptr);

// Memory that band `band` of a decode reads (its rows of the work images, their hysteresis
// verdicts and calibration tables), noted by the band as it runs, one range a slot (each run of
// the decode notes its own slots; a null p clears one). A worker woken by a frame's arrival
// prefetches the ranges of its own bands while the application fetches the frame, so that the
// decode finds them in that processor's caches, where between frames other work may have pushed
// them out. Only the addresses are kept, and prefetching never faults, so a range freed
// meanwhile costs a wasted prefetch and nothing else.
enum WarmSlot { kWarmImage0, kWarmImage1, kWarmVerdicts, kWarmPairs0, kWarmPairs1 };
constexpr int kWarmRangesPerBand = 8;
void calcWorkersNoteWarm(int band, int slot, const void *p, size_t bytes);

// Joins the workers; the next frame that needs them starts them again.
void calcWorkersStop();
// Workers are running (started by a frame, not yet joined).
bool calcWorkersStarted();

// The workers' thread name: a tool that lists threads tells them apart.
constexpr const char *kCalcWorkerName = "rk-calc";

}  // namespace epc
