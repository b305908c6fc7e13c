// Frame-file loaders on arbitrary file contents: every call must stay inside the destination
// and allocate nothing sized by the header.
//
// fuzz-sources: src/ravik_frame_file.cpp src/rk_log.cpp
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "ravik/ravik.h"
#include "rk_log.h"

namespace {

constexpr int kDstLen = 1024;
constexpr int kMaxFrames = 32;  // a tiny header with a long body would otherwise loop for long

void drain(int fd, int (*load)(int, float *, int, int *, int *)) {
    float dst[kDstLen];
    lseek(fd, 0, SEEK_SET);
    for (int i = 0; i < kMaxFrames; ++i) {
        int w = -1, h = -1;
        const int n = load(fd, dst, kDstLen, &w, &h);
        if (n < 0 || n > kDstLen) __builtin_trap();
        if (n == 0) break;
        if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h < n) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = memfd_create("frame", 0);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t r = write(fd, data + done, size - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    drain(fd, ravik_frame_load_distance);
    drain(fd, ravik_frame_load_gray);
    close(fd);
    return 0;
}
