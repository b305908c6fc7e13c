// The camera of `ravik view`, owned by one worker thread. Everything that touches the device
// (capture, decoding, settings, lens, temperatures) runs on this thread, so that a setting never
// lands in the middle of a decode: HTTP handlers post jobs to it and wait for
// their answers, and read the frames it publishes.
//
// Frames: the worker takes every frame the library has ready, decodes only the newest (older
// ones count as skipped) and publishes it; readers wait for a frame newer than the one they
// have, so a slow reader gets the newest frame when it asks again and nothing queues up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::tool {

class ReplugWatch;

// One decoded frame as published by the worker; shared read-only by every reader.
struct LiveFrame {
    uint64_t seq = 0;  // 1, 2, ... in the order the worker published them
    ravik_frame_info_t info{};
    int width = 0;
    int height = 0;
    std::vector<float> distance;                      // metres
    std::vector<float> gray;                          // empty when the driver gives none
    std::chrono::steady_clock::time_point arrived{};  // handed over by the library
    std::optional<ravik_frame_meta_t> meta;           // what the library saw of it
};

// Counters of the running capture (since the worker started).
struct CaptureCounters {
    uint64_t frames = 0;     // taken from the library
    uint64_t bytes = 0;      // raw bytes of those frames
    uint64_t decoded = 0;    // published
    uint64_t skipped = 0;    // taken while a newer one was ready: not decoded
    uint64_t dropped = 0;    // gaps in the camera's frame index
    uint64_t discarded = 0;  // incomplete frames the library threw away
    double fps = 0;          // frames per second over the last two seconds
    double mbps = 0;         // megabytes per second over the last two seconds
};

class ViewCamera {
  public:
    using Job = std::function<void(ViewCamera &)>;

    // Takes over an open device (the caller keeps it open until this object is gone) and
    // starts capturing on the worker thread. refresh runs on the worker once a second and
    // after every job: it reads back the settings in force (remember_setting).
    ViewCamera(ravik_dev_t *dev, Job refresh);
    ~ViewCamera();  // stops the capture and joins the worker
    ViewCamera(const ViewCamera &) = delete;
    ViewCamera &operator=(const ViewCamera &) = delete;

    // Wakes every waiting reader and ends the worker; idempotent.
    void shutdown();

    // ---- any thread ----
    std::shared_ptr<const LiveFrame> latest() const;
    // The first published frame with seq > after; null on timeout or shutdown.
    std::shared_ptr<const LiveFrame> wait_newer(uint64_t after, std::chrono::milliseconds timeout);
    // Runs job on the worker before it takes the next frame; false (the job never runs) once
    // the viewer shuts down. Jobs must not throw; ask() carries results and errors back.
    bool post(Job job);
    // Capture state, counters, temperature, errors by name and identity, as JSON.
    nlohmann::json status() const;
    // False from an unplug until the same camera (its serial number) is back and open again;
    // meanwhile device() is a closed handle.
    bool connected() const;

    // ---- worker thread only (inside jobs) ----
    ravik_dev_t *device() { return dev_; }
    bool is_epc() const { return epc_; }
    bool capturing() const;
    // Starts or stops the capture; returns whether it runs afterwards. A failed start is
    // recorded as an error by name.
    bool set_capturing(bool on);
    // Values of settings that cannot be read back from the camera, as the worker last
    // applied them; shown in status() under "settings".
    void remember_setting(const std::string &name, const nlohmann::json &value);
    nlohmann::json setting(const std::string &name) const;

  private:
    void run();
    void aim_facade();
    void run_jobs();
    void take_frames();
    void publish(const uint8_t *raw, const ravik_frame_info_t &info,
                 std::chrono::steady_clock::time_point arrived,
                 const std::optional<ravik_frame_meta_t> &meta);
    void count_frame(const ravik_frame_info_t &info, const std::optional<ravik_frame_meta_t> &meta,
                     std::chrono::steady_clock::time_point t);
    void note_error(const std::string &name);
    void stop_after_error(int32_t code);
    void restart_when_due();
    void prepare_device();
    void check_unplugged();
    void follow_replug();
    void take_bus_news();
    void refresh_once_a_second();
    void read_temperature();
    void refresh_rates(std::chrono::steady_clock::time_point now);

    ravik_dev_t *dev_;
    Job refresh_;
    bool epc_;
    std::vector<uint8_t> raw_;
    std::string product_;
    std::string serial_;

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable frame_cv_;
    std::condition_variable job_cv_;
    bool stop_ = false;
    bool capturing_ = false;
    bool connected_ = true;
    std::deque<Job> jobs_;
    std::shared_ptr<const LiveFrame> latest_;
    CaptureCounters counters_;
    std::map<std::string, uint64_t> errors_;  // capture and decode errors by name
    std::string last_error_;
    std::optional<double> temperature_;  // mean of the chip's temperature words (camera units)
    std::vector<int16_t> temperatures_;
    std::map<std::string, nlohmann::json> settings_;
    bool bus_news_ = false;  // a camera arrived or left since the worker last looked

    // Worker-only bookkeeping.
    bool have_index_ = false;
    uint16_t last_index_ = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> window_;
    std::chrono::steady_clock::time_point next_refresh_{};
    uint64_t discarded_base_ = 0;  // discarded frames of earlier captures
    // A capture that an error ended starts again at this time, until the user stops it.
    std::optional<std::chrono::steady_clock::time_point> restart_at_;
    // While unplugged: the next look for the camera.
    std::optional<std::chrono::steady_clock::time_point> replug_at_;
    // Tells of the camera leaving and coming back; made once everything it wakes exists.
    std::unique_ptr<ReplugWatch> replug_;

    std::thread worker_;
};

// Runs f(camera) on the camera's worker; the future holds its result or what it threw, and a
// broken promise when the viewer shut down first.
template <class F>
auto ask(ViewCamera &cam, F f) -> std::future<decltype(f(cam))> {
    using Result = decltype(f(cam));
    auto p = std::make_shared<std::promise<Result>>();
    auto result = p->get_future();
    cam.post([p, f](ViewCamera &c) {
        try {
            if constexpr (std::is_void_v<Result>) {
                f(c);
                p->set_value();
            } else {
                p->set_value(f(c));
            }
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    });
    return result;
}

}  // namespace ravik::tool
