// Calibration package files as a camera could send them: header, ZIP archive, entry names.
// The unpacking must never create or change anything outside its scratch folder, and never
// leave a link there; both are checked after every input.
//
// Inputs take one of two forms, chosen by bit 1 of header byte 1 (a byte the library ignores):
//  - clear: the input is the package file as it stands;
//  - set:   the bytes after the header are a list of entries (flags, name, data) that the
//           target packs into a well-formed archive first, so that names and kinds of entries
//           are explored without having to find a valid archive by mutation.
// Bit 0 of byte 1 picks the folder: the working folder (".\") or a sub-folder ("cal\sub").
//
// clang-format off
// fuzz-sources: src/ravik_calib_unpack.cpp src/rk_unzip.cpp src/rk_out_file.cpp src/rk_path.cpp src/rk_name_check.cpp src/rk_log.cpp
// clang-format on
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ravik_calib_unpack.h"
#include "rk_log.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kHeaderLen = 17;
constexpr size_t kMaxEntries = 16;
constexpr uint8_t kStructured = 2;
constexpr uint8_t kSubFolder = 1;

fs::path g_root;  // scratch folder; the working folder of each run is g_root / "work"
fs::path g_home;  // the fuzzer's own working folder (corpus and artifact paths are relative to it)

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; ++k) v[at + k] = uint8_t(x >> (8 * k));
}

struct Item {
    uint8_t flags;  // 1 folder, 2 link mode, 4 deflate, 8 made on a non-Unix system
    std::string name;
    std::string data;
};

// Entries from the recipe: flags, name length, name, data length, data (lengths one byte).
std::vector<Item> read_recipe(const uint8_t *p, size_t n) {
    std::vector<Item> items;
    size_t at = 0;
    while (at + 2 <= n && items.size() < kMaxEntries) {
        Item it{p[at], {}, {}};
        size_t name_len = p[at + 1];
        at += 2;
        if (at + name_len > n) break;
        it.name.assign(reinterpret_cast<const char *>(p + at), name_len);
        at += name_len;
        size_t data_len = at < n ? p[at] : 0;
        at += at < n ? 1 : 0;
        data_len = std::min(data_len, n - at);
        it.data.assign(reinterpret_cast<const char *>(p + at), data_len);
        at += data_len;
        items.push_back(std::move(it));
    }
    return items;
}

std::vector<uint8_t> pack(const std::vector<Item> &items) {
    std::vector<uint8_t> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_TRUNCATE, &err) : nullptr;
    if (!za) {
        if (src) zip_source_free(src);
        zip_error_fini(&err);
        return out;
    }
    zip_source_keep(src);
    for (const auto &it : items) {
        zip_int64_t idx;
        if (it.flags & 1) {
            idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t *d = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
            idx = d ? zip_file_add(za, it.name.c_str(), d, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) : -1;
            if (idx < 0 && d) zip_source_free(d);
        }
        if (idx < 0) continue;
        const mode_t mode = (it.flags & 2) ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, zip_uint64_t(idx), 0,
                                         (it.flags & 8) ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX,
                                         zip_uint32_t(mode) << 16);
        zip_set_file_compression(za, zip_uint64_t(idx), (it.flags & 4) ? ZIP_CM_DEFLATE : 0, 1);
    }
    if (zip_close(za) != 0) zip_discard(za);
    zip_stat_t st;
    if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
        out.resize(st.size);
        if (zip_source_read(src, out.data(), st.size) != zip_int64_t(st.size)) out.clear();
        zip_source_close(src);
    }
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

std::vector<uint8_t> package_of(const uint8_t *data, size_t size) {
    std::vector<uint8_t> pkg(data, data + size);
    if (size < kHeaderLen || !(data[1] & kStructured)) return pkg;
    std::vector<uint8_t> zip = pack(read_recipe(data + kHeaderLen, size - kHeaderLen));
    pkg.resize(kHeaderLen);
    pkg.insert(pkg.end(), zip.begin(), zip.end());
    put32(pkg, 7, uint32_t(pkg.size()));
    put32(pkg, 11, uint32_t(zip.size()));
    return pkg;
}

// Entry names of an archive, to learn where a name outside the folder would have landed.
std::vector<std::string> names_in(const std::vector<uint8_t> &pkg) {
    std::vector<std::string> names;
    if (pkg.size() <= kHeaderLen) return names;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src =
        zip_source_buffer_create(pkg.data() + kHeaderLen, pkg.size() - kHeaderLen, 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (za) {
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
            if (const char *n = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_RAW))
                names.push_back(n);
        zip_discard(za);
    } else if (src) {
        zip_source_free(src);
    }
    zip_error_fini(&err);
    return names;
}

// Where a name would land when taken literally, for names that lead out of the folder.
std::vector<fs::path> outside_targets(const std::vector<std::string> &names, const fs::path &dest) {
    std::vector<fs::path> out;
    for (std::string n : names) {
        for (char &c : n)
            if (c == '\\') c = '/';
        fs::path p = (!n.empty() && n[0] == '/') ? fs::path(n) : dest / n;
        p = p.lexically_normal();
        auto rel = p.lexically_relative(g_root);
        if (rel.empty() || *rel.begin() == "..") out.push_back(p);
    }
    return out;
}

void clear_work() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(g_root / "work", ec)) fs::remove_all(e.path(), ec);
}

void check_scratch() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(g_root, ec))
        if (e.path().filename() != "work") __builtin_trap();
    for (auto it = fs::recursive_directory_iterator(g_root / "work", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_symlink(ec)) __builtin_trap();
}

bool write_file(const char *name, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(name, "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr);
    // Messages of a failed unpacking go to standard output; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/ravik-fuzz-calib-XXXXXX";
    if (!mkdtemp(tmpl.data())) __builtin_trap();
    g_root = tmpl;
    g_home = fs::current_path();
    fs::create_directory(g_root / "work");
    atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    return 0;
}

namespace {

// One package in the scratch working folder; the fuzzer's folder is restored afterwards.
void run_one(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> pkg = package_of(data, size);
    const bool sub = size > 1 && (data[1] & kSubFolder);
    const char *folder = sub ? "cal\\sub" : ".\\";
    const fs::path dest = sub ? g_root / "work" / "cal" / "sub" : g_root / "work";
    if (sub) fs::create_directories(dest);

    std::vector<fs::path> targets = outside_targets(names_in(pkg), dest);
    std::vector<bool> existed;
    for (const auto &t : targets) existed.push_back(fs::exists(fs::symlink_status(t)));

    if (!write_file("calibration.bin", pkg)) return;
    rk::calib::unpack_package_file("calibration.bin", folder, "img_10.bin", "param_10.bin");

    for (size_t k = 0; k < targets.size(); ++k)
        if (!existed[k] && fs::exists(fs::symlink_status(targets[k]))) __builtin_trap();
    check_scratch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clear_work();
    fs::current_path(g_root / "work");
    run_one(data, size);
    fs::current_path(g_home);
    return 0;
}
