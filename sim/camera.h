// Virtual camera model: the firmware side of the USB camera, without any USB plumbing.
//
// A Camera answers control transfers (setup packet + payload), keeps registers, parameters,
// the last-command status record, flash blocks and the streaming state, and produces the bulk
// byte stream of stream headers and payloads. It knows nothing of umockdev: the usbfs glue
// (usbfs_glue.h) moves bytes between it and the emulated device node, and unit tests drive it
// directly.
//
// Every public member function is thread-safe (one internal std::mutex); fault switches are
// atomics that a test may flip at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravik::sim {

// ---------------------------------------------------------------------------------------------
// Wire constants of the camera

inline constexpr uint16_t kVendorId = 0x111B;
inline constexpr uint16_t kProductId = 0x1238;
inline constexpr uint8_t kBulkInEp = 0x81;

inline constexpr uint8_t kReqWrite = 0x22;  // host to device, class, endpoint
inline constexpr uint8_t kReqRead = 0xA2;   // device to host, class, endpoint

inline constexpr uint8_t kCmdStatus = 0xB0;
inline constexpr uint8_t kCmdDev = 0xC0;
inline constexpr uint8_t kCmdReg = 0xC2;
inline constexpr uint8_t kCmdData = 0xCC;

inline constexpr uint8_t kStatusFail = 0xFF;
inline constexpr uint8_t kStatusBusy = 0xFE;
inline constexpr uint8_t kStatusDone = 0x00;

inline constexpr size_t kStatusReplyLen = 63;
inline constexpr size_t kStatusTextLen = 60;
inline constexpr size_t kParamItemLen = 20;
inline constexpr size_t kParamValueMax = 18;
inline constexpr size_t kStreamHdrLen = 36;
inline constexpr uint16_t kStreamSync = 0x98FB;
inline constexpr uint32_t kMaxPayloadLen = 0xFFFFF;

inline constexpr uint8_t kParamDevMode = 0;
inline constexpr uint8_t kParamVendor = 2;
inline constexpr uint8_t kParamProduct = 3;
inline constexpr uint8_t kParamSerial = 5;
inline constexpr uint8_t kParamChipInfo = 7;
inline constexpr uint8_t kParamCalibInfo = 8;
inline constexpr uint8_t kParamFrameMode = 10;
inline constexpr uint8_t kParamIntgTime = 13;
inline constexpr uint8_t kParamTemperature = 15;
inline constexpr uint8_t kDevModeNormal = 0;
inline constexpr uint8_t kDevModeDataUp = 9;

inline constexpr uint32_t kChunkSize = 1018;       // download chunk
inline constexpr uint32_t kPayloadPieceMax = 450;  // upload piece
inline constexpr uint8_t kAckDownload = 1;
inline constexpr uint8_t kAckReady = 3;
inline constexpr uint8_t kAckErasing = 4;
inline constexpr uint8_t kAckRefused = 2;  // start record refused (version not newer, too big)

// OPT8241 frames: 320 x 240 words; phase 12 bits over the unambiguous range of 48 MHz.
inline constexpr int kOptWidth = 320;
inline constexpr int kOptHeight = 240;
inline constexpr double kOptRangeM = 3.122838;

// ---------------------------------------------------------------------------------------------
// Helpers shared by the model, the glue and the tests

// Fletcher-16 of the first 34 header bytes: low byte sum1, high byte sum2.
uint16_t fletcher16(const uint8_t *data, size_t len);
// CRC-16/XMODEM (poly 0x1021, init 0, MSB first).
uint16_t crc16_xmodem(const uint8_t *data, size_t len);
// CRC-32 (IEEE, as used by ZIP).
uint32_t crc32_ieee(const uint8_t *data, size_t len);

// One stream header in host terms; encode() fills sync and checksum.
struct StreamHeader {
    uint16_t idx = 0;
    uint32_t len = 0;
    uint32_t frame_size = 0;
    uint16_t fr_idx = 0;
    uint16_t frame_format = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::array<uint16_t, 4> sensor{};
    uint32_t reserved = 0;
    uint16_t flags = 0;  // bit 0: frame_bound

