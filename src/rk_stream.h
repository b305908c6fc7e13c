// Stream framer: finds stream headers in the bulk byte stream and cuts it into frames.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "rk_time.h"

#define RK_STREAM_SYNC 0x98FBu
#define RK_STREAM_HDR_LEN 36u
#define RK_STREAM_MAX_LEN 0xFFFFFu
#define RK_STREAM_MAX_FRAME_SIZE 0x7FFFFFFu
#define RK_STREAM_MAX_FORMAT 0x3FFu
#define RK_STREAM_FLAG_FRAME_BOUND 0x0001u

#pragma pack(push, 1)
// 36-byte header on the wire, little-endian.
struct rk_stream_hdr_t {
    uint16_t sync;
    uint16_t idx;
    uint32_t len;
    uint32_t frame_size;
    uint16_t fr_idx;
    uint16_t frame_format;
    uint16_t width;
    uint16_t height;
    uint16_t sensor[4];
    uint32_t reserved;
    uint16_t flags;
    uint16_t cksum;
};

// Per-frame descriptor: header bytes 8..27 with the frame index made specific to the frame.
struct rk_stream_finfo_t {
    uint32_t frame_size;
    uint16_t frame_idx;
    uint16_t frame_format;
    uint16_t width;
    uint16_t height;
    uint16_t sensor[4];
};
#pragma pack(pop)
static_assert(sizeof(rk_stream_hdr_t) == 36, "stream header is 36 bytes");
static_assert(sizeof(rk_stream_finfo_t) == 20, "frame descriptor is 20 bytes");

// The host's clocks at one moment, in nanoseconds: CLOCK_MONOTONIC and CLOCK_REALTIME.
struct rk_stream_stamp_t {
    int64_t mono_ns;
    int64_t wall_ns;
};

// What the framer saw of a frame besides its bytes. The times are those of the feeds (one per
// transfer completion) that brought its first and its last byte. The counter is the frame
// index widened as frames enter the ready list: each frame adds its index's step from the
// previous one (mod 65536), so the low 16 bits stay the index; a step of 0 or above
// RK_STREAM_COUNTER_STEP_MAX is the camera restarting its count and costs no frame. The
// counts cover the frames between this one and the previous frame of the ready list: counter
// values skipped that the framer never saw (lost on the link), and frames it threw away
// (incomplete, refused, or dropped from a full ready list: those carry their own counts
// forward to the frame after them).
struct rk_stream_fmeta_t {
    rk_stream_stamp_t first_byte;
    rk_stream_stamp_t last_byte;
    uint64_t counter;
    uint32_t dropped_before;
    uint32_t discarded_before;
};
#define RK_STREAM_COUNTER_STEP_MAX 0x8000u

// One frame; its d_capacity bytes follow the node in the same allocation. Complete when
// d_len == d_capacity; only complete nodes are ever handed out.
struct rk_fr_node_t {
    rk_fr_node_t *next;
    rk_fr_node_t *prev;
    rk_stream_finfo_t finfo;
    rk_stream_fmeta_t meta;
    uint32_t d_len;
    uint32_t d_capacity;
    // Where the frame's bytes start within the block changes how fast they are copied in and
    // out (bench_stream on AMD EPYC: 15 % slower with a 96-byte node than with 48 or 128).
    uint8_t pad[32];
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};
static_assert(sizeof(rk_fr_node_t) == 128, "frame bytes start 128 bytes into their block");

// Doubly linked list with O(1) append and removal.
struct rk_fr_list_t {
    rk_fr_node_t *head;
    rk_fr_node_t *tail;
    uint32_t count;
};

struct rk_stream_cfg_t {
    uint32_t max_frames;
    // Frames announced larger are refused before any memory is taken for them (counted as
    // discarded); 0: only the header's own bound.
    uint32_t frame_bytes_max = 0;
    // Bytes the ready list may hold in all; the oldest frames are dropped beyond it, but the
    // newest always stays. 0: no cap besides max_frames.
    uint32_t ready_bytes_max = 0;
};

struct rk_stream_state_t {
    uint32_t frames_done;
    uint32_t frames_ready_total;
    uint32_t frames_discarded;
    uint32_t frames_dropped;
    uint32_t frames_ready;
    uint32_t bytes_discarded;
    rk_timeval reset_time;
};

// Budget of the per-frame drop and discard messages: a camera sending tiny frames must not get
// a log line per frame (a full disk, an event thread busy writing). Each window writes its
// first messages in full and sums up the rest.
struct rk_stream_log_budget_t {
    int64_t window_start_ms;  // monotonic
    uint32_t written;         // messages written in this window
    uint32_t suppressed;      // messages held back in this window
};

