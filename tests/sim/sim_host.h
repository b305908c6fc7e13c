// Drives a camera model the way the host does, without USB: control requests in, replies out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"

namespace simtest {

using namespace ravik::sim;

// Holds the camera by reference, so the camera must outlive the host. A command is a write
// followed by a status read; reg_read and param_get add a data read and a second status read,
// because that phase can fail on its own.
struct Host {
    Camera &cam;

    // Builds the eight setup bytes with 16-bit fields low byte first and the index left at zero:
    // wlen 300 (0x012C) goes out as 2C 01. For a read, out is empty and wlen is the number of
    // bytes asked for.
    ControlReply raw(bool write, uint8_t code, uint16_t sub, const std::vector<uint8_t> &out,
                     uint16_t wlen) {
        uint8_t setup[8] = {uint8_t(write ? kReqWrite : kReqRead),
                            code,
                            uint8_t(sub),
                            uint8_t(sub >> 8),
                            0,
                            0,
                            uint8_t(wlen),
                            uint8_t(wlen >> 8)};
        return cam.control(setup, out.data(), out.size());
    }
    ControlReply write(uint8_t code, uint16_t sub, const std::vector<uint8_t> &p) {
        return raw(true, code, sub, p, uint16_t(p.size()));
    }
    ControlReply read(uint8_t code, uint16_t sub, uint16_t n) {
        return raw(false, code, sub, {}, n);
    }
    std::vector<uint8_t> status() { return read(kCmdStatus, 0, 63).data; }
    // Write then status; true when the camera reports done for that command.
    bool exec(uint8_t code, uint16_t sub, const std::vector<uint8_t> &p) {
        auto r = write(code, sub, p);
        if (r.outcome != XferOutcome::ok) return false;
        auto s = status();
        // The size test comes first because the bytes after it are indexed. Matching code and sub
        // guards against taking the status of an earlier command for this one; just the low byte
        // of sub is compared.
        return s.size() == 63 && s[0] != kStatusFail && s[0] != kStatusBusy && s[1] == code &&
               s[2] == uint8_t(sub);
    }
    std::string status_text() {
        auto s = status();
        // The text starts at byte 3 and may fill the remaining 60 bytes of the 63-byte reply
        // without a terminator, hence the bounded length. A full reply is expected.
        return std::string(reinterpret_cast<const char *>(&s[3]),
                           strnlen(reinterpret_cast<const char *>(&s[3]), 60));
    }

