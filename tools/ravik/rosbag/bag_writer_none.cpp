// The tool without ROS: `--to bag` is refused before a BagWriter is made.
#include <stdexcept>

#include "bag_writer.h"

namespace ravik::tool {

struct BagWriter::Impl {};

bool bag_output_available() {
    return false;
}

BagWriter::BagWriter(const std::string &) {
    throw std::runtime_error("this ravik was built without ROS bag support");
}
BagWriter::~BagWriter() = default;
void BagWriter::add(const BagFrame &) {}
void BagWriter::close() {}

}  // namespace ravik::tool
