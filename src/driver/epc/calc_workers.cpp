// The worker pool: threads parked on a generation counter, woken for each run. Each band is
// claimed by one thread, by the caller too, so the caller waits only for bands that a worker has
// started: a worker that wakes late (waking a parked thread can take a millisecond where its
// processor went idle, more in a virtual machine) finds the run done and parks again, instead of
// holding up the frame. Each thread takes its own share of the bands first, the same rows every
// frame, so that the image, calibration and filter state of those rows stay in its processor's
// caches (taking bands in turn from one counter moved them between processors every frame, a
// third of the time with four threads); then it takes what is still free.
//
// After a run a worker spins briefly (the next run of the same frame follows within
// microseconds), then sleeps; when frames themselves follow closely (a recording decoded at full
// speed), it spins for about twice the recent gaps between runs, so that the next frame finds it
// awake.
//
// Frames from a camera come tens of milliseconds apart, long past any spin, and waking a
// sleeping thread takes about as long as the decode itself. So the capture announces each frame
// as it arrives (calcWorkersExpectRun, on the USB event thread): the workers wake while the
// application is still being woken and fetching the frame, and spin until its decode starts,
// for a window learnt from how long after their frames the recent decodes started (bounded;
// none when decodes start too late for a spin to bridge, or when the application decodes none
// of the frames).
#include "driver/epc/calc_workers.h"

#include "driver/epc/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
// Gaps between runs up to this long make workers spin through them (at most twice this long
// after a run); beyond it they sleep, as between the frames of a camera.
constexpr std::chrono::microseconds kSpinGapMax{250};
// Runs whose gaps are remembered.
constexpr int kGapHistory = 4;
// After a run, workers spin this long for the next run of the same decode (the steps between
// two runs take microseconds).
constexpr std::chrono::microseconds kSpinAfterRun{50};
// The spin after a frame's arrival: twice the longest recent delay from arrival to decode plus
// a margin, at most kArrivalSpinMax; until a delay is known, kArrivalSpinFirst. Decodes that
// start later than kArrivalSpinMax after their frame get no spin: it would be spent in vain.
constexpr std::chrono::microseconds kArrivalSpinMax{2000};
constexpr std::chrono::microseconds kArrivalSpinFirst{1000};
constexpr std::chrono::microseconds kArrivalMargin{100};
// What a worker woken by an arrival prefetches for its bands, at most (a part of its L2, so
// that the prefetched lines do not push one another out), and how many lines between looks at
// whether the decode has begun.
constexpr size_t kWarmBytesMax = 256 * 1024;
constexpr int kWarmLinesBetweenLooks = 64;
// A run this long after an arrival belongs to no announced frame.
constexpr std::chrono::milliseconds kArrivalRelated{20};
// Arrivals in a row without a run after which arrivals stop waking the workers (the
// application takes frames without decoding them).
constexpr int kMissedArrivals = 2;

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr int64_t nanos(std::chrono::nanoseconds d) {
    return d.count();
}

// The run word: the run's number (32 bits), its band count (16) and the threads it expects
// (16), published together so that a thread never mixes two runs.
struct RunWord {
    uint32_t run;
    uint32_t bands;
    uint32_t threads;

    static RunWord of(uint64_t w) {
        return {static_cast<uint32_t>(w >> 32), static_cast<uint32_t>((w >> 16) & 0xFFFF),
                static_cast<uint32_t>(w & 0xFFFF)};
    }
    uint64_t word() const {
        return (static_cast<uint64_t>(run) << 32) | (static_cast<uint64_t>(bands) << 16) | threads;
    }
    // The bands a thread takes first: the same share of the image every frame, so that its data
    // tend to stay in that processor's caches.
    int homeStart(int self) const { return static_cast<int>(bands * self / threads); }
};

class Pool {
  public:
    ~Pool() { stop(); }

