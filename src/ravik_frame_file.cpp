// Frame files: one text header line, then frames of raw little-endian values back to back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravik/ravik_image.h"
#include "rk_le.h"
#include "rk_log.h"

// F32 and U32 values go between memory and file as they lie in memory, so the host's byte order
// must be that of the file.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame files are little-endian");

namespace {

// The header is looked for in this many bytes at the start of the file.
constexpr size_t kHeaderMax = 256;
// Frames are read through a buffer of this size, never one sized by the file's header.
constexpr size_t kReadChunk = 64 * 1024;

// What the last header read at offset 0 said; one copy per kind of file.
struct hdr_state_t {
    // Zero width or height means that no usable header is known, and loading then returns 0.
    int32_t img_w;
    int32_t img_h;
    int save_fmt;
};
// Loads that start past offset 0 take size and format from here, not from their descriptor. Finish
// one distance file before starting another with a different header; the same holds for gray
// files.
hdr_state_t g_dist_hdr = {0, 0, RAVIK_FRAME_SAVE_F32};
hdr_state_t g_gray_hdr = {0, 0, RAVIK_FRAME_SAVE_U8};

// Reading starts where the descriptor stands, appending or not.
bool at_read_start(int fd) {
    return lseek(fd, 0, SEEK_CUR) == 0;
}

// A descriptor opened for appending reports offset 0 until its first write, but writes land at
// the end: it only writes at the start when the file is still empty.
bool at_write_start(int fd) {
    if (lseek(fd, 0, SEEK_CUR) != 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_APPEND)) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size > 0) return false;
    }
    return true;
}

