// Frame files: the loaders on arbitrary file contents, and the savers followed by the loaders.
//
// Raw mode (the input starts with 'R', like a frame file): the input is the file. Every load
// stays inside its destination, writes nothing past the count it returns (nothing at all when
// it returns 0) and allocates nothing sized by the header.
//
// Save mode (any other first byte): frames of one kind, format and size are saved, perhaps on an
// appending descriptor, and loaded back; each load must return the values a model of the file
// format says were stored, and the first load past the end 0. Then the file may be cut or
// overwritten somewhere and loaded again under the raw-mode checks.
//
// fuzz-sources: src/ravik_frame_file.cpp src/rk_log.cpp src/rk_time.cpp
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "harness/fuzz_input.h"
#include "ravik/ravik.h"
#include "rk_log.h"

namespace {

using fuzz::Input;

constexpr uint32_t kCanaryBits = 0x7FA5A5A5u;
constexpr int kMaxFrames = 32;  // a tiny header with a long body would otherwise loop for long
constexpr int kMaxValues = 1 << 16;

using LoadFn = int (*)(int, float *, int, int *, int *);

uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

struct Dst {
    std::vector<float> v;
    explicit Dst(int n) : v(static_cast<size_t>(n > 0 ? n : 0)) {
        float c;
        memcpy(&c, &kCanaryBits, sizeof c);
        std::fill(v.begin(), v.end(), c);
    }
    float *data() { return v.empty() ? nullptr : v.data(); }
    void checkUntouchedFrom(int n) const {
        for (size_t i = static_cast<size_t>(std::max(0, n)); i < v.size(); ++i)
            FUZZ_CHECK(bitsOf(v[i]) == kCanaryBits);
    }
};

int pickDstLen(Input &in, int frame) {
    switch (in.u8() % 5) {
        case 0:
            return frame;
        case 1:
            return std::max(0, frame - 1 - static_cast<int>(in.u8()));
        case 2:
            return std::min(kMaxValues, frame + in.u8());
        case 3:
            return 0;
        default:
            return -static_cast<int>(in.u8()) - 1;
    }
}

// One load under the checks that hold for any file; returns its result.
int checkedLoad(int fd, LoadFn load, int dstLen) {
    Dst dst(dstLen);
    int w = -1, h = -1;
    const int n = load(fd, dst.data(), dstLen, &w, &h);
    FUZZ_CHECK(n >= 0 && n <= std::max(0, dstLen));
    dst.checkUntouchedFrom(n);
    if (n > 0) FUZZ_CHECK(w > 0 && h > 0 && int64_t{w} * h >= n);
    return n;
}

void drainAny(int fd, Input &in) {
    for (LoadFn load : {ravik_frame_load_distance, ravik_frame_load_gray}) {
        lseek(fd, 0, SEEK_SET);
        for (int i = 0; i < kMaxFrames; ++i) {
            const int dstLen = in.empty() ? 1024 : pickDstLen(in, 1024);
            if (checkedLoad(fd, load, dstLen) == 0 && dstLen > 0) break;
        }
    }
}

void writeAll(int fd, const uint8_t *p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, p + done, n - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
}

// ---- model of the stored values -------------------------------------------------------------

int64_t truncI64(float f) {
    if (f != f) return 0;
    if (f >= 9.2233720368547758e18f) return INT64_MAX;
    if (f <= -9.2233720368547758e18f) return INT64_MIN;
    return static_cast<int64_t>(f);
}

// The value a load gives back for a value saved in the format.
float roundTrip(float v, bool distance, int fmt) {
    if (distance) {
        const int64_t mm = truncI64(v * 1000.0f);
        switch (fmt) {
            case RAVIK_FRAME_SAVE_F32:
                return v;
            case RAVIK_FRAME_SAVE_U32:
                return static_cast<float>(static_cast<uint32_t>(mm)) / 1000.0f;
            default:
                return static_cast<float>(static_cast<uint16_t>(mm)) / 1000.0f;
        }
    }
    const auto g = static_cast<uint16_t>(truncI64(v));
    return fmt == RAVIK_FRAME_SAVE_U16 ? static_cast<float>(g)
                                       : static_cast<float>(static_cast<uint8_t>(g));
}

int valueBytes(bool distance, int fmt) {
    if (distance) return fmt == RAVIK_FRAME_SAVE_U16 ? 2 : 4;
    return fmt == RAVIK_FRAME_SAVE_U16 ? 2 : 1;
}

int pickSide(Input &in) {
    static const int kOdd[] = {0, -1, -5, 65536, 46341, INT32_MAX, INT32_MIN, 100000};
    const uint8_t s = in.u8();
    if (s < 0xE0) return 1 + s % 16;
    return kOdd[s % 8];
}

std::vector<float> pickValues(Input &in, size_t n) {
    std::vector<float> v(n);
    const uint8_t how = in.u8();
    fuzz::Rng rng(in.u16());
    static const float kEdges[] = {0.0f,  -0.0f, 65.3f,   65.4f,   65.5f,    NAN,    INFINITY,
                                   -1.0f, 1e10f, -1e20f,  1.2345f, 300.7f,   255.9f, 65535.9f,
                                   4e9f,  1e-9f, 65.536f, 70.0f,   -65.537f, 1e30f};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng.next();
        switch (how % 4) {
            case 0:
                v[i] = static_cast<float>(r % 60000) / 1000.0f;  // ordinary distances
                break;
            case 1:
                v[i] = kEdges[r % (sizeof kEdges / sizeof kEdges[0])];
                break;
            case 2:
                v[i] = static_cast<float>(r % 70000) / 10.0f;  // gray values
                break;
            default: {
                uint32_t b = r;
                memcpy(&v[i], &b, sizeof b);  // any bit pattern
                break;
            }
        }
    }
    return v;
}

