// The calibration package step: data-upload mode, calibration information, the package
// received as one frame through the capture engine, then the files made from it.
#include "ravik_calib_pkg.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ravik/ravik_dev.h"
#include "ravik_calib_unpack.h"
#include "ravik_cap.h"
#include "rk_dev_param.h"
#include "rk_drv.h"
#include "rk_le.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

namespace {

constexpr const char *kFn = "_load_calib_data";
constexpr uint32_t kMaxFrames = 40;
constexpr int64_t kFetchTimeoutMs = 2100;

// The 17-byte calibration information (the package header has the same layout).
struct CalibInfo {
    uint8_t valid;
    uint32_t version;
    uint32_t file_size;
    uint32_t data_size;
    uint16_t checksum;
};

CalibInfo parse_info(const uint8_t *v) {
    return CalibInfo{v[0], rk_load_le32(v + 3), rk_load_le32(v + 7), rk_load_le32(v + 11),
                     rk_load_le16(v + 15)};
}

void fail_step() {
    rk_log(RK_ERR, "[%s] Load calibration data failed\n", "ravik_dev_open");
}

bool set_dev_mode(ravik_dev_t *dev, uint8_t mode) {
    ravik_param_item_t item{};
    item.param_id = RAVIK_PARAM_DEV_MODE;
    item.param_val_len = 1;
    item.param_val[0] = mode;
    return rk_param_set_items(dev, &item, 1);
}

bool get_calib_info(ravik_dev_t *dev, CalibInfo *info) {
    ravik_param_item_t item{};
    item.param_id = RAVIK_PARAM_CALIB_INFO;
    if (!rk_param_get_items(dev, &item, 1)) return false;
    *info = parse_info(item.param_val);
    return true;
}

// Whether the package can be taken: marked valid and of a size the library will hold.
bool package_usable(const CalibInfo &ci) {
    if (ci.valid != 1) {
        rk_log(RK_DBG, "[%s] %s: fsize:%d, valid data size:%d, ck_sum:%d, version:%d\n", kFn,
               "Calib data not valid", static_cast<int>(ci.file_size),
               static_cast<int>(ci.data_size), ci.checksum, static_cast<int>(ci.version));
        return false;
    }
    if (ci.file_size > RK_CALIB_PKG_MAX) {
        rk_log(RK_ERR, "[%s] %s: fsize:%u above %u bytes\n", kFn, "Calib data not valid",
               ci.file_size, RK_CALIB_PKG_MAX);
        return false;
    }
    return true;
}

// Receives one frame of at most len bytes into buf (zero-filled where nothing arrived).
void receive_package(ravik_dev_t *dev, uint8_t *buf, uint32_t len) {
    ravik_cap_start(dev);
    ravik_frame_info_t fi{};
    int n = _ravik_cap_get_frames(dev, 1, buf, len, &fi, kFetchTimeoutMs);
    rk_log(RK_DBG, "[%s] get %d frames: [%u, %ux%u, %u]\n", kFn, n, fi.frame_idx, fi.width,
           fi.height, fi.frame_format);
    if (n != 1) rk_log(RK_DBG, "[%s] capturing is stopped due to some error!\n", kFn);
}

// The camera's calibration folder in library form (".\\" for the working folder).
std::string package_folder(const ravik_dev_t *dev) {
    const std::string &dir = dev->lldev->calib_dir;
    return dir.empty() ? std::string(".\\") : dir + "/";
}

}  // namespace

void rk_calib_pkg_load(ravik_dev_t *dev) {
    rk_cap_set_frame_buffer(dev, kMaxFrames * RAVIK_FRAME_BUF_UNIT);
    rk_cap_set_err_cb(dev, nullptr);
    rk_cap_set_frdy_cb(dev, nullptr);

    if (!set_dev_mode(dev, RAVIK_DEV_MODE_DATA_UP)) {
        rk_log(RK_ERR, "[%s]  set mode to DATA_UP failed!\n", kFn);
        fail_step();
        return;
    }
    CalibInfo ci{};
    bool have_info = get_calib_info(dev, &ci);
    if (!have_info) rk_log(RK_ERR, "[%s]  get param of calib data failed!\n", kFn);
    // A zero-sized package still gets a buffer, so that "cannot be allocated" means only that.
    uint8_t *buf = nullptr;
    if (have_info && package_usable(ci))
        buf = static_cast<uint8_t *>(calloc(ci.file_size ? ci.file_size : 1, 1));
    if (!buf) {
        set_dev_mode(dev, RAVIK_DEV_MODE_NORMAL);
        fail_step();
        return;
    }

    receive_package(dev, buf, ci.file_size);
    // Unpacked from memory: no file of the working folder is touched on the way.
    const std::string folder = package_folder(dev);
    rk::calib::unpack_package(buf, ci.file_size, folder.c_str(), dev->use_case[1].img_file,
                              dev->use_case[1].param_file);
    free(buf);
    ravik_cap_stop(dev);

    if (!set_dev_mode(dev, RAVIK_DEV_MODE_NORMAL)) {
        fail_step();
        return;
    }
    ravik_drv_t *drv = dev->lldev->driver;
    if (drv && drv->op && drv->op->calib_load) drv->op->calib_load(drv, nullptr, 0, 2);
}
