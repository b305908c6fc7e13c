// ROS 1 bags of decoded frames. Per frame: the depth image (sensor_msgs/Image "16UC1", z in
// millimetres, 0 where a pixel has no distance), the amplitude image ("32FC1", the driver's
// gray values as they are), the camera's sensor_msgs/CameraInfo and an organized
// sensor_msgs/PointCloud2 (float32 x, y, z, intensity; NaN where a pixel has no distance), all
// stamped with the frame's time and placed in one optical frame (x right, y down, z forward).
// The ROS side is compiled on its own (ROS 1's message headers are not C++20), so this header
// carries no ROS type and the tool builds without ROS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ravik/ravik_types.h"

namespace ravik::tool {

inline constexpr char kBagFrameId[] = "ravik_depth_optical_frame";
inline constexpr char kBagDepthTopic[] = "/ravik/depth";
inline constexpr char kBagAmplitudeTopic[] = "/ravik/amplitude";
inline constexpr char kBagCameraInfoTopic[] = "/ravik/camera_info";
inline constexpr char kBagPointsTopic[] = "/ravik/points";

// One frame's images as the bag takes them; the pointers are the caller's, read during add.
struct BagFrame {
    int64_t stamp_ns = 0;  // header stamp and bag time; 0 is stored as 1 ns (ROS's least time)
    uint32_t width = 0;
    uint32_t height = 0;
    const uint16_t *depth_mm = nullptr;  // width x height
    const float *amplitude = nullptr;    // width x height; none: no amplitude message
    const float *points = nullptr;       // width x height x (x, y, z, intensity), metres
    ravik_lens_param_t lens{};           // the images' camera matrix and distortion
};

// False when this ravik was built without the ROS bag packages.
bool bag_output_available();

// Writes a bag into a file the caller made; the bag is complete once close() returned.
// Every failure throws std::runtime_error with the reason.
class BagWriter {
  public:
    explicit BagWriter(const std::string &path);
    ~BagWriter();  // closes an open bag, swallowing its errors (the caller drops the file)
    BagWriter(const BagWriter &) = delete;
    BagWriter &operator=(const BagWriter &) = delete;

    void add(const BagFrame &f);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::tool