    std::array<uint8_t, kStreamHdrLen> encode() const;
    // Parses 36 bytes; false when sync or checksum do not match.
    static bool decode(const uint8_t *p, StreamHeader *out);
};

// A minimal ZIP writer for calibration packages: stored or deflated entries, any name (also
// hostile ones such as "../x"), and the Unix mode in the external attributes.
inline constexpr uint32_t kUnixSymlink = 0120777;  // a link; the entry's data is its target
struct ZipEntry {
    std::string name{};
    std::vector<uint8_t> data{};
    bool deflate = false;
    uint32_t unix_mode = 0;  // 0: 040755 for a name ending in "/", else 0100644
};
std::vector<uint8_t> make_zip(const std::vector<ZipEntry> &entries);

// Calibration package: 17-byte header (valid, -, type 1 = ZIP, version, file size, data size,
// checksum) followed by the archive.
std::vector<uint8_t> make_calibration_package(const std::vector<uint8_t> &zip, uint32_t version);

// ---------------------------------------------------------------------------------------------
// Configuration

// Serial number n of the virtual cameras: "SN00001", "SN00002", ...
std::vector<uint8_t> serial_number(int n);

enum class ChipKind { opt8241, epc660, epc635 };

// Chip kind from the product's middle field: "T0" the OPT8241, "E1" and "E2" the EPC660;
// nullopt for anything else. An EPC635 camera is asked for through CameraConfig::chip.
std::optional<ChipKind> chip_from_product(const std::string &product);

// The camera's lens as the scenes see it: the lens of the EPC cameras (a wide-angle lens of
// about 53 by 41 degrees with barrel distortion, Brown-Conrady k1, k2, p1, p2, k3), its matrix
// scaled from the 640 x 480 it was measured at to the image size. Every virtual camera has it.
struct SceneLens {
    double fx = 0, fy = 0, cx = 0, cy = 0;  // pixels, pixel centres at whole numbers
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
    static SceneLens for_size(int w, int h);
    // Unit direction of pixel (x, y)'s line of sight: z along the optical axis, x to the right,
    // y downwards.
    std::array<double, 3> ray(double x, double y) const;
};
// SceneLens::for_size(w, h).ray(x, y), from a table kept per image size.
std::array<double, 3> scene_ray(int x, int y, int w, int h);

// What the camera sees in front of it. distance(x, y, w, h) is the length of pixel (x, y)'s line
// of sight to the first surface, in metres (what a time-of-flight sensor measures; 0 where
// nothing is hit). reflectivity is the fraction of full-scale amplitude the surface returns:
// 0 is black (no light comes back), values above 1 drive the samples into the ADC's limits
// (saturation). ambient 0..1 is background light, as a fraction of half the ADC range added
// to every DCS sample.
struct Scene {
    std::function<double(int x, int y, int width, int height)> distance{};
    std::function<double(int x, int y, int width, int height)> reflectivity{};
    double ambient = 0.0;
    double distance_noise_m = 0.0;  // standard deviation of a Gaussian distance noise
    double amplitude_noise = 0.0;   // standard deviation, as a fraction of full scale
    uint32_t seed = 1;

    // Every line of sight equally long.
    static Scene plane(double distance_m, double reflectivity = 0.5);
    // Distance rising linearly along x from near_m (column 0) to far_m (last column).
    static Scene ramp(double near_m, double far_m, double reflectivity = 0.5);
    // Flat wall square to the optical axis at distance_m: off-axis pixels see it farther away.
    static Scene wall(double distance_m, double reflectivity = 0.5);
    // Flat wall through the axis point at distance_m, turned by angle_deg about the vertical
    // (positive: its right side farther away).
    static Scene tilted_wall(double distance_m, double angle_deg, double reflectivity = 0.5);
    // A cube of side size_m standing on a floor height_m below the camera, its front face
    // box_m ahead, before a wall at wall_m; box, floor and wall reflect 0.8, 0.3 and 0.5.
    static Scene box_on_floor(double height_m, double box_m, double size_m, double wall_m);
    // Facing wall painted in squares of cell_px pixels of two reflectivities.
    static Scene checkerboard(double distance_m, double refl_a, double refl_b, int cell_px);
    // Equal distances; the left quarter black (no return), a glare patch in the centre (1.6,
    // saturating), the rest at `reflectivity`.
    static Scene dark_and_bright(double distance_m, double reflectivity = 0.5);

