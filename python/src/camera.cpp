#include "camera.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "frame.h"
#include "library.h"

namespace py = pybind11;

namespace rkpy {

namespace {

constexpr int kMaxCameras = 16;
// A fetch polls the library (whose own wait would last 2.1 s) and looks between polls whether
// a signal handler of Python (Ctrl-C) has something to raise.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kSignalCheck = std::chrono::milliseconds(50);
// The dispatcher waits in slices so that commands of other threads get their turn.
constexpr int kDispatchSliceMs = 100;
// A frame handed to the frame-ready callback lies in the library's buffer of this size.
constexpr size_t kCallbackBufferBytes = 6220800;
constexpr size_t kMaxFrameBytes = 128u << 20;

// Calls this thread is inside, per camera: a callback calling back into its camera passes
// the locks its own wait holds already.
thread_local std::vector<const CameraCore *> t_calls;
// The camera whose frame callback runs on this thread.
thread_local const CameraCore *t_in_callback = nullptr;
// The camera whose dispatcher waits on this thread (frames reach Python only there).
thread_local const CameraCore *t_dispatching = nullptr;

// Runs Python's signal handlers (main thread only); their exception ends the wait. The GIL must
// be released, and no call of a camera held.
void check_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw PythonErrorPending();
}

bool holds_call(const CameraCore *c) {
    return std::find(t_calls.begin(), t_calls.end(), c) != t_calls.end();
}

// --- registry of open cameras ------------------------------------------------------------

// Held from the choice of a camera until it is registered, and while one closes: the USB
// traffic of an open and a close never interleave (a failed open closes under it: recursive).
std::recursive_mutex g_open_mu;
std::mutex g_registry_mu;
std::vector<std::weak_ptr<CameraCore>> g_registry;

void registry_add(const std::shared_ptr<CameraCore> &c) {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    g_registry.push_back(c);
}

void registry_prune(const CameraCore *gone) {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    g_registry.erase(std::remove_if(g_registry.begin(), g_registry.end(),
                                    [gone](const std::weak_ptr<CameraCore> &w) {
                                        auto c = w.lock();
                                        return !c || c.get() == gone;
                                    }),
                     g_registry.end());
}

std::vector<std::shared_ptr<CameraCore>> registry_open() {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    std::vector<std::shared_ptr<CameraCore>> out;
    for (const auto &w : g_registry)
        if (auto c = w.lock(); c && !c->closed()) out.push_back(std::move(c));
    return out;
}

std::shared_ptr<CameraCore> registry_find(int bus, int port) {
    for (auto &c : registry_open())
        if (c->info().bus == bus && c->info().port == port) return c;
    return nullptr;
}

// --- messages ------------------------------------------------------------------------------

std::string location_of(const ravik_dev_t &d) {
    return std::to_string(d.usb_bus) + ":" + std::to_string(d.usb_port);
}

// Why an open failed, when the reason is one the user can fix.
std::string open_failure_hint(const ravik_dev_t &d) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", d.usb_bus, d.usb_addr);
    if (access(node, R_OK | W_OK) != 0 && errno == EACCES)
        return std::string(": permission denied on ") + node +
               " (install packaging/60-ravik.rules as /etc/udev/rules.d/60-ravik.rules, reload "
               "udev and plug the camera in again)";
    return " (ravik.log_config(console='debug') shows the library's messages)";
}

std::string start_failure() {
    std::string msg = "the camera did not start capturing";
    if (FILE *f = std::fopen("/sys/module/usbcore/parameters/usbfs_memory_mb", "r")) {
        int mb = 0;
        if (std::fscanf(f, "%d", &mb) == 1 && mb > 0)
            msg += " (a capture keeps 4 MB of USB transfers; the kernel allows " +
                   std::to_string(mb) +
                   " MB in all: /sys/module/usbcore/parameters/usbfs_memory_mb)";
        std::fclose(f);
    }
    return msg;
}

