// Library start-up and shutdown, log configuration, calibration folder and error names.
#include "ravik_lib.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imgproc/rk_cmap.h"
#include "ravik/ravik_lib.h"
#include "ravik_ll.h"
#include "rk_dev_call.h"
#include "rk_drv.h"
#include "rk_hotplug.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

std::atomic<ravik_dev_t *> g_dev{nullptr};
ravik_dev_t default_dev;
rk_cmap_t g_rk_cmap;

namespace {

constexpr int kColorNum = 30000;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// stat follows symbolic links, so a link to a folder counts as one. A plain file of that name
// gives false, and so does a path that cannot be read.
bool folder_exists(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one folder; "\" counts as a separator like "/", so it is handed to the OS as "/".
bool make_folder(const char *path) {
    // The separators are changed in a copy because the caller's path is const.
    char native[RAVIK_NAME_BUF_LEN];
    snprintf(native, sizeof native, "%s", path);
    for (char *p = native; *p; ++p)
        if (*p == '\\') *p = '/';
    // An empty name counts as done. The path "/" arrives here empty once ravik_path_cfg has
    // stripped its last separator.
    if (native[0] == '\0' || folder_exists(native)) return true;
    // EEXIST means the name appeared after the check above, perhaps made by another process; that
    // is fine if it is a folder and a failure if it is a file.
    return mkdir(native, 0755) == 0 || (errno == EEXIST && folder_exists(native));
}

}  // namespace

extern "C" {

RAVIK_API void ravik_init(const char *log_fname) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_WRN, nullptr);
    // Declared outside the branch because log_fname may point into it until the log file has been
    // opened.
    char dated[64];
    if (!log_fname) {
        time_t now = time(nullptr);
        tm lt{};
        localtime_r(&now, &lt);
        // tm_year counts from 1900 and tm_mon from 0, so the values 99 and 0 print as 1999 and 01.
        snprintf(dated, sizeof dated, "ravik_%04u%02u%02u.log",
                 static_cast<unsigned>(lt.tm_year + 1900), static_cast<unsigned>(lt.tm_mon + 1),
                 static_cast<unsigned>(lt.tm_mday));
        log_fname = dated;
    }
    rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_DBG, log_fname);
    rk_log(RK_INF, "[%s]  --- %s %s(compile at %s %s) log start -----\n", "ravik_init", RAVIK_NAME,
           RAVIK_VERSION_TEXT, __DATE__, __TIME__);
    rk_cmap_init(&g_rk_cmap, kColorNum);
}

RAVIK_API void ravik_uninit(void) {
    rk_hotplug_end();
    rk_drv_lib_end();
    rk_log(RK_DBG, "[%s] ----- AL log END ----\n\n", "ravik_uninit");
    rk_cmap_uninit(&g_rk_cmap);
    rk_log_disable();
}

RAVIK_API int ravik_calc_threads_cfg(int threads) {
    return rk_drv_threads_cfg(threads);
}

RAVIK_API void ravik_log_cfg(int console_level, int file_level, int usb_level) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, static_cast<uint32_t>(console_level), nullptr);
    rk_log_enable(rk::LOG_TARGET_FILE, static_cast<uint32_t>(file_level), nullptr);
    // Our scale runs from trace (0) to nothing (5); libusb's from none (0) to debug (4).
    static const uint32_t kUsbLevel[] = {4, 4, 3, 2, 1, 0};
    ravik_ll_set_debug(
        static_cast<int32_t>((usb_level >= 0 && usb_level <= 5) ? kUsbLevel[usb_level] : 0));
}

RAVIK_API int ravik_path_cfg(ravik_dev_t *dev, const char *path) {
    // Holds the close off while it writes the handle's path buffer, which the close releases.
    const rk_dev_call call(dev);
    if (call.refused() || !dev || !dev->path || !path) return -1;
    snprintf(dev->path, RAVIK_NAME_BUF_LEN, "%s", path);
    rk_log(RK_INF, "[%s] CFG_PATH:%s\n", "ravik_path_cfg", dev->path);

    // No folder has an empty name: there is nothing to make or find.
    if (dev->path[0] == '\0') return -1;
    char copy[RAVIK_NAME_BUF_LEN];
    snprintf(copy, sizeof copy, "%s", dev->path);
    size_t len = strlen(copy);
    // A lone separator names the root itself.
    if (len > 1 && is_sep(copy[len - 1])) copy[--len] = '\0';

    // Make the folders one by one from the root of the path down.
    for (size_t i = 1; i < len; ++i) {
        if (!is_sep(copy[i])) continue;
        char saved = copy[i];
        copy[i] = '\0';
        make_folder(copy);
        copy[i] = saved;
    }
    return make_folder(copy) ? 0 : -1;
}

RAVIK_API const char *ravik_error_name(int32_t code) {
    static const char *const kNames[14] = {"RAVIK_ERR_CAP_UNKNOWN",
                                           "**UNKNOWN**",
                                           "RAVIK_ERR_CAP_ERROR",
                                           "RAVIK_ERR_CAP_STALL",
                                           "**UNKNOWN**",
                                           "RAVIK_ERR_CAP_TIMEOUT",
                                           "**UNKNOWN**",
                                           "**UNKNOWN**",
                                           "**UNKNOWN**",
                                           "**UNKNOWN**",
                                           "OK",
                                           "**UNKNOWN**",
                                           "**UNKNOWN**",
                                           "RAVIK_ERR_CAP_FRAME_DISCARD"};
    // Codes -10 to 3 map to entries 0 to 13, so 0 gives entry 10, "OK", and -5 gives entry 5, the
    // timeout.
    if (code < -10 || code > 3) return "**UNKNOWN**";
    return kNames[code + 10];
}

}  // extern "C"
