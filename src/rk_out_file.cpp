// Output files written under a temporary name and renamed into place.
#include "rk_out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

constexpr int kTmpTries = 16;

// Unique within the process; O_EXCL settles races with other processes.
std::string tmp_name() {
    static std::atomic<unsigned> seq{0};
    char buf[64];
    snprintf(buf, sizeof buf, ".rk-%ld-%u.tmp", static_cast<long>(getpid()), seq.fetch_add(1));
    return buf;
}

}  // namespace

rk_out_file::~rk_out_file() {
    discard();
}

bool rk_out_file::open_at(int dir_fd, const std::string &name) {
    discard();
    dir_fd_ = dir_fd;
    return start(name);
}

bool rk_out_file::start(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        discard();
        return false;
    }
    name_ = name;
    for (int i = 0; i < kTmpTries; ++i) {
        tmp_ = tmp_name();
        fd_ = openat(dir_fd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666);
        if (fd_ >= 0) return true;
        if (errno != EEXIST) break;
    }
    tmp_.clear();
    discard();
    return false;
}

bool rk_out_file::open(const std::string &host_path) {
    discard();
    size_t slash = host_path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    dir_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
    own_dir_ = true;
    return start(name);
}

bool rk_out_file::write(const void *data, size_t len) {
    const auto *p = static_cast<const char *>(data);
    while (fd_ >= 0 && len > 0) {
        ssize_t n = ::write(fd_, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool rk_out_file::set_mtime(time_t mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return fd_ >= 0 && futimens(fd_, times) == 0;
}

bool rk_out_file::commit() {
    if (fd_ < 0) return false;
    int r = close(fd_);
    fd_ = -1;
    if (r != 0 || renameat(dir_fd_, tmp_.c_str(), dir_fd_, name_.c_str()) != 0) {
        discard();
        return false;
    }
    tmp_.clear();
    discard();
    return true;
}

// Renames without replacing: renameat2 where the file system has it, else a hard link (which
// fails on an existing name as well) and the temporary name removed.
static int rename_new(int dir_fd, const char *from, const char *to) {
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
    unlinkat(dir_fd, from, 0);
    return 0;
}

bool rk_out_file::commit_new(bool *existed) {
    if (existed) *existed = false;
    if (fd_ < 0) return false;
    int r = close(fd_);
    fd_ = -1;
    const int err = r == 0 ? rename_new(dir_fd_, tmp_.c_str(), name_.c_str()) : EIO;
    if (err != 0) {
        if (existed) *existed = err == EEXIST;
        discard();
        return false;
    }
    tmp_.clear();
    discard();
    return true;
}

void rk_out_file::discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tmp_.empty() && dir_fd_ >= 0) unlinkat(dir_fd_, tmp_.c_str(), 0);
    tmp_.clear();
    if (own_dir_ && dir_fd_ >= 0) close(dir_fd_);
    own_dir_ = false;
    dir_fd_ = -1;
}
