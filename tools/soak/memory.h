// Resident memory of this process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace soak {

inline uint64_t resident_bytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

inline double mib(uint64_t bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

}  // namespace soak
