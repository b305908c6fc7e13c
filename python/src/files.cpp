#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <ravik/ravik.h>

#include "args.h"
#include "errors.h"
#include "library.h"

namespace py = pybind11;

namespace rkpy {

namespace {

constexpr size_t kHeaderMax = 256;

struct Format {
    const char *name;  // as in the header
    int code;          // RAVIK_FRAME_SAVE_*
    int value_bytes;
};

const Format kDistanceFormats[] = {{"F32", RAVIK_FRAME_SAVE_F32, 4},
                                   {"U32", RAVIK_FRAME_SAVE_U32, 4},
                                   {"U16", RAVIK_FRAME_SAVE_U16, 2}};
const Format kGrayFormats[] = {{"U16", RAVIK_FRAME_SAVE_U16, 2}, {"U8", RAVIK_FRAME_SAVE_U8, 1}};

const char *kind_tag(bool distance) {
    return distance ? "RK_DIST" : "RK_GRAY";
}

template <size_t N>
const Format *find_format(const Format (&table)[N], const std::string &name) {
    for (const Format &f : table)
        if (name == f.name) return &f;
    return nullptr;
}

const Format &format_arg(bool distance, py::handle fmt) {
    std::string want;
    if (PyUnicode_Check(fmt.ptr())) {
        for (char c : fmt.cast<std::string>())
            want += char(std::toupper(static_cast<unsigned char>(c)));
    } else {
        const int code = int(int_arg(fmt, "fmt", 0, 3));
        if (distance) {
            for (const Format &f : kDistanceFormats)
                if (f.code == code) return f;
        } else {
            for (const Format &f : kGrayFormats)
                if (f.code == code) return f;
        }
    }
    const Format *f =
        distance ? find_format(kDistanceFormats, want) : find_format(kGrayFormats, want);
    if (!f)
        throw py::value_error(distance ? "fmt must be 'f32', 'u32' or 'u16' for distance files"
                                       : "fmt must be 'u8' or 'u16' for gray files");
    return *f;
}

[[noreturn]] void os_error(const std::string &path) {
    const int e = errno;
    PyErr_SetObject(PyExc_OSError, py::make_tuple(e, std::strerror(e), path).ptr());
    throw py::error_already_set();
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_;
};

struct Header {
    const Format *format = nullptr;
    int width = 0, height = 0;
    size_t length = 0;  // bytes up to and including the line feed
    uint64_t frame_bytes() const { return uint64_t(width) * height * format->value_bytes; }
};

// The header line of an existing file, checked before the library reads it: the image size it
// claims must fit the file, so that nothing large is allocated for a broken file.
Header read_header(int fd, bool distance, const std::string &path, uint64_t file_size) {
    char buf[kHeaderMax + 1] = {};
    const ssize_t got = pread(fd, buf, kHeaderMax, 0);
    if (got < 0) os_error(path);
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', size_t(got)));
    Header h;
    char fmt[8] = {};
    char tag[8] = {};
    if (nl && std::sscanf(buf, "%7[A-Z_],%7[A-Z0-9],%d,%d", tag, fmt, &h.width, &h.height) == 4 &&
        std::strcmp(tag, kind_tag(distance)) == 0)
        h.format = distance ? find_format(kDistanceFormats, fmt) : find_format(kGrayFormats, fmt);
    if (!h.format)
        throw py::value_error(path + " is not a " + (distance ? "distance" : "gray") +
                              " frame file (no " + kind_tag(distance) + " header)");
    if (h.width <= 0 || h.height <= 0 || int64_t(h.width) * h.height > kMaxPixels)
        throw py::value_error(path + ": the header's image size " + std::to_string(h.width) + "x" +
                              std::to_string(h.height) + " is not usable");
    h.length = size_t(nl - buf) + 1;
    if (file_size < h.length) throw py::value_error(path + ": the header is cut off");
    return h;
}

uint64_t size_of(int fd, const std::string &path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) os_error(path);
    return uint64_t(st.st_size);
}

}  // namespace

void save_frames(bool distance, py::handle path_obj, py::handle array, py::handle fmt_obj,
                 bool append) {
    const std::string path = path_arg(path_obj, "path");
    const Format &fmt = format_arg(distance, fmt_obj);
    auto a = float_image_arg(array, "array", 2, 3);
    const py::ssize_t frames = a.ndim() == 3 ? a.shape(0) : 1;
    const py::ssize_t h = a.shape(a.ndim() - 2), w = a.shape(a.ndim() - 1);
    if (int64_t(w) * h > kMaxPixels) throw py::value_error("array: the image is too large");
    const int pixels = int(w * h);

    int fd;
    std::string temp;
    if (append && access(path.c_str(), F_OK) == 0) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) os_error(path);
        Fd guard(fd);
        const uint64_t size = size_of(fd, path);
        if (size > 0) {
            const Header hd = read_header(fd, distance, path, size);
            if (hd.format != &fmt || hd.width != w || hd.height != h)
                throw py::value_error(path + " holds " + hd.format->name + " frames of " +
                                      std::to_string(hd.width) + "x" + std::to_string(hd.height) +
                                      "; the new frames do not match");
            if ((size - hd.length) % hd.frame_bytes() != 0)
                throw py::value_error(path + " ends in a partial frame; not appending to it");
            if (lseek(fd, 0, SEEK_END) < 0) os_error(path);
        }
        guard.release();
    } else {
        // A new file appears under its name only when complete.
        temp = temp_beside(path);
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        fd = mkstemp(name.data());
        if (fd < 0) os_error(path);
        temp = name.data();
        fchmod(fd, 0644);  // mkstemp made it private
    }
    Fd file(fd);

    bool ok = true;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lk(file_mutex());
        for (py::ssize_t f = 0; f < frames && ok; ++f) {
            const float *src = a.data() + f * pixels;
            ok = distance ? ravik_frame_save_distance(fd, fmt.code, src, pixels, int(w), int(h))
                          : ravik_frame_save_gray(fd, fmt.code, src, pixels, int(w), int(h));
        }
    }
    const int close_result = ::close(file.release());
    if (!ok || close_result != 0) {
        if (!temp.empty()) unlink(temp.c_str());
        throw LibError("writing " + path + " failed", -1,
                       distance ? "ravik_frame_save_distance" : "ravik_frame_save_gray");
    }
    if (!temp.empty() && rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        errno = e;
        os_error(path);
    }
}

py::array load_frames(bool distance, py::handle path_obj) {
    const std::string path = path_arg(path_obj, "path");
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) os_error(path);
    const uint64_t size = size_of(file.get(), path);
    const Header hd = read_header(file.get(), distance, path, size);
    const uint64_t frames = (size - hd.length) / hd.frame_bytes();
    const int pixels = hd.width * hd.height;
    py::array_t<float> out({py::ssize_t(frames), py::ssize_t(hd.height), py::ssize_t(hd.width)});
    float *dst = out.mutable_data();
    uint64_t read = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lk(file_mutex());
        if (lseek(file.get(), 0, SEEK_SET) == 0) {
            for (; read < frames; ++read) {
                int w = 0, h = 0;
                const int k =
                    distance
                        ? ravik_frame_load_distance(file.get(), dst + read * pixels, pixels, &w, &h)
                        : ravik_frame_load_gray(file.get(), dst + read * pixels, pixels, &w, &h);
                if (k != pixels || w != hd.width || h != hd.height) break;
            }
        }
    }
    if (read < frames)
        throw LibError("reading " + path + " failed at frame " + std::to_string(read), -1,
                       distance ? "ravik_frame_load_distance" : "ravik_frame_load_gray");
    return out;
}

}  // namespace rkpy
