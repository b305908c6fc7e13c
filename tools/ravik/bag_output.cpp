#include "bag_output.h"

#include <stdexcept>
#include <type_traits>

#include "tool.h"

namespace ravik::tool {

namespace {

// The bag takes a cloud as packed floats, four per point.
static_assert(sizeof(CloudPoint) == 4 * sizeof(float) && std::is_standard_layout_v<CloudPoint>);

[[noreturn]] void cannot_write(const std::string &path, const std::exception &e) {
    fail("cannot write " + path + ": " + e.what());
}

BagWriter open_bag(const OutputFile &file) try {
    return BagWriter(file.temp_path());
} catch (const std::exception &e) {
    cannot_write(file.path(), e);
}

}  // namespace

BagOutput::BagOutput(const std::string &path) : file_(path), bag_(open_bag(file_)) {}

void BagOutput::add(const DecodedFrame &f, const ravik_lens_param_t &lens, int64_t stamp_ns) {
    const std::vector<CloudPoint> cloud = organized_cloud(lens, f);
    const std::vector<uint16_t> depth = z_millimetres(cloud);
    BagFrame b;
    b.stamp_ns = stamp_ns;
    b.width = uint32_t(f.width);
    b.height = uint32_t(f.height);
    b.depth_mm = depth.data();
    b.amplitude = f.gray.empty() ? nullptr : f.gray.data();
    b.points = &cloud.data()->x;
    b.lens = lens;
    try {
        bag_.add(b);
    } catch (const std::exception &e) {
        cannot_write(file_.path(), e);
    }
}

void BagOutput::commit() {
    try {
        bag_.close();
    } catch (const std::exception &e) {
        cannot_write(file_.path(), e);
    }
    file_.commit();
}

}  // namespace ravik::tool
