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

#include "rk_le.h"
#include "rk_log.h"
#include "rk_name_check.h"
#include "rk_out_file.h"
#include "rk_path.h"
#include "rk_unzip.h"

namespace rk::calib {

std::atomic<int> i{0};

namespace {

constexpr const char *kPackageEntry = "calib_and_param.bin";
constexpr size_t kHeaderLen = 17;
constexpr size_t kParamLen = 16;
constexpr size_t kCopyPiece = 4096;
constexpr uint8_t kTypeZip = 1;
// The package file read back from disk is bounded like the package the camera sends.
constexpr long kMaxPackageFile = 64L << 20;
// The package entry is held in memory; it holds one set's images (a few megabytes).
constexpr size_t kMaxPackageEntry = 64u << 20;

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

// The archive's bytes after the header: the data size, never more than the package holds.
size_t archive_length(const uint8_t *pkg, size_t len) {
    const size_t after_header = len > kHeaderLen ? len - kHeaderLen : 0;
    const uint32_t data_size = rk_load_le32(pkg + 11);
    if (data_size <= after_header) return data_size;
    rk_log(RK_WRN, "[%s] data size %u exceeds the package: %u bytes follow the header\n",
           "_load_calib_data", data_size, static_cast<unsigned>(after_header));
    return after_header;
}

void log_kept(const std::string &path) {
    rk_log(RK_WRN,
           "[%s] %s exists: kept (the library replaces no file it did not make; remove it to "
           "have it written)\n",
           "_parse_file_ex", rk_name_escaped(path).c_str());
}

// One output of the split, never over an existing file; true when it was written.
bool write_new(const std::string &host_path, const void *data, size_t len) {
    rk_out_file out;
    if (!out.open(host_path)) {
        printf("%s open failed\n", rk_name_escaped(host_path).c_str());
        return false;
    }
    bool existed = false;
    if (out.write(data, len) && out.commit_new(&existed)) return true;
    if (existed) log_kept(host_path);
    return false;
}

bool exists(const std::string &host_path) {
    struct stat st {};
    return lstat(host_path.c_str(), &st) == 0;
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
    rk_log(RK_DBG, "[%s] Extracted: %s (%d of %d)\n", "on_extract_to_folder_entry",
           rk_name_escaped(path).c_str(), n, *static_cast<const int *>(arg));
    return 0;
}

bool split_package_entry(const std::vector<uint8_t> &content, const std::string &img_path,
                         const std::string &param_path) {
    if (content.size() < kParamLen) return false;
    // The image file goes last: its presence is what tells the driver the files are there.
    const bool param_there = exists(param_path);
    if (param_there) log_kept(param_path);
    if (!param_there && !write_new(param_path, content.data(), kParamLen)) return false;
    if (exists(img_path)) {
        log_kept(img_path);
        return false;
    }
    return write_new(img_path, content.data() + kParamLen, content.size() - kParamLen);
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
    bool existed = false;
    if (ferror(pkg.f) || !param.commit_new(&existed)) {
        if (existed) log_kept(param_file);
        return false;
    }
    if (!img.commit_new(&existed)) {
        if (existed) log_kept(img_file);
        return false;
    }
    fclose(pkg.f);
    pkg.f = nullptr;
    remove(rk_host_path(pkg_file).c_str());
    return true;
}

void unpack_package(const uint8_t *pkg, size_t len, const char *folder, const char *img_file,
                    const char *param_file) {
    if (!pkg || len < kHeaderLen || pkg[0] == 0 || pkg[2] != kTypeZip || !folder) return;
    std::vector<uint8_t> entry;
    bool found = false;
    const rk_unzip_hold hold{kPackageEntry, kMaxPackageEntry, &entry, &found};
    int total = 1;  // the count the log lines give as "of"
    if (rk_unzip_buffer_to_folder(pkg + kHeaderLen, archive_length(pkg, len), folder,
                                  on_extract_to_folder_entry, &total, &hold) != RK_UNZIP_OK) {
        printf("%s zip failed\n", "calibration package");
        return;
    }
    if (!found) {
        find_package_entry(folder);
        return;
    }
    rk_log(RK_DBG, "[%s] find:%s\n", "_parase_file", kPackageEntry);
    rk_log(RK_TRC, "[%s] parse...\n", "_parase_file");
    split_package_entry(entry, rk_host_path(rk_path_join(folder, img_file ? img_file : "")),
                        rk_host_path(rk_path_join(folder, param_file ? param_file : "")));
}

void unpack_package_file(const char *pkg_file, const char *folder, const char *img_file,
                         const char *param_file) {
    File f(fopen(rk_host_path(pkg_file).c_str(), "rb"));
    const long size = f.f ? file_size(f.f) : -1;
    if (size < 0 || size > kMaxPackageFile) return;
    std::vector<uint8_t> pkg(static_cast<size_t>(size));
    if (!pkg.empty() && fread(pkg.data(), 1, pkg.size(), f.f) != pkg.size()) return;
    unpack_package(pkg.data(), pkg.size(), folder, img_file, param_file);
}

}  // namespace rk::calib
