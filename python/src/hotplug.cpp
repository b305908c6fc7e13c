#include "hotplug.h"

#include <ravik/ravik.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "camera.h"
#include "errors.h"
#include "library.h"

namespace py = pybind11;

namespace rkpy {

namespace {

// One registration. The library holds a raw pointer to it until the deregistration returns;
// the list below keeps it alive until then.
struct Watch {
    py::object fn;  // released with the GIL held
    int handle = -1;
    bool stopped = false;
};

std::mutex g_watches_mu;
std::vector<std::shared_ptr<Watch>> g_watches;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

DeviceInfo info_of(const ravik_dev_t &d) {
    DeviceInfo info = DeviceInfo::of_location(d);
    if (d.vendor[0] || d.product[0]) info.set_identity(d);
    return info;
}

// On the library's watcher thread.
void on_change(const ravik_dev_t *d, int event, void *user) {
    // At exit the registrations end with the GIL let go; a call that got here before still runs.
    if (!library_running() || finalizing()) return;
    auto *w = static_cast<Watch *>(user);
    py::gil_scoped_acquire gil;
    try {
        w->fn(event == RAVIK_HOTPLUG_ARRIVED ? "arrived" : "left", info_of(*d));
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("ravik: the on_device_change callback");
    }
}

void stop(const std::shared_ptr<Watch> &w) {
    int handle;
    {
        std::lock_guard<std::mutex> lk(g_watches_mu);
        if (w->stopped) return;
        w->stopped = true;
        handle = w->handle;
        g_watches.erase(std::remove(g_watches.begin(), g_watches.end(), w), g_watches.end());
    }
    // A call in progress needs the GIL to finish; the library waits for it (unless this is it).
    py::gil_scoped_release nogil;
    ravik_hotplug_deregister(handle);
}

// The Python handle of a registration.
class DeviceWatch {
  public:
    explicit DeviceWatch(std::shared_ptr<Watch> w) : w_(std::move(w)) {}
    void stop_watching() { stop(w_); }
    bool active() const {
        std::lock_guard<std::mutex> lk(g_watches_mu);
        return !w_->stopped;
    }

  private:
    std::shared_ptr<Watch> w_;
};

DeviceWatch on_device_change(py::object fn) {
    if (!PyCallable_Check(fn.ptr()))
        throw py::type_error("on_device_change takes a callable, called as fn(event, info)");
    if (!library_running()) throw LibError("the library has shut down", -1, "on_device_change");
    auto w = std::make_shared<Watch>();
    w->fn = std::move(fn);
    int handle;
    {
        // Registered before the library may call: a call finds the callable in place.
        std::lock_guard<std::mutex> lk(g_watches_mu);
        g_watches.push_back(w);
    }
    {
        py::gil_scoped_release nogil;
        handle = ravik_hotplug_register(on_change, w.get());
    }
    std::lock_guard<std::mutex> lk(g_watches_mu);
    if (handle < 0) {
        g_watches.erase(std::remove(g_watches.begin(), g_watches.end(), w), g_watches.end());
        throw LibError("cannot watch the USB bus", -1, "ravik_hotplug_register");
    }
    w->handle = handle;
    return DeviceWatch(w);
}

}  // namespace

void stop_device_watches() {
    std::vector<std::shared_ptr<Watch>> all;
    {
        std::lock_guard<std::mutex> lk(g_watches_mu);
        all = g_watches;
    }
    for (const auto &w : all) stop(w);
}

size_t device_watch_count() {
    std::lock_guard<std::mutex> lk(g_watches_mu);
    return g_watches.size();
}

void bind_hotplug(py::module_ &m) {
    using namespace pybind11::literals;
    py::class_<DeviceWatch>(m, "DeviceWatch", R"(A registration of on_device_change().

It lasts until stop() or the end of the interpreter, whether or not this object is kept.)")
        .def("stop", &DeviceWatch::stop_watching,
             "No call of the callable starts after this returns; one in progress on another "
             "thread is waited for. Stopping again does nothing.")
        .def_property_readonly("active", &DeviceWatch::active, "False once stopped.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](DeviceWatch &w, py::args) {
            w.stop_watching();
            return false;
        });
    m.def(
        "on_device_change", &on_device_change, "fn"_a,
        R"(Calls fn(event, info) for every camera that arrives on the USB bus ("arrived") or leaves
it ("left") from now on; info is a DeviceInfo (vendor, product, serial and chip when the library
could read them: it opens an arriving camera briefly). Returns a DeviceWatch.

fn runs on a thread of the library, one event at a time, holding the GIL; an exception it raises
goes to sys.unraisablehook. It may open the camera and stop its own watch.)");
}

}  // namespace rkpy
