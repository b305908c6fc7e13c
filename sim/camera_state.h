// Internal state of the camera model, shared by the camera_*.cpp units. Every function here
// runs with Camera::mu_ held.
#pragma once

#include <deque>
#include <random>

#include "camera.h"

namespace ravik::sim {

inline void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

using Clock = std::chrono::steady_clock;

// Phase of an EPC pixel (units of 1/30000 period, not wrapped) seeing distance d with its own
// offset (phase units at 12 MHz): d x per_metre + delay (sensor delay and drift) + offset x
// per_offset.
struct EpcPhaseModel {
    double per_metre = 0, delay = 0, per_offset = 1;
    double phase(double d, double offset) const {
        return d * per_metre + delay + offset * per_offset;
    }
};

// Outcome of one command inside the firmware.
struct CmdResult {
    bool ok = true;
    std::string text;           // failure text
    std::vector<uint8_t> data;  // reply of a read
};

inline CmdResult cmd_fail(std::string text) {
    CmdResult r;
    r.ok = false;
    r.text = std::move(text);
    return r;
}

struct RuleSlot {
    CommandFault rule;
    int matched = 0;
    int applied = 0;
};

struct Download {
    enum class Phase { idle, refused, ready, erasing, receiving, done };
    Phase phase = Phase::idle;
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;
    uint32_t next = 0;  // chunk expected next
    uint32_t chunks = 0;
    std::vector<uint8_t> data;
};

struct Camera::State {
    State(const CameraConfig &c, Faults &f, ChipKind k);

    const CameraConfig &cfg;
    Faults &faults;
    ChipKind chip;

    // last-command status record
    uint8_t last_code = 0;
    uint8_t last_sub = 0;
    uint8_t status = kStatusDone;
    std::string status_text;
    int busy_owed = 0;  // busy answers still owed for the last command
    bool mismatch_pending = false;
    bool restart_pending = false;  // board restart once the reset's status was reported
    uint8_t mismatch_code = 0, mismatch_sub = 0;

    std::vector<RuleSlot> rules;
    std::vector<Command> log;
    CameraStats stats;

    // parameters
    std::map<uint8_t, std::vector<uint8_t>> params;
    std::vector<uint8_t> param_request;  // ids of the pending parameter read
    bool param_request_valid = false;
    uint8_t mode = kDevModeNormal;

    // registers: target 1 is the chip (256 byte-wide registers kept as words)
    std::array<uint32_t, 256> chip_regs{};
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> other_regs;
    bool reg_read_valid = false;
    uint8_t reg_read_target = 0;
    uint32_t reg_read_first = 0;
    uint32_t reg_read_count = 0;

    // EPC behaviour behind the chip registers
    std::array<uint8_t, 256> info_mem{};
    uint8_t info_addr = 0;
    uint8_t dll_lock = 1;
    std::array<uint8_t, 6> dll_codes{};

    // flash and data actions
    std::map<uint8_t, FlashBlock> flash;
    Download dl;
    int erase_acks_left = 0;
    int last_chunk = -1;  // index of the chunk just received, for ack faults
    uint8_t info_type = 0;
    uint32_t upload_cursor = 0;
    uint32_t upload_request = 0;
    mutable std::vector<uint8_t> calib_pkg;
    bool calib_auto = false;  // the EPC package is the camera's own (rebuilt with its chip ids)
    const std::vector<uint8_t> &package() const;

    // stream
    StreamConfig stream;
    Scene scene;
    bool capturing = false;
    bool halted = false;
    uint64_t sourced = 0;  // frames taken from StreamConfig::source since capture start
    bool source_ended = false;
    uint32_t frame_limit = 0;  // 0: continuous
    uint32_t frames_left = 0;
    uint16_t hdr_idx = 0;
    uint16_t fr_idx = 0;
    uint32_t unit_counter = 0;  // for the mixed policy
    Clock::time_point next_frame{};
    Clock::time_point silent_until{};  // Faults::silence_ms: nothing is produced before it
    std::vector<uint8_t> fifo;         // produced, not yet delivered
    size_t fifo_pos = 0;
    std::deque<uint64_t> boundaries;  // stream offsets where payloads end
    uint64_t produced = 0;            // bytes produced since capture start (before faults)
    uint64_t delivered = 0;           // bytes handed to the host since capture start
    bool calib_sent = false;
    std::vector<uint8_t> frame_cache;
    bool frame_cache_valid = false;
    uint8_t frame_cache_mod = 0;  // modulation clock register the cached frame was made with
    std::mt19937 rng;

