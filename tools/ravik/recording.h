// The recording container of `ravik record` and `ravik play` (docs/recording-format.md):
// a header with the camera's identity, a parameter snapshot and its calibration files, then
// length-prefixed raw frames with their frame information records and (version 2) the
// library's metadata of each frame. Version 1 files are still read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"
#include "ravik/ravik.h"

namespace ravik::tool {

inline constexpr uint32_t kMaxFrameBytes = 6220800;  // the largest frame the library delivers

struct CalibrationFile {
    enum Role : uint8_t { kParamFile = 0, kImageFile = 1 };
    uint8_t role = kParamFile;
    std::string name;
    std::vector<uint8_t> data;
};

struct RecordingHeader {
    std::string vendor;
    std::string product;
    std::vector<uint8_t> serial;
    uint8_t usb_speed = 0;
    std::vector<ravik_param_item_t> params;  // as read from the camera
    std::vector<CalibrationFile> calibration;

    const ravik_param_item_t *param(uint32_t id) const;
};

struct RecordedFrame {
    ravik_frame_info_t info{};
    uint64_t time_us = 0;   // since the recording started
    bool has_meta = false;  // a version 2 record of a frame whose metadata the library knew
    ravik_frame_meta_t meta{};
    std::vector<uint8_t> data;
};

class RecordingWriter {
  public:
    RecordingWriter(const std::string &path, const RecordingHeader &h);
    // Appends one frame record (meta may be null: not known); on a write error the file is cut
    // back to the records before it (which stay a playable recording) and the error is thrown.
    void add(const ravik_frame_info_t &info, const uint8_t *data, uint64_t time_us,
             const ravik_frame_meta_t *meta);
    void commit() { out_.commit(); }
    uint64_t frames() const { return frames_; }
    uint64_t bytes() const { return bytes_; }

  private:
    OutputFile out_;
    uint64_t frames_ = 0;
    uint64_t bytes_ = 0;
};

// Reads and checks a recording; every malformed length or field is an Error naming the file.
class RecordingReader {
  public:
    explicit RecordingReader(const std::string &path);
    ~RecordingReader();
    RecordingReader(const RecordingReader &) = delete;
    RecordingReader &operator=(const RecordingReader &) = delete;

    const RecordingHeader &header() const { return header_; }
    // Next frame in file order; false at the end of the file.
    bool next(RecordedFrame *f);
    void rewind();
    // True when the file starts with the recording magic (no further checks).
    static bool sniff(const std::string &path);

  private:
    std::string path_;
    FILE *f_ = nullptr;
    long frames_start_ = 0;
    uint16_t version_ = 0;
    RecordingHeader header_;
};

}  // namespace ravik::tool
