// Logging to the console and a log file, each with its own threshold.
#include "rk_log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kTargets = 3;
// Written only while no other thread logs (init, cfg, uninit), read by every thread.
std::atomic<uint32_t> g_level_tbl[kTargets] = {rk::LOG_WRN, rk::LOG_DBG, rk::LOG_OFF};
std::atomic<FILE *> g_log_file{nullptr};
// Held while a line goes to the file and while the file is switched or closed, so that a
// thread still logging never writes to a closed file.
std::mutex g_file_mutex;
char g_log_file_name[256];

constexpr size_t kStampMax = 48;

void format_stamp(char *out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    snprintf(out, kStampMax, "%04u/%02u/%02u %02u:%02u:%02u.%03u[%u]",
             static_cast<unsigned>(lt.tm_year + 1900), static_cast<unsigned>(lt.tm_mon + 1),
             static_cast<unsigned>(lt.tm_mday), static_cast<unsigned>(lt.tm_hour),
             static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec),
             static_cast<unsigned>(ts.tv_nsec / 1000000),
             static_cast<unsigned>(syscall(SYS_gettid)));
}

// Builds "stamp[TAG] text" in one buffer so that a line is written with a single call and
// lines of different threads cannot interleave.
std::string format_line(const char *tag, const char *fmt, va_list ap) {
    char stamp[kStampMax];
    format_stamp(stamp);
    char prefix[kStampMax + 16];
    int plen = snprintf(prefix, sizeof prefix, "%s[%s] ", stamp, tag);
    if (plen < 0) plen = 0;

    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    int mlen = vsnprintf(small, sizeof small, fmt, ap);
    std::string line(prefix, static_cast<size_t>(plen));
    if (mlen < 0) {
        va_end(ap2);
        return line;
    }
    if (static_cast<size_t>(mlen) < sizeof small) {
        line.append(small, static_cast<size_t>(mlen));
    } else {
        std::string big(static_cast<size_t>(mlen) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap2);
        line.append(big.data(), static_cast<size_t>(mlen));
    }
    va_end(ap2);
    return line;
}

void close_file_locked() {
    FILE *f = g_log_file.exchange(nullptr);
    if (f) fclose(f);
}

}  // namespace

void rk_log(uint32_t level, const char *tag, const char *fmt, ...) {
    bool to_console = level >= g_level_tbl[rk::LOG_TARGET_CONSOLE].load(std::memory_order_relaxed);
    FILE *file = g_log_file.load(std::memory_order_acquire);
    bool to_file =
        file && level >= g_level_tbl[rk::LOG_TARGET_FILE].load(std::memory_order_relaxed);
    if (!to_console && !to_file) return;

    va_list ap;
    va_start(ap, fmt);
    std::string line = format_line(tag, fmt, ap);
    va_end(ap);

    if (to_console) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
    if (to_file) {
        std::lock_guard<std::mutex> hold(g_file_mutex);
        file = g_log_file.load(std::memory_order_acquire);
        if (file) {
            fwrite(line.data(), 1, line.size(), file);
            fflush(file);
        }
    }
}

bool rk_log_enable(uint32_t target, uint32_t level, const char *name) {
    if (target >= kTargets) return false;
    g_level_tbl[target].store(level);
    if (target != rk::LOG_TARGET_FILE) return true;

    std::lock_guard<std::mutex> hold(g_file_mutex);
    if (!name) {
        if (g_log_file.load()) return true;
        name = "rk.log";
    } else if (strcmp(name, g_log_file_name) == 0 && g_log_file.load()) {
        return true;
    }
    char next[sizeof g_log_file_name];
    snprintf(next, sizeof next, "%s", name);
    // The new file takes the old one's place in one step, so no line is lost in between.
    FILE *f = fopen(next, "ab");
    FILE *old = g_log_file.exchange(f, std::memory_order_acq_rel);
    if (old) fclose(old);
    memcpy(g_log_file_name, next, sizeof next);
    if (!f) {
        fprintf(stderr, "cannot open file %s for write\n", g_log_file_name);
        return false;
    }
    return true;
}

void rk_log_disable() {
    for (auto &lvl : g_level_tbl) lvl.store(rk::LOG_OFF);
    std::lock_guard<std::mutex> hold(g_file_mutex);
    close_file_locked();
    g_log_file_name[0] = '\0';
}

uint32_t rk_log_level(uint32_t target) {
    return target < kTargets ? g_level_tbl[target].load() : rk::LOG_OFF;
}

const char *rk_log_file_name() {
    return g_log_file_name;
}

bool rk_log_file_open() {
    return g_log_file.load() != nullptr;
}
