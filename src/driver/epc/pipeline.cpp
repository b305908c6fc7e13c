// Pipelines: their allocation, the thread's binding and the facade's current pipeline.
#include "driver/epc/pipeline.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace epc {

namespace detail {
thread_local constinit Pipeline *t_bound __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

namespace {

// Anonymous pages: zeroed, aligned for any member, and not resident until first written. The
// constructor writes only the members that have start values, so the images stay untouched.
void destroyPipeline(Pipeline *p) {
    p->~Pipeline();
    munmap(p, sizeof(Pipeline));
}

// The tiles of DRNU mode 2 are read a block here and a block there over megabytes, frame after
// frame: in large pages where the system gives them on request, fewer page walks find them. Only
// the whole large pages inside the tiles are asked for, so nothing beside them grows.
void adviseLargePages(Pipeline *p) {
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    const auto from = reinterpret_cast<uintptr_t>(&p->calibration.distImagesDRNUTiles[0][0]);
    const uintptr_t to = from + sizeof(p->calibration.distImagesDRNUTiles);
    const uintptr_t first = (from + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t last = to & ~(kLarge - 1);
    if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

Pipeline *allocatePipeline() {
    static_assert(alignof(Pipeline) <= 4096, "pages align the pipeline");
    void *mem =
        mmap(nullptr, sizeof(Pipeline), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    Pipeline *p = new (mem) Pipeline;
    adviseLargePages(p);  // advice only: its failure changes nothing
    return p;
}

struct Facade {
    std::mutex mu;
    std::vector<std::shared_ptr<Pipeline>> open;  // in the order of their opening
    const Pipeline *selected = nullptr;
    std::shared_ptr<Pipeline> fallback;
    // The current pipeline's address for code that binds none; written under mu.
    std::atomic<Pipeline *> current{nullptr};

    // Under mu.
    std::shared_ptr<Pipeline> currentLocked() {
        for (const auto &p : open)
            if (p.get() == selected) return p;
        if (!open.empty()) return open.back();
        if (!fallback) fallback = pipelineCreate();
        if (!fallback) throw std::bad_alloc();
        return fallback;
    }
    // With no camera open the default pipeline is made when first used, not when the last
    // camera closes: it is megabytes of address space that a closed library may never need.
    void publishLocked() {
        Pipeline *p = open.empty() && !fallback ? nullptr : currentLocked().get();
        current.store(p, std::memory_order_release);
    }
};

Facade &facade() {
    static Facade f;
    return f;
}

}  // namespace

std::shared_ptr<Pipeline> pipelineCreate() {
    Pipeline *p = allocatePipeline();
    if (!p) return nullptr;
    return std::shared_ptr<Pipeline>(p, destroyPipeline);
}

Pipeline &detail::unbound() {
    Facade &f = facade();
    if (Pipeline *p = f.current.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> hold(f.mu);
    Pipeline *p = f.currentLocked().get();
    f.current.store(p, std::memory_order_release);
    return *p;
}

void facadeAdd(const std::shared_ptr<Pipeline> &p) {
    if (!p) return;
    Facade &f = facade();
    std::lock_guard<std::mutex> hold(f.mu);
    f.open.push_back(p);
    f.publishLocked();
}

void facadeRemove(const Pipeline *p) {
    Facade &f = facade();
    std::lock_guard<std::mutex> hold(f.mu);
    f.open.erase(std::remove_if(f.open.begin(), f.open.end(),
                                [p](const std::shared_ptr<Pipeline> &q) { return q.get() == p; }),
                 f.open.end());
    if (f.selected == p) f.selected = nullptr;
    f.publishLocked();
}

bool facadeSelect(const Pipeline *p) {
    Facade &f = facade();
    std::lock_guard<std::mutex> hold(f.mu);
    const bool known =
        std::any_of(f.open.begin(), f.open.end(),
                    [p](const std::shared_ptr<Pipeline> &q) { return q.get() == p; });
    if (!known) return false;
    f.selected = p;
    f.publishLocked();
    return true;
}

std::shared_ptr<Pipeline> facadeCurrent() {
    Facade &f = facade();
    std::lock_guard<std::mutex> hold(f.mu);
    return f.currentLocked();
}

bool facadeAnyOpen() {
    Facade &f = facade();
    std::lock_guard<std::mutex> hold(f.mu);
    return !f.open.empty();
}

FacadeCall::FacadeCall()
    : held_(detail::t_bound ? nullptr : facadeCurrent()),
      lock_(held_ ? std::unique_lock<std::recursive_mutex>(held_->mutex)
                  : std::unique_lock<std::recursive_mutex>()),
      binding_(held_ ? held_.get() : detail::t_bound) {}

}  // namespace epc
