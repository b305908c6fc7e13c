#include "transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <ravik/ravik.h>

#include "args.h"
#include "camera.h"
#include "errors.h"

namespace py = pybind11;

namespace rkpy {

namespace {

void require_file(const std::string &path) {
    struct stat st {};
    const bool found = stat(path.c_str(), &st) == 0;
    if (!found || !S_ISREG(st.st_mode)) {
        if (found) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

py::object checked_callable(py::handle progress) {
    if (progress.is_none()) return py::none();
    if (!PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be a callable progress(stage, done, total) or None");
    return py::reinterpret_borrow<py::object>(progress);
}

// One Python progress callable during one transfer; the transfer runs without the GIL on this
// same thread, so an exception raised by the callable cancels it and is raised again after it.
struct Progress {
    py::object fn;
    std::optional<py::error_already_set> error;

    // The callable's answer: false cancels.
    bool report(const char *stage, uint64_t done, uint64_t total) {
        if (fn.is_none()) return true;
        py::gil_scoped_acquire gil;
        if (error) return false;
        try {
            py::object r = fn(stage, done, total);
            return !(PyBool_Check(r.ptr()) && r.ptr() == Py_False);
        } catch (py::error_already_set &e) {
            error = e;
            return false;
        }
    }
    void raise_pending() {
        if (error) throw *error;
    }
};

const char *stage_name(ravik_xfer_stage_e s) {
    switch (s) {
        case RAVIK_XFER_VERSION_CHECK:
            return "version_check";
        case RAVIK_XFER_ERASE:
            return "erase";
        case RAVIK_XFER_TRANSFER:
            return "transfer";
        case RAVIK_XFER_FINISH:
            return "finish";
        case RAVIK_XFER_RESET_WAIT:
            return "reset_wait";
    }
    return "unknown";
}

bool on_progress(void *user, ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
    return static_cast<Progress *>(user)->report(stage_name(stage), done, total);
}

}  // namespace

void transfer_download(CameraCore &c, py::handle type_arg, py::handle path_arg_h,
                       py::handle version_arg, py::handle progress_arg, bool firmware) {
    const auto type = uint8_t(int_arg(type_arg, "type", 0, 255));
    const std::string path = path_arg(path_arg_h, "path");
    const auto version = uint16_t(int_arg(version_arg, "version", 0, 65535));
    Progress progress{checked_callable(progress_arg), std::nullopt};
    require_file(path);
    int result;
    {
        py::gil_scoped_release nogil;
        CameraCore::Call call(c, CameraGate::Use::command);
        ravik_xfer_progress_cb cb = progress.fn.is_none() ? nullptr : on_progress;
        result = firmware ? ravik_firmware_upgrade_progress(call.dev(), type, version, path.c_str(),
                                                            cb, &progress)
                          : ravik_data_download_progress(call.dev(), path.c_str(), type, version,
                                                         cb, &progress);
    }
    progress.raise_pending();
    if (result != 1)
        throw LibError(std::string(firmware ? "the firmware upgrade with " : "the download of ") +
                           path + " (block " + std::to_string(type) + ", version " +
                           std::to_string(version) +
                           ") failed: the camera refused it, its stored version is not older, "
                           "or the transfer was cancelled",
                       result, firmware ? "ravik_firmware_upgrade" : "ravik_data_download");
}

std::string transfer_upload(CameraCore &c, py::handle type_arg, py::handle path_arg_h,
                            py::handle progress_arg) {
    const auto type = uint8_t(int_arg(type_arg, "type", 0, 255));
    const std::string path = path_arg_h.is_none() ? "calib.bin" : path_arg(path_arg_h, "path");
    Progress progress{checked_callable(progress_arg), std::nullopt};
    // The block appears under its name only when it arrived whole.
    std::string temp = temp_beside(path);
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    ::close(fd);
    temp = name.data();
    int result;
    try {
        py::gil_scoped_release nogil;
        CameraCore::Call call(c, CameraGate::Use::command);
        result =
            ravik_data_upload_progress(call.dev(), type, temp.c_str(),
                                       progress.fn.is_none() ? nullptr : on_progress, &progress);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    if (result == 1) {
        chmod(temp.c_str(), 0644);  // mkstemp made it private
        if (rename(temp.c_str(), path.c_str()) != 0) result = -1;
    }
    if (result != 1) unlink(temp.c_str());
    progress.raise_pending();
    if (result != 1)
        throw LibError("the upload of block " + std::to_string(type) + " to " + path +
                           " failed: the camera holds no such block, the transfer broke off or "
                           "was cancelled",
                       result, "ravik_data_upload");
    return path;
}

}  // namespace rkpy
