// Worker threads of the frame calculation. The library starts none until a count above 1 is
// set; then the workers are started by the first frame that uses them, parked between frames
// and joined by calcWorkersStop (device close, library end) or a new count.
//
// A frame's work is cut into bands (row bands of the same image); band b of n always covers the
// same rows whatever the thread count, and no band reads what another band writes, so the
// result does not depend on how many threads ran the bands.
#pragma once

namespace epc {

constexpr int kMaxCalcThreads = 16;

// Threads (the caller's included) the frame calculation may use, 1 ... kMaxCalcThreads; returns
// the count in force, or -1 (nothing changed) for a count outside that range.
int calcWorkersSetCount(int threads);
int calcWorkersCount();

// Runs job(ctx, band) for band = 0 ... bands - 1 on the caller and the workers and returns when
// every band is done. Bands beyond the thread count are shared out in turn.
using CalcBandJob = void (*)(void *ctx, int band);
void calcWorkersRun(int bands, CalcBandJob job, void *ctx);

template <class F>
void calcWorkersForEach(int bands, F &f) {
    calcWorkersRun(
        bands, [](void *ctx, int band) { (*static_cast<F *>(ctx))(band); }, &f);
}

// Joins the workers; the next frame that needs them starts them again.
void calcWorkersStop();

}  // namespace epc
