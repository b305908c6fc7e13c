#include "view_camera.h"

#include <atomic>

#include "camera_info.h"
#include "capture_run.h"
#include "frames.h"
#include "ravik/ravik_epc_api.h"
#include "recording.h"
#include "session.h"
#include "tool.h"
#include "view_replug.h"

namespace ravik::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameBufferFrames = 20;
// How long the worker sleeps when no frame is ready: the delay a frame may add before it is
// decoded. Jobs wake it at once.
constexpr auto kIdlePoll = std::chrono::milliseconds(2);
constexpr auto kStoppedPoll = std::chrono::milliseconds(100);
// Frames taken in one pass at most, so that jobs are not held up by a flood.
constexpr int kMaxFramesPerPass = 64;
constexpr auto kRateWindow = std::chrono::seconds(2);
// A viewer runs unattended: a capture ended by an error (time-outs of a camera that paused, a
// stall) is started again after this pause, and again after each failed attempt.
constexpr auto kRestartPause = std::chrono::seconds(1);
// An unplugged camera is looked for this often (with the library's hot-plug events, only the
// cameras that arrived are tried).
constexpr auto kReplugCheck = std::chrono::milliseconds(500);

// The library's error callback carries no pointer of ours; a process has one viewer camera.
// The callback runs inside ravik_cap_get_frame, on the worker.
std::atomic<int32_t> g_pending_error{0};
std::atomic<uint64_t> g_discarded{0};

bool on_capture_error(ravik_dev_t *, int32_t code, int32_t arg) {
    if (code == RAVIK_ERR_CAP_FRAME_DISCARD && arg > 0) g_discarded.store(uint64_t(arg));
    if (code < 0) g_pending_error.store(code);
    return true;
}

std::optional<ravik_frame_meta_t> meta_of(ravik_dev_t *dev, const ravik_frame_info_t &info) {
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    if (!ravik_frame_get_meta(dev, &info, &m)) return std::nullopt;
    return m;
}

// The frame's metadata for the status: counter, losses, arrival (wall clock, ms since the
// epoch), the header's temperatures and the EPC settings in force.
nlohmann::json meta_json(const ravik_frame_meta_t &m) {
    std::vector<double> temps;
    for (int i = 0; i < m.temp_count && i < 4; ++i)
        temps.push_back(m.temp_in_celsius ? double(m.temp_c[i]) : double(m.temp_raw[i]));
    auto known = [](uint32_t v) { return v ? nlohmann::json(v) : nlohmann::json(nullptr); };
    return {{"counter", m.frame_counter},
            {"dropped_before", m.dropped_before},
            {"discarded_before", m.discarded_before},
            {"wall_time_ms", double(m.last_byte_wall_ns) / 1e6},
            {"transfer_ms", double(m.last_byte_mono_ns - m.first_byte_mono_ns) / 1e6},
            {"temperatures", temps},
            {"temperatures_in_celsius", m.temp_in_celsius != 0},
            {"integration_time_us", known(m.integration_time_us)},
            {"modulation_khz", known(m.modulation_khz)}};
}

}  // namespace

ViewCamera::ViewCamera(ravik_dev_t *dev, Job refresh)
    : dev_(dev),
      refresh_(std::move(refresh)),
      epc_(tool::is_epc(dev)),
      raw_(kMaxFrameBytes),
      product_(dev->product),
      serial_(serial_text(*dev)) {
    prepare_device();
    replug_ = std::make_unique<ReplugWatch>([this] {
        {
            std::lock_guard<std::mutex> lk(mu_);
            bus_news_ = true;
        }
        job_cv_.notify_one();
    });
    worker_ = std::thread([this] { run(); });
}

void ViewCamera::prepare_device() {
    ravik_cap_set_frame_buffer(dev_, nullptr, kFrameBufferFrames * RAVIK_FRAME_BUF_UNIT);
    ravik_cap_set_callback_on_error(dev_, on_capture_error);
}

