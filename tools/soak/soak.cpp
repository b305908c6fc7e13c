#include "soak.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "memory.h"
#include "rk_ll_dev.h"
#include "rk_stream.h"

namespace soak {

using namespace ravik::sim;

namespace {

constexpr uint32_t kReadyFrames = 20;  // the framer's ready list, in frames
constexpr uint32_t kRawBufLen = 6220800;
constexpr auto kCodeDeadline = std::chrono::seconds(5);  // a stall, error or time-out
constexpr auto kLossDeadline = std::chrono::seconds(3);  // a damaged header or payload
// The camera's silence that ends a capture: above the silences the soak injects, below the
// time a time-out is given to be reported.
constexpr uint32_t kSilenceLimitMs = 4000;
constexpr auto kRingIdleLimit = std::chrono::seconds(3);
constexpr auto kErrorDrainLimit = std::chrono::seconds(1);
constexpr int kReenumDelayMs = 50;

Soak *g_soak = nullptr;  // the error callback has no user pointer

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

const char *product_of(const std::string &camera) {
    if (camera == "epc660") return "RVK-E1-0001";
    if (camera == "epc635") return "RVK-E2-0001";
    return "RVK-T0-0001";
}

// Counter growth since a snapshot of the camera's statistics.
FrameAccount camera_side(const CameraStats &from, const CameraStats &to) {
    FrameAccount a;
    a.made = (to.frames_sent - from.frames_sent) + (to.frames_dropped - from.frames_dropped);
    a.camera_dropped = to.frames_dropped - from.frames_dropped;
    a.cut = to.frames_cut - from.frames_cut;
    a.hidden = to.frames_hidden - from.frames_hidden;
    return a;
}

rk_stream_state_t framer_state(ravik_dev_t *dev) {
    rk_stream_state_t st{};
    if (dev->lldev && dev->lldev->stream) rk_stream_get_state(dev->lldev->stream, &st);
    return st;
}

}  // namespace

Soak::Soak(Options o)
    : opts_(std::move(o)), rng_(opts_.seed), memory_(std::max<uint64_t>(100, opts_.frames / 200)) {
    g_soak = this;
}

Soak::~Soak() {
    if (release_.joinable()) release_.join();
    close_device();
    ravik_uninit();
    tb_.reset();
    g_soak = nullptr;
}

// --- device and captures -----------------------------------------------------------------

bool Soak::set_up() {
    tb_ = std::make_unique<Testbed>();
    CameraConfig cfg;
    cfg.bus = 1;
    cfg.port = 2;
    cfg.addr = 3;
    cfg.product = product_of(opts_.camera);
    cfg.reenum_delay_ms = kReenumDelayMs;
    cfg.stream.fps = opts_.fps;
    cfg.scene = Scene::ramp(0.8, 2.4);
    cam_ = &tb_->add_camera(cfg);
    ref_raw_ = cam_->render_frame(0);
    raw_.assign(kRawBufLen, 0);

    ravik_init(opts_.log_file.c_str());
    ravik_log_cfg(5, opts_.log_level, 5);
    return open_device();
}

bool Soak::open_device() {
    if (ravik_dev_open(&dev_) != &dev_) {
        anomaly("the camera could not be opened");
        return false;
    }
    dev_open_ = true;
    if (!ravik_cap_set_frame_buffer(&dev_, nullptr, kReadyFrames * RAVIK_FRAME_BUF_UNIT))
        anomaly("the frame buffer could not be set");
    ravik_cap_set_callback_on_error(&dev_, &Soak::error_callback);
    if (!ravik_cap_set_timeout(&dev_, kSilenceLimitMs)) anomaly("the silence limit was refused");
    return true;
}

void Soak::close_device() {
    if (!dev_open_) return;
    ravik_dev_close(&dev_);
    dev_open_ = false;
}

bool Soak::start_session() {
    cam_->clear_commands();  // the camera's command log would grow for ever
    StreamConfig sc = cam_->stream();
    // Numbering starts anywhere, so that the 16-bit indices wrap now and then.
    sc.first_fr_idx = static_cast<uint16_t>(rng_());
    sc.first_hdr_idx = static_cast<uint16_t>(rng_());
    cam_->set_stream(sc);
    session_ = Session{};
    session_.camera_at_start = cam_->stats();
    session_.next_idx = sc.first_fr_idx;
    errors_.clear();
    if (!ravik_cap_start(&dev_)) {
        anomaly("the capture could not be started");
        return false;
    }
    session_.running = true;
    ++captures_;
    return true;
}

void Soak::drain() {
    for (int i = 0; i < 1000; ++i) {
        ravik_frame_info_t info{};
        const int r = ravik_cap_get_frame(&dev_, raw_.data(), kRawBufLen, &info);
        if (r == 1) {
            on_frame(info);
        } else {
            if (r < 0 && info.frame_size != 0) ++checks_.taken_by_error;
            return;
        }
    }
}

bool Soak::wait_ring_idle(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (dev_.lldev && dev_.lldev->ring.tx_inflight.load() > 0) {
        if (Clock::now() > until) return false;
        usleep(1000);
    }
    return true;
}

// Stops the capture and books its frames. After an error the frames that are ready (or still
// on their way in the transfers that were in flight) are fetched first, as an application
// would.
void Soak::end_session(bool after_error) {
    if (!session_.running) return;
    if (after_error) {
        drain();
        // Transfers still in flight may bring more frames; ones that wait for data the camera
        // no longer sends end at their time-out, or at the stop.
        wait_ring_idle(kErrorDrainLimit);
        drain();
    }
    const bool stopped = ravik_cap_stop(&dev_);
    if (!stopped && !after_error) anomaly("the camera did not confirm a stop");
    if (!wait_ring_idle(kRingIdleLimit)) anomaly("transfers still in flight 3 s after a stop");

    FrameAccount a = camera_side(session_.camera_at_start, cam_->stats());
    const rk_stream_state_t st = framer_state(&dev_);
    a.delivered = session_.delivered;
    a.discarded = st.frames_discarded;
    a.host_dropped = st.frames_dropped;
    a.left_ready = st.frames_ready;
    a.left_partial = dev_.lldev && dev_.lldev->stream ? dev_.lldev->stream->fr_list.count : 0;
    if (a.lost() != 0)
        anomaly("capture " + std::to_string(captures_) + " lost " + std::to_string(a.lost()) +
                " frames");
    account_ += a;
    session_.running = false;
    if (after_error) ++captures_by_error_;
}

// --- streaming and checks ----------------------------------------------------------------

bool Soak::error_callback(ravik_dev_t *, int32_t code, int32_t) {
    if (g_soak) g_soak->errors_.push_back({code, Clock::now(), "error callback"});
    return true;  // let the capture go on; a negative code has stopped it already
}

void Soak::fetch() {
    ravik_frame_info_t info{};
    const int r = ravik_cap_get_frames(&dev_, 1, raw_.data(), kRawBufLen, &info);
    if (r == 1) {
        on_frame(info);
    } else if (r < 0) {
        // A fetch that returns an error hands out no frame; one that did is lost to its caller.
        if (info.frame_size != 0) ++checks_.taken_by_error;
        errors_.push_back({r, Clock::now(), "fetch result"});
    }
    on_errors();
}

void Soak::on_frame(const ravik_frame_info_t &info) {
    ++session_.delivered;
    ++delivered_;
    if (frames_to_fault_ > 0) --frames_to_fault_;
    if (info.frame_size != cam_->frame_bytes()) ++checks_.wrong_size;

    if (session_.next_idx >= 0) {
        const uint32_t step = (info.frame_idx - static_cast<uint32_t>(session_.next_idx)) & 0xFFFF;
        if (step >= 0x8000)
            ++checks_.out_of_order;
        else
            checks_.gap_frames += step;
    }
    session_.next_idx = (info.frame_idx + 1) & 0xFFFF;
    // Frames hidden behind a damaged header: the library never saw them, so the application
    // learns of them from the first frame after them.
    if (pending_.active && pending_.fault == Fault::corrupt_header) {
        const CameraStats cs = cam_->stats();
        const uint32_t past = (info.frame_idx - cs.last_hidden_idx) & 0xFFFF;
        if (cs.frames_hidden > hidden_before_ && past > 0 && past < 0x8000)
            resolve(Clock::now(), "frame index gap");
    }

    const bool damaged = !check_content(info);
    if (damaged) {
        ++checks_.damaged;
        if (pending_.active && pending_.fault == Fault::corrupt_payload)
            resolve(Clock::now(), "content check");
        else {
            ++checks_.spliced;
            anomaly("frame " + std::to_string(info.frame_idx) +
                    " arrived with bytes the camera did not send");
        }
    }
}

// True when the frame holds what the camera renders; then its decoded image must match the
// reference decode as well.
bool Soak::check_content(const ravik_frame_info_t &info) {
    const size_t n = std::min<size_t>(info.frame_size, kRawBufLen);
    if (n != ref_raw_.size() || std::memcmp(raw_.data(), ref_raw_.data(), n) != 0) return false;
    const size_t pixels = size_t(info.width) * info.height;
    dist_.assign(pixels, 0.0f);
    const int got = ravik_frame_get_distance(&dev_, dist_.data(), static_cast<int>(pixels),
                                             raw_.data(), static_cast<int>(n), &info);
    if (ref_dist_.empty() && got > 0) {
        ref_dist_.assign(dist_.begin(), dist_.begin() + got);
        ref_width_ = info.width;
        ref_height_ = info.height;
    }
    if (info.width != ref_width_ || info.height != ref_height_) ++checks_.wrong_size;
    if (got != static_cast<int>(ref_dist_.size()) ||
        std::memcmp(dist_.data(), ref_dist_.data(), ref_dist_.size() * sizeof(float)) != 0)
        ++checks_.decode_wrong;
    return true;
}

void Soak::on_errors() {
    std::vector<ErrorEvent> events;
    events.swap(errors_);
    for (const ErrorEvent &e : events) {
        if (e.code == RAVIK_ERR_CAP_FRAME_DISCARD) {
            if (pending_.active &&
                (pending_.fault == Fault::corrupt_header || pending_.fault == Fault::byte_loss))
                resolve(e.at, e.via);
            else
                anomaly("a frame was discarded with no fault injected");
            continue;
        }
        if (e.code >= 0) continue;
        // The first report of the error ends the capture; the rest (callback, then fetch
        // result) belong to it.
        const bool expected = pending_.active && info(pending_.fault).report == Report::code;
        if (!expected) {
            anomaly(std::string("capture error ") + ravik_error_name(e.code) + " with no fault");
            recover_after_error(Fault::stall, false);
            return;
        }
        const Fault f = pending_.fault;
        if (e.code != info(f).code)
            anomaly(std::string(info(f).name) + " reported as " + ravik_error_name(e.code));
        resolve(e.at, e.via);
        recover_after_error(f, true);
        return;
    }
}

// --- faults ------------------------------------------------------------------------------

void Soak::maybe_inject() {
    if (fatal_ || pending_.active || frames_to_fault_ > 0 || opts_.faults.empty()) return;
    std::uniform_int_distribution<size_t> pick(0, opts_.faults.size() - 1);
    Fault f = opts_.faults[pick(rng_)];
    if (!first_round_.empty()) {
        f = first_round_.back();
        first_round_.pop_back();
    }
    if (f == Fault::pause && session_.paused) f = Fault::stop_start;
    inject(f);
    std::uniform_int_distribution<uint32_t> gap(opts_.fault_gap_min, opts_.fault_gap_max);
    frames_to_fault_ = gap(rng_);
}

void Soak::inject(Fault f) {
    faults_.injected(f);
    last_fault_ = f;
    last_fault_at_ = Clock::now();
    Faults &cf = cam_->faults();
    const auto now = Clock::now();
    if (info(f).report != Report::none) pending_ = {true, f, now};
    switch (f) {
        case Fault::stall:
            cf.bulk_stall = true;
            break;
        case Fault::timeout:
            cf.bulk_no_data = true;
            break;
        case Fault::xfer_error: {
            const int which = std::uniform_int_distribution<int>(0, 2)(rng_);
            (which == 0 ? cf.bulk_errors : which == 1 ? cf.bulk_overflow : cf.bulk_gone) = 1;
            break;
        }
        case Fault::corrupt_header:
            hidden_before_ = cam_->stats().frames_hidden;
            cf.corrupt_headers = 1;
            break;
        case Fault::corrupt_payload:
            cf.corrupt_payloads = 1;
            break;
        case Fault::unplug:
            tb_->unplug(*cam_);
            break;
        case Fault::pause:
            pause_stream();
            break;
        case Fault::reshape:
            reshape_stream();
            break;
        case Fault::stop_start:
            restart_capture(f);
            break;
        case Fault::reset:
        case Fault::reset_live:
            reset_usb(f);
            break;
        case Fault::silence:
            cf.silence_ms = std::uniform_int_distribution<int>(1500, 3500)(rng_);
            break;
        case Fault::slow:
            slow_stream();
            break;
        case Fault::byte_loss:
            lose_bytes();
            break;
    }
}

void Soak::resolve(Clock::time_point at, const std::string &via) {
    if (!pending_.active) return;
    faults_.reported(pending_.fault, ms_between(pending_.at, at), via);
    pending_.active = false;
}

void Soak::check_deadline() {
    if (!pending_.active) return;
    const Report kind = info(pending_.fault).report;
    const auto limit = kind == Report::code ? kCodeDeadline : kLossDeadline;
    if (Clock::now() - pending_.at < limit) return;
    const Fault f = pending_.fault;
    // A damaged payload is seen only in a frame that is delivered: one the library dropped
    // for space carries its damage away, and the library cannot know.
    if (kind == Report::content)
        faults_.unseen(f);
    else
        faults_.unreported(f);
    pending_.active = false;
    if (kind == Report::code) {
        anomaly(std::string(info(f).name) + " was not reported within 5 s");
        recover_after_error(f, false);
    }
    cam_->faults().corrupt_headers = 0;
    cam_->faults().corrupt_payloads = 0;
}

// The capture ended with an error: book it, bring the camera back if it left, start again.
void Soak::recover_after_error(Fault f, bool reported) {
    const auto t0 = Clock::now();
    end_session(true);
    if (f == Fault::unplug) {
        close_device();
        tb_->replug(*cam_);
        if (!tb_->wait_present(*cam_, true, std::chrono::seconds(2)))
            anomaly("the camera did not come back after a replug");
        if (!open_device()) {
            fatal_ = true;
            return;
        }
    }
    cam_->clear_faults();
    if (!start_session()) {
        fatal_ = true;
        return;
    }
    if (reported) faults_.recovered(f, ms_between(t0, Clock::now()));
}

void Soak::restart_capture(Fault f) {
    const auto t0 = Clock::now();
    end_session(false);
    if (!start_session()) fatal_ = true;
    faults_.recovered(f, ms_between(t0, Clock::now()));
}

// Target 3 makes the camera leave the bus and come back under a new address; the library
// finds it again on the same port.
void Soak::reset_usb(Fault f) {
    const auto t0 = Clock::now();
    if (f == Fault::reset) end_session(false);
    if (!ravik_dev_reset(&dev_, 3)) anomaly("the USB interface reset failed");
    if (f == Fault::reset_live) end_session(true);
    if (!start_session()) fatal_ = true;
    faults_.recovered(f, ms_between(t0, Clock::now()));
}

// The camera holds its bytes for 100 to 700 ms: the transfers time out once at most (32 of
// them, below the library's limit of 64), and the capture goes on.
void Soak::pause_stream() {
    session_.paused = true;
    if (release_.joinable()) release_.join();
    const int ms = std::uniform_int_distribution<int>(100, 700)(rng_);
    Faults &cf = cam_->faults();
    cf.bulk_no_data = true;
    release_ = std::thread([&cf, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        cf.bulk_no_data = false;
    });
}

// From now on frames go whole, several behind one header, or split over several headers.
void Soak::reshape_stream() {
    StreamConfig sc = cam_->stream();
    const int shape = std::uniform_int_distribution<int>(0, 3)(rng_);
    sc.policy = static_cast<PayloadPolicy>(shape);
    sc.frames_per_payload = std::uniform_int_distribution<uint32_t>(2, 3)(rng_);
    sc.split_bytes = std::uniform_int_distribution<uint32_t>(20000, 300000)(rng_);
    cam_->set_stream(sc);
    ++reshapes_;
}

// Two to four seconds at 2 or 5 frames a second, then the soak's rate again.
void Soak::slow_stream() {
    if (release_.joinable()) release_.join();
    StreamConfig sc = cam_->stream();
    sc.fps = std::uniform_int_distribution<int>(0, 1)(rng_) ? 2.0 : 5.0;
    cam_->set_stream(sc);
    const int ms = std::uniform_int_distribution<int>(2000, 4000)(rng_);
    ravik::sim::Camera *cam = cam_;
    const double fps = opts_.fps;
    release_ = std::thread([cam, ms, fps] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        StreamConfig back = cam->stream();
        back.fps = fps;
        cam->set_stream(back);
    });
}

