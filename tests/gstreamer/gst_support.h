// Pipelines for the element's tests: one built from a gst-launch description in this process,
// with its appsink "sink" and its bus, and programs (gst-launch-1.0, gst-discoverer-1.0) run
// beside it. Programs started from a process with a virtual camera reach that camera: the
// emulated bus is named in the environment they inherit.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <string>
#include <vector>

namespace ravik::gsttest {

// A message from the bus: an error's text and its "ravik-error" detail, or EOS.
struct BusEnd {
    bool eos = false;
    bool error = false;
    std::string message;      // the error's message
    std::string ravik_error;  // the element's error name, from the message's details
};

class Pipeline {
  public:
    explicit Pipeline(const std::string &description);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    bool ok() const { return pipeline_ != nullptr; }
    GstElement *element(const char *name) const;
    GstStateChangeReturn play();
    GstStateChangeReturn set_state(GstState state);
    // The next sample of the appsink "sink"; null at EOS or after the time-out.
    GstSample *pull(std::chrono::milliseconds timeout);
    // Every sample until EOS (at most max, within the time-out).
    std::vector<GstSample *> pull_all(size_t max, std::chrono::milliseconds timeout);
    // Waits for an error or EOS on the bus.
    BusEnd wait_end(std::chrono::milliseconds timeout);

  private:
    GstElement *pipeline_ = nullptr;
    std::string parse_error_;
};

void unref_all(std::vector<GstSample *> &samples);
// The bytes of a sample's buffer.
std::vector<uint8_t> sample_bytes(GstSample *s);
// The samples' bytes one after the other.
std::vector<uint8_t> joined_bytes(const std::vector<GstSample *> &samples);

// A program run to its end, its exit status and standard output (standard error follows it).
struct ProgramRun {
    int status = -1;  // exit status; -1 when it could not start or was killed at the time-out
    std::string output;
};
ProgramRun run_program(const std::vector<std::string> &argv, std::chrono::seconds timeout);

// A program started in the background; wait() collects it.
class Background {
  public:
    explicit Background(const std::vector<std::string> &argv);
    ~Background();  // kills it if still running
    ProgramRun wait(std::chrono::seconds timeout);

  private:
    int pid_ = -1;
    int out_fd_ = -1;
};

// A scratch folder of the test, removed with its files.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

std::vector<uint8_t> file_bytes(const std::string &path);

// Takes the plugin from the build tree, with a registry and a calibration cache of the build
// tree's own, for this process and the programs it starts; then initialises GStreamer.
void use_build_tree();

// Programs started beside this process can load the plugin: false when it was built with a
// sanitizer, whose runtime a program built without cannot load.
bool programs_can_load_the_plugin();

}  // namespace ravik::gsttest
