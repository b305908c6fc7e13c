#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tool.h"

namespace ravik::tool {

namespace {

std::string range_text(uint64_t min, uint64_t max) {
    char b[64];
    if (max > 0xFFFF && (max & (max + 1)) == 0)
        std::snprintf(b, sizeof b, "%llu to 0x%llX", static_cast<unsigned long long>(min),
                      static_cast<unsigned long long>(max));
    else
        std::snprintf(b, sizeof b, "%llu to %llu", static_cast<unsigned long long>(min),
                      static_cast<unsigned long long>(max));
    return b;
}

}  // namespace

uint64_t parse_unsigned(const std::string &text, const std::string &what, uint64_t min,
                        uint64_t max) {
    const char *s = text.c_str();
    const bool hex = text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *digits = hex ? s + 2 : s;
    bool ok = *digits != '\0';
    for (const char *p = digits; *p && ok; ++p)
        ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) != 0 : (*p >= '0' && *p <= '9');
    if (!text.empty() && text[0] == '-' && text.size() > 1 &&
        std::isdigit(static_cast<unsigned char>(text[1])))
        usage_error(what + " " + text + " must not be negative");
    if (!ok) usage_error(what + " '" + text + "' is not a number (decimal or 0x hexadecimal)");
    errno = 0;
    const unsigned long long v = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v < min || v > max)
        usage_error(what + " " + text + " is out of range (" + range_text(min, max) + ")");
    return v;
}

double parse_real(const std::string &text, const std::string &what, double min, double max) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        usage_error(what + " '" + text + "' is not a number");
    if (v < min || v > max) {
        char b[96];
        std::snprintf(b, sizeof b, " is out of range (%g to %g)", min, max);
        usage_error(what + " " + text + b);
    }
    return v;
}

AddressRange parse_range(const std::string &text, const std::string &what, uint32_t max_count) {
    AddressRange r;
    const auto dash = text.find('-');
    const auto colon = text.find(':');
    if (dash != std::string::npos) {
        r.first = uint32_t(parse_unsigned(text.substr(0, dash), what, 0, 0xFFFFFFFFu));
        const uint32_t last = uint32_t(parse_unsigned(text.substr(dash + 1), what, 0, 0xFFFFFFFFu));
        if (last < r.first) usage_error(what + " range " + text + " ends before it starts");
        if (uint64_t(last) - r.first + 1 > max_count)
            usage_error(what + " range " + text + " spans more than " + std::to_string(max_count) +
                        " registers");
        r.count = last - r.first + 1;
    } else if (colon != std::string::npos) {
        r.first = uint32_t(parse_unsigned(text.substr(0, colon), what, 0, 0xFFFFFFFFu));
        r.count = uint32_t(parse_unsigned(text.substr(colon + 1), what + " count", 1, max_count));
        if (uint64_t(r.first) + r.count - 1 > 0xFFFFFFFFu)
            usage_error(what + " range " + text + " runs past 0xFFFFFFFF");
    } else {
        r.first = uint32_t(parse_unsigned(text, what, 0, 0xFFFFFFFFu));
    }
    return r;
}

UsbLocation parse_location(const std::string &text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        usage_error("--device '" + text + "' is not BUS:PORT (for example 1:3)");
    UsbLocation l;
    l.bus = int(parse_unsigned(text.substr(0, colon), "--device bus", 0, 255));
    l.port = int(parse_unsigned(text.substr(colon + 1), "--device port", 0, 255));
    return l;
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

}  // namespace ravik::tool
