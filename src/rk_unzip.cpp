// ZIP archive extraction with libzip: entry names are checked before anything is written, and
// the folders below the destination are walked by descriptor without following links.
#include "rk_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "rk_log.h"
#include "rk_out_file.h"
#include "rk_path.h"

namespace {

constexpr const char *kFn = "rk_unzip_to_folder";
constexpr size_t kCopyChunk = 65536;

struct Entry {
    zip_uint64_t index = 0;
    std::string name;                // as stored
    std::vector<std::string> parts;  // folders below the destination, then the file
    bool folder = false;
    zip_uint64_t size = 0;
    bool has_mtime = false;
    time_t mtime = 0;
};

// One descriptor, closed when the holder goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

bool is_drive(const std::string &part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The parts of an entry name below the destination; false when the name would leave it.
bool split_name(const std::string &name, std::vector<std::string> *parts) {
    if (name.empty() || rk_is_sep(name[0])) return false;
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !rk_is_sep(name[i])) {
            part += name[i];
            continue;
        }
        if (part == "..") return false;
        if (parts->empty() && is_drive(part)) return false;
        if (!part.empty() && part != ".") parts->push_back(part);
        part.clear();
    }
    return true;
}

// Unix file type of an entry made on a Unix system; 0 when the archive does not say.
mode_t unix_type(zip_t *za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return 0;
    if (opsys != ZIP_OPSYS_UNIX) return 0;
    return static_cast<mode_t>(attr >> 16) & S_IFMT;
}

int refuse(const char *why, const std::string &name) {
    rk_log(RK_ERR, "[%s] entry refused, %s: %s\n", kFn, why, name.c_str());
    return RK_UNZIP_ERR_UNSAFE;
}

// Reads and checks every entry before anything is written.
int list_entries(zip_t *za, const std::string &folder, std::vector<Entry> *out) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0) return RK_UNZIP_ERR_ARCHIVE;
    zip_uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return RK_UNZIP_ERR_ARCHIVE;
        Entry e;
        e.index = i;
        e.name = st.name;
        e.size = st.size;
        e.has_mtime = (st.valid & ZIP_STAT_MTIME) != 0;
        e.mtime = st.mtime;
        mode_t type = unix_type(za, i);
        e.folder = (!e.name.empty() && rk_is_sep(e.name.back())) || type == S_IFDIR;
        if (!split_name(e.name, &e.parts))
            return refuse("it would land outside the folder", e.name);
        if (type == S_IFLNK) return refuse("it is a symbolic link", e.name);
        if (!e.folder && e.parts.empty())
            return refuse("it would replace the folder itself", e.name);
        if (rk_path_join(folder, e.name).size() > RK_UNZIP_MAX_PATH)
            return refuse("its path is too long", e.name);
        total += e.folder ? 0 : e.size;
        if (total > RK_UNZIP_MAX_TOTAL) {
            rk_log(RK_ERR,
                   "[%s] entry refused, the entries would unpack to more than %u bytes: %s\n", kFn,
                   RK_UNZIP_MAX_TOTAL, e.name.c_str());
            return RK_UNZIP_ERR_SIZE;
        }
        out->push_back(std::move(e));
    }
    return RK_UNZIP_OK;
}

// Makes the destination and the folders above it, as given (links there are the caller's).
int open_destination(const std::string &host) {
    std::string path = host.empty() ? "." : host;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        mkdir(path.substr(0, i).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the folder `part` inside dir_fd, making it when missing; never through a link.
int open_subfolder(int dir_fd, const std::string &part, const Entry &e) {
    if (mkdirat(dir_fd, part.c_str(), 0755) != 0 && errno != EEXIST) return RK_UNZIP_ERR_WRITE;
    int fd = openat(dir_fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    struct stat st {};
    if (fstatat(dir_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return refuse("a folder on its path is a link", e.name);
    return RK_UNZIP_ERR_WRITE;
}

int write_entry(zip_t *za, int dir_fd, const Entry &e, const std::string &path,
                zip_uint64_t *total) {
    rk_out_file out;
    if (!out.open_at(dir_fd, e.parts.back())) {
        printf("%s open failed\n", path.c_str());
        return RK_UNZIP_ERR_WRITE;
    }
    zip_file_t *zf = zip_fopen_index(za, e.index, 0);
    if (!zf) return RK_UNZIP_ERR_ENTRY;
    std::vector<char> buf(kCopyChunk);
    zip_uint64_t written = 0;
    int result = RK_UNZIP_OK;
    for (;;) {
        zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) result = RK_UNZIP_ERR_ENTRY;
        if (n <= 0) break;
        written += static_cast<zip_uint64_t>(n);
        *total += static_cast<zip_uint64_t>(n);
        // The sizes were checked before; an entry must not hold more than it says.
        if (written > e.size || *total > RK_UNZIP_MAX_TOTAL) {
            result = RK_UNZIP_ERR_ENTRY;
            break;
        }
        if (!out.write(buf.data(), static_cast<size_t>(n))) {
            printf("%s write failed\n", path.c_str());
            result = RK_UNZIP_ERR_WRITE;
            break;
        }
    }
    if (zip_fclose(zf) != 0 && result == RK_UNZIP_OK) result = RK_UNZIP_ERR_ENTRY;
    if (result == RK_UNZIP_OK && written != e.size) result = RK_UNZIP_ERR_ENTRY;
    if (result != RK_UNZIP_OK) return result;
    if (e.has_mtime) out.set_mtime(e.mtime);
    return out.commit() ? RK_UNZIP_OK : RK_UNZIP_ERR_WRITE;
}

int unpack_entry(zip_t *za, int dest_fd, const Entry &e, const std::string &path,
                 zip_uint64_t *total) {
    size_t folders = e.folder ? e.parts.size() : e.parts.size() - 1;
    Fd dir(dup(dest_fd));
    if (dir.fd < 0) return RK_UNZIP_ERR_WRITE;
    for (size_t k = 0; k < folders; ++k) {
        int fd = open_subfolder(dir.fd, e.parts[k], e);
        if (fd < 0) return fd;
        dir.reset(fd);
    }
    return e.folder ? RK_UNZIP_OK : write_entry(za, dir.fd, e, path, total);
}

}  // namespace

int rk_unzip_to_folder(const char *zip_file, const char *folder, rk_unzip_entry_cb cb, void *arg) {
    if (!zip_file || !folder) return RK_UNZIP_ERR_ARCHIVE;
    int err = 0;
    zip_t *za = zip_open(rk_host_path(zip_file).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) return RK_UNZIP_ERR_ARCHIVE;
    std::vector<Entry> entries;
    int result = list_entries(za, folder, &entries);
    Fd dest(result == RK_UNZIP_OK ? open_destination(rk_host_path(folder)) : -1);
    if (result == RK_UNZIP_OK && dest.fd < 0) result = RK_UNZIP_ERR_WRITE;
    zip_uint64_t total = 0;
    for (size_t k = 0; result == RK_UNZIP_OK && k < entries.size(); ++k) {
        std::string path = rk_path_join(folder, entries[k].name);
        result = unpack_entry(za, dest.fd, entries[k], path, &total);
        if (result == RK_UNZIP_OK && cb && cb(path.c_str(), arg) < 0) result = RK_UNZIP_ERR_STOPPED;
    }
    zip_discard(za);
    return result;
}
