#include "view_frame_cache.h"

#include <algorithm>
#include <chrono>

#include "view_ws_frames.h"

namespace ravik::tool {

namespace {

bool same_colouring(const ColourRange &a, const ColourRange &b) {
    return a.automatic == b.automatic && (a.automatic || (a.min == b.min && a.max == b.max));
}

}  // namespace

std::string stream_message(const LiveFrame &f, const ColourRange &r) {
    const float age =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - f.arrived)
            .count();
    const std::string body = frame_message(f, r, 0, age);
    std::string m = ws_header(WsOpcode::kBinary, body.size());
    m.reserve(m.size() + body.size());
    m += body;
    return m;
}

FrameMessage FrameMessages::get(const std::shared_ptr<const LiveFrame> &f, const ColourRange &r) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!frame_ || f->seq > frame_->seq) {
        frame_ = f;
        made_.clear();
    }
    const auto it = std::find_if(made_.begin(), made_.end(),
                                 [&](const auto &m) { return same_colouring(m.first, r); });
    if (it != made_.end()) return {it->second, frame_->seq};
    made_.emplace_back(r, std::make_shared<const std::string>(stream_message(*frame_, r)));
    return {made_.back().second, frame_->seq};
}

}  // namespace ravik::tool
