// Scenes named in words (the tool's --scene, Python's parse_scene): each word gives the scene
// its constructor gives, and wrong words say what is wrong.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scene_words.h"

using namespace ravik::sim;

namespace {

constexpr int W = 320, H = 240;

// The scenes agree where it tells them apart: the centre, a corner, the left and right edges.
void expect_same_scene(const Scene &a, const Scene &b, const std::string &words) {
    for (auto [x, y] : {std::pair{160, 120}, {0, 0}, {0, 120}, {319, 120}, {319, 239}})
        EXPECT_DOUBLE_EQ(a.distance(x, y, W, H), b.distance(x, y, W, H))
            << words << " at " << x << "," << y;
}

TEST(SceneWords, EachWordIsItsScene) {
    const std::vector<std::pair<std::string, Scene>> cases = {
        {"wall:1.5", Scene::wall(1.5)},
        {"plane:1.5", Scene::wall(1.5)},  // a plane is the flat wall
        {"tilt:1.2:30", Scene::tilted_wall(1.2, 30)},
        {"tilted:1.2:-30", Scene::tilted_wall(1.2, -30)},
        {"ramp:0.8:2.4", Scene::ramp(0.8, 2.4)},
        {"box", Scene::box_on_floor(0.5, 1.2, 0.4, 2.5)},
        {"box:1:0.3", Scene::box_on_floor(0.5, 1.0, 0.3, 2.5)},
        {"box:1:0.3:0.7:3", Scene::box_on_floor(0.7, 1.0, 0.3, 3.0)},
        {"sphere:2", Scene::plane(2.0)},
    };
    for (const auto &[words, scene] : cases)
        expect_same_scene(scene_from_words(words), scene, words);
}

TEST(SceneWords, FlatPlaneIsFartherOffAxis) {
    const Scene s = scene_from_words("plane:1.5");
    EXPECT_GT(s.distance(0, 0, W, H), s.distance(160, 120, W, H) + 0.1);
}

TEST(SceneWords, WrongWordsSayWhatIsWrong) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cube:2", "is not one of wall:D"},
        {"wall", "is not one of"},
        {"wall:1:2", "is not one of"},
        {"box:1:1:1:1:1", "is not one of"},
        {"wall:x", "distance 'x', which is not a number"},
        {"wall:", "distance '', which is not a number"},
        {"wall:1.5m", "not a number"},
        {"wall:nan", "not a number"},
        {"wall:0.01", "distance 0.01 outside 0.05 to 30"},
        {"tilt:1.5:90", "angle 90 outside -80 to 80"},
        {"ramp:1:99", "distance 99 outside"},
    };
    for (const auto &[words, text] : cases) {
        try {
            scene_from_words(words);
            ADD_FAILURE() << words << " was taken";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + words + "'"), std::string::npos);
        }
    }
}

}  // namespace