    Scene &with_ambient(double level);
    Scene &with_noise(double distance_sd_m, double amplitude_sd = 0.0);

    // Where pixel (x, y)'s line of sight meets the scene, in metres in the camera's frame (as
    // SceneLens::ray); (0, 0, 0) where nothing is hit.
    std::array<double, 3> point(int x, int y, int width, int height) const;
};

// A frame handed to the stream instead of one rendered from the scene (replaying a recording).
struct SourcedFrame {
    std::vector<uint8_t> bytes{};  // the raw frame; its size is the header's frame size
    uint16_t format = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    // The header's frame index (the camera's count goes on from it) and sensor words; none:
    // the camera's own.
    std::optional<uint16_t> fr_idx{};
    std::optional<std::array<uint16_t, 4>> sensor{};
};
// Called (with the camera's lock held) for frame n since capture start; false: no frame n, the
// stream ends there.
using FrameSource = std::function<bool(uint64_t n, SourcedFrame *out)>;

// How frames are cut into payloads.
enum class PayloadPolicy {
    one_frame,    // one header per frame
    multi_frame,  // frames_per_payload whole frames behind one header
    split,        // each frame spread over payloads of at most split_bytes (continuation headers)
    mixed,        // alternately a multi-frame payload and a split frame
};

// When a bulk IN URB completes.
enum class UrbCompletion {
    when_full,       // only when its buffer is full
    at_payload_end,  // when full or at the end of a payload
    when_idle,       // when full or when the camera has no more bytes ready right now
};

struct StreamConfig {
    double fps = 30.0;  // frames per second; 0: as fast as the host reads
    PayloadPolicy policy = PayloadPolicy::one_frame;
    uint32_t frames_per_payload = 3;
    uint32_t split_bytes = 100000;  // payload limit of split frames (also caps at 0xFFFFF)
    UrbCompletion completion = UrbCompletion::when_idle;
    uint16_t first_hdr_idx = 0;  // idx of the first header after capture start
    uint16_t first_fr_idx = 0;   // fr_idx of the first frame after capture start
    int frame_format = -1;       // -1: the chip's default (OPT8241 0, EPC 2)
    int width = -1;              // header width/height; -1: the chip's image size
    int height = -1;
    // EPC: chip temperatures; all 0 stands for EpcModel::temperature in every word.
    std::array<uint16_t, 4> sensor_words{0, 0, 0, 0};
    uint32_t reserved_word = 0;
    // Random upper nibbles in the OPT8241 words' 16-bit halves (only 12 bits carry data).
    bool opt_noise_high_bits = false;
    size_t fifo_bytes = 8u << 20;  // camera buffer; frames are dropped while it is full
    // Frames to send instead of rendering the scene; the payload policy is one frame per
    // header and frames_per_payload is not used.
    FrameSource source{};
};

struct ChipInfo {
    uint16_t part_version = 0;  // EPC: part type (IC version)
    uint16_t chip_id = 0;
    uint16_t wafer_id = 0;
};

