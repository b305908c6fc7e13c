// Numbers from the command line: decimal or 0x-prefixed hexadecimal, checked against a range,
// with one clear message naming what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravik::tool {

// what names the value in messages ("register address", "frame count").
uint64_t parse_unsigned(const std::string &text, const std::string &what, uint64_t min,
                        uint64_t max);
double parse_real(const std::string &text, const std::string &what, double min, double max);

// "A" or "A-B" or "A:N" (first and count): a register address range.
struct AddressRange {
    uint32_t first = 0;
    uint32_t count = 1;
};
AddressRange parse_range(const std::string &text, const std::string &what, uint32_t max_count);

// "BUS:PORT" of --device.
struct UsbLocation {
    int bus = 0;
    int port = 0;
};
UsbLocation parse_location(const std::string &text);

std::string hex32(uint32_t v);

}  // namespace ravik::tool
