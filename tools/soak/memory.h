// Resident memory of this process over the run. Each sample first hands freed heap pages back
// to the system (malloc_trim), so that it shows what is held rather than what the allocator
// keeps around, and leaves out the frames the library buffers at that moment (up to its ready
// list's size, a few MiB). Start and end are medians of the first and of the last tenth of
// the samples, so that no single sample decides the growth.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace soak {

uint64_t resident_bytes();
uint64_t peak_resident_bytes();  // the high-water mark since the process started
double mib(uint64_t bytes);

class MemoryTrack {
  public:
    explicit MemoryTrack(uint64_t every) : every_(every > 0 ? every : 1) {}
    // Samples every `every` frames from here on.
    void begin(uint64_t frames);
    bool begun() const { return begun_; }
    void at_frame(uint64_t frames, uint64_t buffered_bytes);
    void at_start() { first_ = resident_bytes(); }
    void at_end() { last_ = resident_bytes(); }

    double start_mib() const;  // median of the first tenth of the samples
    double end_mib() const;    // median of the last tenth of the samples
    double growth_mib() const { return end_mib() - start_mib(); }
    void print(FILE *out) const;

  private:
    double median_of(size_t from, size_t n) const;
    size_t tenth() const;
    uint64_t every_, from_ = 0, next_ = 0;
    bool begun_ = false;
    uint64_t first_ = 0, last_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> samples_;  // frames delivered, bytes
};

}  // namespace soak
