// ravik play: serves a recording as a virtual camera on the emulated USB bus, so that any
// program started beside it decodes the recorded frames through the real USB path again.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands.h"
#include "numbers.h"
#include "playback.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct PlayOptions {
    std::string file;
    std::string fps;
    bool loop = false;
    std::vector<std::string> command;
};

int run_command(const std::vector<std::string> &cmd) {
    std::vector<char *> argv;
    for (const auto &a : cmd) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) fail(std::string("cannot start ") + cmd[0] + ": " + std::strerror(errno));
    if (pid == 0) {
        execvp(argv[0], argv.data());
        fprintf(stderr, "ravik: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

int run_play(const PlayOptions &o) {
    if (!globals().simulate.empty())
        usage_error("play serves its own virtual camera; leave out --simulate");
    const double fps = o.fps.empty() ? 0.0 : parse_real(o.fps, "--fps", 0.1, 1000.0);
    Playback pb(o.file, fps, o.loop);
    note("playing %s: %llu frames at %.1f fps%s as %s on bus %d port %d", o.file.c_str(),
         static_cast<unsigned long long>(pb.frames()), pb.fps(), o.loop ? " (looping)" : "",
         pb.product().c_str(), pb.bus(), pb.port());
    if (!o.command.empty()) return run_command(o.command);
    const char *dir = std::getenv("UMOCKDEV_DIR");
    note(
        "other programs reach it with:\n  UMOCKDEV_DIR=%s LD_PRELOAD=libumockdev-preload.so.0 "
        "PROGRAM\nCtrl-C ends the playback.",
        dir ? dir : "?");
    interrupts_stop_work();
    while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return kExitOk;
}

}  // namespace

void add_play(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<PlayOptions>();
    CLI::App *sub = app.add_subcommand(
        "play",
        "Serve a recording as a virtual camera on the emulated USB bus; run COMMAND "
        "against it, or serve until Ctrl-C");
    sub->add_option("recording", o->file, "Recording made by ravik record")
        ->required()
        ->type_name("FILE");
    sub->add_option("--fps", o->fps, "Frame rate (default: the recorded one)")->type_name("FLOAT");
    sub->add_flag("--loop", o->loop, "Start again after the last frame");
    sub->add_option("command", o->command, "Program to run against the camera (after --)")
        ->type_name("COMMAND...");
    sub->footer(examples(
        {"ravik play hall.rkrec -- ravik snapshot --out replayed",
         "ravik play hall.rkrec --loop -- ravik capture -n 1000 --out again",
         "ravik play hall.rkrec -- /usr/bin/python3 my_app.py",
         "ravik play hall.rkrec                     # prints how other programs reach it"}));
    cmds.push_back({sub, [o] { return run_play(*o); }, false, true});
}

}  // namespace ravik::tool