    int setCount(int threads) {
        if (threads < 1 || threads > kMaxCalcThreads) return -1;
        std::lock_guard<std::mutex> hold(runMutex_);
        if (threads != count_) {
            stopLocked();
            count_.store(threads, std::memory_order_relaxed);
        }
        return threads;
    }

    // Without the run lock: a decode asks for the count while another camera's run may hold it.
    int count() const { return count_.load(std::memory_order_relaxed); }

    // `wake`: workers that sleep are woken for the run. Otherwise they are woken only when runs
    // follow each other closely (frames decoded back to back, where the spin between runs keeps
    // them awake from then on); else only workers that are awake take part, and with none awake
    // the caller runs every band itself.
    void run(int bands, CalcBandJob job, void *ctx, bool wake) {
        if (bands <= 0) return;
        // The workers serve one run at a time; a camera whose frame comes while they serve
        // another's runs its bands on its own thread rather than wait.
        std::unique_lock<std::mutex> hold(runMutex_, std::try_to_lock);
        if (!hold.owns_lock()) {
            for (int b = 0; b < bands; ++b) job(ctx, b);
            return;
        }
        if (count_ > 1 && bands > 1) startLocked();
        if (!wake) wake = lastShared_ || Clock::now() - lastEnd_ <= kSpinGapMax;
        if (started_ == 0 || bands == 1 || (!wake && awake_.load(std::memory_order_acquire) == 0)) {
            for (int b = 0; b < bands; ++b) job(ctx, b);
            if (started_ > 0) lastEnd_ = Clock::now();
            lastShared_ = false;
            return;
        }
        lastShared_ = true;
        // No band of the last run is still running (run() waited for them), so no worker reads
        // these fields now; a worker reads them only after claiming a band of this run.
        noteGap();
        noteArrivalDelay();
        job_ = job;
        ctx_ = ctx;
        pipeline_ = &pipe();
        done_.store(0, std::memory_order_relaxed);
        const uint32_t run = ++runs_;
        // A band is free in this run while its tag holds the last run's number. Bands the last
        // run did not have are marked so; a thread late for an earlier run tries only bands of
        // that run, which all hold a later tag.
        for (int b = lastBands_; b < bands; ++b)
            taken_[b].store(run - 1, std::memory_order_relaxed);
        lastBands_ = bands;
        const RunWord rw{run, static_cast<uint32_t>(bands), static_cast<uint32_t>(started_ + 1)};
        runWord_.store(rw.word(), std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        if (wake) generation_.notify_all();
        doBands(0);
        waitDone(bands);
        lastEnd_ = Clock::now();
        keepWarmUntil(nowNanos() + nanos(kSpinAfterRun));
    }

    bool started() const { return running_.load(std::memory_order_acquire); }

    // A frame arrived for a decode: sleeping workers wake and spin for its first run.
    void expectRun(const void *camera) {
        const int64_t now = nowNanos();
        arrivalCamera_.store(camera, std::memory_order_relaxed);
        arrivedAt_.store(now, std::memory_order_relaxed);
        const bool decoded = ranSinceArrival_.exchange(false, std::memory_order_relaxed);
        const int missed =
            decoded ? 0 : std::min(missed_.load(std::memory_order_relaxed) + 1, kMissedArrivals);
        missed_.store(missed, std::memory_order_relaxed);
        const int64_t window = arrivalSpinNanos_.load(std::memory_order_relaxed);
        if (!running_.load(std::memory_order_acquire) || missed >= kMissedArrivals || window == 0)
            return;
        keepWarmUntil(now + window);
        arrivalRun_.store(RunWord::of(runWord_.load(std::memory_order_relaxed)).run,
                          std::memory_order_relaxed);
        arrivals_.fetch_add(1, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
    }

    // Band `band` of the decode reads [p, p + bytes) (nothing for a null p): kept in the band's
    // slot for the arrival's warm-up. One thread runs a band in a run, so a slot has one writer.
    void noteWarm(int band, int slot, const void *p, size_t bytes) {
        if (band < 0 || band >= kMaxCalcBands || slot < 0 || slot >= kWarmRangesPerBand) return;
        const RunWord rw = RunWord::of(runWord_.load(std::memory_order_relaxed));
        const auto at = reinterpret_cast<uintptr_t>(p);
        WarmBand &w = warm_[band];
        w.begin[slot].store(at, std::memory_order_relaxed);
        w.end[slot].store(p ? at + bytes : 0, std::memory_order_relaxed);
        warmBands_.store(static_cast<int>(rw.bands), std::memory_order_relaxed);
        warmThreads_.store(static_cast<int>(rw.threads), std::memory_order_relaxed);
        warmCamera_.store(&pipe(), std::memory_order_relaxed);
    }

    void stop() {
        std::lock_guard<std::mutex> hold(runMutex_);
        stopLocked();
    }

  private:
    void keepWarmUntil(int64_t until) {
        int64_t cur = warmUntil_.load(std::memory_order_relaxed);
        while (cur < until &&
               !warmUntil_.compare_exchange_weak(cur, until, std::memory_order_relaxed)) {
        }
    }

    // The first run after an arrival: how long the application took from the frame to its
    // decode, which sets the next arrivals' spin.
    void noteArrivalDelay() {
        ranSinceArrival_.store(true, std::memory_order_relaxed);
        const int64_t at = arrivedAt_.exchange(0, std::memory_order_relaxed);
        if (at == 0) return;
        const int64_t delay = nowNanos() - at;
        if (delay < 0 || delay > nanos(kArrivalRelated)) return;
        delays_[delayAt_++ % kGapHistory] = delay;
        const int known = static_cast<int>(std::min<unsigned>(delayAt_, kGapHistory));
        const int64_t longest = *std::max_element(delays_, delays_ + known);
        const int64_t window = 2 * longest + nanos(kArrivalMargin);
        const int64_t max = nanos(kArrivalSpinMax);
        arrivalSpinNanos_.store(longest + nanos(kArrivalMargin) > max ? 0 : std::min(window, max),
                                std::memory_order_relaxed);
    }

    // The time since the last run ended, kept for the workers' spin after this run.
    void noteGap() {
        const Clock::time_point now = Clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastEnd_);
        gaps_[gapAt_++ % kGapHistory] = gap.count();
        const int64_t longest = *std::max_element(gaps_, gaps_ + kGapHistory);
        const int64_t max = std::chrono::nanoseconds(kSpinGapMax).count();
        spinNanos_.store(longest <= max ? 2 * longest : 0, std::memory_order_relaxed);
    }

    // Takes the thread's own bands of the current run, then any band still free.
    void doBands(int self) {
        const RunWord rw = RunWord::of(runWord_.load(std::memory_order_acquire));
        if (static_cast<uint32_t>(self) >= rw.threads) return;
        const int bands = static_cast<int>(rw.bands);
        const int home = rw.homeStart(self);
        for (int i = 0; i < bands; ++i) {
            const int b = (home + i) % bands;
            uint32_t tag = rw.run - 1;
            if (taken_[b].load(std::memory_order_relaxed) != tag ||
                !taken_[b].compare_exchange_strong(tag, rw.run, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
                continue;
            }
            {
                const PipelineBinding binding(pipeline_);
                job_(ctx_, b);
            }
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == bands) done_.notify_one();
        }
    }

    // Every band is claimed when the caller's doBands returns; a band still running is on a
    // thread that is awake, so this wait is short.
    void waitDone(int bands) {
        for (int i = 0; i < kSpins; ++i) {
            if (done_.load(std::memory_order_acquire) == bands) return;
            relax();
        }
        for (int d; (d = done_.load(std::memory_order_acquire)) != bands;) {
            done_.wait(d, std::memory_order_acquire);
        }
    }

    // `seen` is the generation at the worker's start: a run announced before the thread got
    // going is still a new generation to it.
    void workerLoop(int self, uint32_t seen) {
        pthread_setname_np(pthread_self(), kCalcWorkerName);
        uint32_t arrivalsSeen = arrivals_.load(std::memory_order_relaxed);
        awake_.fetch_add(1, std::memory_order_acq_rel);
        for (;;) {
            uint32_t now = spinFor(seen);
            if (now == seen) {
                // A run that wakes nobody still finds this worker until its wait has begun.
                awake_.fetch_sub(1, std::memory_order_acq_rel);
                while (now == seen) {
                    generation_.wait(seen, std::memory_order_acquire);
                    now = generation_.load(std::memory_order_acquire);
                }
                awake_.fetch_add(1, std::memory_order_acq_rel);
            }
            seen = now;
            if (stopping_.load(std::memory_order_acquire)) {
                awake_.fetch_sub(1, std::memory_order_acq_rel);
                return;
            }
            const uint32_t arrivals = arrivals_.load(std::memory_order_acquire);
            // Warmed only while the frame's decode has not begun: once it runs, its bands come
            // first.
            if (arrivals != arrivalsSeen &&
                RunWord::of(runWord_.load(std::memory_order_acquire)).run ==
                    arrivalRun_.load(std::memory_order_relaxed)) {
                // A generation that comes meanwhile is left to the loop: it may be the stop.
                warmUp(self, seen);
            }
            arrivalsSeen = arrivals;
            doBands(self);
        }
    }

    // Prefetches the noted ranges of the worker's own bands (those it takes first), until they
    // are done, the budget is spent or a run is announced (generation past `seen`: the decode
    // began, its bands come first).
    void warmUp(int self, uint32_t seen) {
        const int bands = warmBands_.load(std::memory_order_relaxed);
        const int threads = warmThreads_.load(std::memory_order_relaxed);
        if (bands <= 0 || threads <= 0 || self >= threads) return;
        // With several cameras the notes are those of the last decode: another camera's frame
        // would read none of them.
        const void *camera = arrivalCamera_.load(std::memory_order_relaxed);
        if (camera && camera != warmCamera_.load(std::memory_order_relaxed)) return;
        const RunWord home{0, static_cast<uint32_t>(bands), static_cast<uint32_t>(threads)};
        const int first = home.homeStart(self), last = home.homeStart(self + 1);
        size_t budget = kWarmBytesMax;
        int lines = 0;
        for (int b = first; b < last && budget > 0; ++b) {
            const WarmBand &w = warm_[b];
            for (int r = 0; r < kWarmRangesPerBand && budget > 0; ++r) {
                uintptr_t at = w.begin[r].load(std::memory_order_relaxed) & ~uintptr_t{63};
                const uintptr_t end = w.end[r].load(std::memory_order_relaxed);
                for (; at < end && budget > 0; at += 64, budget -= std::min<size_t>(budget, 64)) {
                    prefetchLine(at);
                    if (++lines % kWarmLinesBetweenLooks == 0 &&
                        generation_.load(std::memory_order_acquire) != seen) {
                        return;
                    }
                }
            }
        }
    }

    static void prefetchLine(uintptr_t at) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T1);
#else
        __builtin_prefetch(reinterpret_cast<const void *>(at), 0, 2);
#endif
    }

    // Spins until a new generation or the spin's end; returns the generation last read.
    uint32_t spinFor(uint32_t seen) {
        uint32_t now = seen;
        for (int i = 0; i < kSpins && now == seen; ++i) {
            relax();
            now = generation_.load(std::memory_order_acquire);
        }
        if (now != seen) return now;
        // Until the gap-based spin ends and until the warm time (which an arrival may move
        // later meanwhile) has passed.
        const int64_t gapEnd = nowNanos() + spinNanos_.load(std::memory_order_relaxed);
        while (now == seen) {
            const int64_t t = nowNanos();
            if (t >= gapEnd && t >= warmUntil_.load(std::memory_order_relaxed)) break;
            for (int i = 0; i < 32; ++i) relax();
            now = generation_.load(std::memory_order_acquire);
        }
        return now;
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
        running_.store(started_ > 0, std::memory_order_release);
    }

    void stopLocked() {
        if (started_ == 0) return;
        running_.store(false, std::memory_order_release);
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (int i = 1; i <= started_; ++i) workers_[i].join();
        started_ = 0;
    }

    std::mutex runMutex_;        // one run, count change or stop at a time
    std::atomic<int> count_{1};  // written under runMutex_
    int started_ = 0;            // workers running (count_ - 1 once started)
    std::thread workers_[kMaxCalcThreads];
    uint32_t runs_ = 0;  // runs announced (under runMutex_)
    // Under runMutex_: when the last run ended, and the gaps before the last runs (nanoseconds).
    Clock::time_point lastEnd_{};
    int64_t gaps_[kGapHistory] = {};
    unsigned gapAt_ = 0;

    // The current run's job, written before its claim word and read by whoever claims a band.
    CalcBandJob job_ = nullptr;
    void *ctx_ = nullptr;
    Pipeline *pipeline_ = nullptr;  // the caller's: the workers' bands work on it

    std::atomic<uint64_t> runWord_{0};
    std::atomic<uint32_t> taken_[kMaxCalcBands] = {};  // the last run that took each band
    int lastBands_ = 0;                                // bands of the last run (runMutex_)
    std::atomic<int> done_{0};                         // bands of the current run finished
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> awake_{0};  // workers not asleep (running bands or spinning)
    // The last run was offered to the workers (under runMutex_): their caches hold what it wrote.
    bool lastShared_ = false;
    std::atomic<int64_t> spinNanos_{0};  // how long workers spin after this run

    // Waking for frames: any thread (arrivals come on the cameras' USB event threads).
    std::atomic<bool> running_{false};         // workers started
    std::atomic<int64_t> warmUntil_{0};        // workers spin until then (steady clock, ns)
    std::atomic<int64_t> arrivedAt_{0};        // the last arrival not yet followed by a run
    std::atomic<bool> ranSinceArrival_{true};  // a run came after the last arrival
    std::atomic<int> missed_{0};               // arrivals in a row with no run after them
    std::atomic<int64_t> arrivalSpinNanos_{nanos(kArrivalSpinFirst)};
    // The ranges each band noted in its last run, for the warm-up after an arrival (written
    // by the thread that runs the band, read by a woken worker: atomics, relaxed; a torn view
    // costs a useless prefetch), and the cut of the run that noted them.
    struct WarmBand {
        std::atomic<uintptr_t> begin[kWarmRangesPerBand] = {};
        std::atomic<uintptr_t> end[kWarmRangesPerBand] = {};
    };
    WarmBand warm_[kMaxCalcBands];
    std::atomic<int> warmBands_{0};
    std::atomic<int> warmThreads_{0};
    std::atomic<const void *> warmCamera_{nullptr};     // the pipeline whose bands noted
    std::atomic<const void *> arrivalCamera_{nullptr};  // the last arrival's (null: any)
    std::atomic<uint32_t> arrivals_{0};                 // arrivals announced (expectRun)
    std::atomic<uint32_t> arrivalRun_{0};  // the last run announced before the last arrival
    // Under runMutex_: the recent delays from arrival to run (ns).
    int64_t delays_[kGapHistory] = {};
    unsigned delayAt_ = 0;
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
    pool().run(bands, job, ctx, true);
}

void calcWorkersRunAwake(int bands, CalcBandJob job, void *ctx) {
    pool().run(bands, job, ctx, false);
}

void calcWorkersExpectRun(const void *camera) {
    pool().expectRun(camera);
}

void calcWorkersNoteWarm(int band, int slot, const void *p, size_t bytes) {
    pool().noteWarm(band, slot, p, bytes);
}

void calcWorkersStop() {
    pool().stop();
}

bool calcWorkersStarted() {
    return pool().started();
}

}  // namespace epc