// Bytes written (may be short), or -1 when the first write failed.
ssize_t write_all(int fd, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t r = write(fd, p + done, len - done);
        // An interrupted call moved no data and is simply repeated.
        if (r < 0 && errno == EINTR) continue;
        // An error after some progress yields the partial count, so callers detect failure by
        // comparing with len rather than by looking for -1. Stopping on 0 keeps the loop from
        // spinning.
        if (r <= 0) return done ? static_cast<ssize_t>(done) : r;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Bytes read until len or end of file, or -1 when the first read failed.
ssize_t read_full(int fd, void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        // One read may deliver less than asked, for example from a pipe, so it is repeated until
        // len bytes or end of file.
        const ssize_t r = read(fd, p + done, len - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done ? static_cast<ssize_t>(done) : r;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Fits 64-bit byte counts to the %d of the log messages.
int clamp_int(int64_t v) {
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// Truncation toward zero into 64 bits, saturating; NaN gives 0. The files keep the low bits.
int64_t trunc_i64(float f) {
    // Only NaN differs from itself.
    if (f != f) return 0;
    // The limits are 2 to the power 63. Converting a float outside the 64-bit range is undefined
    // in C++, so both ends are caught before the cast.
    if (f >= 9.2233720368547758e18f) return INT64_MAX;
    if (f <= -9.2233720368547758e18f) return INT64_MIN;
    return static_cast<int64_t>(f);
}

// Cuts rather than rounds: 1.2348 m becomes 1234 mm.
int64_t to_mm(float metres) {
    return trunc_i64(metres * 1000.0f);
}

// header_msg is the message for a short write.
bool write_header(int fd, const char *line, const char *header_msg, const char *fn) {
    const size_t len = strlen(line);
    // The comparison is signed, so a result of -1 counts as a short write as well.
    if (write_all(fd, line, len) < static_cast<ssize_t>(len)) {
        rk_log(RK_ERR, header_msg, fn);
        return false;
    }
    return true;
}

// Moves *pp past the number only on success, leaving the caller at the character that follows it.
bool parse_int(const char **pp, int *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
    // a good number.
    errno = 0;
    const long v = strtol(*pp, &end, 10);
    if (end == *pp || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
    *out = static_cast<int>(v);
    *pp = end;
    return true;
}

// line against "<prefix>%d,%d": both numbers must be readable as int.
bool parse_header(const char *line, const char *prefix, int *w, int *h) {
    // Text after the second number is ignored, which lets the line end pass. "RK_DIST,U16,320,240"
    // gives 320 and 240.
    const size_t pl = strlen(prefix);
    if (strncmp(line, prefix, pl) != 0) return false;
    const char *p = line + pl;
    if (!parse_int(&p, w) || *p != ',') return false;
    ++p;
    return parse_int(&p, h);
}

// prefix ends in a comma so that the width starts right behind it. value_bytes must agree with the
// function of that name, since one limits the frame size and the other drives the reading.
struct hdr_pattern_t {
    const char *prefix;
    int fmt;
    int value_bytes;
};

// The format names must match those that ravik_frame_save_distance writes, or saved files could
// not be loaded.
constexpr hdr_pattern_t kDistPatterns[] = {
    {"RK_DIST,F32,", RAVIK_FRAME_SAVE_F32, 4},
    {"RK_DIST,U32,", RAVIK_FRAME_SAVE_U32, 4},
    {"RK_DIST,U16,", RAVIK_FRAME_SAVE_U16, 2},
};
constexpr hdr_pattern_t kGrayPatterns[] = {
    {"RK_GRAY,U8,", RAVIK_FRAME_SAVE_U8, 1},
    {"RK_GRAY,U16,", RAVIK_FRAME_SAVE_U16, 2},
};

// U8 takes the default branch, as does any value not listed.
int value_bytes(int fmt) {
    switch (fmt) {
        case RAVIK_FRAME_SAVE_F32:
        case RAVIK_FRAME_SAVE_U32:
            return 4;
        case RAVIK_FRAME_SAVE_U16:
            return 2;
        default:
            return 1;
    }
}

// Reads the header at the start of the file into st. A header whose width or height is not
// positive, or whose frame would not fit in an int, counts as unknown.
bool read_header(int fd, hdr_state_t *st, const hdr_pattern_t *pats, size_t npats, const char *fn) {
    char buf[kHeaderMax + 1];
    const ssize_t got = read_full(fd, buf, kHeaderMax);
    bool found = false;
    size_t line_len = 0;
    if (got > 0) {
        const auto *lf = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(got)));
        line_len = lf ? static_cast<size_t>(lf - buf) + 1 : static_cast<size_t>(got);
        buf[line_len] = '\0';
        for (size_t i = 0; i < npats && !found; ++i) {
            int w = 0, h = 0;
            if (!parse_header(buf, pats[i].prefix, &w, &h)) continue;
            // Divided rather than multiplied: two int sides times the value size can pass 64 bits.
            if (w <= 0 || h <= 0 || int64_t{w} * h > INT_MAX / pats[i].value_bytes) break;
            *st = {w, h, pats[i].fmt};
            found = true;
        }
    }
    if (!found) {
        rk_log(RK_ERR, "[%s] faile to load RK file header\n", fn);
        st->img_w = 0;
        st->img_h = 0;
        return false;
    }
    lseek(fd, static_cast<off_t>(line_len), SEEK_SET);
    return true;
}

float decode_value(const uint8_t *p, int fmt, bool distance) {
    switch (fmt) {
        case RAVIK_FRAME_SAVE_F32: {
            float f;
            memcpy(&f, p, sizeof f);
            return f;
        }
        case RAVIK_FRAME_SAVE_U32: {
            const uint32_t v = rk_load_le32(p);
            return distance ? static_cast<float>(v) / 1000.0f : static_cast<float>(v);
        }
        case RAVIK_FRAME_SAVE_U16: {
            const uint32_t v = rk_load_le16(p);
            return distance ? static_cast<float>(v) / 1000.0f : static_cast<float>(v);
        }
        default:
            return static_cast<float>(p[0]);
    }
}

// One frame from the file: the bytes of its first values, which the caller keeps, in a buffer
// that grows with the bytes that actually arrive (never with what a header claims), and the
// rest read through a bounded chunk and dropped.
class FrameReader {
  public:
    ~FrameReader() {
        free(kept_);
        free(chunk_);
    }
    // Bytes of the frame read: frame_len when whole, less at the end of the file, -1 when a
    // read failed at once; -2 when memory ran out.
    int64_t read(int fd, int64_t frame_len, int64_t keep_len) {
        int64_t done = 0;
        while (done < keep_len) {
            if (done == kept_cap_ && !grow(keep_len)) return -2;
            const ssize_t got = read_full(fd, kept_ + done, static_cast<size_t>(kept_cap_ - done));
            if (got < 0) return done ? done : -1;
            done += got;
            if (done < kept_cap_) return done;  // end of file
        }
        while (done < frame_len) {
            if (!chunk_ && !(chunk_ = static_cast<uint8_t *>(malloc(kReadChunk)))) return -2;
            const int64_t want = std::min<int64_t>(frame_len - done, kReadChunk);
            const ssize_t got = read_full(fd, chunk_, static_cast<size_t>(want));
            if (got < 0) return done ? done : -1;
            done += got;
            if (got < want) return done;
        }
        return done;
    }
    const uint8_t *kept() const { return kept_; }

  private:
    bool grow(int64_t keep_len) {
        const int64_t cap =
            std::min<int64_t>(keep_len, std::max<int64_t>(2 * kept_cap_, kReadChunk));
        auto *p = static_cast<uint8_t *>(realloc(kept_, static_cast<size_t>(cap)));
        if (!p) return false;
        kept_ = p;
        kept_cap_ = cap;
        return true;
    }
    uint8_t *kept_ = nullptr;
    int64_t kept_cap_ = 0;
    uint8_t *chunk_ = nullptr;
};

int load_frame(int fd, float *dst, int dst_len, int *w_out, int *h_out, hdr_state_t *st,
               const hdr_pattern_t *pats, size_t npats, bool distance, const char *fn) {
    if (at_read_start(fd) && !read_header(fd, st, pats, npats, fn)) return 0;
    if (st->img_w <= 0 || st->img_h <= 0) return 0;

    const int64_t pixels = int64_t{st->img_w} * st->img_h;
    const int bpv = value_bytes(st->save_fmt);
    const int64_t frame_len = pixels * bpv;
    const int64_t k = (dst && dst_len > 0) ? (dst_len < pixels ? dst_len : pixels) : 0;

    // The caller's buffer is written only once the whole frame is in.
    FrameReader reader;
    const int64_t got = reader.read(fd, frame_len, k * bpv);
    if (got == -2) {
        rk_log(RK_ERR, "[%s] malloc failed!\n", fn);
        return 0;
    }
    if (got != frame_len) {
        rk_log(RK_ERR, "[%s] read %d date failed: ret= %d\n", fn, clamp_int(frame_len),
               clamp_int(got));
        return 0;
    }
    for (int64_t i = 0; i < k; ++i)
        dst[i] = decode_value(reader.kept() + i * bpv, st->save_fmt, distance);
    if (w_out) *w_out = st->img_w;
    if (h_out) *h_out = st->img_h;
    return static_cast<int>(k);
}

}  // namespace

extern "C" {

RAVIK_API bool ravik_frame_save_distance(int fd, int format, const float *dist, int dist_len,
                                         int img_w, int img_h) {
    static const char *const fn = "ravik_frame_save_distance";
    static const char *const names[] = {"F32", "U32", "U16"};
    if (format < RAVIK_FRAME_SAVE_F32 || format > RAVIK_FRAME_SAVE_U16) {
        rk_log(RK_ERR, "[%s] wrong distance save format: %d\n", fn, format);
        return false;
    }
    // Both sides must be positive: a header such as "-2,-3" could never be read back.
    if (img_w <= 0 || img_h <= 0) return false;
    if (at_write_start(fd)) {
        char line[64];
        snprintf(line, sizeof line, "RK_DIST,%s,%d,%d\n", names[format], img_w, img_h);
        if (!write_header(fd, line, "[%s] faile to save RK_DIST header\n", fn)) return false;
    }

    const int64_t frame = int64_t{img_w} * img_h;
    const int64_t n = dist_len > 0 ? frame * (dist_len / frame) : 0;  // whole frames only
    if (n == 0) return true;
    if (!dist) return false;

    const void *data = dist;
    void *buf = nullptr;
    size_t bytes = static_cast<size_t>(n) * 4;
    if (format == RAVIK_FRAME_SAVE_U32) {
        buf = malloc(bytes);
        if (!buf) return false;
        auto *out = static_cast<uint32_t *>(buf);
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(to_mm(dist[i]));
        data = buf;
    } else if (format == RAVIK_FRAME_SAVE_U16) {
        bytes = static_cast<size_t>(n) * 2;
        buf = malloc(bytes);
        if (!buf) return false;
        auto *out = static_cast<uint16_t *>(buf);
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(to_mm(dist[i]));
        data = buf;
    }
    const ssize_t written = write_all(fd, data, bytes);
    free(buf);
    if (written < static_cast<ssize_t>(bytes)) {
        static const char *const msgs[] = {"[%s] faile to save RK_DIST F32 data: %d bytes\n",
                                           "[%s] faile to save RK_DIST U32 data: %d bytes\n",
                                           "[%s] faile to save RK_DIST U16 data: %d bytes\n"};
        rk_log(RK_ERR, msgs[format], fn, clamp_int(written));
        return false;
    }
    return true;
}

RAVIK_API bool ravik_frame_save_gray(int fd, int format, const float *src, int src_len, int img_w,
                                     int img_h) {
    static const char *const fn = "ravik_frame_save_gray";
    if (format != RAVIK_FRAME_SAVE_U16 && format != RAVIK_FRAME_SAVE_U8) {
        rk_log(RK_ERR, "[%s] wrong gray save format: %d\n", fn, format);
        return false;
    }
    if (img_w < 0 || img_h < 0) return false;
    const char *name = format == RAVIK_FRAME_SAVE_U16 ? "U16" : "U8";
    if (at_write_start(fd)) {
        char line[64];
        snprintf(line, sizeof line, "RK_GRAY,%s,%d,%d\n", name, img_w, img_h);
        if (!write_header(fd, line, "[%s] faile to save RK_GRAY header\n", fn)) return false;
    }

    const int64_t frame = int64_t{img_w} * img_h;
    const int64_t n = src_len > 0 ? (frame < src_len ? frame : src_len) : 0;  // one frame at most
    if (n == 0) return true;
    if (!src) return false;

    const size_t bytes = static_cast<size_t>(n) * (format == RAVIK_FRAME_SAVE_U16 ? 2 : 1);
    auto *buf = static_cast<uint8_t *>(malloc(bytes));
    if (!buf) return false;
    for (int64_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(trunc_i64(src[i]));
        if (format == RAVIK_FRAME_SAVE_U16) {
            rk_store_le16(buf + 2 * i, v);
        } else {
            buf[i] = static_cast<uint8_t>(v);
        }
    }
    const ssize_t written = write_all(fd, buf, bytes);
    free(buf);
    if (written < static_cast<ssize_t>(bytes)) {
        if (format == RAVIK_FRAME_SAVE_U16)
            rk_log(RK_ERR, "[%s] faile to save RK_GRAY U16 data: %d bytes\n", fn,
                   clamp_int(written));
        else
            rk_log(RK_ERR, "[%s] faile to save RK_GRAY U8 data: %d bytes\n", fn,
                   clamp_int(written));
        return false;
    }
    return true;
}

// Delivers metres for each of the three formats.
RAVIK_API int ravik_frame_load_distance(int fd, float *dst, int dst_len, int *w_out, int *h_out) {
    return load_frame(fd, dst, dst_len, w_out, h_out, &g_dist_hdr, kDistPatterns,
                      sizeof kDistPatterns / sizeof kDistPatterns[0], true,
                      "ravik_frame_load_distance");
}

// Delivers gray values as stored. Its header state is separate, so gray and distance files can be
// read in turn.
RAVIK_API int ravik_frame_load_gray(int fd, float *dst, int dst_len, int *w_out, int *h_out) {
    return load_frame(fd, dst, dst_len, w_out, h_out, &g_gray_hdr, kGrayPatterns,
                      sizeof kGrayPatterns / sizeof kGrayPatterns[0], false,
                      "ravik_frame_load_gray");
}

}  // extern "C"
