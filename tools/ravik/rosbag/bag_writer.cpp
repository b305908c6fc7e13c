// The bag through rosbag_storage (Debian's librosbag-storage-dev) with the message types of
// Debian's libsensor-msgs-dev. Compiled as C++17: the generated message headers use
// std::allocator<void>::rebind, which C++20 removed.
#include "bag_writer.h"

#include <rosbag/bag.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/PointField.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ravik::tool {

namespace {

constexpr uint32_t kPointFloats = 4;  // x, y, z, intensity

// ROS refuses a bag time of 0; a frame stamped at the recording's first instant gets 1 ns.
ros::Time ros_time(int64_t ns) {
    if (ns < 0) throw std::runtime_error("a frame's time stamp lies before 1970");
    ros::Time t;
    t.fromNSec(uint64_t(ns > 0 ? ns : 1));
    return t;
}

std_msgs::Header header(const ros::Time &stamp, uint32_t seq) {
    std_msgs::Header h;
    h.seq = seq;
    h.stamp = stamp;
    h.frame_id = kBagFrameId;
    return h;
}

// Little-endian bytes whatever the host: is_bigendian is 0 in every message.
void put_le(uint8_t *dst, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) dst[i] = uint8_t(v >> (8 * i));
}

uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

sensor_msgs::Image image(const std_msgs::Header &h, const BagFrame &f, const char *encoding,
                         uint32_t pixel_bytes) {
    sensor_msgs::Image m;
    m.header = h;
    m.height = f.height;
    m.width = f.width;
    m.encoding = encoding;
    m.is_bigendian = 0;
    m.step = f.width * pixel_bytes;
    m.data.resize(size_t(m.step) * f.height);
    return m;
}

sensor_msgs::Image depth_image(const std_msgs::Header &h, const BagFrame &f) {
    sensor_msgs::Image m = image(h, f, "16UC1", 2);
    for (size_t i = 0; i < size_t(f.width) * f.height; ++i)
        put_le(&m.data[2 * i], f.depth_mm[i], 2);
    return m;
}

sensor_msgs::Image amplitude_image(const std_msgs::Header &h, const BagFrame &f) {
    sensor_msgs::Image m = image(h, f, "32FC1", 4);
    for (size_t i = 0; i < size_t(f.width) * f.height; ++i)
        put_le(&m.data[4 * i], float_bits(f.amplitude[i]), 4);
    return m;
}

// The lens as ROS takes it: plumb_bob is OpenCV's k1, k2, p1, p2, k3; the images are the raw
// ones, so R is the identity and P the camera matrix.
sensor_msgs::CameraInfo camera_info(const std_msgs::Header &h, const BagFrame &f) {
    const ravik_lens_param_t &l = f.lens;
    sensor_msgs::CameraInfo m;
    m.header = h;
    m.height = f.height;
    m.width = f.width;
    m.distortion_model = "plumb_bob";
    m.D = {l.k1, l.k2, l.p1, l.p2, l.k3};
    m.K = {l.fx, 0, l.cx, 0, l.fy, l.cy, 0, 0, 1};
    m.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.P = {l.fx, 0, l.cx, 0, 0, l.fy, l.cy, 0, 0, 0, 1, 0};
    return m;
}

sensor_msgs::PointField field(const char *name, uint32_t offset) {
    sensor_msgs::PointField p;
    p.name = name;
    p.offset = offset;
    p.datatype = sensor_msgs::PointField::FLOAT32;
    p.count = 1;
    return p;
}

sensor_msgs::PointCloud2 cloud(const std_msgs::Header &h, const BagFrame &f) {
    sensor_msgs::PointCloud2 m;
    m.header = h;
    m.height = f.height;
    m.width = f.width;
    m.fields = {field("x", 0), field("y", 4), field("z", 8), field("intensity", 12)};
    m.is_bigendian = false;
    m.point_step = kPointFloats * 4;
    m.row_step = m.point_step * f.width;
    const size_t floats = size_t(f.width) * f.height * kPointFloats;
    m.data.resize(floats * 4);
    bool dense = true;
    for (size_t i = 0; i < floats; ++i) {
        put_le(&m.data[4 * i], float_bits(f.points[i]), 4);
        if (i % kPointFloats != 3 && !std::isfinite(f.points[i])) dense = false;
    }
    m.is_dense = dense;
    return m;
}

}  // namespace

struct BagWriter::Impl {
    rosbag::Bag bag;
    uint32_t seq = 0;
};

bool bag_output_available() {
    return true;
}

BagWriter::BagWriter(const std::string &path) : impl_(std::make_unique<Impl>()) {
    impl_->bag.open(path, rosbag::bagmode::Write);
}

BagWriter::~BagWriter() {
    try {
        impl_->bag.close();
    } catch (const std::exception &) {
    }
}

void BagWriter::add(const BagFrame &f) {
    const ros::Time t = ros_time(f.stamp_ns);
    const std_msgs::Header h = header(t, impl_->seq++);
    impl_->bag.write(kBagDepthTopic, t, depth_image(h, f));
    if (f.amplitude) impl_->bag.write(kBagAmplitudeTopic, t, amplitude_image(h, f));
    impl_->bag.write(kBagCameraInfoTopic, t, camera_info(h, f));
    impl_->bag.write(kBagPointsTopic, t, cloud(h, f));
}

void BagWriter::close() {
    impl_->bag.close();
}

}  // namespace ravik::tool