// How an EPC sensor turns distance into phase, and how its factory calibration was taken.
//
// Phase of a pixel, in units of 1/30000 of the modulation period (the period spans c / 2f, about
// 12.49 m at 12 MHz; f follows the chip's modulation clock register):
//   phase = distance / range x 30000 + sensor delay + pixel offset + drift x (T - T_cal)
// The delay and the pixel offsets are times (given here in phase units at 12 MHz); the drift is
// a length per temperature unit. T is the chip temperature, T_cal the one of the calibration.
//
// Factory calibration: the camera faces the wall of a calibration box 0.295 m away while a delay
// line lengthens the light path in steps of calib_step_mm; image k is the noiseless phase of
// every pixel at 0.295 m + k steps, at T_cal and 12 MHz. The images, the mean of image 0, T_cal
// and the step are what the calibration package stores in "calib_and_param.bin". The factory
// calibrates 24 MHz alike, in steps of calib_step_24mhz_mm that keep the images within its
// 6.2 m period, and stores that set as the library's "_20" files beside it (calib_24mhz). The
// library's default phase offset (-6600) undoes a sensor delay of 6600 when no calibration is
// loaded.
struct EpcModel {
    int16_t temperature = 361;        // chip temperature: header words, parameter 15, drift
    int16_t calib_temperature = 361;  // temperature the calibration was taken at
    double temp_coef_mm = 0;          // drift in mm per temperature unit; 0: 1.7 (EPC660),
                                      // 1.56131 (EPC635)
    double sensor_delay = 6600;       // phase units at 12 MHz
    double pixel_offset_spread = 0;   // per-pixel offsets, uniform in +-spread phase units
    uint32_t pixel_seed = 7;
    double calib_step_mm = 298.2;  // light path added per calibration image
    int calib_images = 30;
    bool calib_24mhz = true;             // the package also holds the 24 MHz set
    double calib_step_24mhz_mm = 200.0;  // its light path added per image
    bool calibration = true;        // store a calibration package (unless one is given explicitly)
    int16_t amplitude_full = 2000;  // DCS amplitude (ADC units) of reflectivity 1
    // Frame size; 0: the chip's own (320 x 240 for the EPC660, 160 x 60 for the EPC635).
    int width = 0;
    int height = 0;
};

struct CameraConfig {
    int bus = 1;
    int port = 1;
    int addr = 2;
    int speed_mbps = 480;  // 480 high speed (libusb 3), 12 full speed (2), 5000 super speed (4)
    std::string vendor = "RAVIK";
    std::string product = "RVK-T0-0001";
    // Empty: the testbed gives each camera a serial of its own (SN00001, SN00002, ...); a
    // camera without a testbed answers SN00001.
    std::vector<uint8_t> serial{};
    std::optional<ChipKind> chip{};       // default: from the product's middle field (E2: EPC660)
    std::optional<ChipInfo> chip_info{};  // default: per chip kind
    int reenum_delay_ms = 300;            // off the bus after a USB interface reset (target 3)
    int reenum_addr = 0;                  // address after re-enumeration; 0: previous + 1
    StreamConfig stream{};
    std::optional<Scene> scene{};  // default: a plane at 1.5 m
    // Stored calibration package (parameter 8 and data-upload mode); empty: none stored.
    std::vector<uint8_t> calibration_package{};
    uint16_t firmware_version = 1;  // version of flash block type 0
    int erase_acks = 2;             // acknowledgements with status "erasing" after an erase
    EpcModel epc{};                 // EPC cameras only
};

// ---------------------------------------------------------------------------------------------
// Faults

// Targeted fault on control transfers. Matches code/sub/direction; skips `skip` matching
// transfers, then applies to `count` of them (-1: all that follow).
struct CommandFault {
    enum class Kind {
        hang,         // the URB is never completed (only a discard ends it)
        stall,        // -EPIPE
        error,        // -EPROTO
        gone,         // -ENODEV
        overflow,     // -EOVERFLOW, buffer filled
        short_reply,  // `delta` payload bytes fewer than asked (read or write)
        long_reply,   // actual length reported `delta` above the asked length (bytes capped)
        fail,         // the command is refused: status 0xFF with `text`; nothing is executed
        busy,         // the status queries after this command answer busy `delta` times
        mismatch,     // the status reply names command (`other_code`, `other_sub`)
    };
    Kind kind = Kind::fail;
    int code = -1;       // -1: any (0xB0 is the status query itself)
    int sub = -1;        // -1: any
    int direction = -1;  // -1 any, 0 write (0x22), 1 read (0xA2)
    int skip = 0;
    int count = 1;
    int delta = 1;
    std::string text = "command refused";  // for fail; 60 or more chars leave no NUL
    uint8_t other_code = kCmdReg;
    uint8_t other_sub = 0;
};

