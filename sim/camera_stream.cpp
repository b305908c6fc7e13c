// Stream generator: frames rendered from the scene, cut into payloads behind stream headers,
// paced by the frame rate and buffered in the camera's FIFO until the host reads them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

constexpr uint16_t kFormatCalibration = 171;
// Frame periods a paced stream may lag behind before it drops the slots it missed.
constexpr int kMaxLag = 2;

}  // namespace

uint32_t Camera::State::frame_bytes() const {
    if (chip == ChipKind::opt8241) return kOptWidth * kOptHeight * 4;
    return uint32_t(epc_w() * epc_h()) * 2 * uint32_t(epc_planes());  // 16-bit samples
}

int Camera::State::epc_planes() const {
    return default_format() == 0 ? 2 : 4;
}

// A negative frame_format setting means "pick by chip": 0 for the OPT8241, 2 for the others.
uint16_t Camera::State::default_format() const {
    if (stream.frame_format >= 0) return uint16_t(stream.frame_format);
    return chip == ChipKind::opt8241 ? 0 : 2;
}

void Camera::State::start_capture(uint32_t frames, Clock::time_point now) {
    stop_capture();
    capturing = true;
    frame_limit = frames;
    frames_left = frames;
    hdr_idx = stream.first_hdr_idx;
    fr_idx = stream.first_fr_idx;
    unit_counter = 0;
    next_frame = now;
    produced = 0;
    delivered = 0;
    calib_sent = false;
    silent_until = now;
    sourced = 0;
    source_ended = false;
    ++stats.captures_started;
}

void Camera::State::stop_capture() {
    ledger_close();
    capturing = false;
    fifo.clear();
    fifo_pos = 0;
    boundaries.clear();
}

size_t Camera::State::append_stream(const uint8_t *p, size_t n) {
    // Stream faults act on the produced byte positions.
    size_t dropped = 0;
    for (size_t i = 0; i < n;) {
        const uint64_t pos = produced;
        const int64_t drop_at = faults.drop_at.load();
        if (drop_at >= 0 && uint64_t(drop_at) <= pos && faults.drop_count.load() > 0) {
            const size_t k = std::min<size_t>(size_t(faults.drop_count.load()), n - i);
            faults.drop_count.fetch_sub(int(k));
            if (faults.drop_count.load() <= 0)
                faults.drop_at = -1;
            else
                faults.drop_at = int64_t(pos + k);
            produced += k;
            i += k;
            dropped += k;
            continue;
        }
        uint8_t b = p[i];
        const int64_t corrupt_at = faults.corrupt_at.load();
        if (corrupt_at >= 0 && uint64_t(corrupt_at) == pos) {
            b ^= 0xFF;
            faults.corrupt_at = -1;
        }
        const int every = faults.corrupt_every.load();
        if (every > 0 && pos % uint64_t(every) == uint64_t(every - 1)) b ^= 0x5A;
        fifo.push_back(b);
        ++produced;
        ++i;
    }
    return dropped;
}

void Camera::State::queue_payload(const StreamHeader &h, const uint8_t *payload) {
    auto hdr = h.encode();
    bool hidden = damage_header(h, &hdr);
    // Fast path: no fault that inspects byte positions is armed.
    const bool plain = faults.drop_at.load() < 0 && faults.corrupt_at.load() < 0 &&
                       faults.corrupt_every.load() <= 0;
    if (plain) {
        fifo.insert(fifo.end(), hdr.begin(), hdr.end());
        fifo.insert(fifo.end(), payload, payload + h.len);
        produced += kStreamHdrLen + h.len;
    } else {
        // A header that lost bytes announces its frames to nobody.
        if (append_stream(hdr.data(), hdr.size()) > 0) hidden = true;
        append_stream(payload, h.len);
    }
    damage_payload(h.len);
    ledger_add(h, hidden);
    boundaries.push_back(delivered + fifo_size());
    ++stats.headers_sent;
}

