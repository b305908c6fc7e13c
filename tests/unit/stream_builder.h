// Builds camera byte streams (stream headers with payloads) for the framer tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rk_stream.h"

namespace stream_test {

using Bytes = std::vector<uint8_t>;

// Byte j of frame fr_idx: differs between neighbouring frames and along the frame, so a frame
// that is cut, shifted or mixed with another one does not compare equal.
inline uint8_t frame_byte(uint16_t fr_idx, uint32_t j) {
    return static_cast<uint8_t>(fr_idx * 37u + j * 7u + (j >> 8));
}

inline Bytes frame_bytes(uint16_t fr_idx, uint32_t size) {
    Bytes b(size);
    for (uint32_t j = 0; j < size; ++j) b[j] = frame_byte(fr_idx, j);
    return b;
}

struct Hdr {
    uint16_t idx = 0;
    uint32_t len = 0;
    uint32_t frame_size = 0;
    uint16_t fr_idx = 0;
    bool bound = true;
    uint16_t frame_format = 2;
    uint16_t width = 320;
    uint16_t height = 240;
};

inline rk_stream_hdr_t make_hdr(const Hdr &h) {
    rk_stream_hdr_t r{};
    r.idx = h.idx;
    r.len = h.len;
    r.frame_size = h.frame_size;
    r.fr_idx = h.fr_idx;
    r.frame_format = h.frame_format;
    r.width = h.width;
    r.height = h.height;
    for (int k = 0; k < 4; ++k) r.sensor[k] = static_cast<uint16_t>(h.fr_idx + 100 * k);
    r.reserved = 0xA5A5A5A5u;
    r.flags = h.bound ? RK_STREAM_FLAG_FRAME_BOUND : 0;
    rk_stream_hdr_seal(&r);
    return r;
}

inline void append(Bytes &out, const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

inline void append(Bytes &out, const Bytes &b) {
    out.insert(out.end(), b.begin(), b.end());
}

inline void append_hdr(Bytes &out, const Hdr &h) {
    rk_stream_hdr_t r = make_hdr(h);
    append(out, &r, sizeof r);
}

// Writes a stream the way the camera does: header indices run on by themselves, each payload
// carries whole frames or a piece of one frame, and frame bytes follow frame_bytes().
class StreamBuilder {
  public:
    // One header whose payload holds `count` whole frames, starting at fr_idx.
    StreamBuilder &frames(uint16_t fr_idx, uint32_t frame_size, uint32_t count = 1) {
        Hdr h{next_idx_++, frame_size * count, frame_size, fr_idx, true};
        append_hdr(bytes_, h);
        for (uint32_t f = 0; f < count; ++f) {
            append(bytes_, frame_bytes(static_cast<uint16_t>(fr_idx + f), frame_size));
        }
        return *this;
    }

    // One frame sent in pieces of at most `piece` bytes, one header per piece.
    StreamBuilder &split_frame(uint16_t fr_idx, uint32_t frame_size, uint32_t piece) {
        const Bytes fb = frame_bytes(fr_idx, frame_size);
        for (uint32_t off = 0; off < frame_size; off += piece) {
            const uint32_t n = std::min(piece, frame_size - off);
            Hdr h{next_idx_++, n, frame_size, fr_idx, off == 0};
            append_hdr(bytes_, h);
            append(bytes_, fb.data() + off, n);
        }
        return *this;
    }

    // A header as given (its idx is taken from the builder unless keep_idx), then `payload`
    // bytes of the frame data a header with these fields would carry at that point.
    StreamBuilder &header(Hdr h, bool keep_idx = false, uint32_t payload_offset = 0) {
        if (!keep_idx) h.idx = next_idx_;
        next_idx_ = static_cast<uint16_t>(h.idx + 1);
        append_hdr(bytes_, h);
        const Bytes fb = frame_bytes(h.fr_idx, payload_offset + h.len);
        append(bytes_, fb.data() + payload_offset, h.len);
        return *this;
    }

    StreamBuilder &raw(const Bytes &b) {
        append(bytes_, b.data(), b.size());
        return *this;
    }

    // Ends one feed call here: chunks() cuts the stream at every mark.
    StreamBuilder &cut() {
        cuts_.push_back(bytes_.size());
        return *this;
    }

    const Bytes &bytes() const { return bytes_; }

    std::vector<Bytes> chunks() const {
        std::vector<Bytes> out;
        size_t from = 0;
        for (size_t at : cuts_) {
            out.emplace_back(bytes_.begin() + from, bytes_.begin() + at);
            from = at;
        }
        out.emplace_back(bytes_.begin() + from, bytes_.end());
        return out;
    }

  private:
    Bytes bytes_;
    std::vector<size_t> cuts_;
    uint16_t next_idx_ = 0;
};

}  // namespace stream_test