struct Faults {
    // Command path
    std::atomic<int> busy_replies{0};       // the next N status queries answer busy
    std::atomic<int> hang_commands{0};      // the next N control URBs are never completed
    std::atomic<int> param_len_over_18{0};  // next N parameter reads report value length 19
    // USB device
    std::atomic<bool> interface0_busy{false};   // claiming interface 0 fails with EBUSY
    std::atomic<bool> reenum_fail{false};       // after a USB interface reset it never returns
    std::atomic<int> reenum_extra_delay_ms{0};  // added to CameraConfig::reenum_delay_ms
    // Bulk endpoint
    std::atomic<bool> bulk_stall{false};    // endpoint halted: URBs end -EPIPE until CLEAR_HALT
    std::atomic<int> bulk_errors{0};        // the next N bulk URBs end -EPROTO
    std::atomic<int> bulk_gone{0};          // the next N bulk URBs end -ENODEV
    std::atomic<int> bulk_overflow{0};      // the next N bulk URBs end -EOVERFLOW
    std::atomic<bool> bulk_no_data{false};  // bulk URBs are never completed (host times out)
    std::atomic<int> bulk_submit_nomem{0};  // the next N bulk URB submissions fail with ENOMEM
                                            // (the kernel's usbfs memory limit)
    // Stream contents (offsets count the bytes produced since capture start)
    std::atomic<int64_t> corrupt_at{-1};  // flip the byte at this stream offset (once)
    std::atomic<int> corrupt_every{0};    // flip one byte in every N bytes produced
    std::atomic<int64_t> drop_at{-1};     // drop drop_count bytes from this offset on (once)
    std::atomic<int> drop_count{0};
    std::atomic<int> hdr_idx_gap{0};  // the next header's idx jumps by N
    std::atomic<int> fr_idx_gap{0};   // the next frame's fr_idx jumps by N
    std::atomic<int> skip_frames{0};  // the next N frames are rendered but not sent
    // The camera sends nothing for this many milliseconds from its next frame on (a trigger
    // that does not come), then goes on at its rate. Taken when the stream next looks.
    std::atomic<int> silence_ms{0};
    // One damaged byte (never a change the header checksum cannot see) in each of the next N
    // headers. The first header of a frame spread over several payloads is passed over, so
    // that every damage has one outcome on the host: a damaged header that announces whole
    // frames hides them, a damaged continuation header breaks the frame it continues.
    std::atomic<int> corrupt_headers{0};
    std::atomic<int> corrupt_payloads{0};  // one damaged byte in each of the next N payloads
    // Data actions
    std::atomic<int> ack_repeat_at{-1};           // ack after chunk k reports next = k (not taken)
    std::atomic<int> ack_skip_at{-1};             // ack after chunk k reports next = k + 2
    std::atomic<int> ack_bad_status{-1};          // the next ack reports this status instead
    std::atomic<bool> refuse_start{false};        // start record answered with a refusing ack
    std::atomic<int64_t> info_size_override{-1};  // data info reports this block size
    std::atomic<bool> refuse_erase{false};        // erase refused with status 0xFF
    std::atomic<bool> refuse_chunks{false};       // chunk writes refused with status 0xFF
    // Modes and calibration
    std::atomic<bool> refuse_data_mode{false};       // mode 9 refused with status 0xFF
    std::atomic<bool> refuse_normal_mode{false};     // mode 0 refused with status 0xFF
    std::atomic<bool> calib_invalid{false};          // parameter 8 reports byte 0 = 0
    std::atomic<bool> calib_bad_type{false};         // streamed package carries type 2
    std::atomic<bool> calib_truncated{false};        // streamed package cut to half its size
    std::atomic<bool> calib_not_streamed{false};     // data-upload mode streams nothing
    std::atomic<bool> calib_corrupt_archive{false};  // streamed archive has a byte flipped halfway
    std::atomic<int64_t> calib_size_override{-1};    // parameter 8 reports this file size
    std::atomic<int64_t> calib_data_size_override{-1};  // streamed header reports this data size
};