    // Frames announced by one frame-bound header and not yet settled (camera_ledger.cpp).
    struct FrameRun {
        uint64_t first_byte = 0;  // stream offset (in delivered bytes) of the first frame's data
        uint32_t stride = 0;      // frame size
        uint32_t frames = 0;
        uint16_t fr_idx = 0;  // of the first frame
        bool hidden = false;  // the header was damaged
    };
    std::deque<FrameRun> runs;
    std::mt19937 fault_rng{20240611};

    // --- command protocol (camera_protocol.cpp)
    ControlReply control(const uint8_t setup[8], const uint8_t *payload, size_t len,
                         std::vector<BusEvent> *events);
    std::vector<uint8_t> status_reply();
    CmdResult execute(bool write, uint8_t code, uint16_t sub, const uint8_t *p, size_t n,
                      uint16_t wlen, std::vector<BusEvent> *events);
    CmdResult cmd_dev(bool write, uint16_t sub, const uint8_t *p, size_t n, uint16_t wlen,
                      std::vector<BusEvent> *events);
    CmdResult cmd_reg(bool write, uint16_t sub, const uint8_t *p, size_t n, uint16_t wlen);

    // --- parameters (camera_params.cpp)
    void init_params();
    CmdResult param_set(const uint8_t *p, size_t n);
    CmdResult param_request_ids(const uint8_t *p, size_t n);
    CmdResult param_read(uint16_t wlen);
    std::vector<uint8_t> param_value(uint8_t id) const;

    // --- registers (camera_registers.cpp)
    void init_registers();
    bool reg_write(uint8_t target, uint32_t n, uint32_t v, std::string *err);
    uint32_t reg_read(uint8_t target, uint32_t n);

    // --- data actions and flash (camera_data.cpp)
    void init_flash();
    CmdResult data_action(bool write, uint16_t sub, const uint8_t *p, size_t n, uint16_t wlen);
    std::vector<uint8_t> ack_record();

    // --- stream (camera_stream.cpp)
    void start_capture(uint32_t frames, Clock::time_point now);
    void stop_capture();
    void produce(Clock::time_point now, size_t want);
    bool silenced(Clock::time_point now);
    void queue_frames(const std::vector<std::vector<uint8_t>> &frames, uint16_t first_idx,
                      uint32_t frame_size, uint16_t format);
    void queue_payload(const StreamHeader &h, const uint8_t *payload);
    size_t append_stream(const uint8_t *p, size_t n);  // bytes dropped
    size_t fifo_size() const { return fifo.size() - fifo_pos; }
    BulkRead bulk_in(uint8_t ep, uint8_t *urb, size_t len, size_t filled, Clock::time_point now);
    Clock::time_point next_data_time(Clock::time_point now);
    uint32_t frame_bytes() const;
    uint16_t default_format() const;
    std::vector<uint8_t> render(uint16_t idx);
    void render_opt(std::vector<uint8_t> &out, bool noisy);
    void render_epc(std::vector<uint8_t> &out, bool noisy);
    void produce_sourced(Clock::time_point now);

    // --- stream damage and the frame ledger (camera_ledger.cpp)
    bool damage_header(const StreamHeader &h, std::array<uint8_t, kStreamHdrLen> *hdr);
    void damage_payload(uint32_t len);                    // a byte of the payload just queued
    void ledger_add(const StreamHeader &h, bool hidden);  // after the payload was queued
    void ledger_settle();                                 // after bytes were delivered
    void ledger_close();                                  // the capture ends
    void hide(const FrameRun &r, uint32_t frames);        // the first frames of r are hidden

    // --- EPC sensor model (camera_epc.cpp)
    std::vector<float> pixel_offsets;  // per image pixel, phase units
    int epc_w() const;
    int epc_h() const;
    void init_epc();
    int epc_planes() const;            // DCS planes per frame: 2 gray-only, else 4
    double epc_modulation_hz() const;  // from the modulation clock register
    double epc_range_m() const;        // unambiguous range of that frequency
    double epc_drift_mm() const;       // drift per temperature unit
    // The sensor's phase response at a chip temperature and modulation frequency.
    EpcPhaseModel epc_phase_model(double temperature, double f_hz) const;
    std::vector<uint8_t> epc_calibration_package() const;
    std::vector<ZipEntry> epc_calibration_entries() const;
    std::vector<uint8_t> epc_calibration_set(double f_hz, double step_mm) const;
    std::string epc_file(const char *kind, int set) const;

    // --- faults (camera_faults.cpp)
    const CommandFault *match_rule(bool write, uint8_t code, uint16_t sub);
    void power_on_reset();
};

}  // namespace ravik::sim
