#include "firmware_image.h"

#include <array>
#include <cmath>
#include <cstring>

namespace ravik::tool {

namespace {

bool starts_with(const std::vector<uint8_t> &b, const char *magic, size_t n) {
    return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

// Files the tool or common programs write that are never a camera's firmware image.
const char *other_format(const std::vector<uint8_t> &b) {
    struct Magic {
        const char *bytes;
        size_t n;
        const char *what;
    };
    static const Magic known[] = {
        {"\x7f"
         "ELF",
         4, "an ELF program (write the raw image with objcopy -O binary first)"},
        {"RK_DIST,", 8, "a ravik distance frame file"},
        {"RK_GRAY,", 8, "a ravik gray frame file"},
        {"RAVIKREC", 8, "a ravik recording"},
        {"PK\x03\x04", 4, "a ZIP archive (unpack the image first)"},
        {"\x1f\x8b", 2, "a gzip file (unpack the image first)"},
        {"\x89PNG", 4, "a PNG image"},
        {"ply\n", 4, "a PLY point cloud"},
        {"# .PCD", 6, "a PCD point cloud"},
    };
    for (const auto &m : known)
        if (starts_with(b, m.bytes, m.n)) return m.what;
    return nullptr;
}

bool all_text(const std::vector<uint8_t> &b) {
    for (uint8_t c : b)
        if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    return true;
}

bool all_same(const std::vector<uint8_t> &b) {
    for (uint8_t c : b)
        if (c != b.front()) return false;
    return true;
}

// Machine code and its tables repeat some byte values far more than others; bytes of a random
// (or encrypted, or compressed) file come out nearly uniform. Uniform bytes counted over n
// samples show about 8 - 255 / (2 n ln 2) bits; a small margin below that catches them.
bool looks_random(const std::vector<uint8_t> &b) {
    const double n = double(b.size());
    const double uniform = 8.0 - 255.0 / (2.0 * n * std::log(2.0));
    return byte_entropy(b) > uniform - 0.05;
}

std::string hex(uint8_t v) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", v);
    return s;
}

}  // namespace

double byte_entropy(const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return 0.0;
    std::array<uint64_t, 256> count{};
    for (uint8_t c : bytes) ++count[c];
    double h = 0.0;
    const double n = double(bytes.size());
    for (uint64_t c : count)
        if (c) h -= double(c) / n * std::log2(double(c) / n);
    return h;
}

std::string firmware_image_problem(const std::string &name, const std::vector<uint8_t> &bytes,
                                   bool content) {
    const uint64_t n = bytes.size();
    if (n < kMinFirmwareBytes)
        return name + " holds " + std::to_string(n) +
               " bytes: too small for a firmware image (at least " +
               std::to_string(kMinFirmwareBytes) + ")";
    if (n > kMaxFirmwareBytes)
        return name + " holds " + std::to_string(n) +
               " bytes: larger than the camera's flash (at most " +
               std::to_string(kMaxFirmwareBytes) + ")";
    if (!content) return "";
    if (const char *what = other_format(bytes))
        return name + " is " + what + ", not a firmware image";
    if (bytes.front() == ':' && all_text(bytes))
        return name +
               " is an Intel HEX file: convert it to a binary image (objcopy -I ihex -O binary)";
    if (all_text(bytes)) return name + " is a text file, not a firmware image";
    if (all_same(bytes))
        return name + " holds no image: every byte is " + hex(bytes.front()) +
               " (an erased or empty flash dump?)";
    if (looks_random(bytes))
        return name + " looks like random bytes, not a firmware image (a wrong or damaged file; " +
               "--force sends an image that is compressed or encrypted on purpose)";
    return "";
}

}  // namespace ravik::tool
