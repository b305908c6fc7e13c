// Archives for tests, written with libzip: stored or deflated files, folders and symbolic
// links, with any entry name (hostile ones included) and a chosen modification time.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct ZipItem {
    enum Kind { file, folder, symlink };
    std::string name;
    std::string data{};  // a link's target for symlink
    Kind kind = file;
    bool deflate = false;
    time_t mtime = 0;  // 0: libzip's default (now)
};

// Writes the archive to path; false when libzip refuses it.
inline bool write_zip(const std::string &path, const std::vector<ZipItem> &items) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    bool ok = true;
    for (const auto &it : items) {
        zip_int64_t idx;
        if (it.kind == ZipItem::folder) {
            idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t *src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
            idx = src ? zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE)
                      : -1;
            if (idx < 0 && src) zip_source_free(src);
        }
        if (idx < 0) {
            ok = false;
            break;
        }
        auto i = static_cast<zip_uint64_t>(idx);
        mode_t mode = it.kind == ZipItem::symlink  ? (S_IFLNK | 0777)
                      : it.kind == ZipItem::folder ? (S_IFDIR | 0755)
                                                   : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16);
        zip_set_file_compression(za, i, it.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (it.mtime) zip_file_set_mtime(za, i, it.mtime, 0);
    }
    if (!ok) {
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
