#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool.h"

namespace ravik::tool {

namespace {

std::string dir_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The final target of a symbolic link; a link to nothing is refused (it would be replaced).
std::string link_target(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (!real) usage_error("output " + path + " is a symbolic link to nothing");
    std::string r = real;
    free(real);
    return r;
}

[[noreturn]] void not_a_file(const std::string &path) {
    usage_error("output " + path +
                " is not a regular file (a folder, device, FIFO or socket is never replaced)");
}

}  // namespace

std::string output_target(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return path;
        usage_error("cannot use output " + path + ": " + std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) not_a_file(path);
    const std::string real = link_target(path);
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) not_a_file(path);
    return real;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(output_target(path_)) {
    std::string tmpl = dir_of(target_) + "/." + base_of(target_) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0) fail("cannot write " + path_ + ": " + std::strerror(errno));
    fchmod(fd, 0644);
    tmp_ = buf.data();
    f_ = fdopen(fd, "w+b");
    if (!f_) {
        const int e = errno;
        close(fd);
        unlink(tmp_.c_str());
        fail("cannot write " + path_ + ": " + std::strerror(e));
    }
}

OutputFile::~OutputFile() {
    if (f_) {
        fclose(f_);
        unlink(tmp_.c_str());
    }
}

int OutputFile::fd() const {
    return fileno(f_);
}

void OutputFile::write(const void *data, size_t len) {
    if (len && fwrite(data, 1, len, f_) != len)
        fail("cannot write " + path_ + ": " + std::strerror(errno));
}

void OutputFile::unbuffered() {
    setvbuf(f_, nullptr, _IONBF, 0);
}

bool OutputFile::cut_back(uint64_t size) {
    clearerr(f_);
    return ftruncate(fileno(f_), off_t(size)) == 0 && fseeko(f_, off_t(size), SEEK_SET) == 0;
}

void OutputFile::commit() {
    const bool ok = fflush(f_) == 0 && fsync(fileno(f_)) == 0;
    const int e = errno;
    const bool closed = fclose(f_) == 0;
    f_ = nullptr;
    if (!ok || !closed || rename(tmp_.c_str(), target_.c_str()) != 0) {
        const int e2 = ok && closed ? errno : e;
        unlink(tmp_.c_str());
        fail("cannot write " + path_ + ": " + std::strerror(e2));
    }
}

void check_outputs(const std::vector<std::string> &paths) {
    for (const auto &p : paths) output_target(p);
}

void prepare_output_folder(const std::string &dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        struct stat st {};
        if (stat(partial.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                usage_error("output folder " + dir + ": " + partial + " is not a folder");
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            usage_error("cannot create output folder " + partial + ": " + std::strerror(errno));
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        usage_error("output folder " + dir + " is not writable: " + std::strerror(errno));
}

void require_input_file(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
        usage_error("cannot open " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        usage_error(path + " is not a regular file (a folder, device, FIFO or socket)");
}

bool file_exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ravik::tool
