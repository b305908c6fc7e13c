// One open camera: the library's handle with the rules for calling into it from several
// Python threads, the capture, the frame callback and the device's settings.
//
// Threads. Every call releases the GIL while the library works. Calls on one camera pass its
// gate (gate.h); decodes run beside them and serialise only on the EPC pipeline. close() refuses
// new calls, stops the capture (which wakes a thread waiting for frames), waits until every
// call in progress has returned and only then closes the device.
//
// Frame callback. While on_frame holds a callable and the capture runs, a dispatcher thread of
// the camera waits in the library (ravik_cap_wait) in short slices; the library calls back into
// it with each frame, and the dispatcher takes the GIL only to run the Python callable. Its
// exceptions go to the on_error handler, or to sys.unraisablehook, and never end the capture.
#pragma once

#include <pybind11/pybind11.h>
#include <ravik/ravik.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "raw_buffer.h"

namespace rkpy {

// A camera on the bus, as ravik.devices() lists it.
struct DeviceInfo {
    int bus = 0;
    int port = 0;
    int address = 0;
    int speed_code = 0;
    std::optional<std::string> vendor, product, serial, chip, error;

    std::string speed() const;
    std::string location() const { return std::to_string(bus) + ":" + std::to_string(port); }
    std::string repr() const;
    bool operator==(const DeviceInfo &o) const;
    static DeviceInfo of_location(const ravik_dev_t &d);
    void set_identity(const ravik_dev_t &open);
};

std::vector<DeviceInfo> list_devices(bool identify);

class CameraCore;

// Python has an exception set (a signal handler raised it while a wait looked); whoever holds
// the GIL again raises it with py::error_already_set.
struct PythonErrorPending {};

// The handle record handed to the library, with the way back from its callbacks.
struct HandleBox {
    ravik_dev_t handle;  // first member: the library hands its address back
    CameraCore *owner;
};

class CameraCore : public std::enable_shared_from_this<CameraCore> {
  public:
    struct OpenRequest {
        bool by_location = false;
        int bus = 0;
        int port = 0;
        int frame_buffer = 20;  // frames the library keeps ready
    };

    // Opens a camera (the GIL is released while the library opens it).
    static std::shared_ptr<CameraCore> open(const OpenRequest &want);
    ~CameraCore();
    CameraCore(const CameraCore &) = delete;
    CameraCore &operator=(const CameraCore &) = delete;

    // --- life ------------------------------------------------------------------------------
    void close();  // idempotent; the GIL must be held
    bool closed() const { return closing_.load(); }
    const DeviceInfo &info() const { return info_; }
    bool is_epc() const;

    // One call into the library: refused (ClosedError) once the camera closes. Commands and
    // waits pass the gate; decodes only keep the camera from closing under them. The GIL must
    // be released by the caller.
    class Call {
      public:
        Call(CameraCore &c, std::optional<CameraGate::Use> use);
        ~Call();
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;
        ravik_dev_t *dev() { return &c_.box_.handle; }

      private:
        CameraCore &c_;
        bool nested_;
        std::shared_lock<std::shared_mutex> life_;
        CameraGate::Hold gate_;
    };

    // --- capture ---------------------------------------------------------------------------
    void start();
    void stop();
    bool capturing();
    // Waits for the next frame up to timeout_s; throws TimeoutError, ClosedError, or Error
    // for capture errors, and PythonErrorPending when a signal handler raised (Ctrl-C).
    // Returns false when the capture was stopped (no frame). meta gets the frame's metadata
    // when the library has it.
    bool fetch(double timeout_s, ravik_frame_info_t *info, RawBuffer *out,
               std::optional<ravik_frame_meta_t> *meta);
    RawBuffer snapshot(ravik_frame_info_t *info, std::optional<ravik_frame_meta_t> *meta);
    // Refuses frames()/snapshot() while a callback is set or inside this camera's callback.
    void check_can_fetch() const;
    uint64_t frames_discarded() const { return discarded_.load(); }

    // --- frame callback --------------------------------------------------------------------
    void set_on_frame(pybind11::object fn, pybind11::object on_error);
    pybind11::object on_frame_callable() const { return fn_; }
    uint64_t callback_errors() const { return callback_errors_.load(); }
    pybind11::object last_callback_error() const { return last_callback_error_; }

    // --- decoding (the GIL must be released) -----------------------------------------------
    int decode(int kind, float *dst, int dst_len, const RawBuffer &raw,
               const ravik_frame_info_t &info);
    int point_cloud(float *pcl, int pcl_len, const float *dist, int w, int h, bool xyzd,
                    const ravik_camera_param_t *cam);
    // The driver's lens for w x h images; false when it has none.
    bool intrinsics(int w, int h, ravik_lens_param_t *lens);

    // --- registers, parameters, filters, reset ---------------------------------------------
    bool read_registers(uint8_t target, uint32_t base, uint32_t *out, uint16_t n);
    bool write_registers(uint8_t target, uint32_t base, const uint32_t *values, uint16_t n);
    bool get_params(ravik_param_item_t *items, int n);
    bool set_params(const ravik_param_item_t *items, int n);
    int filter_enable(uint32_t id, void *arg, uint32_t size);
    int filter_disable(uint32_t id);
    bool reset(uint32_t target);

    ravik_dev_t *handle() { return &box_.handle; }
    // Memory for the images decoded from this camera's frames.
    BufferPool &image_pool() { return *image_pool_; }

  private:
    CameraCore();
    friend class Call;

    static void on_frame_ready(ravik_dev_t *dev, ravik_frame_t *frame);
    static bool on_capture_error(ravik_dev_t *dev, int32_t code, int32_t arg);
    void deliver(const ravik_frame_t &frame);
    void report_callback_error(pybind11::error_already_set &e);
    void report_capture_error();

    void start_dispatcher();
    void join_dispatcher();  // the GIL must be released
    static void dispatch(const std::weak_ptr<CameraCore> &weak);
    bool dispatch_slice();
    bool on_dispatcher_thread() const;

    void close_library_side();  // the GIL must be released

    HandleBox box_{};
    DeviceInfo info_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
    std::mutex close_mu_;
    std::shared_mutex life_mu_;  // shared by calls, exclusive for the close
    CameraGate gate_;

    std::atomic<int32_t> cap_error_{0};  // last negative capture error since start
    std::atomic<uint64_t> discarded_{0};
    std::atomic<int> fetching_{0};                 // threads inside fetch()
    std::atomic<size_t> fetch_capacity_{6220800};  // grows when a larger frame comes
    std::shared_ptr<BufferPool> raw_pool_ = BufferPool::make();
    std::shared_ptr<BufferPool> image_pool_ = BufferPool::make();

    // Frame callback (Python objects: touched with the GIL only).
    pybind11::object fn_ = pybind11::none();
    pybind11::object on_error_ = pybind11::none();
    pybind11::object last_callback_error_ = pybind11::none();
    std::atomic<uint64_t> callback_errors_{0};

    std::mutex dispatch_mu_;
    std::thread dispatcher_;
    std::atomic<bool> dispatch_quit_{false};
    std::atomic<bool> dispatch_running_{false};
    std::atomic<std::thread::id> dispatcher_id_{};
};

// Cameras open in this process.
size_t open_camera_count();
void close_all_cameras();  // the GIL must be held

}  // namespace rkpy
