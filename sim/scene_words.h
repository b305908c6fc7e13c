// Scenes named in words, one grammar for the `ravik` tool (--scene) and the Python module
// (ravik.sim.parse_scene, python3 -m ravik.sim run --scene), in metres and degrees:
//   wall:D                         flat wall square to the optical axis, D ahead
//   plane:D                        the same flat wall
//   tilt:D:ANGLE                   flat wall through the axis point at D, turned by ANGLE about
//                                  the vertical (its right side farther away); also tilted:D:ANGLE
//   ramp:NEAR:FAR                  distance rising from NEAR (left column) to FAR (right column)
//   box[:D[:SIZE[:FLOOR[:WALL]]]]  cube of side SIZE on a floor FLOOR below the camera, its front
//                                  face D ahead, before a wall at WALL (1.2, 0.4, 0.5, 2.5)
//   sphere:D                       every line of sight D long (equal distance in every pixel)
#pragma once

#include <string>

#include "camera.h"

namespace ravik::sim {

// The accepted words, for messages: "wall:D, plane:D, tilt:D:ANGLE, ...".
extern const char *const kSceneWords;

// The scene the words name; throws std::invalid_argument saying what is wrong.
Scene scene_from_words(const std::string &text);

}  // namespace ravik::sim
