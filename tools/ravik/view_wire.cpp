#include "view_wire.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "frames.h"
#include "numbers.h"
#include "tool.h"
#include "view_controls.h"

namespace ravik::tool {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr uint16_t kVersion = 1;
constexpr double kMaxRangeM = 60.0;
constexpr size_t kBarColours = 256;

// The colour map is library-wide and each call sets its range: one colouring at a time.
std::mutex g_colour_mutex;

void put16(std::string &s, size_t at, uint16_t v) {
    std::memcpy(&s[at], &v, 2);  // the host is little-endian, as the page expects
}
void put32(std::string &s, size_t at, uint32_t v) {
    std::memcpy(&s[at], &v, 4);
}
void putf(std::string &s, size_t at, float v) {
    std::memcpy(&s[at], &v, 4);
}

std::string header(const char magic[4]) {
    std::string s(kHeaderBytes, '\0');
    std::memcpy(&s[0], magic, 4);
    put16(s, 4, uint16_t(kHeaderBytes));
    put16(s, 6, kVersion);
    return s;
}

float range_value(const std::string &text, const char *what) {
    try {
        return float(parse_real(text, what, 0.0, kMaxRangeM));
    } catch (const Error &e) {
        throw ControlError(400, e.what());
    }
}

}  // namespace

ColourRange parse_colour_range(const std::string &min, const std::string &max) {
    ColourRange r;
    if (min.empty() && max.empty()) return r;
    if (min.empty() || max.empty())
        throw ControlError(400, "give both min and max of the colour range, or neither");
    r.automatic = false;
    r.min = range_value(min, "colour range min");
    r.max = range_value(max, "colour range max");
    if (r.max <= r.min) throw ControlError(400, "colour range max must exceed min");
    return r;
}

ColourRange parse_range_message(const std::string &text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) throw ControlError(400, "a stream message is a JSON object");
    for (const auto &[key, value] : j.items())
        if ((key != "min" && key != "max") || !value.is_number())
            throw ControlError(400, "a stream message holds the numbers min and max, or nothing");
    // The numbers as text, to be checked as the query values of a download are.
    const auto text_of = [&](const char *k) { return j.contains(k) ? j[k].dump() : ""; };
    return parse_colour_range(text_of("min"), text_of("max"));
}

ColourRange resolve_range(const LiveFrame &f, ColourRange r) {
    if (!r.automatic) return r;
    const DistanceStats s = distance_stats(f.distance);
    r.min = s.valid ? float(s.min) : 0.0f;
    r.max = s.valid ? float(s.max) : 5.0f;
    if (r.max <= r.min) r.max = r.min + 0.001f;
    return r;
}

std::vector<uint8_t> colour_rgb(const LiveFrame &f, ColourRange r) {
    r = resolve_range(f, r);
    std::vector<uint8_t> rgb(f.distance.size() * 3, 0);
    std::lock_guard<std::mutex> lk(g_colour_mutex);
    ravik_cmap_float(rgb.data(), int(rgb.size()), f.distance.data(), int(f.distance.size()),
                     RAVIK_CMAP_FMT_RGB, r.min, r.max);
    return rgb;
}

std::string frame_message(const LiveFrame &f, ColourRange r, uint32_t published_since,
                          float age_ms) {
    r = resolve_range(f, r);
    const size_t px = size_t(f.width) * size_t(f.height);
    std::string s = header("RKVF");
    put32(s, 8, uint32_t(f.seq));
    put32(s, 12, f.info.frame_idx);
    put32(s, 16, uint32_t(f.width));
    put32(s, 20, uint32_t(f.height));
    putf(s, 24, r.min);
    putf(s, 28, r.max);
    putf(s, 32, age_ms);
    put32(s, 36, f.gray.size() == px ? 1u : 0u);
    put32(s, 40, f.info.frame_format);
    put32(s, 44, published_since);
    s.resize(kHeaderBytes + px * 12 + kBarColours * 4, '\0');
    if (f.distance.size() == px) std::memcpy(&s[kHeaderBytes], f.distance.data(), px * 4);
    if (f.gray.size() == px) std::memcpy(&s[kHeaderBytes + px * 4], f.gray.data(), px * 4);
    if (f.distance.size() == px) {
        auto *colour = reinterpret_cast<uint8_t *>(&s[kHeaderBytes + px * 8]);
        std::lock_guard<std::mutex> lk(g_colour_mutex);
        ravik_cmap_float(colour, int(px * 4), f.distance.data(), int(px), RAVIK_CMAP_FMT_RGB32,
                         r.min, r.max);
    }
    std::vector<float> steps(kBarColours);
    for (size_t i = 0; i < kBarColours; ++i)
        steps[i] = r.min + (r.max - r.min) * float(i) / float(kBarColours - 1);
    auto *bar = reinterpret_cast<uint8_t *>(&s[kHeaderBytes + px * 12]);
    std::lock_guard<std::mutex> lk(g_colour_mutex);
    ravik_cmap_float(bar, int(kBarColours * 4), steps.data(), int(kBarColours),
                     RAVIK_CMAP_FMT_RGB32, r.min, r.max);
    return s;
}

std::string rays_message(int w, int h, const std::vector<CloudPoint> &at_1m,
                         const std::vector<CloudPoint> &at_2m) {
    const size_t px = size_t(w) * size_t(h);
    std::string s = header("RKVR");
    put32(s, 8, uint32_t(w));
    put32(s, 12, uint32_t(h));
    s.resize(kHeaderBytes + px * 24, '\0');
    if (at_1m.size() != px || at_2m.size() != px) return s;  // no lens: every ray zero
    std::vector<float> rays(px * 6);
    for (size_t i = 0; i < px; ++i) {
        const CloudPoint &a = at_1m[i], &b = at_2m[i];
        float *p = &rays[3 * i], *d = &rays[3 * px + 3 * i];
        p[0] = a.x, p[1] = a.y, p[2] = a.z;
        d[0] = b.x - a.x, d[1] = b.y - a.y, d[2] = b.z - a.z;
    }
    std::memcpy(&s[kHeaderBytes], rays.data(), rays.size() * sizeof(float));
    return s;
}

}  // namespace ravik::tool