    static std::vector<uint8_t> le32(uint32_t v) {
        return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    static std::vector<uint8_t> reg_hdr(uint8_t target, uint32_t first, uint16_t count) {
        auto h = le32(first);
        h.insert(h.begin(), target);
        // The header counts bytes, not registers: 3 registers are sent as 0C 00.
        h.push_back(uint8_t(count * 4));
        h.push_back(uint8_t((count * 4) >> 8));
        return h;
    }
    bool reg_write(uint8_t target, uint32_t first, const std::vector<uint32_t> &v) {
        auto p = reg_hdr(target, first, uint16_t(v.size()));
        for (uint32_t x : v) {
            auto b = le32(x);
            p.insert(p.end(), b.begin(), b.end());
        }
        return exec(kCmdReg, 0, p);
    }
    std::vector<uint32_t> reg_read(uint8_t target, uint32_t first, uint16_t count) {
        if (!exec(kCmdReg, 1, reg_hdr(target, first, count))) return {};
        auto r = read(kCmdReg, 1, uint16_t(count * 4));
        std::vector<uint32_t> out;
        for (size_t i = 0; i + 4 <= r.data.size(); i += 4)
            out.push_back(uint32_t(r.data[i]) | uint32_t(r.data[i + 1]) << 8 |
                          uint32_t(r.data[i + 2]) << 16 | uint32_t(r.data[i + 3]) << 24);
        // Asked again because the first status, inside exec, covers just the request and not the
        // data phase.
        auto s = status();
        if (s[0] == kStatusFail) return {};
        return out;
    }
    static std::vector<uint8_t> item(uint8_t id, const std::vector<uint8_t> &v = {}) {
        std::vector<uint8_t> it(20, 0);
        it[0] = id;
        it[1] = uint8_t(v.size());
        // The length byte keeps the size passed in while at most 18 bytes are copied, so a 20-byte
        // value yields length 20 and its first 18 bytes.
        if (!v.empty()) std::memcpy(&it[2], v.data(), std::min<size_t>(v.size(), 18));
        return it;
    }
    // One parameter read; nullopt-like empty vector with ok=false on failure.
    bool param_get(uint8_t id, std::vector<uint8_t> *value) {
        if (!exec(kCmdDev, 4, item(id))) return false;
        auto r = read(kCmdDev, 4, 20);
        auto s = status();
        if (s[0] == kStatusFail || r.data.size() != 20) return false;
        // A reported length above 18 is clamped so the copy stays inside the 20-byte item.
        value->assign(r.data.begin() + 2, r.data.begin() + 2 + std::min<int>(r.data[1], 18));
        return true;
    }
    bool param_set(uint8_t id, const std::vector<uint8_t> &v) {
        return exec(kCmdDev, 3, item(id, v));
    }

    bool cap_start() { return exec(kCmdReg, 4, le32(0)); }
    bool cap_stop() { return exec(kCmdReg, 5, {0xC2}); }

    // Reads the stream through URBs of urb_len bytes until `total` bytes arrived (or the
    // camera goes idle for a while).
    std::vector<uint8_t> pull(size_t total, size_t urb_len = 131072,
                              std::vector<size_t> *urb_sizes = nullptr) {
        std::vector<uint8_t> out, urb(urb_len);
        size_t filled = 0;
        int idle = 0;
        // Whole transfers are appended, so the result can exceed total, and a partly filled one is
        // dropped at the end. 2000 empty polls with a 500 microsecond sleep mean at least one
        // second without a finished transfer.
        while (out.size() < total && idle < 2000) {
            auto r = cam.bulk_in(kBulkInEp, urb.data(), urb.size(), filled,
                                 std::chrono::steady_clock::now());
            if (r.outcome != XferOutcome::ok) break;
            filled += r.bytes;
            if (r.complete) {
                out.insert(out.end(), urb.begin(), urb.begin() + long(filled));
                if (urb_sizes) urb_sizes->push_back(filled);
                filled = 0;
                idle = 0;
            } else if (r.bytes == 0) {
                ++idle;
                auto t = cam.next_data_time(std::chrono::steady_clock::now());
                // max() means no data is scheduled, so waiting longer would be pointless.
                if (t == std::chrono::steady_clock::time_point::max()) break;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        return out;
    }
};

// The stream cut back into headers and payloads.
struct Parsed {
    struct Payload {
        StreamHeader h;
        std::vector<uint8_t> data;
    };
    std::vector<Payload> payloads;
    bool ok = true;  // every header valid and in place
};

inline Parsed parse(const std::vector<uint8_t> &s) {
    Parsed p;
    size_t pos = 0;
    while (pos + kStreamHdrLen <= s.size()) {
        Parsed::Payload pl;
        if (!StreamHeader::decode(&s[pos], &pl.h)) {
            p.ok = false;
            break;
        }
        pos += kStreamHdrLen;
        // A payload cut off by the end of the capture is dropped without clearing ok: a header
        // with len 100 in a 100-byte stream leaves 64 bytes, and parsing just stops.
        if (pos + pl.h.len > s.size()) break;
        pl.data.assign(s.begin() + long(pos), s.begin() + long(pos + pl.h.len));
        pos += pl.h.len;
        p.payloads.push_back(std::move(pl));
    }
    return p;
}

}  // namespace simtest
