// ravik-soak: a long capture from a virtual camera under random faults, with an account of
// every frame, resident memory at start and end, and the time the library takes to report
// each fault. See --help; exit code 0 when every check passed.
#include <cstdio>

#include "soak/options.h"
#include "soak/soak.h"
#include "testbed.h"

int main(int argc, char **argv) {
    soak::Options opts;
    if (!soak::parse_options(argc, argv, &opts)) return 2;
    // The virtual camera needs the usbfs emulation that umockdev-wrapper preloads.
    if (!ravik::sim::reexec_under_umockdev(argc, argv)) {
        std::fprintf(stderr, "ravik-soak needs umockdev-wrapper (package umockdev)\n");
        return 2;
    }
    soak::Soak run(opts);
    const bool ran = run.run();
    const bool passed = run.report(stdout);
    return ran && passed ? 0 : 1;
}