// Bytes lost a frame or two ahead of what the camera has sent: 1, 35, 36, 512 bytes or 5 to
// 70 kB, anywhere in a frame, its header or the next one.
void Soak::lose_bytes() {
    static const int kSizes[] = {1, 35, 36, 512, 0};
    int n = kSizes[std::uniform_int_distribution<int>(0, 4)(rng_)];
    if (n == 0) n = std::uniform_int_distribution<int>(5000, 70000)(rng_);
    const uint64_t sent = cam_->stats().bytes_streamed - session_.camera_at_start.bytes_streamed;
    const uint32_t frame = cam_->frame_bytes();
    Faults &cf = cam_->faults();
    cf.drop_count = n;
    cf.drop_at = int64_t(sent + 2 * uint64_t(frame) +
                         std::uniform_int_distribution<uint32_t>(0, frame - 1)(rng_));
    ++losses_;
}

void Soak::anomaly(const std::string &what) {
    ++anomaly_count_;
    char ctx[160];
    std::snprintf(ctx, sizeof ctx, " (frame %llu, capture %llu, last fault %s %.0f ms before)",
                  static_cast<unsigned long long>(delivered_),
                  static_cast<unsigned long long>(captures_), info(last_fault_).name,
                  ms_between(last_fault_at_, Clock::now()));
    if (anomalies_.size() < 30) anomalies_.push_back(what + ctx);
    if (opts_.progress) std::fprintf(stderr, "soak: %s%s\n", what.c_str(), ctx);
}

