// The soak run: one virtual camera on an emulated bus, one open device, captures one after
// the other. Between stretches of clean streaming one fault at a time is injected; the run
// waits for the library to report it (or not), recovers the way an application would, and
// books every frame of every capture.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounting.h"
#include "fault_log.h"
#include "faults.h"
#include "memory.h"
#include "options.h"
#include "ravik/ravik.h"
#include "rk_stream.h"
#include "testbed.h"

namespace soak {

using Clock = std::chrono::steady_clock;

class Soak {
  public:
    explicit Soak(Options o);
    ~Soak();
    Soak(const Soak &) = delete;
    Soak &operator=(const Soak &) = delete;

    // Streams until the frames are delivered; false when the run could not go on.
    bool run();
    // Prints the report; true when every check passed.
    bool report(FILE *out) const;

  private:
    struct Pending {  // the injected fault waiting for its report
        bool active = false;
        Fault fault = Fault::stall;
        Clock::time_point at{};
    };
    struct Session {
        bool running = false;
        bool paused = false;  // one pause per capture keeps the time-outs under the limit
        ravik::sim::CameraStats camera_at_start{};
        uint64_t delivered = 0;
        int next_idx = -1;  // frame index expected next
    };
    struct ErrorEvent {
        int32_t code;
        Clock::time_point at;
        const char *via;
    };

    // device and captures
    bool set_up();
    bool open_device();
    bool start_session();
    void end_session(bool after_error);
    void drain();
    bool wait_ring_idle(Clock::duration limit);
    void close_device();
    // streaming and checks
    void fetch();
    void on_frame(const ravik_frame_info_t &info);
    bool check_content(const ravik_frame_info_t &info);
    void on_errors();
    static bool error_callback(ravik_dev_t *dev, int32_t code, int32_t arg);
    // faults
    void maybe_inject();
    void inject(Fault f);
    void resolve(Clock::time_point at, const std::string &via);
    void check_deadline();
    void recover_after_error(Fault f, bool reported);
    void restart_capture(Fault f);
    void reset_usb(Fault f);
    void pause_stream();
    void reshape_stream();
    void slow_stream();
    void lose_bytes();
    void anomaly(const std::string &what);
    void progress();
    uint64_t buffered_bytes();

    Options opts_;
    std::mt19937_64 rng_;
    std::unique_ptr<ravik::sim::Testbed> tb_;
    ravik::sim::Camera *cam_ = nullptr;
    ravik_dev_t dev_{};
    bool dev_open_ = false;

    std::vector<uint8_t> raw_;
    std::vector<uint8_t> ref_raw_;
    std::vector<float> dist_, ref_dist_;
    uint32_t ref_width_ = 0, ref_height_ = 0;

    Session session_;
    Pending pending_;
    std::vector<ErrorEvent> errors_;
    uint64_t frames_to_fault_ = 0;
    std::vector<Fault> first_round_;  // each class once, before memory is measured
    uint32_t hidden_before_ = 0;      // the camera's hidden frames when a header was damaged
    Fault last_fault_ = Fault::stall;
    Clock::time_point last_fault_at_{};
    std::thread release_;  // ends a pause

    FrameAccount account_;
    DeliveryChecks checks_;
    FaultLog faults_;
    uint64_t delivered_ = 0;
    uint64_t captures_ = 0, captures_by_error_ = 0, reshapes_ = 0, losses_ = 0;
    std::vector<std::string> anomalies_;
    uint64_t anomaly_count_ = 0;
    bool fatal_ = false;

    Clock::time_point t_start_{}, t_end_{};
    MemoryTrack memory_;
    uint64_t next_progress_ = 0;
};

}  // namespace soak
