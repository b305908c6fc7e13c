// The yardstick every benchmark prints beside its figures, so that a figure can be judged on a
// machine that is not the one it came from:
//  - the processor it ran on, read at run time: model, logical processors, cache sizes, AVX2
//    and AVX-512;
//  - memcpy of the stage's raw frame, timed in the same loop as the measured call;
//  - a floor kernel for the stage (kept in bench/, written from the rule and giving the
//    library's values), timed in the same loop too.
// A column of each is measured in turn within one round, so that a busy machine slows all of
// them alike and the ratios hold where the absolute times do not.
//
//   yardstick::printProcessor();
//   yardstick::Interleaved run;
//   run.add("library", [&] { decode(); });
//   run.add("memcpy raw frame", yardstick::frameCopy(raw.size()));
//   run.add("floor", [&] { floorDecode(); });
//   run.rounds(1000);
//   run.median(0) / run.median(2) ...
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yardstick {

struct Processor {
    std::string model;  // /proc/cpuinfo "model name" (or the cpuid brand string)
    int logical = 0;    // processors online
    long l1dKiB = 0, l2KiB = 0, l3KiB = 0;  // per instance, from sysfs (0: not known)
    bool avx2 = false, avx512 = false;      // usable here (cpuid and the system's state)
};

// Read on the first call and kept: a benchmark that runs a virtual camera calls it before the
// camera's test bed takes over /sys.
Processor processor();
// One line: "AMD EPYC 7B13 | 15 logical | L1d 32 KiB, L2 512 KiB, L3 32768 KiB | AVX2, no
// AVX-512".
std::string describe(const Processor &p);
// "processor: <describe>" on its own line.
void printProcessor(FILE *out = stdout);

// A copy of `bytes` bytes between two buffers of its own (touched once, so no page faults are
// timed), as a column of an Interleaved run.
std::function<void()> frameCopy(size_t bytes);

// Columns run in turn, one call each per round; times in microseconds.
class Interleaved {
  public:
    // Returns the column's index.
    size_t add(std::string name, std::function<void()> fn);
    void rounds(int n);
    size_t columns() const { return names_.size(); }
    const std::string &name(size_t c) const { return names_[c]; }
    double median(size_t c) const;
    double percentile(size_t c, double p) const;
    const std::vector<double> &times(size_t c) const { return times_[c]; }

  private:
    std::vector<std::string> names_;
    std::vector<std::function<void()>> fns_;
    std::vector<std::vector<double>> times_;
};

double medianOf(std::vector<double> v);
double percentileOf(std::vector<double> v, double p);

// Microseconds one call of f takes.
double timeUs(const std::function<void()> &f);

}  // namespace yardstick
