// Live feedback on standard error: a status line that rewrites itself on a terminal and
// becomes plain lines (at most one a second) when standard error is a file or a pipe, and a
// progress bar with stage, percent, rate and time left built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ravik::tool {

class StatusLine {
  public:
    StatusLine();
    ~StatusLine();  // ends a pending terminal line
    // force: print even within a second of the last plain line (the final state).
    void show(const std::string &text, bool force = false);
    // Ends the current line and prints a line of its own.
    void line(const std::string &text);

  private:
    bool tty_;
    bool quiet_;
    bool pending_ = false;
    std::chrono::steady_clock::time_point last_{};
};

class ProgressBar {
  public:
    // Starts a new stage; done/total restart.
    void stage(const std::string &name);
    // bytes: done and total count bytes (a rate is shown); otherwise any unit of work.
    void update(uint64_t done, uint64_t total, bool bytes = true);
    // States the result of the work plainly, ending the bar.
    void result(const std::string &text) { status_.line(text); }

  private:
    StatusLine status_;
    std::string stage_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// "120/300 frames (40%), 0:06 left" after `seconds` of work; the time left once some is done.
std::string progress_text(uint64_t done, uint64_t total, double seconds,
                          const char *unit = "frames");

std::string human_bytes(double bytes);
std::string clock_text(double seconds);

}  // namespace ravik::tool