// ---------------------------------------------------------------------------------------------
// What the camera received

struct Command {
    bool write = false;  // request type 0x22
    uint8_t request_type = 0;
    uint8_t code = 0;
    uint16_t sub = 0;
    uint16_t index = 0;
    uint16_t length = 0;             // wLength
    std::vector<uint8_t> payload{};  // bytes the host sent (writes)
};

struct FlashBlock {
    uint16_t version = 0;
    uint32_t addr = 0;
    std::vector<uint8_t> data{};
};

// What the USB side does with a control transfer.
enum class XferOutcome { ok, hang, stall, error, gone, overflow };

struct ControlReply {
    XferOutcome outcome = XferOutcome::ok;
    std::vector<uint8_t> data{};  // reply bytes of a read (never more than wLength)
    int actual_length = 0;        // payload length to report (without the setup packet)
};

// Result of a bulk IN read from the camera.
struct BulkRead {
    XferOutcome outcome = XferOutcome::ok;
    size_t bytes = 0;       // bytes written to the buffer
    bool complete = false;  // the URB should be completed now (full, boundary or idle)
};

// Requests from the camera to the bus (the glue acts on them).
enum class BusEvent {
    usb_reset,      // leave the bus and come back under a new address (target 3)
    board_restart,  // board restart (target 0)
};

struct CameraStats {
    uint64_t bytes_streamed = 0;  // bulk bytes handed to the host
    uint32_t frames_sent = 0;     // frames whose first byte was queued
    uint32_t frames_dropped = 0;  // frames not queued because the FIFO was full
    uint32_t headers_sent = 0;
    uint32_t captures_started = 0;
    uint32_t usb_resets = 0;
    uint32_t board_restarts = 0;
    uint32_t target_resets[9] = {};
    uint32_t chunks_received = 0;
    uint32_t status_queries = 0;
    uint32_t busy_answers = 0;
    uint32_t headers_damaged = 0;        // by Faults::corrupt_headers
    uint32_t payload_bytes_damaged = 0;  // by Faults::corrupt_payloads
    // Fate of stream frames, settled as their bytes leave or when the capture ends (stop,
    // restart, reset, unplug). A frame "leaves" when its first payload byte is in a URB.
    uint32_t frames_cut = 0;       // the capture ended before the frame's first byte left
    uint32_t frames_hidden = 0;    // left behind a damaged header that announced them
    uint16_t last_hidden_idx = 0;  // frame index of the last frame hidden
};

class Camera {
  public:
    explicit Camera(CameraConfig cfg = {});
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // --- firmware entry points (the glue calls these) --------------------------------------
    // One control transfer: the 8-byte setup packet and, for a write, wLength payload bytes.
    ControlReply control(const uint8_t setup[8], const uint8_t *payload, size_t payload_len);
    // Fill up to cap bytes of a bulk IN URB at `now`.
    BulkRead bulk_in(uint8_t ep, uint8_t *buf, size_t cap,
                     std::chrono::steady_clock::time_point now);
    // The same for a URB of urb_len bytes of which `filled` are already filled: bytes go to
    // urb_buf + filled; `complete` says whether the whole URB is done now.
    BulkRead bulk_in(uint8_t ep, uint8_t *urb_buf, size_t urb_len, size_t filled,
                     std::chrono::steady_clock::time_point now);
    // When the camera will next have stream bytes (time_point::max() when it has none coming).
    std::chrono::steady_clock::time_point next_data_time(std::chrono::steady_clock::time_point now);
    void clear_halt(uint8_t ep);
    // Called for bus-level requests (usb reset, board restart), outside the camera's lock.
    void set_bus_listener(std::function<void(BusEvent)> fn);
    // The camera came back after a usb reset / board restart: power-on state of the firmware
    // (capture stopped, mode 0, status cleared), registers and parameters kept.
    void power_on_reset();