// Queues frames back to back (several frames behind one header, or one frame spread over
// several headers) as the payload policy asks.
void Camera::State::queue_frames(const std::vector<std::vector<uint8_t>> &frames,
                                 uint16_t first_idx, uint32_t frame_size, uint16_t format) {
    // Happens when the skip fault removed the whole unit; no header is sent and no header index is
    // used up.
    if (frames.empty()) return;
    StreamHeader h;
    h.frame_size = frame_size;
    h.fr_idx = first_idx;
    h.frame_format = format;
    const bool opt = chip == ChipKind::opt8241;
    const int nat_w = opt ? kOptWidth : epc_w(), nat_h = opt ? kOptHeight : epc_h();
    h.width = uint16_t(stream.width >= 0 ? stream.width : nat_w);
    h.height = uint16_t(stream.height >= 0 ? stream.height : nat_h);
    h.sensor = stream.sensor_words;
    // Unset sensor words on an EPC chip report the configured temperature in all four places.
    if (!opt && h.sensor == std::array<uint16_t, 4>{0, 0, 0, 0})
        h.sensor.fill(uint16_t(cfg.epc.temperature));
    h.reserved = stream.reserved_word;

    auto next_idx = [&]() {
        // The exchange takes the gap and clears it in one step, so it applies once. From index 7,
        // a gap of 2 yields 9 and then 10; the index wraps at 16 bits.
        const int gap = faults.hdr_idx_gap.exchange(0);
        hdr_idx = uint16_t(hdr_idx + gap);
        return hdr_idx++;
    };

    // frame_size stays the size of one frame while len covers them all, so their ratio gives the
    // frame count. produce limits the group so that it fits one payload.
    if (frames.size() > 1) {
        std::vector<uint8_t> joined;
        joined.reserve(frames.size() * frame_size);
        for (const auto &f : frames) joined.insert(joined.end(), f.begin(), f.end());
        h.idx = next_idx();
        h.len = uint32_t(joined.size());
        h.flags = 1;
        queue_payload(h, joined.data());
        return;
    }
    const auto &f = frames[0];
    // Under the mixed policy odd units are split and even ones grouped by produce. Both read the
    // same unit_counter, which must therefore advance only after queueing.
    const bool split = stream.policy == PayloadPolicy::split ||
                       (stream.policy == PayloadPolicy::mixed && (unit_counter % 2) == 1);
    uint32_t piece = kMaxPayloadLen;
    if (split) piece = std::clamp<uint32_t>(stream.split_bytes, 1, kMaxPayloadLen);
    // Without splitting, a frame above the payload limit is still cut. Flag 1 marks the piece that
    // starts the frame: 10 bytes in pieces of 4 give lengths 4, 4, 2 and flags 1, 0, 0.
    for (uint32_t off = 0; off < f.size(); off += piece) {
        h.idx = next_idx();
        h.len = std::min<uint32_t>(piece, uint32_t(f.size()) - off);
        h.flags = off == 0 ? 1 : 0;
        queue_payload(h, f.data() + off);
    }
}

// A silence asked for starts now; frames due during it are not made up for afterwards.
bool Camera::State::silenced(Clock::time_point now) {
    if (const int ms = faults.silence_ms.exchange(0); ms > 0) {
        silent_until = now + std::chrono::milliseconds(ms);
        next_frame = silent_until;
    }
    return now < silent_until;
}

