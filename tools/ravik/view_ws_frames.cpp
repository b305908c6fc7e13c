#include "view_ws_frames.h"

#include <cstring>

namespace ravik::tool {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReserved = 0x70;
constexpr uint8_t kMasked = 0x80;
constexpr size_t kMaxControl = 125;

bool known_opcode(uint8_t op) {
    return op <= 2 || (op >= 8 && op <= 10);
}

bool close_code_ok(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

uint64_t big_endian(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// A lead byte's count of continuation bytes, its value bits and the smallest value its length
// may encode (longer is an overlong form); count -1 for a byte that cannot lead.
struct Utf8Lead {
    int tail;
    uint32_t bits;
    uint32_t least;
};

Utf8Lead utf8_lead(uint8_t b) {
    if (b < 0x80) return {0, b, 0};
    if ((b & 0xE0) == 0xC0) return {1, b & 0x1Fu, 0x80};
    if ((b & 0xF0) == 0xE0) return {2, b & 0x0Fu, 0x800};
    if ((b & 0xF8) == 0xF0) return {3, b & 0x07u, 0x10000};
    return {-1, 0, 0};
}

}  // namespace

std::string ws_header(WsOpcode op, uint64_t n) {
    std::string h(1, char(kFin | uint8_t(op)));
    if (n < 126) {
        h += char(n);
    } else if (n <= 0xFFFF) {
        h += char(126);
        h += char(n >> 8);
        h += char(n & 0xFF);
    } else {
        h += char(127);
        for (int i = 7; i >= 0; --i) h += char((n >> (8 * i)) & 0xFF);
    }
    return h;
}

std::string ws_frame(WsOpcode op, std::string_view payload) {
    std::string f = ws_header(op, payload.size());
    f += payload;
    return f;
}

std::string ws_close_frame(uint16_t code, std::string_view reason) {
    std::string p;
    p += char(code >> 8);
    p += char(code & 0xFF);
    p += reason.substr(0, kMaxControl - 2);
    return ws_frame(WsOpcode::kClose, p);
}

bool utf8_ok(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Utf8Lead lead = utf8_lead(uint8_t(s[i]));
        if (lead.tail < 0 || s.size() - i <= size_t(lead.tail)) return false;
        uint32_t v = lead.bits;
        for (int k = 1; k <= lead.tail; ++k) {
            const uint8_t c = uint8_t(s[i + size_t(k)]);
            if ((c & 0xC0) != 0x80) return false;
            v = v << 6 | (c & 0x3F);
        }
        if (v < lead.least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += size_t(lead.tail) + 1;
    }
    return true;
}

bool WsReader::feed(const char *data, size_t n, std::vector<WsMessage> &out) {
    if (fault_ != 0) return false;
    pending_.append(data, n);
    int got = 0;
    while ((got = take_frame(out)) == 1) {
    }
    return got == 0;
}

int WsReader::fault(uint16_t code, std::string reason) {
    fault_ = code;
    reason_ = std::move(reason);
    pending_.clear();
    pending_.shrink_to_fit();
    message_.clear();
    message_.shrink_to_fit();
    return -1;
}

int WsReader::read_head(FrameHead *f) {
    if (pending_.size() < 2) return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(pending_.data());
    f->fin = (p[0] & kFin) != 0;
    f->op = p[0] & 0x0F;
    if (p[0] & kReserved) return fault(kWsProtocolError, "reserved bits set");
    if (!known_opcode(f->op)) return fault(kWsProtocolError, "unknown opcode");
    if (!(p[1] & kMasked)) return fault(kWsProtocolError, "client frames must be masked");
    const uint8_t len7 = p[1] & 0x7F;
    const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    f->bytes = 2 + extra + 4;
    if (pending_.size() < f->bytes) return 0;
    f->len = extra == 0 ? len7 : big_endian(p + 2, int(extra));
    std::memcpy(f->mask, p + f->bytes - 4, 4);
    if ((extra == 2 && f->len < 126) || (extra == 8 && f->len <= 0xFFFF))
        return fault(kWsProtocolError, "length not in its shortest form");
    if (extra == 8 && (f->len >> 63) != 0) return fault(kWsProtocolError, "length out of range");
    return check_head(*f);
}

// Before any payload is held: control frames whole and short, data frames in order and within
// the message limit.
int WsReader::check_head(const FrameHead &f) {
    if (f.op >= 8) {
        if (!f.fin) return fault(kWsProtocolError, "fragmented control frame");
        if (f.len > kMaxControl) return fault(kWsProtocolError, "control frame too long");
        return 1;
    }
    const bool continuation = f.op == 0;
    if (continuation != in_message_)
        return fault(kWsProtocolError, continuation ? "continuation without a message"
                                                    : "new message inside a fragmented one");
    if (f.len > max_message_ - message_.size())
        return fault(kWsTooBig, "message larger than " + std::to_string(max_message_) + " bytes");
    return 1;
}

int WsReader::take_frame(std::vector<WsMessage> &out) {
    FrameHead f;
    const int head = read_head(&f);
    if (head <= 0) return head;
    if (pending_.size() - f.bytes < f.len) return 0;
    std::string payload = pending_.substr(f.bytes, size_t(f.len));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ f.mask[i & 3]);
    pending_.erase(0, f.bytes + size_t(f.len));
    if (f.op >= 8) return take_control(WsOpcode(f.op), std::move(payload), out) ? 1 : -1;
    if (f.op != 0) message_kind_ = WsOpcode(f.op);
    in_message_ = !f.fin;
    message_ += payload;
    if (!f.fin) return 1;
    if (message_kind_ == WsOpcode::kText && !utf8_ok(message_))
        return fault(kWsInvalidData, "text message is not UTF-8");
    out.push_back({message_kind_, std::move(message_)});
    message_.clear();
    return 1;
}

bool WsReader::take_control(WsOpcode op, std::string payload, std::vector<WsMessage> &out) {
    if (op == WsOpcode::kClose && !payload.empty()) {
        const char *wrong = nullptr;
        uint16_t code = kWsProtocolError;
        if (payload.size() < 2) {
            wrong = "close frame of one byte";
        } else if (!close_code_ok(uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1])))) {
            wrong = "invalid close code";
        } else if (!utf8_ok(std::string_view(payload).substr(2))) {
            wrong = "close reason is not UTF-8";
            code = kWsInvalidData;
        }
        if (wrong) {
            fault(code, wrong);
            return false;
        }
    }
    out.push_back({op, std::move(payload)});
    return true;
}

}  // namespace ravik::tool
