#include "lens_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "output_file.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr size_t kMaxIntrinsicsBytes = 1 << 16;

std::string numbers(const std::vector<double> &v) {
    std::string s;
    char b[40];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, "%s%.10g", i ? ", " : "", v[i]);
        s += b;
    }
    return s;
}

std::vector<double> camera_matrix(const ravik_lens_param_t &l) {
    return {l.fx, 0, l.cx, 0, l.fy, l.cy, 0, 0, 1};
}

std::vector<double> distortion(const ravik_lens_param_t &l) {
    return {l.k1, l.k2, l.p1, l.p2, l.k3};
}

void write_text(const std::string &path, const std::string &text) {
    OutputFile out(path);
    out.write(text.data(), text.size());
    out.commit();
}

std::string opencv_matrix(const char *name, int rows, int cols, const std::vector<double> &v) {
    std::ostringstream s;
    s << name << ": !!opencv-matrix\n   rows: " << rows << "\n   cols: " << cols
      << "\n   dt: d\n   data: [ " << numbers(v) << " ]\n";
    return s.str();
}

std::string ros_matrix(const char *name, int rows, int cols, const std::vector<double> &v) {
    std::ostringstream s;
    s << name << ":\n  rows: " << rows << "\n  cols: " << cols << "\n  data: [" << numbers(v)
      << "]\n";
    return s.str();
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage_error("cannot open the intrinsics file " + path);
    std::string text(kMaxIntrinsicsBytes + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxIntrinsicsBytes) usage_error(path + " is too large for intrinsics");
    return text;
}

// The numbers of "data: [ ... ]" after the key's line.
std::vector<double> matrix_data(const std::string &text, const std::string &key,
                                const std::string &path) {
    const size_t k = text.find("\n" + key + ":");
    const size_t d = k == std::string::npos ? k : text.find("data:", k);
    const size_t open = d == std::string::npos ? d : text.find('[', d);
    const size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close == std::string::npos) usage_error(path + ": no " + key + " data");
    std::vector<double> v;
    std::string body = text.substr(open + 1, close - open - 1);
    for (char &c : body)
        if (c == ',') c = ' ';
    std::istringstream in(body);
    double x;
    while (in >> x) v.push_back(x);
    if (!in.eof()) usage_error(path + ": " + key + " holds something other than numbers");
    return v;
}

int integer_field(const std::string &text, const std::string &key, const std::string &path) {
    const size_t k = text.find("\n" + key + ":");
    if (k == std::string::npos) usage_error(path + ": no " + key);
    const long v = std::strtol(text.c_str() + k + key.size() + 2, nullptr, 10);
    if (v <= 0 || v > 8192) usage_error(path + ": " + key + " is not an image size");
    return int(v);
}

}  // namespace

void write_opencv_intrinsics(const std::string &path, const ravik_lens_param_t &l) {
    std::ostringstream s;
    s << "%YAML:1.0\n---\nimage_width: " << l.width << "\nimage_height: " << l.height << "\n"
      << opencv_matrix("camera_matrix", 3, 3, camera_matrix(l))
      << opencv_matrix("distortion_coefficients", 1, 5, distortion(l));
    write_text(path, s.str());
}

void write_ros_camera_info(const std::string &path, const ravik_lens_param_t &l,
                           const std::string &camera_name) {
    const std::vector<double> p = {l.fx, 0, l.cx, 0, 0, l.fy, l.cy, 0, 0, 0, 1, 0};
    std::ostringstream s;
    s << "image_width: " << l.width << "\nimage_height: " << l.height
      << "\ncamera_name: " << camera_name << "\n"
      << ros_matrix("camera_matrix", 3, 3, camera_matrix(l)) << "distortion_model: plumb_bob\n"
      << ros_matrix("distortion_coefficients", 1, 5, distortion(l))
      << ros_matrix("rectification_matrix", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1})
      << ros_matrix("projection_matrix", 3, 4, p);
    write_text(path, s.str());
}

ravik_lens_param_t read_intrinsics(const std::string &path) {
    const std::string text = "\n" + slurp(path);
    const std::vector<double> k = matrix_data(text, "camera_matrix", path);
    const std::vector<double> d = matrix_data(text, "distortion_coefficients", path);
    if (k.size() != 9 || !(k[0] > 0) || !(k[4] > 0))
        usage_error(path + ": camera_matrix is not a 3 x 3 camera matrix");
    if (d.size() != 4 && d.size() != 5)
        usage_error(path + ": distortion_coefficients are not k1, k2, p1, p2[, k3]");
    ravik_lens_param_t l{};
    l.fx = k[0];
    l.cx = k[2];
    l.fy = k[4];
    l.cy = k[5];
    l.k1 = d[0];
    l.k2 = d[1];
    l.p1 = d[2];
    l.p2 = d[3];
    l.k3 = d.size() == 5 ? d[4] : 0.0;
    l.width = integer_field(text, "image_width", path);
    l.height = integer_field(text, "image_height", path);
    return l;
}

}  // namespace ravik::tool