void Camera::State::produce(Clock::time_point now, size_t want) {
    if (!capturing) return;
    if (mode == kDevModeDataUp) {
        if (calib_sent || faults.calib_not_streamed.load()) return;
        calib_sent = true;
        std::vector<uint8_t> pkg = package();
        if (pkg.empty()) return;
        if (faults.calib_bad_type.load() && pkg.size() > 2) pkg[2] = 2;
        if (int64_t ds = faults.calib_data_size_override.load(); ds >= 0 && pkg.size() >= 17)
            put32(&pkg[11], uint32_t(ds));
        if (faults.calib_corrupt_archive.load() && pkg.size() > 17)
            pkg[17 + (pkg.size() - 17) / 2] ^= 0xFF;
        const uint32_t size = uint32_t(pkg.size());
        if (faults.calib_truncated.load()) pkg.resize(pkg.size() / 2);
        // One frame of the package's size; a truncated package announces the full size and
        // stops short.
        StreamHeader h;
        h.frame_size = size;
        h.fr_idx = fr_idx++;
        h.frame_format = kFormatCalibration;
        for (uint32_t off = 0; off < pkg.size(); off += kMaxPayloadLen) {
            h.idx = hdr_idx++;
            h.len = std::min<uint32_t>(kMaxPayloadLen, uint32_t(pkg.size()) - off);
            if (faults.calib_truncated.load())
                h.len = size - off > kMaxPayloadLen ? kMaxPayloadLen : size - off;
            h.flags = off == 0 ? 1 : 0;
            const auto hdr = h.encode();
            fifo.insert(fifo.end(), hdr.begin(), hdr.end());
            const uint32_t have = std::min<uint32_t>(h.len, uint32_t(pkg.size()) - off);
            fifo.insert(fifo.end(), pkg.begin() + off, pkg.begin() + off + have);
            produced += kStreamHdrLen + have;
            boundaries.push_back(delivered + fifo_size());
            ++stats.headers_sent;
        }
        return;
    }

    if (silenced(now)) return;
    if (stream.source) {
        produce_sourced(now);
        return;
    }
    const uint32_t fsize = frame_bytes();
    const uint16_t format = default_format();
    const bool paced = stream.fps > 0;
    const auto period = paced ? std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(1.0 / stream.fps))
                              : Clock::duration::zero();
    // Without a frame rate, keep enough bytes queued for the URB being filled.
    const size_t target = std::max<size_t>(want, 1);
    int guard = 0;
    while (guard++ < 64) {
        if (frame_limit != 0 && frames_left == 0) return;
        if (paced) {
            if (now < next_frame) return;
        } else if (fifo_size() >= target) {
            return;
        }
        uint32_t k = 1;
        if (stream.policy == PayloadPolicy::multi_frame ||
            (stream.policy == PayloadPolicy::mixed && unit_counter % 2 == 0)) {
            k = std::max<uint32_t>(1, stream.frames_per_payload);
            k = std::max<uint32_t>(
                1, std::min<uint32_t>(k, kMaxPayloadLen / std::max<uint32_t>(fsize, 1)));
        }
        if (frame_limit != 0) k = std::min(k, frames_left);
        const int gap = faults.fr_idx_gap.exchange(0);
        fr_idx = uint16_t(fr_idx + gap);
        if (paced) {
            next_frame += period * k;
            // A camera that falls behind its rate (rendering is slow under a sanitizer or on a
            // busy machine) skips the slots it missed instead of rendering them in a burst,
            // which would hold the camera's lock away from the command path.
            if (now - next_frame > kMaxLag * period) next_frame = now;
        }
        if (fifo_size() + size_t(k) * (fsize + kStreamHdrLen) > stream.fifo_bytes) {
            stats.frames_dropped += k;
            fr_idx = uint16_t(fr_idx + k);
            if (frame_limit != 0) frames_left -= k;
            if (!paced) return;
            continue;
        }
        std::vector<std::vector<uint8_t>> frames;
        uint16_t first = fr_idx;
        uint32_t sent = 0;
        for (uint32_t i = 0; i < k; ++i) {
            auto f = render(uint16_t(fr_idx + i));
            if (faults.skip_frames.load() > 0) {
                faults.skip_frames.fetch_sub(1);
                if (frames.empty())
                    first = uint16_t(fr_idx + i + 1);
                else
                    break;  // frames behind one header stay consecutive
                continue;
            }
            frames.push_back(std::move(f));
            ++sent;
        }
        fr_idx = uint16_t(fr_idx + k);
        if (frame_limit != 0) frames_left -= k;
        stats.frames_sent += sent;
        queue_frames(frames, first, fsize, format);
        ++unit_counter;
    }
}

