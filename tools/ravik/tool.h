// Pieces every subcommand of the `ravik` tool shares: exit codes, the error that carries one,
// the global options and the library session.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ravik/ravik.h"

namespace ravik::tool {

// Exit codes of the tool (documented in `ravik --help` and the README).
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,   // the camera, a transfer or a file operation failed
    kExitUsage = 2,     // wrong arguments
    kExitNoCamera = 3,  // no camera found (or none at the given location)
};

// Ends a subcommand: main prints "ravik: <message>" on standard error and exits with code.
class Error : public std::runtime_error {
  public:
    Error(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

[[noreturn]] inline void fail(const std::string &message) {
    throw Error(kExitFailure, message);
}
[[noreturn]] inline void usage_error(const std::string &message) {
    throw Error(kExitUsage, message);
}

// The most frames one capture or recording may be asked for (--frames).
constexpr uint64_t kMaxFrameCount = 10000000;

struct GlobalOptions {
    std::string device;    // "BUS:PORT"; empty: the first camera
    std::string serial;    // the camera's serial number; empty: any
    std::string simulate;  // virtual camera kinds, comma-separated; empty: real cameras
    std::string scene = "ramp:0.8:2.4";
    std::string log_level = "none";
    std::string log_file;
    bool json = false;
    bool quiet = false;
    int threads = 0;        // threads decoding a frame; 0: the machine's cores, at most 4
    std::string calib_dir;  // calibration folder; empty: a per-camera folder in the user's cache
    int argc = 0;           // the command line, for re-running under umockdev-wrapper
    char **argv = nullptr;
};

GlobalOptions &globals();

// True when standard error is a terminal (live status lines and progress bars).
bool stderr_is_tty();

// Informational line on standard output, unless -q or --json.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Informational line on standard error, unless -q.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ravik::tool