// --- memory and the run ------------------------------------------------------------------

// Frames ready in the library right now (the one being assembled is there nearly always, and
// is left in; reading it would race with the event thread).
uint64_t Soak::buffered_bytes() {
    return uint64_t(framer_state(&dev_).frames_ready) * cam_->frame_bytes();
}

void Soak::progress() {
    const uint64_t tenth = std::max<uint64_t>(1, opts_.frames / 10);
    if (!opts_.progress || delivered_ < next_progress_) return;
    next_progress_ = delivered_ + tenth;
    std::fprintf(stderr, "soak: %llu frames, %.1f MiB resident\n",
                 static_cast<unsigned long long>(delivered_), mib(resident_bytes()));
}

bool Soak::run() {
    t_start_ = Clock::now();
    if (!set_up() || !start_session()) return false;
    memory_.at_start();
    first_round_ = opts_.faults;
    std::shuffle(first_round_.begin(), first_round_.end(), rng_);
    std::uniform_int_distribution<uint32_t> gap(opts_.fault_gap_min, opts_.fault_gap_max);
    frames_to_fault_ = gap(rng_);
    while (delivered_ < opts_.frames && !fatal_) {
        const uint64_t before = delivered_;
        fetch();
        check_deadline();
        maybe_inject();
        if (delivered_ == before) continue;
        // Memory is measured once every fault class has had its turn: the first of each
        // brings buffers to the sizes they keep (camera FIFO, stream shapes, new threads).
        if (!memory_.begun() && first_round_.empty() && !pending_.active &&
            delivered_ >= opts_.warmup_frames)
            memory_.begin(delivered_);
        memory_.at_frame(delivered_, buffered_bytes());
        progress();
    }
    if (release_.joinable()) release_.join();
    end_session(false);
    memory_.at_end();
    t_end_ = Clock::now();
    close_device();
    return !fatal_;
}