// Numbering of the frames entering the ready list since the last reset (feed thread; the ready
// list's share under the lock).
struct rk_stream_seq_t {
    bool started;              // a frame has entered: `last` holds its counter
    uint64_t last;             // counter of the newest frame that entered the ready list
    uint32_t discards_seen;    // frames_discarded when it entered
    uint32_t carry_dropped;    // counts of frames dropped from a ready list left empty, for
    uint32_t carry_discarded;  // the next frame to enter
};

struct rk_stream_t {
    rk_stream_cfg_t cfg;
    rk_fr_list_t rdy_list;
    pthread_rwlock_t lock;
    rk_stream_hdr_t cur_hdr;
    bool discarding;
    bool hdr_done;
    uint8_t cur_hdr_len;  // header bytes held in cur_hdr: 0 none, 1..35 partial, 36 complete
    uint32_t cur_hdr_rdy_dlen;
    uint16_t hdr_fr_cnt;
    int32_t prev_hdr_idx;
    int32_t prev_fr_idx;
    uint16_t prev_hdr_frames;
    // Frames of the current payload stay here, complete or not, until the next header is found
    // exactly where the payload ends (or the input ends there): a frame completed with bytes
    // of the next header, after a loss, is never handed out.
    rk_fr_list_t fr_list;
    uint8_t tail[RK_STREAM_HDR_LEN - 1];  // last payload bytes of cur_hdr, for a header cut by
    uint8_t tail_len;                     // the end of a feed
    bool await_succ;                      // the payload of cur_hdr ended
    uint8_t succ[RK_STREAM_HDR_LEN];      // bytes since then, up to a header's length
    uint8_t succ_len;
    bool verify_after;        // no header where the payload ended: the next one's index decides
    uint32_t skip_carry;      // bytes skipped before a header that is still being completed
    uint64_t ready_bytes;     // bytes of the frames in rdy_list; under the lock
    rk_stream_state_t state;  // counters are read and written through relaxed atomics
    rk_stream_log_budget_t log_budget;  // feed thread only
    rk_stream_stamp_t feed_time;        // clocks read as the current feed began
    rk_stream_seq_t seq;
};

// Fletcher-16 over n bytes: sum2 * 256 + sum1, both sums mod 255 starting at 0.
uint16_t rk_stream_cksum(const uint8_t *bytes, size_t n);
// Sync, checksum and bounds; a header announcing payload bytes with frame_size 0 is refused
// too, since no frame can be cut from it.
bool rk_stream_hdr_valid(const rk_stream_hdr_t &hdr);
// Sets the sync word and the checksum so that the header verifies (for producers of a stream).
void rk_stream_hdr_seal(rk_stream_hdr_t *hdr);

rk_stream_t *rk_stream_create(rk_stream_cfg_t cfg);
void rk_stream_destroy(rk_stream_t *s);
void rk_stream_set_cfg(rk_stream_t *s, rk_stream_cfg_t cfg);
rk_stream_cfg_t *rk_stream_get_cfg(rk_stream_t *s, rk_stream_cfg_t *cfg);
void rk_stream_reset(rk_stream_t *s);
// Runs on the USB event thread only; the one writer of fr_list, cur_hdr and the sequence fields.
// `input_ends`: the camera sent nothing after these bytes (a short or timed-out transfer), so a
// payload that ends exactly here borrowed no byte of a next header and its frames are ready
// without waiting for that header. A count of 0 says only that.
bool rk_stream_feed(rk_stream_t *s, const uint8_t *bytes, int count, bool input_ends);
// rk_stream_feed with the input ending after the bytes.
bool rk_stream_feed_input(rk_stream_t *s, const uint8_t *bytes, int count);
// The host lost stream bytes here (an overflow, a transfer of unknown fate): the frames under
// assembly are discarded and the framer waits for the next frame bound.
void rk_stream_mark_loss(rk_stream_t *s);
// Takes up to num ready frames, oldest first, copying them back to back into buf (a frame that
// does not fit is cut and still counts); finfo and meta get the first frame's descriptor and
// what the framer saw of it. With peek the frames stay in the list.
uint32_t rk_stream_fetch_frames(rk_stream_t *s, uint8_t *buf, uint32_t buf_len, uint32_t num,
                                rk_stream_finfo_t *finfo, bool peek,
                                rk_stream_fmeta_t *meta = nullptr);
// Both clocks now.
rk_stream_stamp_t rk_stream_now();
// Safe on any thread while a feed runs.
rk_stream_state_t *rk_stream_get_state(rk_stream_t *s, rk_stream_state_t *state);
