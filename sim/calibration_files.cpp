// Unpacks the package an EPC camera stores: the 17-byte package header, then a ZIP archive whose
// "calib_and_param.bin" holds the 16-byte parameter record followed by the 12 MHz distance
// images, and which may hold the 24 MHz set's files under the names the library reads.
#include "calibration_files.h"

#include <zlib.h>

#include <cstdio>

namespace ravik::sim {

namespace {

constexpr size_t kPackageHeader = 17;
constexpr size_t kLocalHeader = 30;
constexpr size_t kParamRecord = 16;
constexpr uint32_t kStored = 0, kDeflated = 8;

uint32_t le(const std::vector<uint8_t> &v, size_t at, int bytes) {
    uint32_t r = 0;
    for (int i = 0; i < bytes; ++i) r |= uint32_t(v[at + size_t(i)]) << (8 * i);
    return r;
}

// Raw deflate data into exactly `size` bytes.
bool inflate_into(const uint8_t *in, size_t n, size_t size, std::vector<uint8_t> *out) {
    out->assign(size, 0);
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<uint8_t *>(in);
    zs.avail_in = uInt(n);
    zs.next_out = out->data();
    zs.avail_out = uInt(size);
    const int r = inflate(&zs, Z_FINISH);
    const bool ok = r == Z_STREAM_END && zs.total_out == size;
    inflateEnd(&zs);
    return ok;
}

// Content of the stored or deflated entry `want` of the archive that starts at `zip`; false
// when absent or unreadable.
bool entry_data(const std::vector<uint8_t> &pkg, size_t zip, const std::string &want,
                std::vector<uint8_t> *out) {
    size_t p = zip;
    while (p + kLocalHeader <= pkg.size() && le(pkg, p, 4) == 0x04034B50u) {
        const uint32_t method = le(pkg, p + 8, 2);
        const uint32_t packed = le(pkg, p + 18, 4), size = le(pkg, p + 22, 4);
        const uint32_t name_len = le(pkg, p + 26, 2), extra_len = le(pkg, p + 28, 2);
        const size_t data = p + kLocalHeader + name_len + extra_len;
        if (data + packed > pkg.size()) return false;
        const std::string name(pkg.begin() + long(p + kLocalHeader),
                               pkg.begin() + long(p + kLocalHeader + name_len));
        if (name == want) {
            if (method == kStored) {
                out->assign(pkg.begin() + long(data), pkg.begin() + long(data + packed));
                return true;
            }
            return method == kDeflated && inflate_into(&pkg[data], packed, size, out);
        }
        p = data + packed;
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
    std::vector<uint8_t> file;
    if (!entry_data(pkg, kPackageHeader, "calib_and_param.bin", &file) ||
        file.size() < kParamRecord)
        return false;
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (!write_file(dir + cam.epc_param_file(), file.data(), kParamRecord) ||
        !write_file(dir + cam.epc_image_file(), &file[kParamRecord], file.size() - kParamRecord))
        return false;
    // The 24 MHz set, where the package holds it, as the archive would unpack it.
    for (const std::string &name : {cam.epc_param_file(0), cam.epc_image_file(0)}) {
        std::vector<uint8_t> data;
        if (entry_data(pkg, kPackageHeader, name, &data) &&
            !write_file(dir + name, data.data(), data.size()))
            return false;
    }
    return true;
}

}  // namespace ravik::sim