bool Soak::report(FILE *out) const {
    const double secs = std::chrono::duration<double>(t_end_ - t_start_).count();
    std::fprintf(out, "ravik-soak: %llu frames from a virtual %s camera, seed %llu\n",
                 static_cast<unsigned long long>(delivered_), opts_.camera.c_str(),
                 static_cast<unsigned long long>(opts_.seed));
    std::fprintf(out,
                 "  %.1f s, %.0f frames/s delivered and decoded; %llu captures (%llu ended "
                 "by an error), %llu stream reshapes, %llu byte losses\n",
                 secs, secs > 0 ? double(delivered_) / secs : 0.0,
                 static_cast<unsigned long long>(captures_),
                 static_cast<unsigned long long>(captures_by_error_),
                 static_cast<unsigned long long>(reshapes_),
                 static_cast<unsigned long long>(losses_));

    std::fprintf(out, "\nframe accounting (all captures)\n");
    print_account(out, account_);
    std::fprintf(out, "\ndelivered frames\n");
    print_checks(out, checks_);
    std::fprintf(out, "\nfaults\n");
    faults_.print(out);

    std::fprintf(out, "\nresident memory\n");
    memory_.print(out);

    std::vector<std::string> failed;
    if (fatal_) failed.push_back("the run could not go on");
    if (account_.lost() != 0) failed.push_back("frames unaccounted for");
    if (delivered_ < opts_.frames) failed.push_back("fewer frames delivered than asked");
    if (checks_.decode_wrong || checks_.wrong_size || checks_.out_of_order ||
        checks_.taken_by_error || checks_.spliced)
        failed.push_back("delivered frames failed their checks");
    if (faults_.unreported_total() > 0) failed.push_back("faults went unreported");
    if (anomaly_count_ > 0) failed.push_back("anomalies");
    if (opts_.max_rss_growth_mib >= 0 && memory_.growth_mib() > opts_.max_rss_growth_mib)
        failed.push_back("resident memory grew more than " +
                         std::to_string(opts_.max_rss_growth_mib) + " MiB");

    std::fprintf(out, "\nanomalies: %llu\n", static_cast<unsigned long long>(anomaly_count_));
    for (const auto &a : anomalies_) std::fprintf(out, "  %s\n", a.c_str());
    if (failed.empty()) {
        std::fprintf(out, "result: PASS\n");
        return true;
    }
    std::fprintf(out, "result: FAIL:");
    for (const auto &f : failed) std::fprintf(out, " %s;", f.c_str());
    std::fprintf(out, "\n");
    return false;
}

}  // namespace soak
