// Reading a fuzz input as a stream of small values, and the checks the harnesses share.
// Reads past the end give zeros, so every input is a complete program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// Harness code neither slows the search down nor steers it: coverage should come from the code
// under test.
#define FUZZ_HARNESS_ONLY __attribute__((no_sanitize("coverage")))

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

class Input {
  public:
    Input(const uint8_t *d, size_t n) : d_(d), n_(n) {}

    bool empty() const { return pos_ >= n_; }
    size_t left() const { return pos_ < n_ ? n_ - pos_ : 0; }

    uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
    bool flag() { return (u8() & 1) != 0; }
    // 0 ... n - 1 (n > 0).
    uint32_t below(uint32_t n) { return n ? u8() % n : 0; }
    // lo ... hi, from one or two bytes.
    int range(int lo, int hi) {
        const uint32_t span = static_cast<uint32_t>(hi - lo) + 1;
        const uint32_t v = span > 256 ? u16() : u8();
        return lo + static_cast<int>(v % span);
    }
    float f32() {
        const uint32_t b = u32();
        float f;
        memcpy(&f, &b, sizeof f);
        return f;
    }
    double f64() {
        const uint64_t b = u64();
        double v;
        memcpy(&v, &b, sizeof v);
        return v;
    }
    // A double that is mostly ordinary: a small decimal, or any bit pattern (NaN, infinities,
    // huge and tiny values) when the selector asks for it.
    double number(double scale) {
        const uint8_t sel = u8();
        if (sel < 0xC0) return (static_cast<int16_t>(u16()) / 256.0) * scale;
        if (sel < 0xF0) return static_cast<int32_t>(u32()) * scale;
        return f64();
    }
    // Up to n bytes straight from the input; n becomes the count taken.
    const uint8_t *take(size_t &n) {
        n = n < left() ? n : left();
        const uint8_t *p = d_ + (pos_ < n_ ? pos_ : n_);
        pos_ += n;
        return p;
    }
    const uint8_t *rest(size_t &n) {
        n = left();
        return take(n);
    }

  private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

// Small deterministic generator for bulk data derived from a few input bytes.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

// Writes a whole file; false when it could not.
inline bool writeFile(const char *name, const void *data, size_t n) {
    FILE *f = std::fopen(name, "wb");
    if (!f) return false;
    const bool ok = (n == 0 || std::fwrite(data, 1, n, f) == n);
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz
