// A running capture on an open device, for the subcommands that take frames: starts at
// construction, stops at destruction, counts frames, bytes, discarded and dropped frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::tool {

class CaptureRun {
  public:
    explicit CaptureRun(ravik_dev_t *dev);  // throws Error when the capture cannot start
    ~CaptureRun();
    CaptureRun(const CaptureRun &) = delete;
    CaptureRun &operator=(const CaptureRun &) = delete;

    // The next frame into raw(); false when Ctrl-C stopped the wait. Throws Error on a
    // capture error or when no frame arrives in time.
    bool next(ravik_frame_info_t *info);
    const uint8_t *raw() const { return raw_.data(); }
    void stop();  // stops the camera (the destructor does it too)

    uint64_t frames() const { return frames_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }  // frames lost on the way from the camera
    uint64_t discarded() const;                    // incomplete frames the library threw away
    double seconds() const;
    double fps() const;          // over the frames after the first, which includes the start-up
    std::string status() const;  // "frames 12  29.8 fps  18.3 MB/s  discarded 0  dropped 0"

  private:
    ravik_dev_t *dev_;
    std::vector<uint8_t> raw_;
    bool running_ = false;
    uint64_t frames_ = 0, bytes_ = 0, dropped_ = 0;
    uint16_t last_idx_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_{}, last_{};  // arrival of the first and last frame
    uint64_t first_bytes_ = 0;
};

// Text of the capture error codes and the hint for the kernel's usbfs memory limit.
std::string capture_start_failure();

}  // namespace ravik::tool
