#include "imgproc/rk_ray_table.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "imgproc/rk_lens_model.h"

namespace {

// Images up to this many pixels get a table (24 bytes a pixel); larger ones are computed per
// pixel, so a caller's odd image size cannot make the library hold much memory.
constexpr int64_t kMaxTablePixels = int64_t{1} << 20;
// Tables kept: one per camera's image size and lens in common use.
constexpr int kKeptTables = 4;

struct Slot {
    std::shared_ptr<const rk_ray_table> table;
    uint64_t lastUse = 0;
};

struct Cache {
    std::mutex mutex;
    Slot slots[kKeptTables];
    uint64_t uses = 0;
};

Cache &cache() {
    static Cache c;
    return c;
}

// The same lens record bit for bit: its rays are the same values.
bool same(const rk_ray_table &t, const ravik_lens_param_t &lens, int w, int h) {
    return t.width == w && t.height == h && std::memcmp(&t.lens, &lens, sizeof lens) == 0;
}

std::shared_ptr<const rk_ray_table> build(const ravik_lens_param_t &lens, int w, int h) try {
    auto t = std::make_shared<rk_ray_table>();
    t->lens = lens;
    t->width = w;
    t->height = h;
    t->rays.reset(new (std::nothrow) rk_ray[static_cast<size_t>(w) * h]);
    if (!t->rays) return nullptr;
    const bool distorts = rk_lens_distorts(lens);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            t->rays[static_cast<size_t>(y) * w + x] = rk_line_of_sight(lens, distorts, x, y);
    return t;
} catch (const std::bad_alloc &) {
    return nullptr;
}

std::shared_ptr<const rk_ray_table> find(Cache &c, const ravik_lens_param_t &lens, int w, int h) {
    for (Slot &s : c.slots) {
        if (s.table && same(*s.table, lens, w, h)) {
            s.lastUse = ++c.uses;
            return s.table;
        }
    }
    return nullptr;
}

void keep(Cache &c, const std::shared_ptr<const rk_ray_table> &t) {
    Slot *oldest = &c.slots[0];
    for (Slot &s : c.slots)
        if (s.lastUse < oldest->lastUse) oldest = &s;
    oldest->table = t;
    oldest->lastUse = ++c.uses;
}

}  // namespace

rk_ray rk_line_of_sight(const ravik_lens_param_t &l, bool distorts, int x, int y) {
    rk_lens_point_t p = {(x - l.cx) / l.fx, (y - l.cy) / l.fy};
    if (distorts) p = rk_lens_undistort(l, p);
    const double n = std::sqrt(p.x * p.x + p.y * p.y + 1.0);
    return {p.x / n, p.y / n, 1.0 / n};
}

void rk_ray_table_release_all() {
    Cache &c = cache();
    std::shared_ptr<const rk_ray_table> gone[kKeptTables];
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        for (int i = 0; i < kKeptTables; ++i) gone[i] = std::move(c.slots[i].table);
    }
    // Freed outside the lock.
}

int rk_ray_table_kept() {
    Cache &c = cache();
    std::lock_guard<std::mutex> hold(c.mutex);
    int n = 0;
    for (const Slot &s : c.slots) n += s.table != nullptr;
    return n;
}

std::shared_ptr<const rk_ray_table> rk_ray_table_get(const ravik_lens_param_t &lens, int width,
                                                     int height) {
    if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxTablePixels) return nullptr;
    Cache &c = cache();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        if (auto t = find(c, lens, width, height)) return t;
    }
    // Built outside the lock: other cameras' point clouds do not wait for it.
    std::shared_ptr<const rk_ray_table> t = build(lens, width, height);
    if (!t) return nullptr;
    std::lock_guard<std::mutex> hold(c.mutex);
    if (auto kept = find(c, lens, width, height)) return kept;
    keep(c, t);
    return t;
}
