// Checks a firmware image before it goes to the camera. The camera takes the image as plain
// bytes (no header or checksum of its own travels with it), so what can be checked is its size
// and that it is not plainly something else: another file format, text, an erased flash dump or
// random bytes (a wrong file, or a damaged or encrypted one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravik::tool {

constexpr uint64_t kMinFirmwareBytes = 1024;
constexpr uint64_t kMaxFirmwareBytes = 16u << 20;  // more than the camera's whole flash

// Why `bytes` (the file `name`) is no firmware image; empty when it may be one. content: also
// look at the bytes, not only the size.
std::string firmware_image_problem(const std::string &name, const std::vector<uint8_t> &bytes,
                                   bool content = true);

// Entropy of the byte values in bits per byte (0 to 8).
double byte_entropy(const std::vector<uint8_t> &bytes);

}  // namespace ravik::tool
