// The camera settings that the page of `ravik view` can change. One table entry per setting
// gives its kind and bounds, how it is applied and how the value in force is read back. Every
// value is checked against the table before anything reaches the library.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "view_camera.h"

namespace ravik::tool {

// A request the viewer answers with an HTTP error status and the message.
class ControlError : public std::runtime_error {
  public:
    ControlError(int status, const std::string &message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

struct ControlSetting;

struct ControlRequest {
    const ControlSetting *setting = nullptr;
    nlohmann::json value;
};

// Parses and checks a body {"name": NAME, "value": VALUE}; throws ControlError (400) naming
// what is wrong.
ControlRequest parse_control(const std::string &body);

// On the camera's worker: applies the value and returns {"name", "accepted"} with the value
// in force afterwards. Throws ControlError: 409 when the camera has no such setting, 502 when
// the camera or the library refused the value.
nlohmann::json apply_control(ViewCamera &cam, const ControlRequest &req);

// On the camera's worker: reads back every setting in force into the camera's settings.
void refresh_controls(ViewCamera &cam);

// The settings for the page: name, kind, bounds, choices and whether this camera has it.
nlohmann::json describe_controls(bool epc);

}  // namespace ravik::tool