// Frames from the stream's source, one per header, paced as rendered frames are.
void Camera::State::produce_sourced(Clock::time_point now) {
    const bool paced = stream.fps > 0;
    const auto period = paced ? std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(1.0 / stream.fps))
                              : Clock::duration::zero();
    for (int guard = 0; guard < 64 && !source_ended; ++guard) {
        if (frame_limit != 0 && frames_left == 0) return;
        if (paced && now < next_frame) return;
        if (!paced && fifo_size() > 0) return;
        SourcedFrame f;
        if (!stream.source(sourced, &f) || f.bytes.empty() ||
            f.bytes.size() > kMaxPayloadLen * 64) {
            source_ended = true;
            return;
        }
        ++sourced;
        if (paced) {
            next_frame += period;
            if (now - next_frame > kMaxLag * period) next_frame = now;
        }
        if (frame_limit != 0) --frames_left;
        const uint16_t idx = f.fr_idx.value_or(fr_idx);
        fr_idx = uint16_t(idx + 1);
        if (fifo_size() + f.bytes.size() + kStreamHdrLen > stream.fifo_bytes) {
            ++stats.frames_dropped;
            continue;
        }
        StreamHeader h;
        h.frame_size = uint32_t(f.bytes.size());
        h.fr_idx = idx;
        h.frame_format = f.format;
        h.width = f.width;
        h.height = f.height;
        h.sensor = f.sensor.value_or(stream.sensor_words);
        if (chip != ChipKind::opt8241 && h.sensor == std::array<uint16_t, 4>{0, 0, 0, 0})
            h.sensor.fill(uint16_t(cfg.epc.temperature));
        h.reserved = stream.reserved_word;
        for (uint32_t off = 0; off < h.frame_size; off += kMaxPayloadLen) {
            h.idx = hdr_idx++;
            h.len = std::min<uint32_t>(kMaxPayloadLen, h.frame_size - off);
            h.flags = off == 0 ? 1 : 0;
            queue_payload(h, f.bytes.data() + off);
        }
        ++stats.frames_sent;
    }
}

BulkRead Camera::State::bulk_in(uint8_t ep, uint8_t *urb, size_t len, size_t filled,
                                Clock::time_point now) {
    BulkRead r;
    if (ep != kBulkInEp) {
        r.outcome = XferOutcome::stall;
        return r;
    }
    if (faults.bulk_stall.load()) halted = true;
    if (halted) {
        r.outcome = XferOutcome::stall;
        return r;
    }
    if (faults.bulk_gone.load() > 0) {
        faults.bulk_gone.fetch_sub(1);
        r.outcome = XferOutcome::gone;
        return r;
    }
    if (faults.bulk_errors.load() > 0) {
        faults.bulk_errors.fetch_sub(1);
        r.outcome = XferOutcome::error;
        return r;
    }
    if (faults.bulk_overflow.load() > 0) {
        faults.bulk_overflow.fetch_sub(1);
        r.outcome = XferOutcome::overflow;
        return r;
    }
    if (faults.bulk_no_data.load() || !capturing || filled >= len) return r;
    produce(now, len - filled);
    size_t n = std::min(fifo_size(), len - filled);
    bool boundary = false;
    if (stream.completion == UrbCompletion::at_payload_end && !boundaries.empty()) {
        const uint64_t to_boundary = boundaries.front() - delivered;
        if (to_boundary <= n) {
            n = size_t(to_boundary);
            boundary = true;
        }
    }
    if (n > 0) std::memcpy(urb + filled, fifo.data() + fifo_pos, n);
    fifo_pos += n;
    delivered += n;
    ledger_settle();
    stats.bytes_streamed += n;
    while (!boundaries.empty() && boundaries.front() <= delivered) boundaries.pop_front();
    if (fifo_pos == fifo.size()) {
        fifo.clear();
        fifo_pos = 0;
    } else if (fifo_pos > (1u << 20) && fifo_pos * 2 > fifo.size()) {
        fifo.erase(fifo.begin(), fifo.begin() + long(fifo_pos));
        fifo_pos = 0;
    }
    r.bytes = n;
    const size_t total = filled + n;
    if (total == len)
        r.complete = true;
    else if (boundary && total > 0)
        r.complete = true;
    else if (stream.completion == UrbCompletion::when_idle && total > 0 && fifo_size() == 0)
        r.complete = true;
    return r;
}

