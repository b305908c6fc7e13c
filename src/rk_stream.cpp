// Stream framer: finds stream headers in the bulk byte stream, cuts the payloads into frames
// and keeps the complete frames in a bounded ready list.
#include "rk_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "rk_le.h"
#include "rk_log.h"
#include "rk_stream_scan.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stream headers are read in place as little-endian records");

namespace {

constexpr const char *kFeedFn = "rk_stream_feed_input";
constexpr uint32_t kHdrLen = RK_STREAM_HDR_LEN;
constexpr uint8_t kSync0 = RK_STREAM_SYNC & 0xFF;
constexpr uint8_t kSync1 = RK_STREAM_SYNC >> 8;

// The statistics are written by the feeding thread and read by fetching threads; every access
// goes through a relaxed atomic so that readers never race with the feed. The lock still keeps
// rdy_list and the counters that describe it consistent with one another.
inline uint32_t st_get(uint32_t &v) {
    return std::atomic_ref<uint32_t>(v).load(std::memory_order_relaxed);
}
inline void st_set(uint32_t &v, uint32_t x) {
    std::atomic_ref<uint32_t>(v).store(x, std::memory_order_relaxed);
}
inline void st_add(uint32_t &v, uint32_t x) {
    std::atomic_ref<uint32_t>(v).fetch_add(x, std::memory_order_relaxed);
}
inline void st_sub(uint32_t &v, uint32_t x) {
    std::atomic_ref<uint32_t>(v).fetch_sub(x, std::memory_order_relaxed);
}

struct WriteLock {
    explicit WriteLock(pthread_rwlock_t &l) : lock(l) { pthread_rwlock_wrlock(&lock); }
    ~WriteLock() { pthread_rwlock_unlock(&lock); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    pthread_rwlock_t &lock;
};

struct ReadLock {
    explicit ReadLock(pthread_rwlock_t &l) : lock(l) { pthread_rwlock_rdlock(&lock); }
    ~ReadLock() { pthread_rwlock_unlock(&lock); }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
    pthread_rwlock_t &lock;
};

// memcpy, except when the destination lies a few bytes past the source modulo the page size:
// there the string-move instruction that memcpy uses for large blocks runs about ten times
// slower on some x86 CPUs (measured on AMD EPYC with glibc 2.36: 3 GB/s instead of 30), while
// 1 KiB pieces, which memcpy copies with vector moves, do not suffer. Frames are large and land
// at arbitrary distances from the transfer buffers, so without this about one frame in a
// hundred would be copied at a tenth of the speed.
void copy_bytes(uint8_t *dst, const uint8_t *src, size_t n) {
    constexpr size_t kPiece = 1024;
    const uintptr_t dist =
        (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
    if (n <= 4 * kPiece || dist == 0 || dist >= 64) {
        std::memcpy(dst, src, n);
        return;
    }
    while (n > kPiece) {
        std::memcpy(dst, src, kPiece);
        dst += kPiece;
        src += kPiece;
        n -= kPiece;
    }
    std::memcpy(dst, src, n);
}

// --- message budget ----------------------------------------------------------------------

// Drop and discard messages written in full per window; the rest are counted.
constexpr uint32_t kLogBurst = 20;
constexpr int64_t kLogWindowMs = 1000;

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void log_suppressed(rk_stream_t *s, int64_t now) {
    rk_stream_log_budget_t &b = s->log_budget;
    rk_log(RK_DBG, "[%s] %u more frame drop/discard messages suppressed in %d ms\n", kFeedFn,
           b.suppressed, static_cast<int>(now - b.window_start_ms));
    b.suppressed = 0;
}

// Starts a new window once the current one is over, summing up what it held back.
void log_budget_roll(rk_stream_t *s, int64_t now) {
    rk_stream_log_budget_t &b = s->log_budget;
    if (now - b.window_start_ms < kLogWindowMs) return;
    if (b.suppressed > 0) log_suppressed(s, now);
    b.window_start_ms = now;
    b.written = 0;
}

// True when a drop or discard message may be written now.
bool log_allowed(rk_stream_t *s) {
    rk_stream_log_budget_t &b = s->log_budget;
    log_budget_roll(s, monotonic_ms());
    if (b.written < kLogBurst) {
        ++b.written;
        return true;
    }
    ++b.suppressed;
    return false;
}

// What is still held back is summed up now (the stream ends or restarts).
void log_budget_flush(rk_stream_t *s) {
    if (s->log_budget.suppressed > 0) log_suppressed(s, monotonic_ms());
    s->log_budget = rk_stream_log_budget_t{};
}

// --- frame nodes and lists ---------------------------------------------------------------

bool node_complete(const rk_fr_node_t *n) {
    return n->d_len == n->d_capacity;
}

// One block holds the node and its bytes. The bytes are not zero-filled: a node is only ever
// read once it is complete, so every byte handed out has been written by the feed, and clearing
// the block first would cost a third pass over every frame.
rk_fr_node_t *node_new(const rk_stream_hdr_t &hdr, uint16_t frame_idx) {
    void *mem = std::malloc(sizeof(rk_fr_node_t) + hdr.frame_size);
    if (!mem) return nullptr;
    auto *n = new (mem) rk_fr_node_t{};
    static_assert(sizeof(rk_stream_finfo_t) == 20 && offsetof(rk_stream_hdr_t, frame_size) == 8);
    std::memcpy(&n->finfo, reinterpret_cast<const uint8_t *>(&hdr) + 8, sizeof(n->finfo));
    n->finfo.frame_idx = frame_idx;
    n->d_capacity = hdr.frame_size;
    return n;
}

void node_free(rk_fr_node_t *n) {
    n->~rk_fr_node_t();
    std::free(n);
}

void list_append(rk_fr_list_t &l, rk_fr_node_t *n) {
    n->next = nullptr;
    n->prev = l.tail;
    if (l.tail) {
        l.tail->next = n;
    } else {
        l.head = n;
    }
    l.tail = n;
    ++l.count;
}

void list_remove(rk_fr_list_t &l, rk_fr_node_t *n) {
    if (n->prev) {
        n->prev->next = n->next;
    } else {
        l.head = n->next;
    }
    if (n->next) {
        n->next->prev = n->prev;
    } else {
        l.tail = n->prev;
    }
    n->next = n->prev = nullptr;
    --l.count;
}

void list_free_all(rk_fr_list_t &l) {
    rk_fr_node_t *n = l.head;
    while (n) {
        rk_fr_node_t *next = n->next;
        node_free(n);
        n = next;
    }
    l = rk_fr_list_t{};
}

// --- the feed ----------------------------------------------------------------------------

// Bytes of the current call still to be consumed.
struct Input {
    const uint8_t *p;
    size_t r;
    void consume(size_t n) {
        p += n;
        r -= n;
    }
};

void log_partial(int len) {
    rk_log(RK_TRC, "[%s] partial stream hdr found: %d bytes, need more bytes.\n", kFeedFn, len);
}

void discard_cur_frame(rk_stream_t *s) {
    rk_fr_node_t *n = s->fr_list.tail;
    if (!n || node_complete(n)) return;
    st_add(s->state.bytes_discarded, n->d_len);
    st_add(s->state.frames_discarded, 1);
    if (log_allowed(s)) {
        rk_log(RK_DBG, "[%s] discard frame: idx = %d\n", "_discard_cur_frame", n->finfo.frame_idx);
    }
    list_remove(s->fr_list, n);
    node_free(n);
}

// Every frame of the current payload, complete or not: the payload lost bytes.
void discard_pending(rk_stream_t *s) {
    while (s->fr_list.tail) {
        rk_fr_node_t *n = s->fr_list.tail;
        st_add(s->state.bytes_discarded, n->d_len);
        st_add(s->state.frames_discarded, 1);
        if (log_allowed(s)) {
            rk_log(RK_DBG, "[%s] discard frame: idx = %d\n", "_discard_cur_frame",
                   n->finfo.frame_idx);
        }
        list_remove(s->fr_list, n);
        node_free(n);
    }
}

// Frames of the current payload that had not begun when it broke off are lost with it.
void count_unbegun(rk_stream_t *s) {
    const rk_stream_hdr_t &h = s->cur_hdr;
    if (s->cur_hdr_len != kHdrLen || s->hdr_done || s->discarding || h.frame_size == 0) return;
    const uint32_t total = h.len >= h.frame_size ? h.len / h.frame_size : 1;
    const rk_fr_node_t *t = s->fr_list.tail;
    const uint32_t begun = s->hdr_fr_cnt + (t && !node_complete(t) ? 1 : 0);
    if (total > begun) st_add(s->state.frames_discarded, total - begun);
}

// The sequence is broken: nothing is taken until the next frame bound.
void lose_sequence(rk_stream_t *s) {
    count_unbegun(s);
    discard_pending(s);
    s->discarding = true;
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->prev_hdr_frames = 1;
    s->cur_hdr_len = 0;
    s->hdr_done = false;
    s->await_succ = false;
    s->succ_len = 0;
    s->tail_len = 0;
    s->verify_after = false;
    s->skip_carry = 0;
}

void accept_hdr(rk_stream_t *s, const uint8_t *bytes) {
    std::memcpy(&s->cur_hdr, bytes, kHdrLen);
    s->cur_hdr_len = kHdrLen;
    s->cur_hdr_rdy_dlen = 0;
    s->hdr_fr_cnt = 0;
    s->tail_len = 0;
    s->await_succ = false;
    s->succ_len = 0;
    rk_log(RK_TRC, "[%s] stream hdr found: idx = %d (dlen=%d,fridx=%d)\n", "_sync_stream_hdr",
           s->cur_hdr.idx, static_cast<int>(s->cur_hdr.len), s->cur_hdr.fr_idx);
}

// A frame larger than the camera can send is not taken: its memory would come from the
// camera's say-so. Its payloads are skipped up to the next frame bound.
void refuse_frame_size(rk_stream_t *s, bool bound, uint32_t size_max) {
    if (bound) {
        st_add(s->state.frames_discarded, 1);
        if (log_allowed(s)) {
            rk_log(RK_DBG, "[%s] discard frame: frame size %u above %u bytes (idx = %d)\n", kFeedFn,
                   s->cur_hdr.frame_size, size_max, s->cur_hdr.fr_idx);
        }
    }
    discard_cur_frame(s);
    s->discarding = true;
    s->prev_hdr_idx = -1;
}

void publish_ready(rk_stream_t *s);

// The first header after bytes that were not one, where a header was due: when it is the next
// one, the bytes were foreign and the payload before them whole; otherwise bytes were lost.
void settle_held(rk_stream_t *s) {
    s->verify_after = false;
    if (s->prev_hdr_idx != -1 && ((s->prev_hdr_idx + 1) & 0xFFFF) == s->cur_hdr.idx) {
        publish_ready(s);
        return;
    }
    if (s->fr_list.head && log_allowed(s)) {
        rk_log(RK_DBG, "[%s] discard frame: stream bytes lost before hdr idx = %d\n", kFeedFn,
               s->cur_hdr.idx);
    }
    discard_pending(s);
}

void after_hdr_checks(rk_stream_t *s, size_t skipped) {
    const rk_stream_hdr_t &h = s->cur_hdr;
    const bool bound = (h.flags & RK_STREAM_FLAG_FRAME_BOUND) != 0;
    skipped += s->skip_carry;
    s->skip_carry = 0;
    if (s->verify_after) settle_held(s);
    if (skipped > 0) {
        if (log_allowed(s)) {
            rk_log(RK_DBG, "[%s] sync hdr: skip %d bytes\n", kFeedFn, static_cast<int>(skipped));
        }
        st_add(s->state.bytes_discarded, static_cast<uint32_t>(skipped));
    }
    const uint32_t size_max = st_get(s->cfg.frame_bytes_max);
    if (size_max != 0 && h.frame_size > size_max && h.len > 0) {
        refuse_frame_size(s, bound, size_max);
        return;
    }
    if (s->discarding) {
        if (!bound) {
            return;  // its payload is skipped as well
        }
        s->discarding = false;
        s->prev_hdr_idx = -1;
    }
    if (!bound) {
        if (s->prev_fr_idx != -1 && s->prev_fr_idx != h.fr_idx) {
            if (log_allowed(s)) {
                rk_log(RK_DBG, "[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n",
                       kFeedFn, s->prev_fr_idx, h.fr_idx);
            }
            discard_cur_frame(s);
            s->prev_hdr_idx = -1;
            return;
        }
        // A continuation with no frame to continue: the frame's start was lost.
        if (!s->fr_list.tail || node_complete(s->fr_list.tail)) {
            if (log_allowed(s)) {
                rk_log(RK_DBG, "[%s] discard frame: continuation without its frame (fr_idx=%d)\n",
                       kFeedFn, h.fr_idx);
            }
            s->discarding = true;
            s->prev_hdr_idx = -1;
            return;
        }
        // A frame cannot grow by a payload cut for frames of another size.
        const rk_fr_node_t *t = s->fr_list.tail;
        if (t && !node_complete(t) && t->d_capacity != h.frame_size) {
            if (log_allowed(s)) {
                rk_log(RK_DBG, "[%s] discard frame: frame size not consist (prev=%u, cur=%u)\n",
                       kFeedFn, t->d_capacity, h.frame_size);
            }
            discard_cur_frame(s);
            s->prev_hdr_idx = -1;
            return;
        }
    } else {
        if (s->fr_list.head) {
            if (log_allowed(s)) {
                rk_log(RK_DBG, "[%s] discard frame: frame bound met, prev not complete\n", kFeedFn);
            }
            discard_cur_frame(s);
            s->prev_hdr_idx = -1;
            return;
        }
        if (st_get(s->state.frames_done) > 0 && s->prev_fr_idx != -1) {
            const int expect = (s->prev_fr_idx + s->prev_hdr_frames) & 0xFFFF;
            if (expect != h.fr_idx && log_allowed(s)) {
                rk_log(RK_DBG, "[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n",
                       kFeedFn, expect, h.fr_idx);
            }
        }
    }
    if (s->prev_hdr_idx != -1 && ((s->prev_hdr_idx + 1) & 0xFFFF) != h.idx && !bound) {
        if (log_allowed(s)) {
            rk_log(RK_DBG, "[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n",
                   kFeedFn, s->prev_hdr_idx, h.idx);
        }
        s->discarding = true;
        discard_cur_frame(s);
    }
}

// Searches the remaining bytes for a header. Returns false when the call ends.
bool sync_stream_hdr(rk_stream_t *s, Input &in) {
    const uint8_t *p = in.p;
    const size_t r = in.r;
    size_t i = 0;
    while (i + 1 < r) {
        const void *hit = std::memchr(p + i, kSync0, r - 1 - i);
        if (!hit) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - p);
        if (p[i + 1] != kSync1) {
            ++i;
            continue;
        }
        const size_t avail = r - i;
        if (avail < kHdrLen) {
            std::memcpy(&s->cur_hdr, p + i, avail);
            s->cur_hdr_len = static_cast<uint8_t>(avail);
            s->skip_carry += static_cast<uint32_t>(i);
            log_partial(static_cast<int>(avail));
            in.consume(r);
            return false;
        }
        rk_stream_hdr_t h;
        std::memcpy(&h, p + i, kHdrLen);
        if (rk_stream_hdr_valid(h)) {
            accept_hdr(s, p + i);
            in.consume(i + kHdrLen);
            after_hdr_checks(s, i);
            return true;
        }
        s->cur_hdr_len = 0;
        ++i;
    }
    if (p[r - 1] == kSync0) {
        reinterpret_cast<uint8_t *>(&s->cur_hdr)[0] = kSync0;
        s->cur_hdr_len = 1;
        s->skip_carry += static_cast<uint32_t>(r - 1);
        log_partial(1);
    } else if (s->cur_hdr_len == kHdrLen) {
        // Discard mode with the header of the skipped payload still held.
        if (r > kHdrLen) {
            if (log_allowed(s)) {
                rk_log(RK_DBG, "[%s] sync hdr: skip %d bytes\n", kFeedFn,
                       static_cast<int>(r - kHdrLen));
            }
            st_add(s->state.bytes_discarded, static_cast<uint32_t>(r - kHdrLen));
        }
    } else if (!s->discarding) {
        if (log_allowed(s)) {
            rk_log(RK_DBG, "[%s] discard frame: stream hdr verify failed\n", kFeedFn);
        }
        s->discarding = true;
        discard_pending(s);
        s->verify_after = false;
    }
    in.consume(r);
    return false;
}

bool search_from_scratch(rk_stream_t *s, Input &in) {
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->prev_hdr_frames = 1;
    if (s->hdr_done) {
        s->cur_hdr_len = 0;
        s->hdr_done = false;
    }
    return sync_stream_hdr(s, in);
}

bool complete_hdr(rk_stream_t *s, Input &in) {
    const size_t need = kHdrLen - s->cur_hdr_len;
    uint8_t *dst = reinterpret_cast<uint8_t *>(&s->cur_hdr) + s->cur_hdr_len;
    if (in.r < need) {
        std::memcpy(dst, in.p, in.r);
        s->cur_hdr_len = static_cast<uint8_t>(s->cur_hdr_len + in.r);
        in.consume(in.r);
        log_partial(s->cur_hdr_len);
        return false;
    }
    std::memcpy(dst, in.p, need);
    if (rk_stream_hdr_valid(s->cur_hdr)) {
        rk_stream_hdr_t h = s->cur_hdr;
        accept_hdr(s, reinterpret_cast<const uint8_t *>(&h));
        in.consume(need);
        after_hdr_checks(s, 0);
        return true;
    }
    // The appended bytes may hold the real header: search them again.
    s->cur_hdr_len = 0;
    return search_from_scratch(s, in);
}

void hdr_end_bookkeeping(rk_stream_t *s) {
    const rk_stream_hdr_t &h = s->cur_hdr;
    s->prev_hdr_frames = h.len > h.frame_size ? static_cast<uint16_t>(h.len / h.frame_size) : 1;
    s->prev_hdr_idx = h.idx;
    s->prev_fr_idx = h.fr_idx;
    if (s->hdr_done) {
        s->cur_hdr_len = 0;
        s->hdr_done = false;
    }
}

bool hdr_end(rk_stream_t *s, Input &in) {
    hdr_end_bookkeeping(s);
    return sync_stream_hdr(s, in);
}

// Bytes of the frame under assembly copied from p, stopping where a header of the next index
// starts (a header can only lie inside a payload when bytes before it were lost).
uint32_t copy_into(rk_stream_t *s, rk_fr_node_t *t, const uint8_t *p, uint32_t c) {
    const uint16_t next = static_cast<uint16_t>(s->cur_hdr.idx + 1);
    const size_t got = rk_stream_copy_until_hdr(t->data() + t->d_len, p, c, next);
    t->d_len += static_cast<uint32_t>(got);
    if (node_complete(t)) {
        st_add(s->state.frames_done, 1);
        ++s->hdr_fr_cnt;
        t->meta.last_byte = s->feed_time;
    }
    return static_cast<uint32_t>(got);
}

// A next header that starts in the last bytes before p + off and ends after it (in the same
// input); its offset from p, or n when there is none.
uint32_t hdr_across(const rk_stream_t *s, const uint8_t *p, uint32_t off, uint32_t n) {
    const uint32_t before = std::min<uint32_t>(off, kHdrLen - 1);
    const uint32_t after = std::min<uint32_t>(n - off, kHdrLen - 1);
    if (before == 0 || after == 0) return n;
    const uint16_t next = static_cast<uint16_t>(s->cur_hdr.idx + 1);
    const size_t at = rk_stream_find_hdr(p + off - before, before + after, next);
    return at < before ? static_cast<uint32_t>(off - before + at) : n;
}

// Adds up to n payload bytes to the frames; returns how many were added (fewer when a header of
// the next index was found at p + the result).
uint32_t fr_node_add_data(rk_stream_t *s, const uint8_t *p, uint32_t n) {
    uint32_t off = 0;
    rk_fr_node_t *t = s->fr_list.tail;
    if (t && !node_complete(t)) {
        const uint32_t c = std::min(t->d_capacity - t->d_len, n);
        off = copy_into(s, t, p, c);
        if (off < c) return off;
    }
    const rk_stream_hdr_t &h = s->cur_hdr;
    while (off < n) {
        if (off > 0) {
            const uint32_t at = hdr_across(s, p, off, n);
            if (at < n) return at;  // its first bytes went into the frame before: lost anyway
        }
        const uint16_t idx = static_cast<uint16_t>(h.fr_idx + s->hdr_fr_cnt);
        rk_fr_node_t *node = node_new(h, idx);
        if (!node) {
            // Treated as a lost frame: skip to the next frame bound.
            if (log_allowed(s)) {
                rk_log(RK_WRN, "[%s] discard frame: no memory for frame idx = %d (%u bytes)\n",
                       kFeedFn, idx, h.frame_size);
            }
            st_add(s->state.frames_discarded, 1);
            st_add(s->state.bytes_discarded, n - off);
            s->discarding = true;
            return n;
        }
        node->meta.first_byte = s->feed_time;
        list_append(s->fr_list, node);
        const uint32_t c = std::min(h.frame_size, n - off);
        const uint32_t got = copy_into(s, node, p + off, c);
        off += got;
        if (got < c) return off;
    }
    return n;
}

// The ready list holds more frames than it may, or more bytes (its newest frame always stays).
// Under the write lock.
bool over_cap(rk_stream_t *s, uint32_t max_frames) {
    if (st_get(s->state.frames_ready) > max_frames) return true;
    const uint32_t bytes_max = st_get(s->cfg.ready_bytes_max);
    return bytes_max != 0 && s->ready_bytes > bytes_max && s->rdy_list.count > 1;
}

// Numbers a frame entering the ready list (see rk_stream_fmeta_t). Under the write lock.
void sequence_frame(rk_stream_t *s, rk_fr_node_t *n) {
    rk_stream_seq_t &q = s->seq;
    uint32_t gap = 0;
    if (!q.started) {
        q.started = true;
        q.last = n->finfo.frame_idx;
    } else {
        uint32_t step = (n->finfo.frame_idx - static_cast<uint32_t>(q.last)) & 0xFFFFu;
        if (step == 0) step = 0x10000u;
        q.last += step;
        if (step <= RK_STREAM_COUNTER_STEP_MAX) gap = step - 1;
    }
    // The frames thrown away since the previous frame entered lie in the gap; those carried
    // from the ready list do not.
    const uint32_t discards = st_get(s->state.frames_discarded);
    const uint32_t in_gap = discards - q.discards_seen;
    q.discards_seen = discards;
    n->meta.counter = q.last;
    n->meta.discarded_before = in_gap + q.carry_discarded;
    n->meta.dropped_before = (gap > in_gap ? gap - in_gap : 0) + q.carry_dropped;
    q.carry_dropped = q.carry_discarded = 0;
}

// A frame dropped from the head of a full ready list: the frame after it (or the next to
// enter) counts it, with what it counted itself. Under the write lock.
void carry_dropped_frame(rk_stream_t *s, const rk_fr_node_t *gone) {
    rk_fr_node_t *next = s->rdy_list.head;
    uint32_t &dropped = next ? next->meta.dropped_before : s->seq.carry_dropped;
    uint32_t &discarded = next ? next->meta.discarded_before : s->seq.carry_discarded;
    dropped += gone->meta.dropped_before;
    discarded += gone->meta.discarded_before + 1;
}

// Moves the complete frames of fr_list to the ready list and drops the oldest ready frames
// beyond max_frames (_fr_list_refresh), in one locked section so that a fetching thread never
// sees more than max_frames ready.
void publish_ready(rk_stream_t *s) {
    const bool complete = s->fr_list.head && node_complete(s->fr_list.head);
    const uint32_t max_frames = st_get(s->cfg.max_frames);
    if (!complete && st_get(s->state.frames_ready) <= max_frames) return;
    rk_fr_list_t gone{};
    uint32_t dropped_total = 0;
    {
        WriteLock lk(s->lock);
        uint32_t moved = 0;
        while (s->fr_list.head && node_complete(s->fr_list.head)) {
            rk_fr_node_t *n = s->fr_list.head;
            list_remove(s->fr_list, n);
            list_append(s->rdy_list, n);
            sequence_frame(s, n);
            s->ready_bytes += n->d_capacity;
            ++moved;
        }
        st_add(s->state.frames_ready_total, moved);
        st_add(s->state.frames_ready, moved);

        while (s->rdy_list.head && over_cap(s, max_frames)) {
            rk_fr_node_t *n = s->rdy_list.head;
            list_remove(s->rdy_list, n);
            list_append(gone, n);
            carry_dropped_frame(s, n);
            s->ready_bytes -= n->d_capacity;
            st_add(s->state.bytes_discarded, n->d_capacity);
            st_sub(s->state.frames_ready, 1);
            st_add(s->state.frames_dropped, 1);
        }
        dropped_total = st_get(s->state.frames_dropped);
    }
    if (gone.count == 0) return;
    // Logged outside the lock so that fetching threads do not wait on log output.
    if (log_allowed(s)) {
        rk_log(RK_DBG, "[%s] discard frames: frame buffer is full (%d/%d)\n", "_fr_list_refresh",
               static_cast<int>(gone.count), static_cast<int>(dropped_total));
    }
    uint32_t k = 0;
    for (rk_fr_node_t *n = gone.head; n; n = n->next, ++k) {
        if (!log_allowed(s)) {
            s->log_budget.suppressed += gone.count - k - 1;  // the rest of this batch
            break;
        }
        rk_log(RK_DBG, "[%s] discard frame: idx = %d\n", "_fr_list_refresh", n->finfo.frame_idx);
    }
    list_free_all(gone);
}

// Keeps the last payload bytes seen, for a next header that a feed's end cuts.
void keep_tail(rk_stream_t *s, const uint8_t *p, uint32_t n) {
    constexpr uint32_t kTail = kHdrLen - 1;
    if (n >= kTail) {
        std::memcpy(s->tail, p + n - kTail, kTail);
        s->tail_len = kTail;
        return;
    }
    const uint32_t keep = std::min<uint32_t>(s->tail_len, kTail - n);
    std::memmove(s->tail, s->tail + s->tail_len - keep, keep);
    std::memcpy(s->tail + keep, p, n);
    s->tail_len = static_cast<uint8_t>(keep + n);
}

void accept_after_loss(rk_stream_t *s, const uint8_t *hdr) {
    if (log_allowed(s)) {
        rk_log(RK_DBG, "[%s] discard frame: stream bytes lost before hdr idx = %d\n", kFeedFn,
               static_cast<int>(rk_load_le16(hdr + 2)));
    }
    lose_sequence(s);
    accept_hdr(s, hdr);
    after_hdr_checks(s, 0);
}

// A next header that began in the previous feed's last payload bytes and ends in this one's
// first: its bytes in this input, or 0 when there is none.
uint32_t hdr_from_tail(rk_stream_t *s, const Input &in, uint32_t n) {
    if (s->tail_len == 0 || n == 0) return 0;
    uint8_t j[2 * kHdrLen];
    const uint32_t t = s->tail_len;
    const uint32_t a = std::min<uint32_t>(n, kHdrLen - 1);
    std::memcpy(j, s->tail, t);
    std::memcpy(j + t, in.p, a);
    const size_t at = rk_stream_find_hdr(j, t + a, static_cast<uint16_t>(s->cur_hdr.idx + 1));
    if (at >= t) return 0;
    const uint32_t rest = static_cast<uint32_t>(kHdrLen - (t - at));
    accept_after_loss(s, j + at);
    return rest;
}

void payload_step(rk_stream_t *s, Input &in) {
    const uint32_t left = s->cur_hdr.len - s->cur_hdr_rdy_dlen;
    const uint32_t n = in.r < left ? static_cast<uint32_t>(in.r) : left;
    if (const uint32_t rest = hdr_from_tail(s, in, n); rest > 0) {
        in.consume(rest);
        return;
    }
    const uint32_t added = fr_node_add_data(s, in.p, n);
    if (added < n && !s->discarding) {
        // Bytes were lost: the next header lies inside what was counted as payload.
        in.consume(added);
        accept_after_loss(s, in.p);
        in.consume(kHdrLen);
        return;
    }
    keep_tail(s, in.p, n);
    s->cur_hdr_rdy_dlen += n;
    in.consume(n);
    if (s->cur_hdr_rdy_dlen == s->cur_hdr.len) {
        s->hdr_done = true;
        s->cur_hdr_rdy_dlen = 0;
        s->await_succ = true;
        s->succ_len = 0;
    }
}

void feed_bytes(rk_stream_t *s, Input in);

// A next header that began inside the counted payload (bytes before it were lost): taken, and
// the frames of the payload discarded. False when there is none.
bool hdr_in_tail(rk_stream_t *s) {
    uint8_t buf[2 * kHdrLen];
    const uint32_t t = s->tail_len;
    std::memcpy(buf, s->tail, t);
    std::memcpy(buf + t, s->succ, kHdrLen);
    const size_t at =
        rk_stream_find_hdr(buf, t + kHdrLen, static_cast<uint16_t>(s->cur_hdr.idx + 1));
    if (at >= t) return false;
    accept_after_loss(s, buf + at);
    feed_bytes(s, Input{buf + at + kHdrLen, t - at});
    return true;
}

// While fewer bytes than a header are in: whether a header may still start where the payload
// ended or inside its last bytes.
bool hdr_still_possible(const rk_stream_t *s) {
    const bool at_end =
        (s->succ_len < 1 || s->succ[0] == kSync0) && (s->succ_len < 2 || s->succ[1] == kSync1);
    if (at_end) return true;
    for (uint32_t j = 0; j < s->tail_len; ++j) {
        if (s->tail[j] != kSync0) continue;
        const uint8_t second = j + 1 < s->tail_len ? s->tail[j + 1] : s->succ[0];
        if (second == kSync1) return true;
    }
    return false;
}

// No header where the payload ended nor inside it: the bytes after it are searched as after
// any payload, and the next header found decides about the frames kept back (see
// settle_held). The bytes already taken are searched first.
void search_after_payload(rk_stream_t *s, bool verify_after) {
    uint8_t b[kHdrLen];
    const uint8_t n = s->succ_len;
    std::memcpy(b, s->succ, n);
    s->await_succ = false;
    s->succ_len = 0;
    s->hdr_done = true;
    s->verify_after = verify_after;
    feed_bytes(s, Input{b, n});
}

// Sync word and checksum: the camera wrote a header here (whether its fields are acceptable or
// not), so the payload before it was whole.
bool hdr_sealed(const rk_stream_hdr_t &h) {
    return h.sync == RK_STREAM_SYNC && rk_stream_cksum(reinterpret_cast<const uint8_t *>(&h),
                                                       offsetof(rk_stream_hdr_t, cksum)) == h.cksum;
}

// The header the camera would send next, as far as it can be told (sync, index, frame size,
// format, image size), with at most one byte off: one damaged in transit, in its place.
bool hdr_damaged_in_place(const rk_stream_hdr_t &got, const rk_stream_hdr_t &cur) {
    rk_stream_hdr_t want = cur;
    want.sync = RK_STREAM_SYNC;
    want.idx = static_cast<uint16_t>(cur.idx + 1);
    const auto *a = reinterpret_cast<const uint8_t *>(&got);
    const auto *b = reinterpret_cast<const uint8_t *>(&want);
    struct Span {
        size_t at, n;
    };
    const Span fields[] = {{offsetof(rk_stream_hdr_t, sync), 4},
                           {offsetof(rk_stream_hdr_t, frame_size), 4},
                           {offsetof(rk_stream_hdr_t, frame_format), 6}};
    int off = 0;
    for (const Span &f : fields) {
        for (size_t i = f.at; i < f.at + f.n; ++i) off += a[i] != b[i];
    }
    return off <= 1;
}

// The bytes after a payload: a header right there proves that no byte was lost.
bool successor_step(rk_stream_t *s, Input &in) {
    const size_t n = std::min<size_t>(kHdrLen - s->succ_len, in.r);
    std::memcpy(s->succ + s->succ_len, in.p, n);
    s->succ_len = static_cast<uint8_t>(s->succ_len + n);
    in.consume(n);
    if (s->succ_len < kHdrLen) {
        if (!hdr_still_possible(s)) {
            search_after_payload(s, true);
            return true;
        }
        log_partial(s->succ_len);
        return false;
    }
    rk_stream_hdr_t h;
    std::memcpy(&h, s->succ, kHdrLen);
    if (!hdr_sealed(h)) {
        if (hdr_in_tail(s)) return true;
        // A header damaged in its place: the payload before it was whole.
        const bool in_place = hdr_damaged_in_place(h, s->cur_hdr);
        if (in_place) publish_ready(s);
        search_after_payload(s, !in_place);
        return true;
    }
    publish_ready(s);
    if (!rk_stream_hdr_valid(h)) {
        // In its place, but with fields the framer refuses: skipped, and searched past.
        s->await_succ = false;
        s->succ_len = 0;
        s->skip_carry += kHdrLen;
        return in.r > 0 ? hdr_end(s, in) : (hdr_end_bookkeeping(s), false);
    }
    const rk_stream_hdr_t &c = s->cur_hdr;
    s->prev_hdr_frames = c.len > c.frame_size ? static_cast<uint16_t>(c.len / c.frame_size) : 1;
    s->prev_hdr_idx = c.idx;
    s->prev_fr_idx = c.fr_idx;
    s->hdr_done = false;
    accept_hdr(s, s->succ);
    after_hdr_checks(s, 0);
    return true;
}

void feed_bytes(rk_stream_t *s, Input in) {
    bool go_on = true;
    while (go_on && in.r > 0) {
        const bool held = s->cur_hdr_len == kHdrLen;
        if (s->await_succ) {
            go_on = successor_step(s, in);
        } else if (s->cur_hdr_len > 0 && !held && !s->hdr_done) {
            go_on = complete_hdr(s, in);
        } else if (held && !s->discarding && !s->hdr_done) {
            payload_step(s, in);
        } else if (held) {
            go_on = hdr_end(s, in);
        } else {
            go_on = search_from_scratch(s, in);
        }
    }
}

// Drops every frame and the header state. The discard mode is kept: after a reset the framer
// still waits for a frame bound if it was waiting before.
void clear_all(rk_stream_t *s) {
    log_budget_flush(s);
    {
        WriteLock lk(s->lock);
        list_free_all(s->rdy_list);
        list_free_all(s->fr_list);
        s->ready_bytes = 0;
        st_set(s->state.frames_done, 0);
        st_set(s->state.frames_ready_total, 0);
        st_set(s->state.frames_discarded, 0);
        st_set(s->state.frames_dropped, 0);
        st_set(s->state.frames_ready, 0);
        st_set(s->state.bytes_discarded, 0);
        rk_gettimeofday(&s->state.reset_time, nullptr);
    }
    s->cur_hdr = rk_stream_hdr_t{};
    s->cur_hdr_len = 0;
    s->hdr_done = false;
    s->cur_hdr_rdy_dlen = 0;
    s->hdr_fr_cnt = 0;
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->prev_hdr_frames = 1;
    s->tail_len = 0;
    s->await_succ = false;
    s->succ_len = 0;
    s->verify_after = false;
    s->skip_carry = 0;
    s->seq = rk_stream_seq_t{};
}

}  // namespace

rk_stream_stamp_t rk_stream_now() {
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    auto ns = [](const timespec &t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return rk_stream_stamp_t{ns(mono), ns(wall)};
}

uint16_t rk_stream_cksum(const uint8_t *bytes, size_t n) {
    uint32_t sum1 = 0;
    uint32_t sum2 = 0;
    for (size_t i = 0; i < n; ++i) {
        sum1 = (sum1 + bytes[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    return static_cast<uint16_t>(sum2 << 8 | sum1);
}

bool rk_stream_hdr_valid(const rk_stream_hdr_t &hdr) {
    if (hdr.sync != RK_STREAM_SYNC) return false;
    if (rk_stream_cksum(reinterpret_cast<const uint8_t *>(&hdr),
                        offsetof(rk_stream_hdr_t, cksum)) != hdr.cksum) {
        return false;
    }
    if (hdr.len > RK_STREAM_MAX_LEN || hdr.frame_size > RK_STREAM_MAX_FRAME_SIZE ||
        hdr.frame_format > RK_STREAM_MAX_FORMAT) {
        return false;
    }
    return !(hdr.frame_size == 0 && hdr.len > 0);
}

void rk_stream_hdr_seal(rk_stream_hdr_t *hdr) {
    hdr->sync = RK_STREAM_SYNC;
    hdr->cksum =
        rk_stream_cksum(reinterpret_cast<const uint8_t *>(hdr), offsetof(rk_stream_hdr_t, cksum));
}

rk_stream_t *rk_stream_create(rk_stream_cfg_t cfg) {
    auto *s = new (std::nothrow) rk_stream_t{};
    if (!s) return nullptr;
    if (pthread_rwlock_init(&s->lock, nullptr) != 0) {
        delete s;
        return nullptr;
    }
    s->cfg = cfg;
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->prev_hdr_frames = 1;
    rk_gettimeofday(&s->state.reset_time, nullptr);
    return s;
}

void rk_stream_destroy(rk_stream_t *s) {
    if (!s) return;
    clear_all(s);
    pthread_rwlock_destroy(&s->lock);
    delete s;
}

void rk_stream_set_cfg(rk_stream_t *s, rk_stream_cfg_t cfg) {
    if (s) {
        st_set(s->cfg.max_frames, cfg.max_frames);
        st_set(s->cfg.frame_bytes_max, cfg.frame_bytes_max);
        st_set(s->cfg.ready_bytes_max, cfg.ready_bytes_max);
    }
}

rk_stream_cfg_t *rk_stream_get_cfg(rk_stream_t *s, rk_stream_cfg_t *cfg) {
    if (!s || !cfg) return cfg;
    cfg->max_frames = st_get(s->cfg.max_frames);
    cfg->frame_bytes_max = st_get(s->cfg.frame_bytes_max);
    cfg->ready_bytes_max = st_get(s->cfg.ready_bytes_max);
    return cfg;
}

void rk_stream_reset(rk_stream_t *s) {
    if (!s) return;
    clear_all(s);
}

bool rk_stream_feed(rk_stream_t *s, const uint8_t *bytes, int count, bool input_ends) {
    if (!s) return false;
    if (bytes && count > 0) {
        s->feed_time = rk_stream_now();  // once per feed: a transfer's bytes came together
        feed_bytes(s, Input{bytes, static_cast<size_t>(count)});
    }
    // Nothing after the payload's end: no byte of it belongs to a next header.
    if (input_ends && s->await_succ && s->succ_len == 0) publish_ready(s);
    if (s->log_budget.suppressed > 0) log_budget_roll(s, monotonic_ms());
    return true;
}

bool rk_stream_feed_input(rk_stream_t *s, const uint8_t *bytes, int count) {
    return rk_stream_feed(s, bytes, count, true);
}

void rk_stream_mark_loss(rk_stream_t *s) {
    if (!s) return;
    if (s->fr_list.tail && log_allowed(s)) {
        rk_log(RK_DBG, "[%s] discard frame: stream bytes lost by the host\n", kFeedFn);
    }
    lose_sequence(s);
}

uint32_t rk_stream_fetch_frames(rk_stream_t *s, uint8_t *buf, uint32_t buf_len, uint32_t num,
                                rk_stream_finfo_t *finfo, bool peek, rk_stream_fmeta_t *meta) {
    if (!s) return 0;
    num = std::min(num, st_get(s->state.frames_ready));
    if (num == 0) return 0;
    if (peek && !buf) return num;
    uint32_t room = buf ? buf_len : 0;
    auto copy_out = [&](const rk_fr_node_t *n) {
        if (room == 0) return;
        const uint32_t c = std::min(n->d_len, room);
        copy_bytes(buf, reinterpret_cast<const uint8_t *>(n + 1), c);
        buf += c;
        room -= c;
    };
    uint32_t taken = 0;
    if (peek) {
        ReadLock lk(s->lock);
        for (const rk_fr_node_t *n = s->rdy_list.head; n && taken < num; n = n->next) {
            if (taken == 0 && finfo) *finfo = n->finfo;
            if (taken == 0 && meta) *meta = n->meta;
            copy_out(n);
            ++taken;
        }
        return taken;
    }
    // Frames leave the list under the lock; their bytes are copied after it is released, so the
    // feed is not held up by the copy. Nobody else can reach a detached node.
    rk_fr_list_t taken_list{};
    {
        WriteLock lk(s->lock);
        while (taken_list.count < num && s->rdy_list.head) {
            rk_fr_node_t *n = s->rdy_list.head;
            list_remove(s->rdy_list, n);
            list_append(taken_list, n);
            s->ready_bytes -= n->d_capacity;
            st_sub(s->state.frames_ready, 1);
        }
    }
    for (rk_fr_node_t *n = taken_list.head; n; n = n->next) {
        if (taken == 0 && finfo) *finfo = n->finfo;
        if (taken == 0 && meta) *meta = n->meta;
        copy_out(n);
        ++taken;
    }
    list_free_all(taken_list);
    return taken;
}

rk_stream_state_t *rk_stream_get_state(rk_stream_t *s, rk_stream_state_t *state) {
    if (!s || !state) return state;
    ReadLock lk(s->lock);
    state->frames_done = st_get(s->state.frames_done);
    state->frames_ready_total = st_get(s->state.frames_ready_total);
    state->frames_discarded = st_get(s->state.frames_discarded);
    state->frames_dropped = st_get(s->state.frames_dropped);
    state->frames_ready = st_get(s->state.frames_ready);
    state->bytes_discarded = st_get(s->state.bytes_discarded);
    state->reset_time = s->state.reset_time;
    return state;
}
