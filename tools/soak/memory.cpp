#include "memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace soak {

namespace {

// Start and end are medians over this share of the samples (at least one sample).
constexpr size_t kTenth = 10;

}  // namespace

uint64_t resident_bytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t peak_resident_bytes() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
    std::fclose(f);
    return kib * 1024;
}

double mib(uint64_t bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

void MemoryTrack::begin(uint64_t frames) {
    begun_ = true;
    from_ = next_ = frames;
}

void MemoryTrack::at_frame(uint64_t frames, uint64_t buffered_bytes) {
    if (!begun_ || frames < next_) return;
    malloc_trim(0);
    const uint64_t rss = resident_bytes();
    samples_.push_back({frames, rss > buffered_bytes ? rss - buffered_bytes : 0});
    next_ = frames + every_;
}

double MemoryTrack::median_of(size_t from, size_t n) const {
    if (samples_.empty()) return 0;
    n = std::min(n, samples_.size() - from);
    std::vector<uint64_t> v;
    for (size_t i = from; i < from + n; ++i) v.push_back(samples_[i].second);
    std::sort(v.begin(), v.end());
    return mib(v[v.size() / 2]);
}

size_t MemoryTrack::tenth() const {
    return std::max<size_t>(1, samples_.size() / kTenth);
}

double MemoryTrack::start_mib() const {
    return median_of(0, tenth());
}

double MemoryTrack::end_mib() const {
    const size_t n = std::min(tenth(), samples_.size());
    return median_of(samples_.size() - n, n);
}

void MemoryTrack::print(FILE *out) const {
    std::fprintf(out,
                 "  after set-up %.1f MiB; from frame %llu on: start %.1f MiB, end %.1f MiB, "
                 "growth %.1f MiB (medians of the first and last tenth of the samples, frames "
                 "buffered by the library left out); at "
                 "exit %.1f MiB; peak %.1f MiB\n",
                 mib(first_), static_cast<unsigned long long>(from_), start_mib(), end_mib(),
                 growth_mib(), mib(last_), mib(peak_resident_bytes()));
    std::fprintf(out, "  samples (frames:MiB), every tenth:");
    const size_t step = std::max<size_t>(1, samples_.size() / 10);
    for (size_t i = 0; i < samples_.size(); i += step)
        std::fprintf(out, " %llu:%.1f", static_cast<unsigned long long>(samples_[i].first),
                     mib(samples_[i].second));
    if (!samples_.empty())
        std::fprintf(out, " %llu:%.1f", static_cast<unsigned long long>(samples_.back().first),
                     mib(samples_.back().second));
    std::fprintf(out, "\n");
}

}  // namespace soak