LibError capture_error(int code, const char *fn) {
    return LibError(std::string("capture failed: ") + ravik_error_name(code), code, fn);
}

std::string printable(const uint8_t *p, size_t max) {
    std::string s;
    for (size_t i = 0; i < max && p[i]; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            s += char(p[i]);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", p[i]);
            s += b;
        }
    }
    return s;
}

std::string text_field(const char *p, size_t max) {
    return printable(reinterpret_cast<const uint8_t *>(p), max);
}

}  // namespace

// --- DeviceInfo ----------------------------------------------------------------------------

std::string DeviceInfo::speed() const {
    switch (speed_code) {
        case 1:
            return "low";
        case 2:
            return "full";
        case 3:
            return "high";
        case 4:
            return "super";
        case 5:
            return "super+";
        default:
            return "unknown";
    }
}

std::string DeviceInfo::repr() const {
    std::string s = "DeviceInfo(bus=" + std::to_string(bus) + ", port=" + std::to_string(port) +
                    ", address=" + std::to_string(address) + ", speed='" + speed() + "'";
    auto add = [&](const char *name, const std::optional<std::string> &v) {
        if (v) s += std::string(", ") + name + "=" + py::repr(py::str(*v)).cast<std::string>();
    };
    add("vendor", vendor);
    add("product", product);
    add("serial", serial);
    add("chip", chip);
    add("error", error);
    return s + ")";
}

bool DeviceInfo::operator==(const DeviceInfo &o) const {
    return bus == o.bus && port == o.port && address == o.address && speed_code == o.speed_code &&
           vendor == o.vendor && product == o.product && serial == o.serial && chip == o.chip &&
           error == o.error;
}

DeviceInfo DeviceInfo::of_location(const ravik_dev_t &d) {
    DeviceInfo i;
    i.bus = d.usb_bus;
    i.port = d.usb_port;
    i.address = d.usb_addr;
    i.speed_code = d.usb_speed;
    return i;
}

void DeviceInfo::set_identity(const ravik_dev_t &d) {
    vendor = text_field(d.vendor, sizeof d.vendor);
    product = text_field(d.product, sizeof d.product);
    serial = printable(d.serial, RAVIK_PARAM_VAL_MAX);
    const std::string c = chip_of_product(*product);
    chip = c.empty() ? "unknown" : c;
}