Clock::time_point Camera::State::next_data_time(Clock::time_point now) {
    if (faults.bulk_stall.load() || halted || faults.bulk_errors.load() > 0 ||
        faults.bulk_gone.load() > 0 || faults.bulk_overflow.load() > 0)
        return now;
    if (!capturing || faults.bulk_no_data.load()) return Clock::time_point::max();
    if (fifo_size() > 0) return now;
    if (mode == kDevModeDataUp) return calib_sent ? Clock::time_point::max() : now;
    if (frame_limit != 0 && frames_left == 0) return Clock::time_point::max();
    if (stream.source && source_ended) return Clock::time_point::max();
    if (faults.silence_ms.load() > 0) return now;  // taken at the next look
    if (now < silent_until) return silent_until;
    if (stream.fps <= 0) return now;
    return std::max(now, next_frame);
}

std::vector<uint8_t> Camera::State::render(uint16_t idx) {
    (void)idx;
    const bool noisy = scene.distance_noise_m > 0 || scene.amplitude_noise > 0 ||
                       (chip == ChipKind::opt8241 && stream.opt_noise_high_bits);
    const uint8_t mod = uint8_t(chip_regs[133]);
    if (!noisy && frame_cache_valid && frame_cache_mod == mod) return frame_cache;
    std::vector<uint8_t> out(frame_bytes(), 0);
    if (chip == ChipKind::opt8241)
        render_opt(out, noisy);
    else
        render_epc(out, noisy);
    if (!noisy) {
        frame_cache = out;
        frame_cache_valid = true;
        frame_cache_mod = mod;
    }
    return out;
}

void Camera::State::render_opt(std::vector<uint8_t> &out, bool noisy) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_int_distribution<int> nibble(0, 15);
    const int w = kOptWidth, h = kOptHeight;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double d = scene.distance ? scene.distance(x, y, w, h) : 1.5;
            double a = scene.reflectivity ? scene.reflectivity(x, y, w, h) : 0.5;
            if (noisy && scene.distance_noise_m > 0) d += scene.distance_noise_m * gauss(rng);
            if (noisy && scene.amplitude_noise > 0) a += scene.amplitude_noise * gauss(rng);
            // Distance wraps at kOptRangeM, as phase does: 1.25 ranges give 5120, which becomes
            // 1024. The remainder keeps the sign, so -0.25 ranges give -1024, raised to 3072
            // below.
            long phase = std::lround(d / kOptRangeM * 4096.0) % 4096;
            if (phase < 0) phase += 4096;
            // Full reflectivity would be 4096, one more than 12 bits hold, so it is clamped to
            // 4095.
            const long amp = std::clamp<long>(std::lround(a * 4096.0), 0, 4095);
            uint32_t hi = uint32_t(phase), lo = uint32_t(amp);
            if (noisy && stream.opt_noise_high_bits) {
                // Phase and amplitude use 12 bits each; the random nibble fills the four bits
                // above and leaves the values intact.
                hi |= uint32_t(nibble(rng)) << 12;
                lo |= uint32_t(nibble(rng)) << 12;
            }
            // Little-endian order puts the amplitude first in memory: phase 0x400 and amplitude
            // 0x800 become the bytes 00 08 00 04.
            put32(&out[size_t(y * w + x) * 4], (hi << 16) | lo);
        }
    }
}

}  // namespace ravik::sim
