#include "accounting.h"

namespace soak {

int64_t FrameAccount::lost() const {
    const uint64_t known = camera_dropped + cut + hidden + delivered + discarded + host_dropped +
                           left_ready + left_partial;
    return static_cast<int64_t>(made) - static_cast<int64_t>(known);
}

FrameAccount &FrameAccount::operator+=(const FrameAccount &o) {
    made += o.made;
    camera_dropped += o.camera_dropped;
    cut += o.cut;
    hidden += o.hidden;
    delivered += o.delivered;
    discarded += o.discarded;
    host_dropped += o.host_dropped;
    left_ready += o.left_ready;
    left_partial += o.left_partial;
    return *this;
}

namespace {

void row(FILE *out, const char *what, uint64_t n, const char *witness) {
    std::fprintf(out, "    %-50s %10llu   (%s)\n", what, static_cast<unsigned long long>(n),
                 witness);
}

}  // namespace

void print_account(FILE *out, const FrameAccount &a) {
    std::fprintf(out, "  frames made by the camera %37llu   (camera)\n",
                 static_cast<unsigned long long>(a.made));
    row(out, "= delivered to the application", a.delivered, "application");
    row(out, "+ discarded by the library (incomplete)", a.discarded, "library");
    row(out, "+ dropped by the library (ready list full)", a.host_dropped, "library");
    row(out, "+ dropped by the camera (its buffer full)", a.camera_dropped, "camera");
    row(out, "+ left in the ready list at stop", a.left_ready, "library");
    row(out, "+ in assembly at stop", a.left_partial, "library");
    row(out, "+ cut off in the camera at stop/reset/unplug", a.cut, "camera");
    row(out, "+ hidden behind a damaged header", a.hidden, "camera");
    std::fprintf(out, "    %-50s %10lld\n", "+ lost (unaccounted for)",
                 static_cast<long long>(a.lost()));
}

void print_checks(FILE *out, const DeliveryChecks &c) {
    auto line = [out](const char *what, uint64_t n) {
        std::fprintf(out, "    %-50s %10llu\n", what, static_cast<unsigned long long>(n));
    };
    line("delivered with damaged bytes (payload damage)", c.damaged);
    line("with bytes of another frame (spliced)", c.spliced);
    line("undamaged but decoded wrongly", c.decode_wrong);
    line("wrong frame or image size", c.wrong_size);
    line("frame index out of order", c.out_of_order);
    line("frames missing between delivered indices", c.gap_frames);
    line("taken by a fetch that returned an error", c.taken_by_error);
}

}  // namespace soak
