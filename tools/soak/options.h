// Command line of ravik-soak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"

namespace soak {

struct Options {
    uint64_t frames = 100000;  // frames to deliver
    uint64_t seed = 1;
    std::vector<Fault> faults;     // classes to inject
    uint32_t fault_gap_min = 150;  // frames between two faults, drawn from [min, max]
    uint32_t fault_gap_max = 600;
    std::string camera = "opt8241";  // opt8241, epc660, epc635
    double fps = 0;                  // camera frame rate; 0: as fast as the host takes them
    // Resident memory is sampled from here on, and once every fault class was injected.
    uint64_t warmup_frames = 2000;
    double max_rss_growth_mib = 5;  // fail above this growth; negative: do not check
    std::string log_file = "ravik-soak.log";
    int log_level = 3;  // library file log level (0 trace .. 4 error, 5 none)
    bool progress = false;
};

// False after printing the usage or the error.
bool parse_options(int argc, char **argv, Options *o);

}  // namespace soak
