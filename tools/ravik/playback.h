// A recording served as a virtual camera on the emulated USB bus: the camera's identity,
// chip information and calibration package come from the recording's header, its stream from
// the recorded frames. Used by `ravik play` and by `ravik convert` for recordings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ravik::sim {
class Testbed;
}

namespace ravik::tool {

class Playback {
  public:
    // Checks the whole recording first (Error with kExitUsage when it is damaged); fps 0 takes
    // the recorded rate. The process must run under umockdev-wrapper.
    Playback(const std::string &path, double fps, bool loop);
    ~Playback();
    uint64_t frames() const { return frames_; }
    double fps() const { return fps_; }
    const std::string &product() const { return product_; }
    int bus() const { return bus_; }
    int port() const { return port_; }

  private:
    std::unique_ptr<sim::Testbed> tb_;
    uint64_t frames_ = 0;
    double fps_ = 0;
    std::string product_;
    int bus_ = 0, port_ = 0;
};

}  // namespace ravik::tool
