/*
 * Turns the words cut from calibration files into numbers without reporting errors: a missing
 * pointer or a word with no leading number gives 0.
 */
#include "driver/epc/calibration_io.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace epc {

int32_t calParseInt(const char *text) {
    if (!text) return 0;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (end == text) return 0;
    // On overflow strtoll stops at the long long limits, so longer numbers also end at the 32-bit
    // bound.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

double calParseDouble(const char *text) {
    if (!text) return 0.0;
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || !std::isfinite(v)) return 0.0;
    return v;
}

}  // namespace epc
