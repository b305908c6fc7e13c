// The subcommands: each cmd_*.cpp adds its own to the application with add_<name>(), binding
// its options and the function that runs it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace ravik::tool {

struct Command {
    CLI::App *app = nullptr;
    std::function<int()> run;
    bool needs_library = true;        // ravik_init before running (every command but play)
    bool needs_emulated_bus = false;  // runs under umockdev-wrapper (play)
};
using Commands = std::vector<Command>;

void add_list(CLI::App &app, Commands &cmds);
void add_info(CLI::App &app, Commands &cmds);
void add_capture(CLI::App &app, Commands &cmds);
void add_snapshot(CLI::App &app, Commands &cmds);
void add_record(CLI::App &app, Commands &cmds);
void add_play(CLI::App &app, Commands &cmds);
void add_convert(CLI::App &app, Commands &cmds);
void add_reg(CLI::App &app, Commands &cmds);
void add_param(CLI::App &app, Commands &cmds);
void add_transfer(CLI::App &app, Commands &cmds);  // download, upload, firmware
void add_reset(CLI::App &app, Commands &cmds);
void add_view(CLI::App &app, Commands &cmds);

// Set by SIGINT once interrupts_stop_work() ran; long loops check it and end cleanly.
extern std::atomic<bool> g_interrupted;
// From now on, the first Ctrl-C asks the work to stop; a second one ends the program.
void interrupts_stop_work();

// Prints a JSON document on standard output (for --json).
void print_json(const nlohmann::json &j);

// The footer of a subcommand's help: examples, one per line.
std::string examples(std::initializer_list<const char *> lines);

}  // namespace ravik::tool