bool ViewCamera::connected() const {
    std::lock_guard<std::mutex> lk(mu_);
    return connected_;
}

// The capture ended or a read failed: a camera no longer on the bus is closed and waited for.
void ViewCamera::check_unplugged() {
    if (!replug_->left(dev_)) return;
    ravik_cap_stop(dev_);
    ravik_dev_close(dev_);
    std::lock_guard<std::mutex> lk(mu_);
    connected_ = false;
    capturing_ = false;
    restart_at_.reset();
    replug_at_ = Clock::now() + kReplugCheck;
    last_error_ = "camera unplugged (serial " + serial_ + "); waiting for it to return";
    ++errors_["camera unplugged"];
}

// The same camera back (by serial number, on any port): opened again and streaming.
void ViewCamera::follow_replug() {
    if (!replug_at_ || Clock::now() < *replug_at_) return;
    replug_at_ = Clock::now() + kReplugCheck;
    if (!replug_->reopen(dev_, serial_)) return;
    replug_at_.reset();
    prepare_device();
    {
        std::lock_guard<std::mutex> lk(mu_);
        connected_ = true;
    }
    if (set_capturing(true)) {
        std::lock_guard<std::mutex> lk(mu_);
        last_error_ = "camera returned (serial " + serial_ + "): capture restarted";
    }
}

// A camera arrived or left: the worker looks at once rather than at its next turn.
void ViewCamera::take_bus_news() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!bus_news_) return;
        bus_news_ = false;
    }
    if (connected())
        check_unplugged();
    else
        replug_at_ = Clock::now();
}

ViewCamera::~ViewCamera() {
    shutdown();
    replug_.reset();  // before the members its news reach
    ravik_cap_set_callback_on_error(dev_, nullptr);
}

void ViewCamera::shutdown() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    frame_cv_.notify_all();
    job_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const LiveFrame> ViewCamera::latest() const {
    std::lock_guard<std::mutex> lk(mu_);
    return latest_;
}

std::shared_ptr<const LiveFrame> ViewCamera::wait_newer(uint64_t after,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    frame_cv_.wait_for(lk, timeout, [&] { return stop_ || (latest_ && latest_->seq > after); });
    if (stop_ || !latest_ || latest_->seq <= after) return nullptr;
    return latest_;
}

bool ViewCamera::post(Job job) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return false;
        jobs_.push_back(std::move(job));
    }
    job_cv_.notify_one();
    return true;
}

nlohmann::json ViewCamera::status() const {
    std::lock_guard<std::mutex> lk(mu_);
    nlohmann::json j;
    j["camera"] = {{"product", product_},
                   {"serial", serial_},
                   {"driver", chip_driver_name(product_.c_str())},
                   {"epc", epc_}};
    j["camera"]["connected"] = connected_;
    j["capturing"] = capturing_;
    const CaptureCounters &c = counters_;
    j["counters"] = {{"frames", c.frames},   {"bytes", c.bytes},     {"decoded", c.decoded},
                     {"skipped", c.skipped}, {"dropped", c.dropped}, {"discarded", c.discarded},
                     {"fps", c.fps},         {"mb_per_s", c.mbps}};
    j["temperature"] = temperature_ ? nlohmann::json(*temperature_) : nlohmann::json(nullptr);
    j["temperatures"] = temperatures_;
    j["errors"] = errors_;
    j["last_error"] = last_error_;
    if (latest_) {
        j["frame"] = {{"seq", latest_->seq},
                      {"index", latest_->info.frame_idx},
                      {"format", latest_->info.frame_format},
                      {"width", latest_->width},
                      {"height", latest_->height}};
        if (latest_->meta) j["frame"]["meta"] = meta_json(*latest_->meta);
    }
    j["settings"] = settings_;
    return j;
}

