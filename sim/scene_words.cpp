#include "scene_words.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace ravik::sim {

const char *const kSceneWords =
    "wall:D, plane:D, tilt:D:ANGLE, ramp:NEAR:FAR, box[:D[:SIZE[:FLOOR[:WALL]]]] or sphere:D "
    "(metres, degrees)";

namespace {

struct Bounds {
    const char *what;
    double min, max;
};

constexpr Bounds kDistance{"distance", 0.05, 30.0};
constexpr Bounds kAngle{"angle", -80.0, 80.0};
constexpr Bounds kSize{"size", 0.01, 10.0};
constexpr Bounds kFloor{"floor depth", 0.0, 10.0};

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = text.find(':', start)) != std::string::npos; start = pos + 1)
        parts.push_back(text.substr(start, pos - start));
    parts.push_back(text.substr(start));
    return parts;
}

[[noreturn]] void refuse(const std::string &text, const std::string &why) {
    throw std::invalid_argument("scene '" + text + "' " + why);
}

double number(const std::string &text, const std::string &s, const Bounds &b) {
    errno = 0;
    char *end = nullptr;
    const double v = s.empty() ? NAN : std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        refuse(text, "has " + std::string(b.what) + " '" + s + "', which is not a number");
    if (v < b.min || v > b.max) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", b.min, b.max);
        refuse(text, "has " + std::string(b.what) + " " + s + " outside " + range);
    }
    return v;
}

// Numbers after the name: at least `least` of the bounds given, at most all of them.
std::vector<double> numbers(const std::string &text, const std::vector<std::string> &parts,
                            size_t least, const std::vector<Bounds> &bounds) {
    const size_t n = parts.size() - 1;
    if (n < least || n > bounds.size()) refuse(text, "is not one of " + std::string(kSceneWords));
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(number(text, parts[i + 1], bounds[i]));
    return v;
}

}  // namespace

Scene scene_from_words(const std::string &text) {
    const std::vector<std::string> p = split(text);
    const std::string &name = p[0];
    if (name == "wall" || name == "plane") return Scene::wall(numbers(text, p, 1, {kDistance})[0]);
    if (name == "tilt" || name == "tilted") {
        const auto v = numbers(text, p, 2, {kDistance, kAngle});
        return Scene::tilted_wall(v[0], v[1]);
    }
    if (name == "ramp") {
        const auto v = numbers(text, p, 2, {kDistance, kDistance});
        return Scene::ramp(v[0], v[1]);
    }
    if (name == "box") {
        auto v = numbers(text, p, 0, {kDistance, kSize, kFloor, kDistance});
        const double given[] = {1.2, 0.4, 0.5, 2.5};
        for (size_t i = v.size(); i < 4; ++i) v.push_back(given[i]);
        return Scene::box_on_floor(v[2], v[0], v[1], v[3]);
    }
    if (name == "sphere") return Scene::plane(numbers(text, p, 1, {kDistance})[0]);
    refuse(text, "is not one of " + std::string(kSceneWords));
}

}  // namespace ravik::sim
