#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tool.h"

namespace ravik::tool {

StatusLine::StatusLine() : tty_(stderr_is_tty()), quiet_(globals().quiet) {}

StatusLine::~StatusLine() {
    if (pending_) fputc('\n', stderr);
}

void StatusLine::show(const std::string &text, bool force) {
    if (quiet_) return;
    const auto now = std::chrono::steady_clock::now();
    if (tty_) {
        fprintf(stderr, "\r\033[K%s", text.c_str());
        fflush(stderr);
        pending_ = true;
        return;
    }
    if (!force && last_ != std::chrono::steady_clock::time_point{} &&
        now - last_ < std::chrono::seconds(1))
        return;
    last_ = now;
    fprintf(stderr, "%s\n", text.c_str());
}

void StatusLine::line(const std::string &text) {
    if (pending_) {
        fprintf(stderr, "\r\033[K");
        pending_ = false;
    }
    if (!quiet_) fprintf(stderr, "%s\n", text.c_str());
}

void ProgressBar::stage(const std::string &name) {
    stage_ = name;
    start_ = std::chrono::steady_clock::now();
    status_.show(name + " ...", true);
}

void ProgressBar::update(uint64_t done, uint64_t total, bool bytes) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double frac = total ? double(done) / double(total) : 0.0;
    const double rate = secs > 0 ? double(done) / secs : 0.0;
    char bar[32];
    const int filled = int(frac * 24);
    for (int i = 0; i < 24; ++i) bar[i] = i < filled ? '#' : '.';
    bar[24] = '\0';
    char b[160];
    const double left = rate > 0 ? double(total - done) / rate : 0.0;
    const std::string speed = bytes ? "  " + human_bytes(rate) + "/s" : "";
    std::snprintf(b, sizeof b, "%-8s [%s] %3d%%%s  %s left", stage_.c_str(), bar, int(frac * 100),
                  speed.c_str(), clock_text(left).c_str());
    status_.show(b, done == total);
}

std::string progress_text(uint64_t done, uint64_t total, double seconds, const char *unit) {
    const double frac = total ? std::min(1.0, double(done) / double(total)) : 0.0;
    char b[128];
    std::snprintf(b, sizeof b, "%llu/%llu %s (%d%%)", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), unit, int(frac * 100));
    std::string s = b;
    if (done > 0 && done < total && seconds > 0)
        s += ", " + clock_text(seconds / frac - seconds) + " left";
    return s;
}

std::string human_bytes(double bytes) {
    const char *units[] = {"B", "kB", "MB", "GB"};
    int u = 0;
    while (bytes >= 1000 && u < 3) {
        bytes /= 1000;
        ++u;
    }
    char b[32];
    std::snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return b;
}

std::string clock_text(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    char b[32];
    std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
    return b;
}

}  // namespace ravik::tool
