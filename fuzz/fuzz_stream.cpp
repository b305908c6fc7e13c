// Fuzzes the stream framer: the input drives a sequence of feeds (with cut sizes taken from the
// input), fetches, peeks, resets and capacity changes, and the framer's invariants are checked
// after every call.
//
// Two input forms, chosen by the first byte: raw bytes fed as they are, or records from which the
// harness writes a stream of sealed (or deliberately broken) headers with small frames, so that
// the fuzzer reaches the assembly and discard paths without having to guess checksums.
//
// clang-format off
// fuzz-sources: src/rk_stream.cpp src/rk_stream_scan.cpp src/rk_cpu.cpp src/rk_log.cpp src/rk_time.cpp
// clang-format on
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rk_stream.h"

namespace {

// The checks run after every call; left uninstrumented they neither slow the fuzzer down nor
// steer it (coverage should come from the framer).
#define HARNESS_ONLY __attribute__((no_sanitize("coverage")))

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "framer invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(cond)               \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

class Reader {
  public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    // Up to n bytes straight from the input.
    const uint8_t *take(size_t &n) {
        n = std::min(n, n_ - std::min(pos_, n_));
        const uint8_t *p = d_ + pos_;
        pos_ += n;
        return p;
    }

  private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

struct Harness {
    rk_stream_t *s = nullptr;
    rk_stream_state_t last{};  // statistics after the previous call
    uint64_t fetched = 0;      // frames taken (not peeked) since the last reset

    explicit Harness(uint32_t max_frames) : s(rk_stream_create({max_frames})) {
        if (s == nullptr) std::abort();
        rk_stream_get_state(s, &last);
    }
    ~Harness() { rk_stream_destroy(s); }

    rk_stream_state_t state() {
        rk_stream_state_t st{};
        rk_stream_get_state(s, &st);
        return st;
    }

    HARNESS_ONLY void check_structure(const rk_stream_state_t &st) {
        // Ready list: linked both ways, complete frames only, counted right.
        uint32_t n = 0;
        const rk_fr_node_t *prev = nullptr;
        for (const rk_fr_node_t *p = s->rdy_list.head; p != nullptr; p = p->next) {
            CHECK(p->prev == prev);
            CHECK(p->d_len == p->d_capacity);
            CHECK(p->finfo.frame_size == p->d_capacity);
            prev = p;
            ++n;
        }
        CHECK(s->rdy_list.tail == prev);
        CHECK(s->rdy_list.count == n);
        CHECK(st.frames_ready == n);

        // The current payload's frames wait until the next header confirms them: linked both
        // ways, all but the last complete.
        uint32_t held = 0;
        prev = nullptr;
        for (const rk_fr_node_t *f = s->fr_list.head; f != nullptr; f = f->next) {
            CHECK(f->prev == prev);
            CHECK(f->d_len <= f->d_capacity);
            if (f->next != nullptr) CHECK(f->d_len == f->d_capacity);
            held += f->d_len == f->d_capacity;
            prev = f;
        }
        CHECK(s->fr_list.tail == prev);
        CHECK(s->cur_hdr_len <= RK_STREAM_HDR_LEN);
        if (s->cur_hdr_len == RK_STREAM_HDR_LEN) CHECK(s->cur_hdr_rdy_dlen <= s->cur_hdr.len);

        // Every frame that completed is waiting, went to the ready list, or was discarded when
        // a loss showed (counted); each ready one left it by a fetch or a drop, or is still there.
        CHECK(st.frames_done >= st.frames_ready_total + held);
        CHECK(st.frames_done - st.frames_ready_total - held <= st.frames_discarded);
        CHECK(st.frames_ready_total == st.frames_ready + st.frames_dropped + fetched);
    }

    HARNESS_ONLY void check_growth(const rk_stream_state_t &st) {
        CHECK(st.frames_done >= last.frames_done);
        CHECK(st.frames_ready_total >= last.frames_ready_total);
        CHECK(st.frames_discarded >= last.frames_discarded);
        CHECK(st.frames_dropped >= last.frames_dropped);
        CHECK(st.bytes_discarded >= last.bytes_discarded);
    }

    HARNESS_ONLY void feed(const uint8_t *p, size_t n, size_t piece) {
        if (piece == 0) piece = n;
        // At most a few hundred calls per feed: long streams cut into single bytes would spend
        // the fuzzer's time on repeating the same checks.
        piece = std::max(piece, n / 256);
        for (size_t off = 0; off < n; off += piece) {
            const size_t c = std::min(piece, n - off);
            CHECK(rk_stream_feed_input(s, p + off, static_cast<int>(c)));
            rk_stream_state_t st = state();
            check_structure(st);
            check_growth(st);
            rk_stream_cfg_t cfg{};
            rk_stream_get_cfg(s, &cfg);
            // Frames only enter in a payload step, which trims the list to its capacity.
            if (st.frames_ready_total != last.frames_ready_total) {
                CHECK(st.frames_ready <= cfg.max_frames);
            } else {
                CHECK(st.frames_ready <= last.frames_ready);
            }
            last = st;
        }
    }

