#include "view_ws_accept.h"

#include <cstring>

namespace ravik::tool {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void sha1_block(uint32_t h[5], const uint8_t *block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

int base64_value(char c) {
    const char *at = std::strchr(kAlphabet, c);
    return c != '\0' && at ? int(at - kAlphabet) : -1;
}

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t at = 0;
    for (; bytes.size() - at >= 64; at += 64)
        sha1_block(h, reinterpret_cast<const uint8_t *>(bytes.data() + at));
    // The rest, a one bit, zeros and the length in bits: one block or two.
    uint8_t tail[128] = {};
    const size_t rest = bytes.size() - at;
    std::memcpy(tail, bytes.data() + at, rest);
    tail[rest] = 0x80;
    const size_t blocks = rest + 9 > 64 ? 2 : 1;
    const uint64_t bits = uint64_t(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    for (size_t b = 0; b < blocks; ++b) sha1_block(h, tail + 64 * b);
    std::array<uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string base64(const uint8_t *bytes, size_t n) {
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 |
                           (i + 1 < n ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < n ? uint32_t(bytes[i + 2]) : 0);
        s += kAlphabet[(v >> 18) & 63];
        s += kAlphabet[(v >> 12) & 63];
        s += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        s += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return s;
}

bool websocket_key_ok(std::string_view key) {
    // 16 bytes are 5 groups of three and one byte: 22 characters and "==".
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (size_t i = 0; i < 22; ++i)
        if (base64_value(key[i]) < 0) return false;
    // The last character holds 2 bits of the 16th byte: its 4 low bits are zero.
    return (base64_value(key[21]) & 15) == 0;
}

std::string websocket_accept(std::string_view key) {
    std::string text(key);
    text += kGuid;
    const auto digest = sha1(text);
    return base64(digest.data(), digest.size());
}

}  // namespace ravik::tool
