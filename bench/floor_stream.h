// Floor kernel of the stream framer, written here from the rule and independent of the
// library's code: a stream of well-formed headers and payloads, fed in pieces, cut into frames.
// Each header is verified (sync word, Fletcher-16 checksum, limits), each payload copied to its
// place in the frame, and each completed frame copied out. It keeps none of the framer's
// recovery (resynchronisation, discards, the ready list): the least work a framer does on a
// clean stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace floors {

class StreamFloor {
  public:
    explicit StreamFloor(size_t maxFrame) : frame_(maxFrame), out_(maxFrame) {}
    // Feeds one piece; returns the frames completed (each copied into out()).
    int feed(const uint8_t *data, size_t n);
    const std::vector<uint8_t> &out() const { return out_; }
    bool broken() const { return broken_; }  // a header did not verify

  private:
    static constexpr size_t kHeader = 36;
    bool takeHeader(const uint8_t *h);

    std::vector<uint8_t> frame_, out_;
    uint8_t header_[kHeader] = {};
    size_t headerHave_ = 0;
    uint32_t payloadLeft_ = 0;
    uint32_t frameSize_ = 0, frameHave_ = 0;
    bool broken_ = false;
};

}  // namespace floors