    void fetch(uint32_t num, uint32_t buf_len, bool with_buf, bool peek, bool with_finfo) {
        const uint32_t ready = state().frames_ready;
        // Exactly buf_len bytes, so that a copy past the end is caught.
        std::vector<uint8_t> buf(with_buf ? buf_len + (buf_len == 0) : 0);
        uint8_t *b = with_buf ? buf.data() : nullptr;
        rk_stream_finfo_t info{};
        info.frame_size = 0xDEADBEEF;
        const rk_fr_node_t *first = s->rdy_list.head;
        const uint32_t first_size = first ? first->d_capacity : 0;
        const uint16_t first_idx = first ? first->finfo.frame_idx : 0;
        const uint32_t got =
            rk_stream_fetch_frames(s, b, buf_len, num, with_finfo ? &info : nullptr, peek);
        CHECK(got == std::min(num, ready));
        if (with_finfo && got > 0 && (b != nullptr || !peek)) {
            CHECK(info.frame_size == first_size && info.frame_idx == first_idx);
        }
        if (with_finfo && (got == 0 || (peek && b == nullptr)))
            CHECK(info.frame_size == 0xDEADBEEF);
        if (!peek) fetched += got;
        rk_stream_state_t st = state();
        CHECK(st.frames_ready == ready - (peek ? 0 : got));
        check_structure(st);
        check_growth(st);
        last = st;
    }

    void reset() {
        rk_stream_reset(s);
        fetched = 0;
        rk_stream_state_t st = state();
        CHECK(st.frames_done == 0 && st.frames_ready == 0 && st.bytes_discarded == 0);
        CHECK(s->fr_list.head == nullptr && s->cur_hdr_len == 0);
        check_structure(st);
        last = st;
    }

    void set_max_frames(uint32_t m) {
        rk_stream_set_cfg(s, {m});
        rk_stream_cfg_t cfg{};
        CHECK(rk_stream_get_cfg(s, &cfg)->max_frames == m);
    }
};

// Ops shared by both input forms. Returns false when the byte was not an op.
bool run_op(Harness &h, uint8_t op, Reader &in) {
    switch (op) {
        case 0xF0: {
            const uint8_t a = in.u8();
            h.fetch(1 + (a & 7), in.u8() * 13u, (a & 0x10) != 0, (a & 0x20) != 0, (a & 0x40) != 0);
            return true;
        }
        case 0xF1:
            h.reset();
            return true;
        case 0xF2:
            h.set_max_frames(in.u8() & 7);
            return true;
        default:
            return false;
    }
}

void run_raw(Harness &h, Reader &in) {
    while (!in.empty()) {
        const uint8_t c = in.u8();
        if (run_op(h, c, in)) continue;
        size_t n = c < 0xE0 ? c + 1u : (in.u16() + 1u);
        const size_t piece = 1 + (in.u8() & 63);
        const uint8_t *p = in.take(n);
        h.feed(p, n, c & 1 ? piece : 0);
    }
}

// Payload bytes for generated headers (at most 4 frames of 2040 bytes); built once, since the
// fuzzer's instrumentation makes byte loops slow.
constexpr uint32_t kPatternLen = 4 * 2040;

const uint8_t *payload_pattern() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(kPatternLen);
        for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<uint8_t>(j * 7 + (j >> 9));
        return p;
    }();
    return pattern.data();
}

// Records: a header (sealed or broken) with its generated payload, raw input bytes, a cut that
// feeds what was written so far in pieces, or one of the ops.
void run_records(Harness &h, Reader &in) {
    std::vector<uint8_t> pending;
    uint16_t idx = 0;
    uint16_t fr_idx = 0;
    uint32_t frame_size = 64;
    auto flush = [&](size_t piece) {
        h.feed(pending.data(), pending.size(), piece);
        pending.clear();
    };
    while (!in.empty()) {
        const uint8_t c = in.u8();
        if (run_op(h, c, in)) {
            continue;
        }
        switch (c % 3) {
            case 0: {
                const uint8_t a = in.u8();
                const uint8_t b = in.u8();
                rk_stream_hdr_t hdr{};
                idx = static_cast<uint16_t>(idx + 1 + ((a & 0x03) == 0x03 ? in.u8() : 0));
                if (a & 0x04) {
                    // 0 .. 2032, or a frame that only several payloads fill. Sizes up to the
                    // 128 MiB a header may announce work too, but under ASan every such node
                    // costs 16 MiB of shadow writes when freed, which would slow the search to
                    // a crawl; the unit tests cover them.
                    const uint8_t z = in.u8();
                    frame_size = z == 0xFF ? 16 * 1024 + 3 : z * 8u;
                }
                if (a & 0x08) fr_idx = static_cast<uint16_t>(fr_idx + (in.u8() & 3));
                const uint32_t frames = (b & 3) + 1;
                hdr.idx = idx;
                // whole frames, or a piece of any size up to 497 bytes
                const uint32_t len = (b & 0x80) ? frames * frame_size : 1 + (b >> 2 & 31) * 16u;
                hdr.len = std::min<uint32_t>(len, kPatternLen);
                hdr.frame_size = frame_size;
                hdr.fr_idx = fr_idx;
                hdr.frame_format = (a & 0x10) ? 0x400 : 5;
                hdr.flags = (a & 0x20) ? RK_STREAM_FLAG_FRAME_BOUND : 0;
                hdr.width = 16;
                hdr.height = b;
                rk_stream_hdr_seal(&hdr);
                if (a & 0x40) hdr.cksum ^= 1;
                const auto *hb = reinterpret_cast<const uint8_t *>(&hdr);
                pending.insert(pending.end(), hb, hb + sizeof hdr);
                const uint8_t *fill = payload_pattern();
                pending.insert(pending.end(), fill, fill + hdr.len);
                if (hdr.flags && (b & 0x80)) fr_idx = static_cast<uint16_t>(fr_idx + frames);
                break;
            }
            case 1: {
                size_t n = in.u8();
                const uint8_t *p = in.take(n);
                pending.insert(pending.end(), p, p + n);
                break;
            }
            default:
                flush(1 + in.u8() * 4u);
                break;
        }
    }
    flush(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Reader in(data, size);
    const uint8_t mode = in.u8();
    Harness h(1 + (mode & 3));
    if (mode & 0x80) {
        run_records(h, in);
    } else {
        run_raw(h, in);
    }
    return 0;
}
