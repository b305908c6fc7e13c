#include "yardstick.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace yardstick {

namespace {

std::string cpuinfoModel() {
    std::ifstream f("/proc/cpuinfo");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size())
                return line.substr(colon + 2);
        }
    }
    return {};
}

std::string cpuidBrand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[12] = {};
    unsigned top = __get_cpuid_max(0x80000000u, nullptr);
    if (top < 0x80000004u) return {};
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                    &regs[4 * i + 3]);
    char brand[49] = {};
    std::memcpy(brand, regs, 48);
    std::string s(brand);
    s.erase(0, s.find_first_not_of(' '));
    return s;
#else
    return {};
#endif
}

// "32K", "512K", "32768K", "1M" as sysfs writes them, in KiB.
long sizeKiB(const std::string &text) {
    char unit = 'K';
    long n = 0;
    std::istringstream in(text);
    in >> n >> unit;
    if (unit == 'M') return n * 1024;
    if (unit == 'G') return n * 1024 * 1024;
    return n;
}

std::string readLine(const std::string &path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

void readCaches(Processor &p) {
    for (int i = 0; i < 8; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i);
        const std::string level = readLine(dir + "/level");
        if (level.empty()) break;
        const std::string type = readLine(dir + "/type");
        const long kib = sizeKiB(readLine(dir + "/size"));
        if (level == "1" && type == "Data") p.l1dKiB = kib;
        if (level == "2") p.l2KiB = kib;
        if (level == "3") p.l3KiB = kib;
    }
}

Processor readProcessor() {
    Processor p;
    p.model = cpuinfoModel();
    if (p.model.empty()) p.model = cpuidBrand();
    if (p.model.empty()) p.model = "unknown processor";
    p.logical = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    readCaches(p);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    p.avx2 = __builtin_cpu_supports("avx2");
    p.avx512 = __builtin_cpu_supports("avx512f");
#endif
    return p;
}

}  // namespace

Processor processor() {
    static const Processor p = readProcessor();
    return p;
}

std::string describe(const Processor &p) {
    std::ostringstream s;
    s << p.model << " | " << p.logical << " logical | L1d " << p.l1dKiB << " KiB, L2 " << p.l2KiB
      << " KiB, L3 " << p.l3KiB << " KiB | " << (p.avx2 ? "AVX2" : "no AVX2") << ", "
      << (p.avx512 ? "AVX-512" : "no AVX-512");
    return s.str();
}

void printProcessor(FILE *out) {
    std::fprintf(out, "processor: %s\n", describe(processor()).c_str());
}

std::function<void()> frameCopy(size_t bytes) {
    // Source and destination in one block, half a page apart beyond whole pages: where the
    // allocator places two buffers a few bytes past a multiple of 4 KiB from each other, every
    // load waits for the store it seems to alias, and memcpy takes ten times as long (seen here
    // with 300 KB buffers once the allocator served them from the heap).
    constexpr size_t kPage = 4096, kLine = 64;
    const size_t n = bytes ? bytes : 1;
    const size_t span = (n + kPage - 1) / kPage * kPage + kPage / 2;
    auto block = std::make_shared<std::vector<unsigned char>>(span + n + kPage + kLine, 0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(block->data());
    unsigned char *from = block->data() + ((kPage - base % kPage) % kPage);
    unsigned char *to = from + span;
    std::memset(from, 0x5a, n);
    return [block, from, to, n] {
        std::memcpy(to, from, n);
        asm volatile("" : : "r"(to) : "memory");
    };
}

size_t Interleaved::add(std::string name, std::function<void()> fn) {
    names_.push_back(std::move(name));
    fns_.push_back(std::move(fn));
    times_.emplace_back();
    return names_.size() - 1;
}

void Interleaved::rounds(int n) {
    for (int r = 0; r < n; ++r)
        for (size_t c = 0; c < fns_.size(); ++c) times_[c].push_back(timeUs(fns_[c]));
}

double Interleaved::median(size_t c) const {
    return medianOf(times_[c]);
}

double Interleaved::percentile(size_t c, double p) const {
    return percentileOf(times_[c], p);
}

double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
    return v[at];
}

double medianOf(std::vector<double> v) {
    return percentileOf(std::move(v), 0.5);
}

double timeUs(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace yardstick