bool ViewCamera::capturing() const {
    std::lock_guard<std::mutex> lk(mu_);
    return capturing_;
}

bool ViewCamera::set_capturing(bool on) {
    restart_at_.reset();  // the user's choice, or the restart itself
    if (on == capturing()) return on;
    if (on) {
        g_pending_error.store(0);
        g_discarded.store(0);
        have_index_ = false;
        const bool started = ravik_cap_start(dev_);
        std::lock_guard<std::mutex> lk(mu_);
        discarded_base_ = counters_.discarded;
        capturing_ = started;
        if (!started) {
            ++errors_["capture start refused"];
            last_error_ = capture_start_failure();
        } else {
            last_error_.clear();
        }
        return started;
    }
    const bool confirmed = ravik_cap_stop(dev_);
    std::lock_guard<std::mutex> lk(mu_);
    capturing_ = false;
    if (!confirmed) {
        ++errors_["capture stop not confirmed"];
        last_error_ = "the camera did not confirm the stop";
    }
    return false;
}

void ViewCamera::remember_setting(const std::string &name, const nlohmann::json &value) {
    std::lock_guard<std::mutex> lk(mu_);
    settings_[name] = value;
}

nlohmann::json ViewCamera::setting(const std::string &name) const {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = settings_.find(name);
    return it == settings_.end() ? nlohmann::json(nullptr) : it->second;
}

void ViewCamera::run() {
    set_capturing(true);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_) break;
        }
        run_jobs();
        take_bus_news();
        follow_replug();
        restart_when_due();
        const uint64_t before = counters_.frames;
        if (capturing()) take_frames();
        if (connected()) refresh_once_a_second();
        if (counters_.frames != before) continue;  // more may be ready already
        std::unique_lock<std::mutex> lk(mu_);
        job_cv_.wait_for(lk, capturing_ ? kIdlePoll : kStoppedPoll,
                         [&] { return stop_ || !jobs_.empty() || bus_news_; });
    }
    set_capturing(false);
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.clear();  // their callers see a broken promise
}

// The api* facade acts on the library's selected EPC camera: this one, whatever else the
// process has open.
void ViewCamera::aim_facade() {
    if (epc_) ravik_epc_select(dev_);
}

void ViewCamera::run_jobs() {
    bool ran = false;
    for (;;) {
        Job j;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (jobs_.empty()) break;
            j = std::move(jobs_.front());
            jobs_.pop_front();
        }
        aim_facade();
        j(*this);
        ran = true;
    }
    if (ran && refresh_) refresh_(*this);
}

void ViewCamera::take_frames() {
    ravik_frame_info_t info{}, last{};
    std::optional<ravik_frame_meta_t> last_meta;
    Clock::time_point arrived{};
    int taken = 0;
    int got = 0;
    while (taken < kMaxFramesPerPass &&
           (got = ravik_cap_get_frame(dev_, raw_.data(), uint32_t(raw_.size()), &info)) == 1) {
        arrived = Clock::now();
        last = info;
        last_meta = meta_of(dev_, info);
        count_frame(info, last_meta, arrived);
        ++taken;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        counters_.discarded = discarded_base_ + g_discarded.load();
        if (taken > 1) counters_.skipped += uint64_t(taken - 1);
    }
    if (taken > 0) publish(raw_.data(), last, arrived, last_meta);
    // The library's own error, by name; -2 only says that the capture has already ended.
    const int32_t pending = g_pending_error.exchange(0);
    if (pending < 0)
        stop_after_error(pending);
    else if (got < 0)
        stop_after_error(got);
}

void ViewCamera::count_frame(const ravik_frame_info_t &info,
                             const std::optional<ravik_frame_meta_t> &meta, Clock::time_point t) {
    std::lock_guard<std::mutex> lk(mu_);
    ++counters_.frames;
    counters_.bytes += info.frame_size;
    // The library tells lost frames from those it threw away; without its metadata, gaps in
    // the index count as dropped.
    if (meta)
        counters_.dropped += meta->dropped_before;
    else if (have_index_)
        counters_.dropped += uint16_t(info.frame_idx - last_index_ - 1);
    have_index_ = true;
    last_index_ = info.frame_idx;
    window_.emplace_back(t, info.frame_size);
    refresh_rates(t);
}