    // --- fixture access ----------------------------------------------------------------------
    const CameraConfig &config() const { return cfg_; }
    Faults &faults() { return faults_; }
    void add_fault(CommandFault f);
    void clear_faults();  // rules and switches

    std::vector<Command> commands() const;  // every control transfer, in order
    std::vector<Command> commands(uint8_t code) const;
    std::vector<Command> commands(uint8_t code, uint16_t sub) const;
    void clear_commands();

    bool capturing() const;
    uint8_t device_mode() const;
    CameraStats stats() const;

    uint32_t reg(uint8_t target, uint32_t n) const;
    void set_reg(uint8_t target, uint32_t n, uint32_t v);
    std::optional<std::vector<uint8_t>> param(uint8_t id) const;
    void set_param(uint8_t id, std::vector<uint8_t> value);  // at most 18 bytes are kept

    std::optional<FlashBlock> flash_block(uint8_t type) const;
    void set_flash_block(uint8_t type, FlashBlock b);
    void erase_flash_block(uint8_t type);

    void set_scene(Scene s);
    void set_stream(StreamConfig s);
    StreamConfig stream() const;
    void set_calibration_package(std::vector<uint8_t> pkg);  // also updates parameter 8
    // The stored package (an EPC camera builds its own unless told otherwise).
    std::vector<uint8_t> calibration_package() const;
    // The archive entries of the package an EPC camera builds for itself, for tests that store
    // a variant of it ("calib_and_param.bin", "info.txt", then with EpcModel::calib_24mhz the
    // 24 MHz set's parameter and distance-image files, epc_param_file(0) and
    // epc_image_file(0)).
    std::vector<ZipEntry> epc_calibration_entries() const;

    // EPC delay-locked loop measurement: lock status (reg 112) and codes (116..121) that a
    // write of 1 to register 164 produces.
    void set_dll_result(uint8_t lock_status, std::array<uint8_t, 6> codes);
    // EPC information memory (read through registers 245 / 17 / 18).
    void set_info_memory(uint8_t addr, uint8_t value);

    // File names of the calibration files an EPC camera's package unpacks into (the
    // distance-image file and the 16-byte parameter file) of the 12 MHz set (1), e.g.
    // "epc660_images_drnu_W007_C101_10.bin", or of the 24 MHz set (0, "..._20.bin").
    std::string epc_image_file(int set = 1) const;
    std::string epc_param_file(int set = 1) const;
    // Distance the library should decode for pixel (x, y) of the current scene: the scene
    // distance wrapped into the chip's unambiguous range.
    double expected_distance(int x, int y) const;
    // Where pixel (x, y)'s line of sight meets the current scene, in metres (Scene::point).
    std::array<double, 3> expected_point(int x, int y) const;

    // Renders one frame of the current scene as the chip delivers it (for tests).
    std::vector<uint8_t> render_frame(uint16_t fr_idx);
    ChipKind chip() const { return chip_; }
    uint32_t frame_bytes() const;

  private:
    struct State;
    CameraConfig cfg_;
    ChipKind chip_;
    Faults faults_;
    // mu_ for every caller but the stream. Commands and test calls go before stream data, as
    // on the camera's separate control pipe: bulk_in, which may render a frame under mu_ (slow
    // under a sanitizer), waits while a HostTurn waits for mu_. A plain mutex would let the
    // stream take it back again and again from an unpaced camera.
    class HostTurn {
      public:
        explicit HostTurn(const Camera &cam);
        ~HostTurn();
        HostTurn(const HostTurn &) = delete;
        HostTurn &operator=(const HostTurn &) = delete;

      private:
        const Camera &cam_;
        std::unique_lock<std::mutex> lk_;
    };

    mutable std::mutex mu_;
    mutable std::atomic<int> hosts_waiting_{0};
    mutable std::condition_variable host_done_;
    std::unique_ptr<State> st_;
    std::function<void(BusEvent)> bus_listener_;
    std::mutex listener_mu_;
};

}  // namespace ravik::sim
