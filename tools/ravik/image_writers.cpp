#include "image_writers.h"

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr float kMaxCsvDistance = 60.0f;  // the library's marker codes lie above (65.3 m ...)

// libpng reports errors through longjmp; the writer keeps everything it owns outside the
// jump's reach and only frees the libpng structures after it.
bool png_rows(FILE *f, int w, int h, int bit_depth, int color_type,
              const std::vector<png_bytep> &rows, bool swap16) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), bit_depth, color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (swap16) png_set_swap(png);  // PNG stores 16-bit samples big-endian
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool png_to(FILE *f, const uint8_t *pixels, size_t row_bytes, int w, int h, int bit_depth,
            int color_type) {
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) rows[size_t(y)] = const_cast<png_bytep>(pixels + row_bytes * y);
    return png_rows(f, w, h, bit_depth, color_type, rows, bit_depth == 16);
}

void write_png(const std::string &path, const uint8_t *pixels, size_t row_bytes, int w, int h,
               int bit_depth, int color_type) {
    if (w <= 0 || h <= 0) fail("cannot write " + path + ": empty image");
    OutputFile out(path);
    if (!png_to(out.stream(), pixels, row_bytes, w, h, bit_depth, color_type))
        fail("cannot write " + path + ": PNG encoding failed");
    out.commit();
}

// A memory stream that hands its bytes over once closed.
class MemoryFile {
  public:
    MemoryFile() : f_(open_memstream(&buf_, &len_)) {
        if (!f_) fail("out of memory");
    }
    ~MemoryFile() {
        if (f_) fclose(f_);
        free(buf_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    FILE *stream() { return f_; }
    std::vector<uint8_t> bytes() {
        const bool ok = fclose(f_) == 0;
        f_ = nullptr;
        if (!ok) fail("out of memory");
        return std::vector<uint8_t>(buf_, buf_ + len_);
    }

  private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *f_;
};

std::vector<uint8_t> png_bytes(const uint8_t *pixels, size_t row_bytes, int w, int h, int bit_depth,
                               int color_type) {
    if (w <= 0 || h <= 0) fail("cannot encode an empty image");
    MemoryFile m;
    if (!png_to(m.stream(), pixels, row_bytes, w, h, bit_depth, color_type))
        fail("PNG encoding failed");
    return m.bytes();
}

std::string ply_header(size_t points) {
    return "ply\nformat binary_little_endian 1.0\ncomment written by ravik\n"
           "element vertex " +
           std::to_string(points) +
           "\nproperty float x\nproperty float y\nproperty float z\n"
           "property float intensity\nend_header\n";
}

void put_cloud(OutputFile &out, const std::vector<CloudPoint> &pts) {
    static_assert(sizeof(CloudPoint) == 16, "packed float quadruples");
    out.write(pts.data(), pts.size() * sizeof(CloudPoint));
}

}  // namespace

void write_png_rgb(const std::string &path, const std::vector<uint8_t> &rgb, int w, int h) {
    write_png(path, rgb.data(), size_t(w) * 3, w, h, 8, PNG_COLOR_TYPE_RGB);
}

void write_png_gray16(const std::string &path, const std::vector<uint16_t> &v, int w, int h) {
    write_png(path, reinterpret_cast<const uint8_t *>(v.data()), size_t(w) * 2, w, h, 16,
              PNG_COLOR_TYPE_GRAY);
}

void write_png_gray8(const std::string &path, const std::vector<uint8_t> &v, int w, int h) {
    write_png(path, v.data(), size_t(w), w, h, 8, PNG_COLOR_TYPE_GRAY);
}

void write_ply(const std::string &path, const std::vector<CloudPoint> &all) {
    std::vector<CloudPoint> pts;
    pts.reserve(all.size());
    for (const CloudPoint &p : all)
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) pts.push_back(p);
    OutputFile out(path);
    const std::string hdr = ply_header(pts.size());
    out.write(hdr.data(), hdr.size());
    put_cloud(out, pts);
    out.commit();
}

void write_pcd(const std::string &path, const std::vector<CloudPoint> &pts, int w, int h) {
    if (int64_t(w) * h != int64_t(pts.size())) fail("an organized cloud needs w x h points");
    OutputFile out(path);
    const std::string hdr =
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n"
        "FIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
        "WIDTH " +
        std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
        std::to_string(pts.size()) + "\nDATA binary\n";
    out.write(hdr.data(), hdr.size());
    put_cloud(out, pts);
    out.commit();
}

void write_csv(const std::string &path, const std::vector<float> &dist,
               const std::vector<float> &gray, int w, int h) {
    OutputFile out(path);
    fputs("x,y,distance_m,gray\n", out.stream());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const float d = i < dist.size() ? dist[i] : 0.0f;
            const float g = i < gray.size() ? gray[i] : 0.0f;
            if (d > 0.0f && d < kMaxCsvDistance)
                fprintf(out.stream(), "%d,%d,%.4f,%.1f\n", x, y, d, g);
            else
                fprintf(out.stream(), "%d,%d,,%.1f\n", x, y, g);
        }
    if (ferror(out.stream())) fail("cannot write " + path);
    out.commit();
}

std::vector<uint8_t> png_rgb_bytes(const std::vector<uint8_t> &rgb, int w, int h) {
    return png_bytes(rgb.data(), size_t(w) * 3, w, h, 8, PNG_COLOR_TYPE_RGB);
}

std::vector<uint8_t> png_gray16_bytes(const std::vector<uint16_t> &v, int w, int h) {
    return png_bytes(reinterpret_cast<const uint8_t *>(v.data()), size_t(w) * 2, w, h, 16,
                     PNG_COLOR_TYPE_GRAY);
}

std::vector<uint8_t> ply_bytes(const std::vector<CloudPoint> &pts) {
    std::string out = ply_header(pts.size());
    const auto *p = reinterpret_cast<const char *>(pts.data());
    out.append(p, pts.size() * sizeof(CloudPoint));
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace ravik::tool
