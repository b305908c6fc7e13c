#include "options.h"

#include <cstdio>
#include <cstdlib>

namespace soak {

namespace {

const char *kUsage =
    "usage: ravik-soak [options]\n"
    "  Streams from a virtual camera as fast as possible, fetching and decoding every frame,\n"
    "  while injecting faults at random; accounts for every frame, measures resident memory\n"
    "  and the time the library takes to report each fault. Exit code 0 when every check\n"
    "  passed.\n"
    "  --frames N         frames to deliver (100000)\n"
    "  --seed S           random seed (1)\n"
    "  --faults LIST      fault classes: all, none, default, or names, '-name' removes one\n"
    "                     (default = all)\n"
    "  --fault-gap A:B    frames between two faults, at random in [A, B] (150:600)\n"
    "  --camera KIND      opt8241, epc660 or epc635 (opt8241)\n"
    "  --fps F            camera frame rate, 0 = as fast as the host reads (0)\n"
    "  --warmup N         frames before the first memory sample, at least; sampling also\n"
    "                     waits until every fault class was injected once (2000)\n"
    "  --max-rss-growth MiB  fail when resident memory grows more (5; negative: no check)\n"
    "  --log FILE         library log file (ravik-soak.log)\n"
    "  --log-level L      0 trace .. 4 error, 5 none (3)\n"
    "  --progress         print progress every tenth of the run\n";

bool fault_names(std::string *out) {
    for (const auto &i : fault_table()) *out += std::string(" ") + i.name;
    return true;
}

bool parse_gap(const std::string &v, Options *o) {
    unsigned a = 0, b = 0;
    if (std::sscanf(v.c_str(), "%u:%u", &a, &b) != 2 || a == 0 || b < a) return false;
    o->fault_gap_min = a;
    o->fault_gap_max = b;
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *o) {
    std::string err;
    parse_fault_set("default", &o->faults, &err);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string v = has_value ? argv[i + 1] : "";
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return false;
        } else if (a == "--progress") {
            o->progress = true;
            continue;
        } else if (!has_value) {
            ok = false;
        } else if (a == "--frames") {
            o->frames = std::strtoull(v.c_str(), nullptr, 10);
            ok = o->frames > 0;
        } else if (a == "--seed") {
            o->seed = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--faults") {
            ok = parse_fault_set(v, &o->faults, &err);
            if (!ok) {
                std::string names;
                fault_names(&names);
                std::fprintf(stderr, "unknown fault class '%s'; known:%s\n", err.c_str(),
                             names.c_str());
                return false;
            }
        } else if (a == "--fault-gap") {
            ok = parse_gap(v, o);
        } else if (a == "--camera") {
            o->camera = v;
            ok = v == "opt8241" || v == "epc660" || v == "epc635";
        } else if (a == "--fps") {
            o->fps = std::atof(v.c_str());
            ok = o->fps >= 0;
        } else if (a == "--warmup") {
            o->warmup_frames = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--max-rss-growth") {
            o->max_rss_growth_mib = std::atof(v.c_str());
        } else if (a == "--log") {
            o->log_file = v;
        } else if (a == "--log-level") {
            o->log_level = std::atoi(v.c_str());
            ok = o->log_level >= 0 && o->log_level <= 5;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "bad argument near '%s'\n%s", a.c_str(), kUsage);
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace soak
