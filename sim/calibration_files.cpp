// Unpacks the package an EPC camera stores: the 17-byte package header, then a ZIP archive whose
// "calib_and_param.bin" holds the 16-byte parameter record followed by the distance images.
#include "calibration_files.h"

#include <cstdio>

namespace ravik::sim {

namespace {

constexpr size_t kPackageHeader = 17;
constexpr size_t kLocalHeader = 30;
constexpr size_t kParamRecord = 16;

uint32_t le(const std::vector<uint8_t> &v, size_t at, int bytes) {
    uint32_t r = 0;
    for (int i = 0; i < bytes; ++i) r |= uint32_t(v[at + size_t(i)]) << (8 * i);
    return r;
}

// Offset and size of a stored entry of the archive that starts at `zip`; false when absent.
bool find_stored(const std::vector<uint8_t> &pkg, size_t zip, const std::string &want, size_t *at,
                 size_t *size) {
    size_t p = zip;
    while (p + kLocalHeader <= pkg.size() && le(pkg, p, 4) == 0x04034B50u) {
        const uint32_t method = le(pkg, p + 8, 2);
        const uint32_t n = le(pkg, p + 18, 4);
        const uint32_t name_len = le(pkg, p + 26, 2), extra_len = le(pkg, p + 28, 2);
        const size_t data = p + kLocalHeader + name_len + extra_len;
        if (data + n > pkg.size()) return false;
        const std::string name(pkg.begin() + long(p + kLocalHeader),
                               pkg.begin() + long(p + kLocalHeader + name_len));
        if (name == want) {
            if (method != 0) return false;
            *at = data;
            *size = n;
            return true;
        }
        p = data + n;
    }
    return false;
}

bool write_file(const std::string &path, const uint8_t *data, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool write_epc_calibration_files(const Camera &cam, const std::string &folder) {
    const std::vector<uint8_t> pkg = cam.calibration_package();
    if (pkg.size() < kPackageHeader) return false;
    size_t at = 0, size = 0;
    if (!find_stored(pkg, kPackageHeader, "calib_and_param.bin", &at, &size) || size < kParamRecord)
        return false;
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    return write_file(dir + cam.epc_param_file(), &pkg[at], kParamRecord) &&
           write_file(dir + cam.epc_image_file(), &pkg[at + kParamRecord], size - kParamRecord);
}

}  // namespace ravik::sim
