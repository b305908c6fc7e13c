// ravik: the command-line tool of libravik. One binary with subcommands (list, info, capture,
// snapshot, record, play, convert, reg, param, download, upload, firmware, reset, view).
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "console.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

std::atomic<bool> g_interrupted{false};

namespace {

void on_sigint(int) {
    g_interrupted.store(true);
}

}  // namespace

void interrupts_stop_work() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigemptyset(&sa.sa_mask);
    // A closed terminal and the quit key end the work as cleanly as Ctrl-C.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    // A reader gone: writes to it fail with EPIPE from then on, and the work ends.
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

GlobalOptions &globals() {
    static GlobalOptions g;
    return g;
}

bool stderr_is_tty() {
    return isatty(STDERR_FILENO) == 1;
}

void say(const char *fmt, ...) {
    if (globals().quiet || globals().json) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(tool_stdout(), fmt, ap);
    va_end(ap);
    fputc('\n', tool_stdout());
}

void note(const char *fmt, ...) {
    if (globals().quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void print_json(const nlohmann::json &j) {
    // Invalid UTF-8 from a camera (identity texts) is replaced rather than ending the output.
    fprintf(tool_stdout(), "%s\n",
            j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(tool_stdout());
}

std::string examples(std::initializer_list<const char *> lines) {
    std::string s = "\nExamples:\n";
    for (const char *l : lines) s += std::string("  ") + l + "\n";
    return s +
           "\nGlobal options (see ravik --help): --device BUS:PORT, --serial SERIAL, "
           "--simulate[=KIND], "
           "--scene, --log-level, --log-file, --threads, --calib-dir, --json, -q";
}

namespace {

const char *kDescription =
    "ravik: the command-line tool of libravik, for USB time-of-flight depth cameras\n"
    "(OPT8241, EPC660, EPC635).";

const char *kFooter =
    "\nExit codes: 0 success, 1 camera, transfer or file failure, 2 wrong arguments or input "
    "file,\n3 no camera found.\n"
    "\nExamples:\n"
    "  ravik list\n"
    "  ravik --simulate snapshot --out shots\n"
    "  ravik --device 1:3 capture --frames 100 --out run1 --png\n"
    "  ravik --simulate=opt8241 info --json\n"
    "  ravik --simulate view                  # live viewer at http://127.0.0.1:8080/\n"
    "\nRun 'ravik SUBCOMMAND --help' for the options of a subcommand.";

void add_globals(CLI::App &app) {
    GlobalOptions &g = globals();
    app.add_option("--device", g.device, "Camera at BUS:PORT (default: the first camera)")
        ->type_name("BUS:PORT");
    app.add_option("--serial", g.serial,
                   "Camera with this serial number (ravik list shows them); with --device, the "
                   "camera there must have it")
        ->type_name("SERIAL");
    app.add_option("--simulate", g.simulate,
                   "Run against the virtual camera on an emulated USB bus; KIND is epc660 "
                   "(default), epc635 or opt8241; several kinds (epc660,opt8241) put one camera "
                   "of each on ports 1, 2, ..., each with its own serial")
        ->type_name("KIND[,KIND...]")
        ->expected(0, 1)
        ->default_str("");
    app.add_option(
           "--scene", g.scene,
           "Scene of the virtual camera: wall:D, plane:D (the same flat wall), tilt:D:ANGLE, "
           "ramp:NEAR:FAR, box[:D[:SIZE[:FLOOR[:WALL]]]] or sphere:D (every line of sight D "
           "long), in metres and degrees")
        ->type_name("SCENE")
        ->capture_default_str();
    app.add_option("--log-level", g.log_level,
                   "Library messages on standard error: trace, debug, info, warning, error, "
                   "none")
        ->type_name("LEVEL")
        ->capture_default_str();
    app.add_option("--log-file", g.log_file, "Append the library's log to FILE (debug level)")
        ->type_name("FILE");
    app.add_flag("--json", g.json,
                 "Machine-readable output on standard output (list, info, reg, param, capture)");
    app.add_flag("-q,--quiet", g.quiet, "Only errors");
    app.add_option("--threads", g.threads,
                   "Threads decoding an EPC frame, 1 to 16 (default: the processor's cores, at "
                   "most 4); the images do not depend on it")
        ->check(CLI::Range(1, 16))
        ->type_name("UINT");
    app.add_option("--calib-dir", g.calib_dir,
                   "Folder of the EPC calibration files and config.txt (default: "
                   "$XDG_CACHE_HOME/ravik/PRODUCT-SERIAL, else ~/.cache/ravik/PRODUCT-SERIAL)")
        ->type_name("DIR");
}

// The first camera kind when --simulate is given without a value.
constexpr const char *kDefaultSimulatedKind = "epc660";

int run(int argc, char **argv) {
    CLI::App app{kDescription, "ravik"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("ravik ") + RAVIK_VERSION_TEXT,
                         "Print the version and end");
    app.require_subcommand(0, 1);
    app.fallthrough();
    add_globals(app);
    Commands cmds;
    add_list(app, cmds);
    add_info(app, cmds);
    add_capture(app, cmds);
    add_snapshot(app, cmds);
    add_record(app, cmds);
    add_play(app, cmds);
    add_convert(app, cmds);
    add_reg(app, cmds);
    add_param(app, cmds);
    add_transfer(app, cmds);
    add_reset(app, cmds);
    add_view(app, cmds);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError &e) {
        std::string where = "ravik";
        for (const CLI::App *a = &app; a;) {
            const auto subs = a->get_subcommands();
            a = subs.empty() ? nullptr : subs.front();
            if (a) where += " " + a->get_name();
        }
        const auto extras = where == "ravik" ? app.remaining() : std::vector<std::string>{};
        if (!extras.empty() && extras.front().rfind("-", 0) != 0)
            fprintf(stderr, "ravik: unknown subcommand '%s' (see ravik --help)\n",
                    extras.front().c_str());
        else
            fprintf(stderr, "ravik: %s (see %s --help)\n", e.what(), where.c_str());
        return kExitUsage;
    } catch (const CLI::ParseError &e) {
        std::string msg = e.what();
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        fprintf(stderr, "ravik: %s (see ravik --help)\n", msg.c_str());
        return kExitUsage;
    }
    GlobalOptions &g = globals();
    g.argc = argc;
    g.argv = argv;
    const bool simulate = app.count("--simulate") > 0;
    if (simulate && g.simulate.empty()) g.simulate = kDefaultSimulatedKind;
    const Command *chosen = nullptr;
    for (const auto &c : cmds)
        if (c.app->parsed()) chosen = &c;
    if (!chosen) {
        fprintf(stderr, "ravik: no subcommand given (see ravik --help)\n");
        return kExitUsage;
    }
    std::unique_ptr<Simulation> sim;
    if (simulate) simulated_kinds(g.simulate);  // refuse an unknown kind before re-running
    if (simulate || chosen->needs_emulated_bus) ensure_emulated_bus(argc, argv);
    if (chosen->needs_library) library_console_to_stderr();
    if (simulate && !chosen->needs_emulated_bus) {
        sim = std::make_unique<Simulation>(g.simulate, g.scene);
    }
    std::unique_ptr<Library> lib;
    if (chosen->needs_library) lib = std::make_unique<Library>();
    return chosen->run();
}

}  // namespace
}  // namespace ravik::tool

int main(int argc, char **argv) {
    try {
        return ravik::tool::run(argc, argv);
    } catch (const ravik::tool::Error &e) {
        fprintf(stderr, "ravik: %s\n", e.what());
        return e.code();
    } catch (const std::exception &e) {
        fprintf(stderr, "ravik: %s\n", e.what());
        return ravik::tool::kExitFailure;
    }
}
