// Stream damage on demand and the ledger of what became of each frame the camera queued, so
// that a host test can account for every frame: a frame either left the camera (its first
// byte went into a URB), was hidden behind a damaged header, or was cut off when the capture
// ended.
#include <algorithm>

#include "camera_state.h"

namespace ravik::sim {

namespace {

// Any byte change except 0x00 <-> 0xFF alters the header's mod-255 checksum.
uint8_t checksum_visible_flip(std::mt19937 &rng) {
    return uint8_t(std::uniform_int_distribution<int>(1, 254)(rng));
}

bool first_piece_of_split_frame(const StreamHeader &h) {
    return (h.flags & 1) != 0 && h.len < h.frame_size;
}

}  // namespace

bool Camera::State::damage_header(const StreamHeader &h, std::array<uint8_t, kStreamHdrLen> *hdr) {
    if (faults.corrupt_headers.load() <= 0 || first_piece_of_split_frame(h)) return false;
    faults.corrupt_headers.fetch_sub(1);
    const size_t at = std::uniform_int_distribution<size_t>(0, kStreamHdrLen - 1)(fault_rng);
    (*hdr)[at] ^= checksum_visible_flip(fault_rng);
    ++stats.headers_damaged;
    return true;
}

void Camera::State::damage_payload(uint32_t len) {
    if (len == 0 || faults.corrupt_payloads.load() <= 0 || fifo_size() < len) return;
    faults.corrupt_payloads.fetch_sub(1);
    const size_t at = std::uniform_int_distribution<size_t>(0, len - 1)(fault_rng);
    fifo[fifo.size() - len + at] ^= uint8_t(std::uniform_int_distribution<int>(1, 255)(fault_rng));
    ++stats.payload_bytes_damaged;
}

void Camera::State::ledger_add(const StreamHeader &h, bool hidden) {
    if ((h.flags & 1) == 0 || h.frame_size == 0) return;  // continuations announce no frame
    FrameRun r;
    r.first_byte = delivered + fifo_size() - h.len;
    r.stride = h.frame_size;
    r.frames = h.len >= h.frame_size ? h.len / h.frame_size : 1;
    r.fr_idx = h.fr_idx;
    r.hidden = hidden;
    runs.push_back(r);
}

void Camera::State::hide(const FrameRun &r, uint32_t frames) {
    stats.frames_hidden += frames;
    stats.last_hidden_idx = uint16_t(r.fr_idx + frames - 1);
}

void Camera::State::ledger_settle() {
    while (!runs.empty()) {
        const FrameRun &r = runs.front();
        if (r.first_byte + uint64_t(r.frames - 1) * r.stride >= delivered) return;
        if (r.hidden) hide(r, r.frames);
        runs.pop_front();
    }
}

void Camera::State::ledger_close() {
    for (const FrameRun &r : runs) {
        uint32_t left = 0;  // frames whose first byte is out
        while (left < r.frames && r.first_byte + uint64_t(left) * r.stride < delivered) ++left;
        stats.frames_cut += r.frames - left;
        if (r.hidden && left > 0) hide(r, left);
    }
    runs.clear();
}

}  // namespace ravik::sim
