// `ravik convert --to bag`: the decoded frames of a recording into a ROS 1 bag (bag_writer.h
// says what each frame becomes), written as every file of the tool is: under a temporary name,
// renamed into place once complete.
#pragma once

#include <cstdint>
#include <string>

#include "bag_writer.h"
#include "frames.h"
#include "output_file.h"

namespace ravik::tool {

class BagOutput {
  public:
    // Checks path as any output (output_target); throws Error.
    explicit BagOutput(const std::string &path);
    // One frame through the lens of its images, stamped stamp_ns; throws Error (failure).
    void add(const DecodedFrame &f, const ravik_lens_param_t &lens, int64_t stamp_ns);
    void commit();  // throws Error (failure)
    const std::string &path() const { return file_.path(); }

  private:
    OutputFile file_;
    BagWriter bag_;
};

}  // namespace ravik::tool
