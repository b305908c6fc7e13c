// Checks and escaping of names from outside.
#include "rk_name_check.h"

#include <cstdio>

namespace {

// Length of the format character starting at p (0 when there is none); n bytes are left.
size_t format_char_len(const unsigned char *p, size_t n) {
    if (n >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;  // C1 controls
    if (n >= 2 && p[0] == 0xD8 && p[1] == 0x9C) return 2;                  // U+061C
    if (n < 3) return 0;
    const unsigned c = static_cast<unsigned>(p[0]) << 16 | p[1] << 8 | p[2];
    if (c >= 0xE2808B && c <= 0xE2808F) return 3;  // U+200B-U+200F
    if (c >= 0xE280AA && c <= 0xE280AE) return 3;  // U+202A-U+202E
    if (c >= 0xE281A6 && c <= 0xE281A9) return 3;  // U+2066-U+2069
    if (c == 0xEFBBBF) return 3;                   // U+FEFF
    return 0;
}

}  // namespace

bool rk_name_has_control(const std::string &name) {
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    for (size_t i = 0; i < name.size(); ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F) return true;
        if (format_char_len(p + i, name.size() - i) > 0) return true;
    }
    return false;
}

std::string rk_name_escaped(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}
