// Camera intrinsics files: OpenCV's YAML (cv::FileStorage: camera_matrix and
// distortion_coefficients as opencv-matrix nodes) and ROS's CameraInfo YAML (as
// camera_calibration_parsers writes it), and reading either back for --lens.
#pragma once

#include <string>

#include "ravik/ravik.h"

namespace ravik::tool {

void write_opencv_intrinsics(const std::string &path, const ravik_lens_param_t &lens);
void write_ros_camera_info(const std::string &path, const ravik_lens_param_t &lens,
                           const std::string &camera_name);
// Reads image_width, image_height, camera_matrix and distortion_coefficients (k1, k2, p1, p2
// and an optional k3) of either kind; a usage error when the file lacks them.
ravik_lens_param_t read_intrinsics(const std::string &path);

}  // namespace ravik::tool