std::vector<DeviceInfo> list_devices(bool identify) {
    std::vector<DeviceInfo> out;
    py::gil_scoped_release nogil;
    std::lock_guard<std::recursive_mutex> opening(
        g_open_mu);  // no open of another thread under ours
    ravik_dev_t list[kMaxCameras] = {};
    const int n = ravik_dev_list(list, kMaxCameras);
    for (int i = 0; i < n; ++i) {
        DeviceInfo info = DeviceInfo::of_location(list[i]);
        if (identify) {
            // Identity comes from the camera's parameters, which the library reads at open.
            if (auto open = registry_find(info.bus, info.port)) {
                info = open->info();
            } else {
                ravik_dev_t h = list[i];
                if (ravik_dev_open(&h)) {
                    info.set_identity(h);
                    ravik_dev_close(&h);
                } else {
                    info.error = "cannot open" + open_failure_hint(list[i]);
                }
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

// --- Call ----------------------------------------------------------------------------------

CameraCore::Call::Call(CameraCore &c, std::optional<CameraGate::Use> use)
    : c_(c), nested_(holds_call(&c)) {
    if (c.closing_.load()) throw_closed();
    if (!nested_) {
        life_ = std::shared_lock<std::shared_mutex>(c.life_mu_);
        if (c.closing_.load() || !c.open_.load()) throw_closed();
        if (use) gate_ = c.gate_.enter(*use);
        // A close may have begun while this call queued for the gate.
        if (c.closing_.load()) throw_closed();
    }
    t_calls.push_back(&c);
}

CameraCore::Call::~Call() {
    auto it = std::find(t_calls.rbegin(), t_calls.rend(), &c_);
    if (it != t_calls.rend()) t_calls.erase(std::next(it).base());
}

// --- open and close ------------------------------------------------------------------------

CameraCore::CameraCore() {
    box_.owner = this;
}

std::shared_ptr<CameraCore> CameraCore::open(const OpenRequest &want) {
    std::shared_ptr<CameraCore> core(new CameraCore());
    ravik_dev_t &h = core->box_.handle;
    {
        py::gil_scoped_release nogil;
        // Choosing, opening and registering a camera is one step: two threads opening the same
        // camera get it once, and the other its "open already".
        std::lock_guard<std::recursive_mutex> opening(g_open_mu);
        ravik_dev_t list[kMaxCameras] = {};
        const int n = ravik_dev_list(list, kMaxCameras);
        const ravik_dev_t *pick = nullptr;
        for (int i = 0; i < n && !pick; ++i) {
            const bool here = registry_find(list[i].usb_bus, list[i].usb_port) != nullptr;
            if (want.by_location) {
                if (list[i].usb_bus != want.bus || list[i].usb_port != want.port) continue;
                if (here)
                    throw LibError("the camera at " + location_of(list[i]) +
                                       " is open in this process already",
                                   -1, "ravik_dev_open");
                pick = &list[i];
            } else if (!here) {
                pick = &list[i];  // the first camera not open here yet
            }
        }
        if (!pick) {
            if (want.by_location)
                throw LibError("no camera at " + std::to_string(want.bus) + ":" +
                                   std::to_string(want.port) + " (ravik.devices() lists them)",
                               -1, "ravik_dev_list");
            throw LibError(n > 0 ? "every camera attached is open in this process already"
                                 : "no camera found (is it plugged in? `python3 -m ravik.sim "
                                   "run SCRIPT` runs a script against a virtual camera)",
                           -1, "ravik_dev_list");
        }
        h = *pick;
        if (!ravik_dev_open(&h))
            throw LibError(
                "cannot open the camera at " + location_of(*pick) + open_failure_hint(*pick), -1,
                "ravik_dev_open");
        core->open_ = true;  // from here on, a failure closes it again (destructor)
        if (!ravik_cap_set_frame_buffer(&h, nullptr,
                                        uint32_t(want.frame_buffer) * RAVIK_FRAME_BUF_UNIT))
            throw LibError(
                "the frame buffer of " + std::to_string(want.frame_buffer) + " frames was refused",
                -1, "ravik_cap_set_frame_buffer");
        ravik_cap_set_callback_on_error(&h, &CameraCore::on_capture_error);
        ravik_cap_set_callback_on_frame_ready(&h, &CameraCore::on_frame_ready);
        core->info_ = DeviceInfo::of_location(h);
        core->info_.set_identity(h);
        registry_add(core);
    }
    return core;
}

bool CameraCore::is_epc() const {
    return info_.chip && is_epc_chip(*info_.chip);
}

void CameraCore::close() {
    // Inside a call on this camera (its on_frame callback, a transfer's progress) the close
    // would wait for that very call to return.
    if (t_in_callback == this || holds_call(this))
        throw std::runtime_error(
            "close() cannot run inside a callback of this camera (on_frame, progress); return "
            "from it (stop() or a progress answer of False end the work) and close afterwards");
    {
        py::gil_scoped_release nogil;
        close_library_side();
    }
    fn_ = py::none();
    on_error_ = py::none();
}

void CameraCore::close_library_side() {
    std::lock_guard<std::recursive_mutex> opening(g_open_mu);
    std::lock_guard<std::mutex> lk(close_mu_);
    if (!closing_.exchange(true)) {
        {
            std::lock_guard<std::mutex> d(dispatch_mu_);
            dispatch_quit_ = true;
        }
        if (open_) {
            // Wakes a thread waiting for frames; the stop may join its wait.
            CameraGate::Hold stop = gate_.enter(CameraGate::Use::stop);
            ravik_cap_stop(&box_.handle);
        }
        join_dispatcher();
        std::unique_lock<std::shared_mutex> life(life_mu_);  // every call has returned
        if (open_) {
            ravik_dev_close(&box_.handle);
            open_ = false;
        }
    }
    registry_prune(this);
}

CameraCore::~CameraCore() {
    const bool python = Py_IsInitialized();
    if (python && PyGILState_Check()) {
        py::gil_scoped_release nogil;
        close_library_side();
    } else {
        close_library_side();
    }
    if (!python) {  // the interpreter is gone: its objects are not ours to release
        fn_.release();
        on_error_.release();
        last_callback_error_.release();
        return;
    }
    py::gil_scoped_acquire gil;
    fn_ = py::object();
    on_error_ = py::object();
    last_callback_error_ = py::object();
}

// --- capture -------------------------------------------------------------------------------

bool CameraCore::capturing() {
    py::gil_scoped_release nogil;
    Call c(*this, std::nullopt);  // a flag: it need not wait for a thread that waits for frames
    return ravik_cap_is_ongoing(c.dev());
}

void CameraCore::start() {
    {
        py::gil_scoped_release nogil;
        Call c(*this, CameraGate::Use::command);
        // A capture that ended in an error stays "ongoing" until it is stopped.
        if (cap_error_.load() < 0) ravik_cap_stop(c.dev());
        if (!ravik_cap_is_ongoing(c.dev())) {
            cap_error_ = 0;
            discarded_ = 0;
            if (!ravik_cap_start(c.dev())) throw LibError(start_failure(), -1, "ravik_cap_start");
        }
    }
    if (!fn_.is_none()) start_dispatcher();
}

void CameraCore::stop() {
    bool ok;
    {
        py::gil_scoped_release nogil;
        {
            Call c(*this, CameraGate::Use::stop);
            ok = ravik_cap_stop(c.dev());
        }
        // Inside the callback the dispatcher ends by itself once its wait sees the stop.
        if (t_in_callback != this) join_dispatcher();
    }
    if (!ok) throw LibError("the camera did not confirm the stop", -1, "ravik_cap_stop");
}

void CameraCore::check_can_fetch() const {
    if (t_in_callback == this)
        throw std::runtime_error(
            "frames() and snapshot() cannot be called from this camera's on_frame callback (the "
            "frame is the callback's argument)");
    if (!fn_.is_none())
        throw std::runtime_error(
            "frames() and snapshot() cannot be used while an on_frame callback is set; call "
            "on_frame(None) first");
}

namespace {

// The library's metadata of a frame it just delivered on dev.
std::optional<ravik_frame_meta_t> meta_of(ravik_dev_t *dev, const ravik_frame_info_t &info) {
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    if (!ravik_frame_get_meta(dev, &info, &m)) return std::nullopt;
    return m;
}

}  // namespace

bool CameraCore::fetch(double timeout_s, ravik_frame_info_t *info, RawBuffer *out,
                       std::optional<ravik_frame_meta_t> *meta) {
    using clock = std::chrono::steady_clock;
    struct Count {
        std::atomic<int> &n;
        explicit Count(std::atomic<int> &c) : n(c) { ++n; }
        ~Count() { --n; }
    } count(fetching_);
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    RawBuffer buf = raw_pool_->take(fetch_capacity_.load());
    const auto cap = uint32_t(buf.capacity());
    auto signals_due = clock::now() + kSignalCheck;
    for (;;) {
        int got;
        {
            Call c(*this, CameraGate::Use::wait);
            got = ravik_cap_get_frame(c.dev(), buf.data(), cap, info);
            if (got == 1) *meta = meta_of(c.dev(), *info);
        }
        if (got == 1) {
            if (info->frame_size > cap) {
                // The frame was cut off; later fetches have room for it.
                fetch_capacity_ = std::min<size_t>(info->frame_size, kMaxFrameBytes);
                throw LibError("a frame of " + std::to_string(info->frame_size) +
                                   " bytes was larger than the fetch buffer and was lost",
                               -1, "ravik_cap_get_frames");
            }
            buf.set_size(info->frame_size);
            *out = std::move(buf);
            return true;
        }
        if (closing_.load()) throw_closed();
        if (got < 0 && got != -2) throw capture_error(got, "ravik_cap_get_frames");
        // A capture that an error ended is not capturing either: the error is the answer.
        if (const int32_t e = cap_error_.load(); e < 0)
            throw capture_error(e, "ravik_cap_get_frames");
        if (got == -2) return false;
        const auto now = clock::now();
        if (now >= deadline) {
            char msg[80];
            std::snprintf(msg, sizeof msg, "no frame from the camera within %g s", timeout_s);
            throw LibError(msg, RAVIK_ERR_CAP_TIMEOUT, "ravik_cap_get_frames",
                           LibError::Kind::timeout);
        }
        if (now >= signals_due) {
            signals_due = now + kSignalCheck;
            check_signals();
        }
        std::this_thread::sleep_for(std::min<clock::duration>(kPollInterval, deadline - now));
    }
}

RawBuffer CameraCore::snapshot(ravik_frame_info_t *info, std::optional<ravik_frame_meta_t> *meta) {
    RawBuffer buf = raw_pool_->take(fetch_capacity_.load());
    const auto cap = uint32_t(buf.capacity());
    bool ok;
    {
        Call c(*this, CameraGate::Use::command);
        ok = ravik_cap_snapshot(c.dev(), buf.data(), cap, info);
        if (ok) *meta = meta_of(c.dev(), *info);
    }
    if (!ok) {
        if (closing_.load()) throw_closed();
        throw LibError("no frame from the camera within 2.1 s (or the capture did not start)",
                       RAVIK_ERR_CAP_TIMEOUT, "ravik_cap_snapshot", LibError::Kind::timeout);
    }
    if (info->frame_size > cap) {
        fetch_capacity_ = std::min<size_t>(info->frame_size, kMaxFrameBytes);
        throw LibError("a frame of " + std::to_string(info->frame_size) +
                           " bytes was larger than the fetch buffer and was lost",
                       -1, "ravik_cap_snapshot");
    }
    buf.set_size(info->frame_size);
    return buf;
}

bool CameraCore::on_capture_error(ravik_dev_t *dev, int32_t code, int32_t arg) {
    CameraCore *c = reinterpret_cast<HandleBox *>(dev)->owner;
    if (code == RAVIK_ERR_CAP_FRAME_DISCARD && arg > 0)
        c->discarded_ = uint64_t(arg);
    else if (code < 0)
        c->cap_error_ = code;
    return true;  // keep delivering; the fetch reports negative codes itself
}

// --- frame callback ------------------------------------------------------------------------

void CameraCore::set_on_frame(py::object fn, py::object on_error) {
    if (closing_.load()) throw_closed();
    if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
        throw py::type_error("on_frame takes a callable (called with each Frame) or None");
    if (!on_error.is_none() && !PyCallable_Check(on_error.ptr()))
        throw py::type_error("on_error takes a callable (called with the exception) or None");
    if (!fn.is_none() && fetching_.load() > 0)
        throw std::runtime_error("another thread waits for frames in frames(); end it first");
    fn_ = fn;
    on_error_ = on_error;
    if (fn.is_none()) {
        py::gil_scoped_release nogil;
        {
            std::lock_guard<std::mutex> d(dispatch_mu_);
            dispatch_quit_ = true;
        }
        if (!on_dispatcher_thread()) join_dispatcher();
        return;
    }
    if (capturing()) start_dispatcher();
}

bool CameraCore::on_dispatcher_thread() const {
    return t_dispatching == this || dispatcher_id_.load() == std::this_thread::get_id();
}

void CameraCore::start_dispatcher() {
    std::shared_ptr<CameraCore> self = shared_from_this();
    py::gil_scoped_release nogil;
    std::thread old;
    {
        std::lock_guard<std::mutex> d(dispatch_mu_);
        if (closing_.load()) return;
        dispatch_quit_ = false;
        if (dispatch_running_) return;  // it goes on with the new callable
        old = std::move(dispatcher_);
        dispatch_running_ = true;
        // The thread holds the camera only while it waits one slice: a camera that Python
        // lets go of closes (on this thread, at the end of a slice).
        dispatcher_ = std::thread([weak = std::weak_ptr<CameraCore>(self)] { dispatch(weak); });
    }
    if (old.joinable()) old.join();  // it has left its loop already
}

void CameraCore::join_dispatcher() {
    std::thread t;
    {
        std::lock_guard<std::mutex> d(dispatch_mu_);
        if (dispatcher_.joinable() && dispatcher_.get_id() == std::this_thread::get_id()) {
            dispatcher_.detach();  // the dispatcher itself lets go of its camera
            return;
        }
        t = std::move(dispatcher_);
    }
    if (t.joinable()) t.join();
}

void CameraCore::dispatch(const std::weak_ptr<CameraCore> &weak) {
    py::gil_scoped_acquire gil;  // one thread state for the whole loop
    bool more = true;
    while (more) {
        std::shared_ptr<CameraCore> self = weak.lock();
        if (!self) break;
        {
            py::gil_scoped_release nogil;
            more = self->dispatch_slice();
        }
        if (!more) {
            self->report_capture_error();
            self->dispatcher_id_ = std::thread::id();
        }
        py::gil_scoped_release nogil;
        self.reset();  // the last reference: the camera closes here
    }
}

// One wait of the dispatcher; false when it ends.
bool CameraCore::dispatch_slice() {
    dispatcher_id_ = std::this_thread::get_id();
    bool stopped = true;
    try {
        Call c(*this, CameraGate::Use::wait);
        if (ravik_cap_is_ongoing(c.dev())) {
            t_dispatching = this;
            stopped = ravik_cap_wait(c.dev(), kDispatchSliceMs);
            t_dispatching = nullptr;
        }
    } catch (const LibError &) {
        t_dispatching = nullptr;  // closed
    }
    std::lock_guard<std::mutex> d(dispatch_mu_);
    if (stopped || dispatch_quit_ || closing_) {
        dispatch_running_ = false;
        return false;
    }
    return true;
}

void CameraCore::on_frame_ready(ravik_dev_t *dev, ravik_frame_t *frame) {
    CameraCore *c = reinterpret_cast<HandleBox *>(dev)->owner;
    if (frame && t_dispatching == c) c->deliver(*frame);
}

void CameraCore::deliver(const ravik_frame_t &f) {
    if (dispatch_quit_.load() || closing_.load()) return;
    const size_t n = std::min<size_t>(f.info.frame_size, kCallbackBufferBytes);
    RawBuffer raw;
    try {
        raw = raw_pool_->take(std::max(n, fetch_capacity_.load()));
    } catch (const std::bad_alloc &) {
        return;
    }
    if (f.frame_data && n) std::memcpy(raw.data(), f.frame_data, n);
    raw.set_size(f.frame_data ? n : 0);
    const std::optional<ravik_frame_meta_t> meta = meta_of(&box_.handle, f.info);  // in its call
    py::gil_scoped_acquire gil;
    if (fn_.is_none()) return;
    py::object fn = fn_;
    const CameraCore *outer = t_in_callback;
    t_in_callback = this;
    try {
        auto frame = std::make_shared<Frame>(shared_from_this(), f.info, std::move(raw), meta);
        fn(frame);
    } catch (py::error_already_set &e) {
        report_callback_error(e);
    } catch (const LibError &e) {
        py::object exc = python_error(e);
        PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
        py::error_already_set err;
        report_callback_error(err);
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set err;
        report_callback_error(err);
    }
    t_in_callback = outer;
}

void CameraCore::report_callback_error(py::error_already_set &e) {
    ++callback_errors_;
    last_callback_error_ = e.value();
    if (!on_error_.is_none()) {
        py::object handler = on_error_;
        try {
            handler(e.value());
        } catch (py::error_already_set &inner) {
            inner.discard_as_unraisable("ravik: the on_error handler of Camera.on_frame");
        }
        return;
    }
    const std::string where = "ravik: the on_frame callback of the camera at " + info_.location();
    e.discard_as_unraisable(where.c_str());
}

void CameraCore::report_capture_error() {
    const int32_t code = cap_error_.load();
    if (code >= 0 || closing_.load()) return;
    py::object exc = python_error(capture_error(code, "ravik_cap_wait"));
    if (!on_error_.is_none()) {
        py::object handler = on_error_;
        try {
            handler(exc);
        } catch (py::error_already_set &inner) {
            inner.discard_as_unraisable("ravik: the on_error handler of Camera.on_frame");
        }
        return;
    }
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    py::error_already_set err;
    const std::string where = "ravik: the capture of the camera at " + info_.location();
    err.discard_as_unraisable(where.c_str());
}

// --- decoding and commands -----------------------------------------------------------------

int CameraCore::decode(int kind, float *dst, int dst_len, const RawBuffer &raw,
                       const ravik_frame_info_t &info) {
    Call c(*this, std::nullopt);
    const int src_len = int(std::min<size_t>(raw.size(), size_t(INT32_MAX)));
    return kind == 1 ? ravik_frame_get_distance(c.dev(), dst, dst_len, raw.data(), src_len, &info)
                     : ravik_frame_get_gray(c.dev(), dst, dst_len, raw.data(), src_len, &info);
}

int CameraCore::point_cloud(float *pcl, int pcl_len, const float *dist, int w, int h, bool xyzd,
                            const ravik_camera_param_t *cam) {
    Call c(*this, std::nullopt);
    return xyzd ? ravik_frame_get_pcl_xyzd(c.dev(), pcl, pcl_len, dist, w * h, w, h, 0, cam)
                : ravik_frame_get_pcl(c.dev(), pcl, pcl_len, dist, w * h, w, h, cam);
}

bool CameraCore::intrinsics(int w, int h, ravik_lens_param_t *lens) {
    Call c(*this, std::nullopt);
    return ravik_frame_get_intrinsics(c.dev(), w, h, lens);
}

bool CameraCore::read_registers(uint8_t target, uint32_t base, uint32_t *out, uint16_t n) {
    Call c(*this, CameraGate::Use::command);
    return ravik_reg_batch_read(c.dev(), target, base, out, n);
}

bool CameraCore::write_registers(uint8_t target, uint32_t base, const uint32_t *values,
                                 uint16_t n) {
    Call c(*this, CameraGate::Use::command);
    return ravik_reg_batch_write(c.dev(), target, base, values, n);
}

bool CameraCore::get_params(ravik_param_item_t *items, int n) {
    Call c(*this, CameraGate::Use::command);
    return ravik_param_batch_get(c.dev(), items, n);
}

bool CameraCore::set_params(const ravik_param_item_t *items, int n) {
    Call c(*this, CameraGate::Use::command);
    return ravik_param_batch_set(c.dev(), items, n);
}

int CameraCore::filter_enable(uint32_t id, void *arg, uint32_t size) {
    Call c(*this, CameraGate::Use::command);
    return ravik_filter_enable(c.dev(), id, arg, size);
}

int CameraCore::filter_disable(uint32_t id) {
    Call c(*this, CameraGate::Use::command);
    return ravik_filter_disable(c.dev(), id);
}

bool CameraCore::reset(uint32_t target) {
    Call c(*this, CameraGate::Use::command);
    return ravik_dev_reset(c.dev(), target);
}

// --- all cameras ---------------------------------------------------------------------------

size_t open_camera_count() {
    return registry_open().size();
}

void close_all_cameras() {
    for (auto &c : registry_open()) {
        try {
            c->close();
        } catch (const std::exception &) {
            // closing at exit goes on with the next camera
        }
    }
}

}  // namespace rkpy
