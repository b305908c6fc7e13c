// String helpers of the configuration file and command parsing.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/epc/config.h"

namespace epc {

int helperStringToInteger(const char *text) {
    if (!text) return 0;
    char *end = nullptr;
    errno = 0;
    // Base 0 honours prefixes, so 0x10 is 16 and 010 is 8; trailing text is ignored.
    const long long v = strtoll(text, &end, 0);
    if (end == text) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double helperStringToDouble(const char *text) {
    if (!text) return 0.0;
    char *end = nullptr;
    const double v = strtod(text, &end);
    return end == text ? 0.0 : v;
}

// Reads one byte: FF gives 255, 100 gives -1, and text without a number gives 0.
int helperStringToHex(const char *text) {
    if (!text) return 0;
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 16);
    if (end == text) return 0;
    return v >= 256 ? -1 : static_cast<int>(v);
}

// Returns the index of the last word: three words give 2, blank text -1. The table needs
// kParseMaxWords rows; further words are dropped.
int helperParseCommand(const char *text, char (*table)[kParseWordStride]) {
    if (!text || !table) return -1;
    int words = 0;
    const char *p = text;
    while (*p && words < kParseMaxWords) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (!*p) break;
        int len = 0;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            // Characters beyond the row are consumed but not stored, which leaves room for the
            // terminator.
            if (len < kParseWordStride - 1) table[words][len++] = *p;
            ++p;
        }
        table[words][len] = '\0';
        ++words;
    }
    return words - 1;
}

// Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 is 32. Interval 0 never
// elapses.
bool helperIntervalCheck(uint32_t start, uint32_t now, uint32_t interval) {
    return interval != 0 && now - start >= interval;
}

}  // namespace epc
