// The worker pool: threads parked on a generation counter, woken for each run. Between the runs
// of one frame a worker spins briefly (the next run follows within microseconds), then sleeps.
#include "driver/epc/calc_workers.h"

#include <atomic>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace epc {

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Spins before sleeping: a few microseconds of pause instructions (one lasts 10 to 140 cycles,
// by processor).
constexpr int kSpins = 300;

class Pool {
  public:
    ~Pool() { stop(); }

    int setCount(int threads) {
        if (threads < 1 || threads > kMaxCalcThreads) return -1;
        std::lock_guard<std::mutex> hold(runMutex_);
        if (threads != count_) {
            stopLocked();
            count_ = threads;
        }
        return count_;
    }

    int count() {
        std::lock_guard<std::mutex> hold(runMutex_);
        return count_;
    }

    void run(int bands, CalcBandJob job, void *ctx) {
        if (bands <= 0) return;
        std::lock_guard<std::mutex> hold(runMutex_);
        if (count_ > 1 && bands > 1) startLocked();
        int threads = started_ + 1;
        if (threads > bands) threads = bands;
        if (threads <= 1) {
            for (int b = 0; b < bands; ++b) job(ctx, b);
            return;
        }
        job_ = job;
        ctx_ = ctx;
        bands_ = bands;
        active_ = threads;
        // Every started worker answers, also those without a band, so that none still reads
        // this run's fields when the next run writes them.
        pending_.store(started_, std::memory_order_relaxed);
        next_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        doBands();
        waitPending();
    }

    void stop() {
        std::lock_guard<std::mutex> hold(runMutex_);
        stopLocked();
    }

  private:
    void doBands() {
        for (int b; (b = next_.fetch_add(1, std::memory_order_relaxed)) < bands_;) job_(ctx_, b);
    }

    void waitPending() {
        for (int i = 0; i < kSpins; ++i) {
            if (pending_.load(std::memory_order_acquire) == 0) return;
            relax();
        }
        for (int left; (left = pending_.load(std::memory_order_acquire)) != 0;) {
            pending_.wait(left, std::memory_order_acquire);
        }
    }

    // `seen` is the generation at the worker's start: a run announced before the thread got
    // going is still a new generation to it.
    void workerLoop(int index, uint32_t seen) {
        for (;;) {
            uint32_t now = seen;
            for (int i = 0; i < kSpins && now == seen; ++i) {
                relax();
                now = generation_.load(std::memory_order_acquire);
            }
            while (now == seen) {
                generation_.wait(seen, std::memory_order_acquire);
                now = generation_.load(std::memory_order_acquire);
            }
            seen = now;
            if (stopping_.load(std::memory_order_acquire)) return;
            if (index < active_) doBands();
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
        }
    }

    void startLocked() {
        if (started_ > 0) return;
        stopLocked();
        stopping_.store(false, std::memory_order_relaxed);
        // A thread that cannot be started leaves fewer workers; the bands still all run.
        try {
            for (int i = 1; i < count_; ++i) {
                workers_[i] = std::thread(&Pool::workerLoop, this, i,
                                          generation_.load(std::memory_order_relaxed));
                started_ = i;
            }
        } catch (...) {
        }
    }

    void stopLocked() {
        if (started_ == 0) return;
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (int i = 1; i <= started_; ++i) workers_[i].join();
        started_ = 0;
    }

    std::mutex runMutex_;  // one run, count change or stop at a time
    int count_ = 1;
    int started_ = 0;  // workers running (count_ - 1 once started)
    std::thread workers_[kMaxCalcThreads];

    // The current run, written before the generation advances and read after a worker sees it.
    CalcBandJob job_ = nullptr;
    void *ctx_ = nullptr;
    int bands_ = 0;
    int active_ = 0;  // threads taking part, the caller as thread 0

    std::atomic<uint32_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<int> next_{0};  // next band to take
    std::atomic<bool> stopping_{false};
};

Pool &pool() {
    static Pool p;
    return p;
}

}  // namespace

int calcWorkersSetCount(int threads) {
    return pool().setCount(threads);
}

int calcWorkersCount() {
    return pool().count();
}

int calcBandsFor(int units) {
    const int threads = calcWorkersCount();
    int bands = threads > 1 ? threads * kBandsPerThread : 1;
    if (bands > kMaxCalcBands) bands = kMaxCalcBands;
    if (bands > units) bands = units;
    return bands > 1 ? bands : 1;
}

void calcWorkersRun(int bands, CalcBandJob job, void *ctx) {
    pool().run(bands, job, ctx);
}

void calcWorkersStop() {
    pool().stop();
}

}  // namespace epc
