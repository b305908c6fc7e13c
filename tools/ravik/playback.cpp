#include "playback.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "little_endian.h"
#include "recording.h"
#include "tool.h"
#ifdef RAVIK_WITH_SIM
#include "testbed.h"
#endif

namespace ravik::tool {

#ifdef RAVIK_WITH_SIM

namespace {

// Frames of the recording, read in order as the virtual camera asks for them. Frames with
// metadata go out with the camera's recorded counter and temperature words, so that a program
// reading the playback sees the recorded losses (as dropped frames) and temperatures; a loop
// goes on counting after the last frame.
class FrameFeed {
  public:
    FrameFeed(const std::string &path, bool loop) : reader_(path), loop_(loop) {}
    bool frame(uint64_t n, sim::SourcedFrame *out) {
        std::lock_guard<std::mutex> lk(mu_);
        if (n == 0 || n < next_) {
            reader_.rewind();
            next_ = 0;
            shift_ = 0;
            first_counter_.reset();
        }
        RecordedFrame f;
        try {
            bool ok = reader_.next(&f);
            if (!ok && loop_ && next_ > 0) {
                reader_.rewind();
                shift_ += last_counter_ + 1 - first_counter_.value_or(0);
                ok = reader_.next(&f);
            }
            if (!ok) return false;
        } catch (const Error &) {
            return false;  // checked before serving; a file changed meanwhile just ends
        }
        ++next_;
        out->bytes = std::move(f.data);
        out->format = f.info.frame_format;
        out->width = uint16_t(f.info.width);
        out->height = uint16_t(f.info.height);
        if (f.has_meta) serve_meta(f.meta, out);
        return true;
    }

  private:
    void serve_meta(const ravik_frame_meta_t &m, sim::SourcedFrame *out) {
        if (!first_counter_) first_counter_ = m.frame_counter;
        last_counter_ = m.frame_counter;
        out->fr_idx = uint16_t(m.frame_counter + shift_);
        std::array<uint16_t, 4> words{};
        for (size_t i = 0; i < words.size() && i < m.temp_count; ++i) words[i] = m.temp_raw[i];
        out->sensor = words;
    }

    std::mutex mu_;
    RecordingReader reader_;
    bool loop_;
    uint64_t next_ = 0;
    // Counters of the recording's first and latest frame, and what each loop adds to them.
    std::optional<uint64_t> first_counter_;
    uint64_t last_counter_ = 0;
    uint64_t shift_ = 0;
};

struct Scan {
    uint64_t frames = 0;
    double fps = 0;
    uint32_t width = 0, height = 0;  // of the first frame
};

// Reads every frame once, so that a damaged file is refused before anything is served.
Scan scan(const std::string &path) {
    RecordingReader r(path);
    RecordedFrame f;
    Scan s;
    uint64_t first = 0, last = 0;
    while (r.next(&f)) {
        if (f.info.width > 0xFFFF || f.info.height > 0xFFFF)
            throw Error(kExitUsage, path + ": frame size does not fit a stream header");
        if (s.frames == 0) {
            first = f.time_us;
            s.width = f.info.width;
            s.height = f.info.height;
        }
        last = f.time_us;
        ++s.frames;
    }
    if (s.frames == 0) throw Error(kExitUsage, path + " holds no frames");
    if (s.frames > 1 && last > first) s.fps = double(s.frames - 1) * 1e6 / double(last - first);
    return s;
}

// The recording came from an EPC635: its calibration files are named after that chip, or,
// without calibration, its frames have the EPC635's size. Its virtual camera's chip says so, so
// that the library decodes the frames as the recorded camera's.
bool from_epc635(const RecordingHeader &h, const Scan &s) {
    for (const auto &c : h.calibration)
        if (c.name.rfind("epc635_", 0) == 0) return true;
    return h.calibration.empty() && s.width == 160 && s.height == 60;
}

sim::CameraConfig camera_for(const RecordingHeader &h, const Scan &s) {
    sim::CameraConfig cfg;
    cfg.bus = 1;
    cfg.port = 1;
    cfg.addr = 4;
    cfg.vendor = h.vendor;
    cfg.product = h.product;
    cfg.serial = h.serial;
    cfg.speed_mbps = h.usb_speed >= 4 ? 5000 : h.usb_speed == 3 ? 480 : 12;
    if (from_epc635(h, s)) cfg.chip = sim::ChipKind::epc635;
    if (const auto *p = h.param(RAVIK_PARAM_CHIP_INFO); p && p->param_val_len >= 6)
        cfg.chip_info = sim::ChipInfo{uint16_t(load_le(p->param_val, 2)),
                                      uint16_t(load_le(p->param_val + 2, 2)),
                                      uint16_t(load_le(p->param_val + 4, 2))};
    if (const auto *p = h.param(RAVIK_PARAM_TEMPERATURE); p && p->param_val_len >= 2)
        cfg.epc.temperature = int16_t(load_le(p->param_val, 2));
    // The camera stores the recorded calibration files as its package, as a real camera does.
    const CalibrationFile *param = nullptr, *image = nullptr;
    for (const auto &c : h.calibration)
        (c.role == CalibrationFile::kParamFile ? param : image) = &c;
    cfg.epc.calibration = false;
    if (param && image) {
        std::vector<uint8_t> joined = param->data;
        joined.insert(joined.end(), image->data.begin(), image->data.end());
        cfg.calibration_package =
            sim::make_calibration_package(sim::make_zip({{"calib_and_param.bin", joined}}), 1);
    }
    return cfg;
}

}  // namespace

Playback::Playback(const std::string &path, double fps, bool loop) {
    const Scan s = scan(path);
    frames_ = s.frames;
    // Arrival times of a short recording are bursty (frames waited in buffers): keep the
    // recorded rate within what a camera sends.
    fps_ = fps > 0 ? fps : (s.fps > 0 ? std::clamp(s.fps, 1.0, 60.0) : 30.0);
    RecordingReader head(path);
    sim::CameraConfig cfg = camera_for(head.header(), s);
    product_ = cfg.product;
    auto feed = std::make_shared<FrameFeed>(path, loop);
    cfg.stream.fps = fps_;
    cfg.stream.source = [feed](uint64_t n, sim::SourcedFrame *f) { return feed->frame(n, f); };
    tb_ = std::make_unique<sim::Testbed>();
    sim::Camera &cam = tb_->add_camera(std::move(cfg));
    const sim::UsbLocation loc = tb_->location(cam);
    bus_ = loc.bus;
    port_ = loc.port;
}

Playback::~Playback() = default;

#else
Playback::Playback(const std::string &, double, bool) {
    fail("this ravik was built without the virtual camera");
}
Playback::~Playback() = default;
#endif

}  // namespace ravik::tool
