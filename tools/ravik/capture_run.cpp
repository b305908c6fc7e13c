#include "capture_run.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#include "commands.h"
#include "recording.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr uint32_t kFrameBufferFrames = 20;

std::atomic<uint64_t> g_discarded{0};

std::atomic<int32_t> g_error{0};

bool on_capture_error(ravik_dev_t *, int32_t code, int32_t arg) {
    if (code == RAVIK_ERR_CAP_FRAME_DISCARD && arg > 0) g_discarded.store(uint64_t(arg));
    if (code < 0) g_error.store(code);  // the fetch returns it as well, or -2 after it
    return true;
}

[[noreturn]] void fail_capture(int got) {
    const int32_t code = g_error.load();
    fail(std::string("capture failed: ") + ravik_error_name(code < 0 ? code : got));
}

std::string usbfs_limit() {
    std::ifstream f("/sys/module/usbcore/parameters/usbfs_memory_mb");
    std::string mb;
    if (!(f >> mb)) return "";
    return mb;
}

}  // namespace

std::string capture_start_failure() {
    std::string msg = "the camera did not start capturing";
    const std::string mb = usbfs_limit();
    if (!mb.empty() && mb != "0")
        msg += " (when the kernel refuses the transfers' memory, usbfs_memory_mb = " + mb +
               " MB limits it and a capture needs 4 MB per camera: raise it with 'echo 64 | sudo "
               "tee /sys/module/usbcore/parameters/usbfs_memory_mb'; --log-level error shows "
               "the cause)";
    return msg;
}

CaptureRun::CaptureRun(ravik_dev_t *dev) : dev_(dev), raw_(kMaxFrameBytes) {
    g_discarded.store(0);
    g_error.store(0);
    ravik_cap_set_frame_buffer(dev_, nullptr, kFrameBufferFrames * RAVIK_FRAME_BUF_UNIT);
    ravik_cap_set_callback_on_error(dev_, on_capture_error);
    if (!ravik_cap_start(dev_)) {
        ravik_cap_set_callback_on_error(dev_, nullptr);
        fail(capture_start_failure());
    }
    running_ = true;
    start_ = std::chrono::steady_clock::now();
}

CaptureRun::~CaptureRun() {
    stop();
}

void CaptureRun::stop() {
    if (!running_) return;
    running_ = false;
    ravik_cap_stop(dev_);
    ravik_cap_set_callback_on_error(dev_, nullptr);
}

bool CaptureRun::next(ravik_frame_info_t *info) {
    // Each fetch waits at most 2.1 s, so Ctrl-C is seen within that. A slow or triggered camera
    // may send nothing for longer: the library ends the capture after its silence limit, and
    // the fetch says so with the library's error.
    for (;;) {
        if (g_interrupted.load()) return false;
        const int got = ravik_cap_get_frames(dev_, 1, raw_.data(), uint32_t(raw_.size()), info);
        if (got < 0) fail_capture(got);
        if (got == 1) {
            // The library tells frames lost on the way from those it threw away; without its
            // metadata a gap in the index counts as dropped.
            ravik_frame_meta_t meta{};
            meta.struct_size = sizeof meta;
            if (ravik_frame_get_meta(dev_, info, &meta))
                dropped_ += meta.dropped_before;
            else if (frames_ > 0)
                dropped_ += uint16_t(info->frame_idx - last_idx_ - 1);
            last_idx_ = info->frame_idx;
            last_ = std::chrono::steady_clock::now();
            if (frames_ == 0) {
                first_ = last_;
                first_bytes_ = info->frame_size;
            }
            ++frames_;
            bytes_ += info->frame_size;
            return true;
        }
    }
}

uint64_t CaptureRun::discarded() const {
    return g_discarded.load();
}

double CaptureRun::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double CaptureRun::fps() const {
    const double s = std::chrono::duration<double>(last_ - first_).count();
    return frames_ > 1 && s > 0 ? double(frames_ - 1) / s : 0.0;
}

std::string CaptureRun::status() const {
    const double s = std::chrono::duration<double>(last_ - first_).count();
    char b[160];
    std::snprintf(b, sizeof b, "frames %llu  %.1f fps  %.1f MB/s  discarded %llu  dropped %llu",
                  static_cast<unsigned long long>(frames_), fps(),
                  s > 0 ? double(bytes_ - first_bytes_) / s / 1e6 : 0.0,
                  static_cast<unsigned long long>(discarded()),
                  static_cast<unsigned long long>(dropped_));
    return b;
}

}  // namespace ravik::tool
