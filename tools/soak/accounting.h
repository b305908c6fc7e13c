// Where every frame of a capture went, from three independent witnesses: the camera (what it
// made, dropped, cut off or hid behind a damaged header), the library's framer (what it
// discarded, dropped or still held at stop) and the application (what it was handed).
#pragma once

#include <cstdint>
#include <cstdio>

namespace soak {

struct FrameAccount {
    uint64_t made = 0;            // camera: frames it made (queued or dropped)
    uint64_t camera_dropped = 0;  // camera: its buffer was full
    uint64_t cut = 0;             // camera: still inside when the capture ended
    uint64_t hidden = 0;          // camera: behind a damaged header, so the host never saw them
    uint64_t delivered = 0;       // application: handed over by a fetch
    uint64_t discarded = 0;       // library: incomplete frames thrown away
    uint64_t host_dropped = 0;    // library: complete frames thrown away, ready list full
    uint64_t left_ready = 0;      // library: complete, not fetched when the capture stopped
    uint64_t left_partial = 0;    // library: being assembled when the capture stopped

    // Made, less every frame that one of the witnesses accounts for: 0 when none is lost.
    int64_t lost() const;
    FrameAccount &operator+=(const FrameAccount &o);
};

// What the application saw besides the count.
struct DeliveryChecks {
    uint64_t damaged = 0;         // bytes differ from what the camera renders (payload damage)
    uint64_t spliced = 0;         // bytes differ with no payload damaged: pieced from two frames
    uint64_t decode_wrong = 0;    // undamaged, but decoded differently from the reference
    uint64_t wrong_size = 0;      // frame size or image size not the camera's
    uint64_t out_of_order = 0;    // a frame index at or behind the previous one
    uint64_t gap_frames = 0;      // frames missing between two delivered frame indices
    uint64_t taken_by_error = 0;  // written to the buffer by a fetch that returned an error
};

void print_account(FILE *out, const FrameAccount &a);
void print_checks(FILE *out, const DeliveryChecks &c);

}  // namespace soak
