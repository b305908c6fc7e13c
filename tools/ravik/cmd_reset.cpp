// ravik reset: resets one part of the camera (target 0, the board, to 8).
#include "commands.h"
#include "numbers.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct ResetOptions {
    std::string target = "0";
};

int run_reset(const ResetOptions &o) {
    const uint32_t target = uint32_t(parse_unsigned(o.target, "reset target", 0, 8));
    Device dev;
    if (!ravik_dev_reset(dev.get(), target))
        fail("the camera did not confirm the reset of target " + std::to_string(target));
    if (globals().json)
        print_json({{"target", target}, {"ok", true}});
    else
        say("reset of target %u: done", target);
    return kExitOk;
}

}  // namespace

void add_reset(CLI::App &app, Commands &cmds) {
    auto r = std::make_shared<ResetOptions>();
    CLI::App *rs = app.add_subcommand("reset", "Reset a part of the camera: target 0 (board) to 8");
    rs->add_option("-t,--target", r->target, "Reset target (0-8)")
        ->type_name("UINT")
        ->capture_default_str();
    rs->footer(examples({"ravik reset --target 3", "ravik reset -t 0"}));
    cmds.push_back({rs, [r] { return run_reset(*r); }});
}

}  // namespace ravik::tool
