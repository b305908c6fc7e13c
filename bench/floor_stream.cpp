#include "floor_stream.h"

#include <algorithm>
#include <cstring>

namespace floors {

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Fletcher-16 over bytes 0 ... 33: sum2 x 256 + sum1, both modulo 255.
uint16_t fletcher(const uint8_t *h) {
    unsigned a = 0, b = 0;
    for (int i = 0; i < 34; ++i) {
        a = (a + h[i]) % 255;
        b = (b + a) % 255;
    }
    return static_cast<uint16_t>(b << 8 | a);
}

}  // namespace

bool StreamFloor::takeHeader(const uint8_t *h) {
    const uint32_t len = le32(h + 4), size = le32(h + 8);
    const bool ok = le16(h) == 0x98FB && le16(h + 34) == fletcher(h) && len <= 0xFFFFF &&
                    size <= 0x7FFFFFF && le16(h + 14) <= 0x3FF && size <= frame_.size();
    if (!ok) {
        broken_ = true;
        return false;
    }
    if (le16(h + 32) & 1) frameHave_ = 0;  // the payload begins a frame
    frameSize_ = size;
    payloadLeft_ = len;
    return true;
}

int StreamFloor::feed(const uint8_t *data, size_t n) {
    int frames = 0;
    while (n > 0) {
        if (payloadLeft_ == 0) {
            const size_t take = std::min(n, kHeader - headerHave_);
            std::memcpy(header_ + headerHave_, data, take);
            headerHave_ += take;
            data += take;
            n -= take;
            if (headerHave_ < kHeader) break;
            headerHave_ = 0;
            if (!takeHeader(header_)) return frames;
            continue;
        }
        // Payload bytes up to the frame's end, then the frame goes out.
        const size_t take = std::min<size_t>({n, payloadLeft_, size_t{frameSize_ - frameHave_}});
        std::memcpy(frame_.data() + frameHave_, data, take);
        frameHave_ += static_cast<uint32_t>(take);
        payloadLeft_ -= static_cast<uint32_t>(take);
        data += take;
        n -= take;
        if (frameHave_ == frameSize_) {
            std::memcpy(out_.data(), frame_.data(), frameSize_);
            frameHave_ = 0;
            ++frames;
        }
    }
    return frames;
}

}  // namespace floors