void ViewCamera::refresh_rates(Clock::time_point now) {
    while (!window_.empty() && now - window_.front().first > kRateWindow) window_.pop_front();
    if (window_.size() < 2) {
        counters_.fps = counters_.mbps = 0;
        return;
    }
    const double s =
        std::chrono::duration<double>(window_.back().first - window_.front().first).count();
    uint64_t bytes = 0;
    for (size_t i = 1; i < window_.size(); ++i) bytes += window_[i].second;
    counters_.fps = s > 0 ? double(window_.size() - 1) / s : 0;
    counters_.mbps = s > 0 ? double(bytes) / s / 1e6 : 0;
}

void ViewCamera::publish(const uint8_t *raw, const ravik_frame_info_t &info,
                         Clock::time_point arrived, const std::optional<ravik_frame_meta_t> &meta) {
    auto f = std::make_shared<LiveFrame>();
    try {
        DecodedFrame d = decode_frame(dev_, raw, info);
        f->info = d.info;
        f->width = d.width;
        f->height = d.height;
        f->distance = std::move(d.distance);
        f->gray = std::move(d.gray);
    } catch (const Error &) {
        note_error("decode failed (format " + std::to_string(info.frame_format) + ")");
        return;
    }
    f->arrived = arrived;
    f->meta = meta;
    // The driver applies its minimum amplitude at every decode: this is the value in force.
    if (epc_) {
        aim_facade();
        remember_setting("min_amplitude", apiGetMinAmplitude());
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        f->seq = latest_ ? latest_->seq + 1 : 1;
        ++counters_.decoded;
        latest_ = std::move(f);
    }
    frame_cv_.notify_all();
}

void ViewCamera::note_error(const std::string &name) {
    std::lock_guard<std::mutex> lk(mu_);
    ++errors_[name];
    last_error_ = name;
}

void ViewCamera::stop_after_error(int32_t code) {
    const std::string name = ravik_error_name(code);
    ravik_cap_stop(dev_);
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++errors_[name];
        last_error_ = "capture stopped: " + name;
        capturing_ = false;
        restart_at_ = Clock::now() + kRestartPause;
    }
    check_unplugged();
}

void ViewCamera::restart_when_due() {
    if (!restart_at_ || Clock::now() < *restart_at_) return;
    std::string why;
    {
        std::lock_guard<std::mutex> lk(mu_);
        why = last_error_;
    }
    if (!set_capturing(true)) {
        restart_at_ = Clock::now() + kRestartPause;
        return;
    }
    // The page keeps showing why the capture was restarted; the errors stay counted.
    std::lock_guard<std::mutex> lk(mu_);
    last_error_ = why + " (capture restarted)";
}

void ViewCamera::refresh_once_a_second() {
    const auto now = Clock::now();
    if (now < next_refresh_) return;
    next_refresh_ = now + std::chrono::seconds(1);
    if (!capturing()) {  // a running capture tells of an unplug by its error
        check_unplugged();
        if (!connected()) return;
    }
    read_temperature();
    if (refresh_) refresh_(*this);
    std::lock_guard<std::mutex> lk(mu_);
    refresh_rates(now);
}

void ViewCamera::read_temperature() {
    const std::vector<int16_t> t = read_temperatures(dev_);
    std::lock_guard<std::mutex> lk(mu_);
    temperatures_ = t;
    if (t.empty()) {
        temperature_.reset();
        return;
    }
    double sum = 0;
    for (int16_t v : t) sum += v;
    temperature_ = sum / double(t.size());
}

}  // namespace ravik::tool