void saveAndLoad(int fd, Input &in) {
    const uint8_t mode = in.u8();
    const bool distance = !(mode & 1);
    if (mode & 2) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    static const int kDistFormats[] = {0, 1, 2, 3, -1};
    static const int kGrayFormats[] = {2, 3, 0, 1, 4};
    const int fmt = (distance ? kDistFormats : kGrayFormats)[in.u8() % 5];
    const int w = pickSide(in), h = pickSide(in);
    const int64_t frame = int64_t{w} * h;
    const bool formatOk = distance ? (fmt >= 0 && fmt <= 2) : (fmt == 2 || fmt == 3);
    const bool sizeOk = distance ? (w > 0 && h > 0) : (w >= 0 && h >= 0);

    // Values the file holds after the header, as a load gives them back.
    std::vector<uint32_t> stored;
    bool header = false;
    const int saves = 1 + static_cast<int>(in.below(4));
    for (int s = 0; s < saves; ++s) {
        // Whole frames and a remainder, or any count.
        int len;
        if (frame > 0 && frame <= kMaxValues && in.flag()) {
            len = static_cast<int>(frame * in.below(3) +
                                   in.below(static_cast<uint32_t>(std::min<int64_t>(frame, 255))));
        } else {
            len = static_cast<int>(in.u16() % 2048) - 16;
        }
        const std::vector<float> v = pickValues(in, static_cast<size_t>(std::max(0, len)));
        const float *vp = v.empty() ? nullptr : v.data();
        const bool ok = distance ? ravik_frame_save_distance(fd, fmt, vp, len, w, h)
                                 : ravik_frame_save_gray(fd, fmt, vp, len, w, h);
        // What the format says the save writes.
        int64_t n = 0;
        if (formatOk && sizeOk && len > 0 && frame > 0)
            n = distance ? frame * (len / frame) : std::min<int64_t>(frame, len);
        FUZZ_CHECK(ok == (formatOk && sizeOk && (n == 0 || vp != nullptr)));
        if (!ok) continue;
        header = true;
        for (int64_t i = 0; i < n; ++i) stored.push_back(bitsOf(roundTrip(v[i], distance, fmt)));
    }

    const LoadFn load = distance ? ravik_frame_load_distance : ravik_frame_load_gray;
    lseek(fd, 0, SEEK_SET);
    const bool readable = header && w > 0 && h > 0 &&
                          frame <= static_cast<int64_t>(INT_MAX) / valueBytes(distance, fmt);
    size_t at = 0;  // values of `stored` loaded so far
    const int loads = 1 + static_cast<int>(in.below(6));
    for (int l = 0; l < loads; ++l) {
        const int dstLen = pickDstLen(
            in, static_cast<int>(std::min<int64_t>(std::max<int64_t>(frame, 0), kMaxValues)));
        Dst dst(dstLen);
        int gw = -1, gh = -1;
        const int n = load(fd, dst.data(), dstLen, &gw, &gh);
        const bool whole = readable && stored.size() - at >= static_cast<size_t>(frame);
        const int want =
            whole && dstLen > 0 ? static_cast<int>(std::min<int64_t>(dstLen, frame)) : 0;
        if (n != want) {
            fprintf(stderr, "load %d: %d values, model %d (stored %zu, at %zu, frame %lld)\n", l, n,
                    want, stored.size(), at, static_cast<long long>(frame));
            FUZZ_CHECK(n == want);
        }
        for (int i = 0; i < n; ++i) {
            if (bitsOf(dst.v[static_cast<size_t>(i)]) != stored[at + static_cast<size_t>(i)]) {
                fprintf(stderr, "load %d value %d: %08x, model %08x\n", l, i,
                        bitsOf(dst.v[static_cast<size_t>(i)]), stored[at + static_cast<size_t>(i)]);
                FUZZ_CHECK(false);
            }
        }
        dst.checkUntouchedFrom(n);
        if (whole) {
            at += static_cast<size_t>(frame);
            FUZZ_CHECK(gw == w && gh == h);
        } else {
            at = stored.size();  // a short frame is consumed with the rest of the file
        }
    }

    // Damage: cut the file or change a byte, then any load must still hold to the checks.
    if (mode & 4) {
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size > 0) {
            const off_t where = static_cast<off_t>(in.u32() % static_cast<uint32_t>(size));
            if (in.flag()) {
                if (ftruncate(fd, where) != 0) return;
            } else {
                const uint8_t b = in.u8();
                if (pwrite(fd, &b, 1, where) != 1) return;
            }
        }
        drainAny(fd, in);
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
    if (size > 0 && data[0] == 'R') {
        writeAll(fd, data, size);
        Input none(nullptr, 0);
        drainAny(fd, none);
    } else {
        Input in(data, size);
        saveAndLoad(fd, in);
    }
    close(fd);
    return 0;
}
