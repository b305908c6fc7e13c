// Calibration package file → archive → folder → parameter and distance-image files.
#include "ravik_calib_unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rk_log.h"
#include "rk_out_file.h"
#include "rk_path.h"
#include "rk_unzip.h"

namespace rk::calib {

std::atomic<int> i{0};

namespace {

constexpr const char *kZipFile = "tmp.zip";
constexpr const char *kPackageEntry = "calib_and_param.bin";
constexpr size_t kHeaderLen = 17;
constexpr size_t kParamLen = 16;
constexpr size_t kCopyPiece = 4096;
constexpr uint8_t kTypeZip = 1;

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One stdio file, closed when the holder goes.
struct File {
    FILE *f;
    explicit File(FILE *file) : f(file) {}
    ~File() {
        if (f) fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

long file_size(FILE *f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Copies the archive that follows the header into "tmp.zip": the data size bytes, and never
// more than the package holds after its header. False (and no "tmp.zip") on a failure.
bool cut_archive(FILE *pkg, uint32_t data_size) {
    long size = file_size(pkg);
    uint64_t after_header = size > static_cast<long>(kHeaderLen) ? size - kHeaderLen : 0;
    if (data_size > after_header) {
        rk_log(RK_WRN, "[%s] data size %u exceeds the package: %u bytes follow the header\n",
               "_load_calib_data", data_size, static_cast<unsigned>(after_header));
        data_size = static_cast<uint32_t>(after_header);
    }
    FILE *out = fopen(kZipFile, "wb");
    if (!out) return false;
    bool ok = true;
    char buf[kCopyPiece];
    for (uint32_t left = data_size; ok && left > 0;) {
        size_t want = std::min<size_t>(left, sizeof buf);
        size_t got = fread(buf, 1, want, pkg);
        ok = got > 0 && fwrite(buf, 1, got, out) == got;
        left -= static_cast<uint32_t>(got);
    }
    ok = fclose(out) == 0 && ok;
    if (!ok) remove(kZipFile);
    return ok;
}

// Regular files of the folder matching *.bin, sorted so that the search order is stable.
std::vector<std::string> list_bin_files(const std::string &host_folder) {
    std::vector<std::string> names;
    DIR *d = opendir(host_folder.empty() ? "." : host_folder.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        struct stat st {};
        if (fnmatch("*.bin", e->d_name, 0) != 0) continue;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Looks for the package file among the folder's *.bin files, logging the search.
bool find_package_entry(const std::string &folder) {
    static const char *fn = "_parase_file";
    std::string pattern = folder + "\\" + "*.bin";
    std::vector<std::string> names = list_bin_files(rk_host_path(folder));
    if (names.empty()) {
        rk_log(RK_ERR, "[%s] cann't find file in %s\n", fn, pattern.c_str());
        return false;
    }
    rk_log(RK_DBG, "[%s] find:%s\n", fn, names[0].c_str());
    bool found = names[0] == kPackageEntry;
    if (!found) rk_log(RK_TRC, "[%s] try to find next\n", fn);
    for (size_t k = 1; !found && k < names.size(); ++k) {
        rk_log(RK_TRC, "[%s] find:%s\n", fn, names[k].c_str());
        found = names[k] == kPackageEntry;
    }
    if (found) rk_log(RK_TRC, "[%s] parse...\n", fn);
    return found;
}

}  // namespace

int on_extract_to_folder_entry(const char *path, void *arg) {
    int n = i.fetch_add(1) + 1;
    rk_log(RK_DBG, "[%s] Extracted: %s (%d of %d)\n", "on_extract_to_folder_entry", path, n,
           *static_cast<const int *>(arg));
    return 0;
}

bool _parse_file_ex(const char *img_file, const char *param_file, const char *pkg_file) {
    rk_out_file param, img;
    if (!param.open(rk_host_path(param_file))) return false;
    if (!img.open(rk_host_path(img_file))) {
        printf("%s open failed\n", img_file);
        return false;
    }
    File pkg(fopen(rk_host_path(pkg_file).c_str(), "rb"));
    if (!pkg.f) {
        printf("%s open failed\n", pkg_file);
        return false;
    }
    uint8_t head[kParamLen];
    if (fread(head, 1, sizeof head, pkg.f) != sizeof head || !param.write(head, sizeof head))
        return false;
    char buf[kCopyPiece];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pkg.f)) > 0)
        if (!img.write(buf, got)) return false;
    // The image file goes last: its presence is what tells the driver the files are there.
    if (ferror(pkg.f) || !param.commit() || !img.commit()) return false;
    fclose(pkg.f);
    pkg.f = nullptr;
    remove(rk_host_path(pkg_file).c_str());
    return true;
}

void unpack_package_file(const char *pkg_file, const char *folder, const char *img_file,
                         const char *param_file) {
    {
        File pkg(fopen(rk_host_path(pkg_file).c_str(), "rb"));
        uint8_t hdr[kHeaderLen];
        if (!pkg.f || fread(hdr, 1, sizeof hdr, pkg.f) != sizeof hdr || hdr[0] == 0 ||
            hdr[2] != kTypeZip)
            return;
        if (!cut_archive(pkg.f, le32(hdr + 11))) return;
    }
    int total = 1;  // the count the log lines give as "of"
    if (rk_unzip_to_folder(kZipFile, folder, on_extract_to_folder_entry, &total) != RK_UNZIP_OK) {
        printf("%s zip failed\n", kZipFile);
        return;
    }
    if (find_package_entry(folder))
        _parse_file_ex(img_file ? img_file : "", param_file ? param_file : "",
                       rk_path_join(folder, kPackageEntry).c_str());
    remove(kZipFile);
}

}  // namespace rk::calib
