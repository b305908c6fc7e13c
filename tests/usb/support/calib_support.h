// Helpers of the calibration package tests: what the host asked of the camera, and what lies
// in a folder afterwards.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testbed.h"

namespace usb_test {

// Device modes the host set, in order.
inline std::vector<int> device_modes(const ravik::sim::Camera &cam) {
    std::vector<int> out;
    for (auto &c : cam.commands(0xC0, 3))
        if (c.write && c.payload.size() >= 3 && c.payload[0] == 0) out.push_back(c.payload[2]);
    return out;
}

// Every path below root (links not followed), relative, sorted.
inline std::set<std::string> files_below(const std::filesystem::path &root) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path &p) {
    std::vector<uint8_t> out;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

}  // namespace usb_test
