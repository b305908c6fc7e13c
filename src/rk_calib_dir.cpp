// The library-wide calibration folder and the per-camera folder taken from it at open.
#include "rk_calib_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "ravik/ravik_lib.h"
#include "rk_log.h"
#include "rk_path.h"

namespace {

struct Setting {
    std::mutex mu;
    std::string base;                // host form, no trailing '/' (but "/" itself)
    bool per_camera = false;         // a folder of its own below base for each camera
    std::set<std::string> reported;  // folders already reported as not writable
};

Setting &setting() {
    static Setting s;
    return s;
}

std::string trimmed_host(const char *dir) {
    std::string host = rk_host_path(dir);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
}

// One path component from a camera's identity, safe as a folder name.
std::string safe_component(const char *text) {
    std::string out;
    for (const char *p = text; p && *p && out.size() < 64; ++p) {
        const char c = *p;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += plain ? c : '_';
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out.empty() ? "unknown" : out;
}

bool is_folder(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; errno of the first failure.
int make_folders(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    return is_folder(path) ? 0 : ENOTDIR;
}

void report_once(const std::string &folder, int err) {
    Setting &s = setting();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.reported.insert(folder).second) return;
    }
    rk_log(RK_ERR,
           "[%s] calibration folder \"%s\" cannot be written (%s): the calibration package is "
           "not fetched and \"config.txt\" is not saved; choose another with "
           "ravik_calib_dir_cfg\n",
           "ravik_dev_open", folder.empty() ? "." : folder.c_str(), strerror(err));
}

}  // namespace

std::string rk_calib_dir_base() {
    Setting &s = setting();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.base;
}

std::string rk_calib_dir_for(const char *product, const char *serial) {
    Setting &s = setting();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.per_camera) return s.base;
    const std::string name = safe_component(product) + "-" + safe_component(serial);
    return rk_calib_dir_join(s.base, name);
}

bool rk_calib_dir_prepare(const std::string &folder) {
    const std::string host = folder.empty() ? "." : folder;
    int err = make_folders(host);
    if (err == 0 && faccessat(AT_FDCWD, host.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
    if (err == 0) return true;
    report_once(folder, err);
    return false;
}

std::string rk_calib_dir_join(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

extern "C" {

RAVIK_API int ravik_calib_dir_cfg(const char *dir) {
    const std::string host = dir ? trimmed_host(dir) : std::string();
    if (host.size() >= RAVIK_NAME_BUF_LEN - 80) {
        rk_log(RK_ERR, "[%s] folder name too long (%zu bytes)\n", "ravik_calib_dir_cfg",
               host.size());
        return -1;
    }
    Setting &s = setting();
    std::lock_guard<std::mutex> lk(s.mu);
    s.base = host == "." ? std::string() : host;
    rk_log(RK_INF, "[%s] calibration folder: %s\n", "ravik_calib_dir_cfg",
           s.base.empty() ? "the working folder" : s.base.c_str());
    return 0;
}

RAVIK_API void ravik_calib_dir_per_camera_cfg(bool on) {
    Setting &s = setting();
    std::lock_guard<std::mutex> lk(s.mu);
    s.per_camera = on;
}

}  // extern "C"
