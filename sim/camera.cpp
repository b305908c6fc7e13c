// Camera: the public face of the model. Each call takes the camera's lock and hands over to
// the internal state (camera_state.h); bus requests are delivered after the lock is released.
#include "camera.h"

#include <cmath>

#include "camera_state.h"

namespace ravik::sim {

namespace {

// An explicit chip in the configuration wins. Otherwise the product text decides, and a product
// that chip_from_product cannot place ends up as opt8241, so construction never fails for want of
// a chip.
ChipKind resolve_chip(const CameraConfig &cfg) {
    if (cfg.chip) return *cfg.chip;
    return chip_from_product(cfg.product).value_or(ChipKind::opt8241);
}

}  // namespace

// The chip is resolved from cfg_, not cfg, because cfg has already been moved from. This relies on
// cfg_ being declared before chip_ in the class, since members are initialised in declaration
// order.
Camera::Camera(CameraConfig cfg) : cfg_(std::move(cfg)), chip_(resolve_chip(cfg_)) {
    st_ = std::make_unique<State>(cfg_, faults_, chip_);
}

// Defaulted here rather than in the header because unique_ptr needs the complete State type to
// delete it.
Camera::~Camera() = default;

Camera::HostTurn::HostTurn(const Camera &cam) : cam_(cam) {
    cam_.hosts_waiting_.fetch_add(1);
    lk_ = std::unique_lock<std::mutex>(cam_.mu_);
    cam_.hosts_waiting_.fetch_sub(1);
}

Camera::HostTurn::~HostTurn() {
    lk_.unlock();
    cam_.host_done_.notify_all();
}

ControlReply Camera::control(const uint8_t setup[8], const uint8_t *payload, size_t payload_len) {
    std::vector<BusEvent> events;
    ControlReply r;
    {
        HostTurn lk(*this);
        r = st_->control(setup, payload, payload_len, &events);
    }
    if (!events.empty()) {
        std::function<void(BusEvent)> fn;
        {
            std::lock_guard<std::mutex> lk(listener_mu_);
            fn = bus_listener_;
        }
        if (fn)
            for (BusEvent e : events) fn(e);
    }
    return r;
}

BulkRead Camera::bulk_in(uint8_t ep, uint8_t *buf, size_t cap,
                         std::chrono::steady_clock::time_point now) {
    // The buffer is treated as a fresh URB of cap bytes with nothing filled. The lock is left to
    // the other overload, as taking mu_ twice on one thread would deadlock.
    return bulk_in(ep, buf, cap, 0, now);
}

BulkRead Camera::bulk_in(uint8_t ep, uint8_t *urb_buf, size_t urb_len, size_t filled,
                         std::chrono::steady_clock::time_point now) {
    std::unique_lock<std::mutex> lk(mu_);
    host_done_.wait(lk, [this] { return hosts_waiting_.load() == 0; });
    return st_->bulk_in(ep, urb_buf, urb_len, filled, now);
}

std::chrono::steady_clock::time_point Camera::next_data_time(
    std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lk(mu_);
    return st_->next_data_time(now);
}

void Camera::clear_halt(uint8_t ep) {
    HostTurn lk(*this);
    if (ep == kBulkInEp) {
        st_->halted = false;
        faults_.bulk_stall = false;
    }
}

void Camera::set_bus_listener(std::function<void(BusEvent)> fn) {
    std::lock_guard<std::mutex> lk(listener_mu_);
    bus_listener_ = std::move(fn);
}

void Camera::power_on_reset() {
    HostTurn lk(*this);
    st_->power_on_reset();
}

void Camera::add_fault(CommandFault f) {
    HostTurn lk(*this);
    st_->rules.push_back({std::move(f), 0, 0});
}

void Camera::clear_faults() {
    HostTurn lk(*this);
    st_->rules.clear();
    Faults &f = faults_;
    f.busy_replies = 0;
    f.hang_commands = 0;
    f.param_len_over_18 = 0;
    f.interface0_busy = false;
    f.reenum_fail = false;
    f.reenum_extra_delay_ms = 0;
    f.bulk_stall = false;
    f.bulk_errors = 0;
    f.bulk_gone = 0;
    f.bulk_overflow = 0;
    f.bulk_no_data = false;
    f.corrupt_at = -1;
    f.corrupt_every = 0;
    f.drop_at = -1;
    f.drop_count = 0;
    f.hdr_idx_gap = 0;
    f.fr_idx_gap = 0;
    f.skip_frames = 0;
    f.silence_ms = 0;
    f.corrupt_headers = 0;
    f.corrupt_payloads = 0;
    f.ack_repeat_at = -1;
    f.ack_skip_at = -1;
    f.ack_bad_status = -1;
    f.refuse_start = false;
    f.refuse_erase = false;
    f.refuse_chunks = false;
    f.refuse_data_mode = false;
    f.refuse_normal_mode = false;
    f.calib_invalid = false;
    f.calib_bad_type = false;
    f.calib_truncated = false;
    f.calib_not_streamed = false;
    f.calib_corrupt_archive = false;
    f.calib_size_override = -1;
    f.calib_data_size_override = -1;
    st_->halted = false;
}

std::vector<Command> Camera::commands() const {
    HostTurn lk(*this);
    return st_->log;
}

std::vector<Command> Camera::commands(uint8_t code) const {
    HostTurn lk(*this);
    std::vector<Command> out;
    for (const auto &c : st_->log)
        if (c.code == code) out.push_back(c);
    return out;
}

std::vector<Command> Camera::commands(uint8_t code, uint16_t sub) const {
    HostTurn lk(*this);
    std::vector<Command> out;
    for (const auto &c : st_->log)
        if (c.code == code && c.sub == sub) out.push_back(c);
    return out;
}

void Camera::clear_commands() {
    HostTurn lk(*this);
    st_->log.clear();
}

bool Camera::capturing() const {
    HostTurn lk(*this);
    return st_->capturing;
}

uint8_t Camera::device_mode() const {
    HostTurn lk(*this);
    return st_->mode;
}

CameraStats Camera::stats() const {
    HostTurn lk(*this);
    return st_->stats;
}

uint32_t Camera::reg(uint8_t target, uint32_t n) const {
    HostTurn lk(*this);
    if (target == 1) return n < 256 ? st_->chip_regs[n] : 0;  // no read side effects
    auto it = st_->other_regs.find({target, n});
    return it == st_->other_regs.end() ? 0 : it->second;
}

void Camera::set_reg(uint8_t target, uint32_t n, uint32_t v) {
    HostTurn lk(*this);
    if (target == 1) {
        if (n < 256) st_->chip_regs[n] = uint8_t(v);
    } else {
        st_->other_regs[{target, n}] = v;
    }
}

std::optional<std::vector<uint8_t>> Camera::param(uint8_t id) const {
    HostTurn lk(*this);
    if (id == kParamDevMode || id == kParamCalibInfo) return st_->param_value(id);
    auto it = st_->params.find(id);
    if (it == st_->params.end()) return std::nullopt;
    return it->second;
}

void Camera::set_param(uint8_t id, std::vector<uint8_t> value) {
    HostTurn lk(*this);
    if (value.size() > kParamValueMax) value.resize(kParamValueMax);
    if (id == kParamDevMode && !value.empty()) st_->mode = value[0];
    st_->params[id] = std::move(value);
    // The camera's own package names its files after the chip ids.
    if (id == kParamChipInfo && st_->calib_auto) st_->calib_pkg = st_->epc_calibration_package();
}

std::optional<FlashBlock> Camera::flash_block(uint8_t type) const {
    HostTurn lk(*this);
    auto it = st_->flash.find(type);
    if (it == st_->flash.end()) return std::nullopt;
    return it->second;
}

void Camera::set_flash_block(uint8_t type, FlashBlock b) {
    HostTurn lk(*this);
    if (b.addr == 0) b.addr = 0x00100000u + uint32_t(type) * 0x01000000u;
    st_->flash[type] = std::move(b);
}

void Camera::erase_flash_block(uint8_t type) {
    HostTurn lk(*this);
    st_->flash.erase(type);
}

void Camera::set_scene(Scene s) {
    HostTurn lk(*this);
    st_->scene = std::move(s);
    st_->rng.seed(st_->scene.seed);
    st_->frame_cache_valid = false;
}

void Camera::set_stream(StreamConfig s) {
    HostTurn lk(*this);
    st_->stream = s;
    st_->frame_cache_valid = false;
}

StreamConfig Camera::stream() const {
    HostTurn lk(*this);
    return st_->stream;
}

void Camera::set_calibration_package(std::vector<uint8_t> pkg) {
    HostTurn lk(*this);
    st_->calib_pkg = std::move(pkg);
    st_->calib_auto = false;
}

std::vector<uint8_t> Camera::calibration_package() const {
    HostTurn lk(*this);
    return st_->package();
}

std::vector<ZipEntry> Camera::epc_calibration_entries() const {
    HostTurn lk(*this);
    return st_->epc_calibration_entries();
}

void Camera::set_dll_result(uint8_t lock_status, std::array<uint8_t, 6> codes) {
    HostTurn lk(*this);
    st_->dll_lock = lock_status;
    st_->dll_codes = codes;
}

void Camera::set_info_memory(uint8_t addr, uint8_t value) {
    HostTurn lk(*this);
    st_->info_mem[addr] = value;
}

std::string Camera::epc_image_file(int set) const {
    HostTurn lk(*this);
    return st_->epc_file("images_drnu", set);
}

std::string Camera::epc_param_file(int set) const {
    HostTurn lk(*this);
    return st_->epc_file("drnu_param", set);
}

double Camera::expected_distance(int x, int y) const {
    HostTurn lk(*this);
    const bool opt = chip_ == ChipKind::opt8241;
    const int w = opt ? kOptWidth : st_->epc_w(), h = opt ? kOptHeight : st_->epc_h();
    const double range = opt ? kOptRangeM : st_->epc_range_m();
    const double d = st_->scene.distance ? st_->scene.distance(x, y, w, h) : 1.5;
    double m = std::fmod(d, range);
    if (m < 0) m += range;
    return m;
}

std::array<double, 3> Camera::expected_point(int x, int y) const {
    HostTurn lk(*this);
    const bool opt = chip_ == ChipKind::opt8241;
    const int w = opt ? kOptWidth : st_->epc_w(), h = opt ? kOptHeight : st_->epc_h();
    return st_->scene.point(x, y, w, h);
}

std::vector<uint8_t> Camera::render_frame(uint16_t fr_idx) {
    HostTurn lk(*this);
    return st_->render(fr_idx);
}

uint32_t Camera::frame_bytes() const {
    HostTurn lk(*this);
    return st_->frame_bytes();
}

}  // namespace ravik::sim
