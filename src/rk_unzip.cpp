// ZIP archive extraction with libzip: entry names are checked before anything is written, and
// the folders below the destination are walked by descriptor without following links.
#include "rk_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "rk_log.h"
#include "rk_name_check.h"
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
    bool inside = true;  // the name stays inside the destination
    bool skip = false;   // a dot-file or the top-level "config.txt": not written
    bool hold = false;   // taken into memory (rk_unzip_hold)
};

// What one unpacking made, so that a failure can take it back (newest first).
struct Made {
    std::vector<std::string> parts;
    bool folder;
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
    rk_log(RK_ERR, "[%s] entry refused, %s: %s\n", kFn, why, rk_name_escaped(name).c_str());
    return RK_UNZIP_ERR_UNSAFE;
}

bool split_ok(const Entry &e) {
    return e.inside;
}

bool has_dot_part(const std::vector<std::string> &parts) {
    for (const auto &p : parts)
        if (!p.empty() && p[0] == '.') return true;
    return false;
}

// Entries the library does not write: dot-files (and dot-folders) and a "config.txt" at the top,
// which is the pipeline's own settings file.
bool skipped(const Entry &e) {
    if (has_dot_part(e.parts)) return true;
    return !e.folder && e.parts.size() == 1 && strcasecmp(e.parts[0].c_str(), "config.txt") == 0;
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Checks of one entry's name and kind; RK_UNZIP_OK or the refusal.
int check_entry(const Entry &e, mode_t type, const std::string &folder) {
    if (rk_name_has_control(e.name))
        return refuse("its name holds a control or formatting character", e.name);
    if (!split_ok(e)) return refuse("it would land outside the folder", e.name);
    if (type == S_IFLNK) return refuse("it is a symbolic link", e.name);
    if (!e.folder && e.parts.empty()) return refuse("it would replace the folder itself", e.name);
    if (rk_path_join(folder, e.name).size() > RK_UNZIP_MAX_PATH)
        return refuse("its path is too long", e.name);
    if (e.parts.size() > (e.folder ? RK_UNZIP_MAX_DEPTH : RK_UNZIP_MAX_DEPTH + 1))
        return refuse("it lies too many folders deep", e.name);
    return RK_UNZIP_OK;
}

// Reads and checks every entry before anything is written.
int list_entries(zip_t *za, const std::string &folder, const rk_unzip_hold *hold,
                 std::vector<Entry> *out) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0) return RK_UNZIP_ERR_ARCHIVE;
    if (n > RK_UNZIP_MAX_ENTRIES) {
        rk_log(RK_ERR, "[%s] archive refused: %lld entries, at most %d are taken\n", kFn,
               static_cast<long long>(n), RK_UNZIP_MAX_ENTRIES);
        return RK_UNZIP_ERR_COUNT;
    }
    zip_uint64_t total = 0;
    std::set<std::string> paths;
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
        e.inside = split_name(e.name, &e.parts);
        int r = check_entry(e, type, folder);
        if (r != RK_UNZIP_OK) return r;
        if (!e.folder && !paths.insert(joined(e.parts)).second)
            return refuse("another entry has the same path", e.name);
        e.hold = hold && !e.folder && e.parts.size() == 1 && e.name == hold->name;
        if (e.hold && e.size > hold->max_bytes) {
            rk_log(RK_ERR, "[%s] entry refused, larger than %zu bytes: %s\n", kFn, hold->max_bytes,
                   rk_name_escaped(e.name).c_str());
            return RK_UNZIP_ERR_SIZE;
        }
        e.skip = !e.hold && skipped(e);
        total += e.folder || e.skip ? 0 : e.size;
        if (total > RK_UNZIP_MAX_TOTAL) {
            rk_log(RK_ERR,
                   "[%s] entry refused, the entries would unpack to more than %u bytes: %s\n", kFn,
                   RK_UNZIP_MAX_TOTAL, rk_name_escaped(e.name).c_str());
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

// The work of one unpacking: the archive, its destination and what was made so far.
struct Run {
    zip_t *za;
    int dest_fd;
    zip_uint64_t total = 0;
    std::vector<Made> made;
    const rk_unzip_hold *hold;
};

// Opens the folder `part` inside dir_fd, making it when missing; never through a link.
int open_subfolder(Run &run, int dir_fd, const std::vector<std::string> &parts, size_t k,
                   const Entry &e) {
    const std::string &part = parts[k];
    if (mkdirat(dir_fd, part.c_str(), 0755) == 0)
        run.made.push_back(
            Made{std::vector<std::string>(parts.begin(), parts.begin() + long(k) + 1), true});
    else if (errno != EEXIST)
        return RK_UNZIP_ERR_WRITE;
    int fd = openat(dir_fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    struct stat st {};
    if (fstatat(dir_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return refuse("a folder on its path is a link", e.name);
    return RK_UNZIP_ERR_WRITE;
}

// Reads an entry in pieces, handing each to `sink`; checks it holds what its size says.
template <class Sink>
int read_entry(Run &run, const Entry &e, Sink sink) {
    zip_file_t *zf = zip_fopen_index(run.za, e.index, 0);
    if (!zf) return RK_UNZIP_ERR_ENTRY;
    std::vector<char> buf(kCopyChunk);
    zip_uint64_t written = 0;
    int result = RK_UNZIP_OK;
    for (;;) {
        zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) result = RK_UNZIP_ERR_ENTRY;
        if (n <= 0) break;
        written += static_cast<zip_uint64_t>(n);
        run.total += static_cast<zip_uint64_t>(n);
        // The sizes were checked before; an entry must not hold more than it says.
        if (written > e.size || run.total > RK_UNZIP_MAX_TOTAL) {
            result = RK_UNZIP_ERR_ENTRY;
            break;
        }
        result = sink(buf.data(), static_cast<size_t>(n));
        if (result != RK_UNZIP_OK) break;
    }
    if (zip_fclose(zf) != 0 && result == RK_UNZIP_OK) result = RK_UNZIP_ERR_ENTRY;
    if (result == RK_UNZIP_OK && written != e.size) result = RK_UNZIP_ERR_ENTRY;
    return result;
}

bool exists_at(int dir_fd, const std::string &name) {
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void log_kept(const std::string &path) {
    rk_log(RK_INF, "[%s] %s exists: kept, entry not written\n", kFn, rk_name_escaped(path).c_str());
}

int write_entry(Run &run, int dir_fd, const Entry &e, const std::string &path) {
    if (exists_at(dir_fd, e.parts.back())) {
        log_kept(path);
        return RK_UNZIP_OK;
    }
    rk_out_file out;
    if (!out.open_at(dir_fd, e.parts.back())) {
        printf("%s open failed\n", rk_name_escaped(path).c_str());
        return RK_UNZIP_ERR_WRITE;
    }
    int result = read_entry(run, e, [&](const char *data, size_t n) {
        if (out.write(data, n)) return static_cast<int>(RK_UNZIP_OK);
        printf("%s write failed\n", rk_name_escaped(path).c_str());
        return static_cast<int>(RK_UNZIP_ERR_WRITE);
    });
    if (result != RK_UNZIP_OK) return result;
    if (e.has_mtime) out.set_mtime(e.mtime);
    bool existed = false;
    if (out.commit_new(&existed)) {
        run.made.push_back(Made{e.parts, false});
        return RK_UNZIP_OK;
    }
    if (!existed) return RK_UNZIP_ERR_WRITE;
    log_kept(path);
    return RK_UNZIP_OK;
}

int hold_entry(Run &run, const Entry &e) {
    std::vector<uint8_t> &content = *run.hold->content;
    content.clear();
    content.reserve(static_cast<size_t>(e.size));
    int result = read_entry(run, e, [&](const char *data, size_t n) {
        content.insert(content.end(), data, data + n);
        return static_cast<int>(RK_UNZIP_OK);
    });
    if (result == RK_UNZIP_OK && run.hold->found) *run.hold->found = true;
    return result;
}

int unpack_entry(Run &run, const Entry &e, const std::string &path) {
    if (e.hold) return hold_entry(run, e);
    size_t folders = e.folder ? e.parts.size() : e.parts.size() - 1;
    Fd dir(dup(run.dest_fd));
    if (dir.fd < 0) return RK_UNZIP_ERR_WRITE;
    for (size_t k = 0; k < folders; ++k) {
        int fd = open_subfolder(run, dir.fd, e.parts, k, e);
        if (fd < 0) return fd;
        dir.reset(fd);
    }
    return e.folder ? RK_UNZIP_OK : write_entry(run, dir.fd, e, path);
}

// Removes what this unpacking made, newest first, walking the folders without following links.
void take_back(const Run &run) {
    for (auto it = run.made.rbegin(); it != run.made.rend(); ++it) {
        Fd dir(dup(run.dest_fd));
        for (size_t k = 0; dir.fd >= 0 && k + 1 < it->parts.size(); ++k)
            dir.reset(openat(dir.fd, it->parts[k].c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd >= 0) unlinkat(dir.fd, it->parts.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
}

int unpack_archive(zip_t *za, const char *folder, rk_unzip_entry_cb cb, void *arg,
                   const rk_unzip_hold *hold) {
    std::vector<Entry> entries;
    int result = list_entries(za, folder, hold, &entries);
    Fd dest(result == RK_UNZIP_OK ? open_destination(rk_host_path(folder)) : -1);
    if (result == RK_UNZIP_OK && dest.fd < 0) result = RK_UNZIP_ERR_WRITE;
    Run run{za, dest.fd, 0, {}, hold};
    for (size_t k = 0; result == RK_UNZIP_OK && k < entries.size(); ++k) {
        const Entry &e = entries[k];
        std::string path = rk_path_join(folder, e.name);
        if (e.skip) {
            rk_log(RK_INF, "[%s] entry skipped (a dot-file or \"config.txt\"): %s\n", kFn,
                   rk_name_escaped(e.name).c_str());
            continue;
        }
        result = unpack_entry(run, e, path);
        if (result == RK_UNZIP_OK && cb && cb(path.c_str(), arg) < 0) result = RK_UNZIP_ERR_STOPPED;
    }
    if (result != RK_UNZIP_OK && dest.fd >= 0) take_back(run);
    if (result != RK_UNZIP_OK && hold && hold->found) *hold->found = false;
    return result;
}

}  // namespace

int rk_unzip_to_folder(const char *zip_file, const char *folder, rk_unzip_entry_cb cb, void *arg) {
    if (!zip_file || !folder) return RK_UNZIP_ERR_ARCHIVE;
    int err = 0;
    zip_t *za = zip_open(rk_host_path(zip_file).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) return RK_UNZIP_ERR_ARCHIVE;
    int result = unpack_archive(za, folder, cb, arg, nullptr);
    zip_discard(za);
    return result;
}

int rk_unzip_buffer_to_folder(const void *data, size_t len, const char *folder,
                              rk_unzip_entry_cb cb, void *arg, const rk_unzip_hold *hold) {
    if (!data || !folder) return RK_UNZIP_ERR_ARCHIVE;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(data, len, 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        if (src) zip_source_free(src);
        return RK_UNZIP_ERR_ARCHIVE;
    }
    int result = unpack_archive(za, folder, cb, arg, hold);
    zip_discard(za);
    return result;
}
