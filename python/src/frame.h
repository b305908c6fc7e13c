// A frame from the camera: its information record, its raw bytes and the images decoded from
// it. The raw bytes are the frame's own; the distance and gray images are decoded once (the
// EPC pipeline's temporal filters see each frame once) and the same arrays are returned again.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <ravik/ravik.h>

#include <memory>
#include <optional>

#include "raw_buffer.h"

namespace rkpy {

class CameraCore;

class Frame {
  public:
    Frame(std::shared_ptr<CameraCore> cam, const ravik_frame_info_t &info, RawBuffer raw,
          const std::optional<ravik_frame_meta_t> &meta);

    const ravik_frame_info_t &info() const { return info_; }
    // The library's metadata of the frame (times, counter, losses, temperatures, settings);
    // none when the library no longer had it.
    const std::optional<ravik_frame_meta_t> &meta() const { return meta_; }
    // Read-only view of the raw bytes that keeps `self` (this frame's Python object) alive.
    pybind11::array raw(pybind11::handle self) const;
    // The decoded images, read-only and shared by every call; a writeable copy on request, with
    // the invalid pixels of the distance image set to `invalid` when it is given.
    pybind11::array distance(pybind11::handle invalid = pybind11::none(), bool copy = false);
    pybind11::array gray(bool copy = false);
    // The camera's lens at this frame's geometry (ravik.CameraIntrinsics), or None.
    pybind11::object intrinsics();
    pybind11::array point_cloud(bool with_distance, pybind11::handle intrinsics);
    pybind11::array colorize(pybind11::handle lo, pybind11::handle hi);
    std::string repr() const;

  private:
    pybind11::array decode(int kind, const char *what, const char *function);

    std::shared_ptr<CameraCore> cam_;
    ravik_frame_info_t info_;
    std::optional<ravik_frame_meta_t> meta_;
    RawBuffer raw_;
    pybind11::object distance_, gray_;
};

// Frame's metadata properties (timestamp_ns, counter, dropped, temperatures, ...): None where
// the library did not have the frame's metadata.
void bind_frame_meta(pybind11::class_<Frame, std::shared_ptr<Frame>> &cls);

// Module-level image functions on distance arrays (metres).
// ravik.CameraIntrinsics of a lens record, or None when there is none.
pybind11::object intrinsics_object(bool have, const ravik_lens_param_t &lens);
pybind11::array colorize_array(pybind11::handle distance, pybind11::handle lo, pybind11::handle hi);
pybind11::array point_cloud_array(pybind11::handle distance, pybind11::handle intrinsics,
                                  bool with_distance);
// A point cloud of a w x h distance image: through the camera's driver (lens) when cam is
// given and intrinsics are not, else through the caller's intrinsics.
pybind11::array make_point_cloud(CameraCore *cam, const float *dist, int w, int h,
                                 bool with_distance, pybind11::handle intrinsics);
pybind11::array make_colour_image(const float *dist, size_t n, std::vector<pybind11::ssize_t> shape,
                                  pybind11::handle lo, pybind11::handle hi);

}  // namespace rkpy
