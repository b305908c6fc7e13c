// ravik view: a live viewer in the browser. Serves the page (false-colour distance, gray image,
// point cloud, the numbers under the cursor, capture statistics and the camera's settings) and
// its small HTTP API until Ctrl-C.
#include <thread>

#include "commands.h"
#include "console.h"
#include "session.h"
#include "tool.h"
#include "view_assets.h"
#include "view_camera.h"
#include "view_controls.h"
#include "view_guard.h"
#include "view_server.h"

namespace ravik::tool {

namespace {

constexpr const char *kDefaultListen = "127.0.0.1:8080";

struct ViewOptions {
    std::string listen = kDefaultListen;
};

std::string page_url(const ListenAddress &a, int port) {
    ListenAddress shown = a;
    shown.port = port;
    if (a.host == "0.0.0.0") shown.host = "127.0.0.1";
    if (a.host == "::") shown.host = "::1";
    return "http://" + shown.text() + "/";
}

void announce(const ListenAddress &a, int port) {
    const std::string url = page_url(a, port);
    if (!a.loopback)
        note(
            "warning: serving on %s: anyone who can reach this address can watch the camera "
            "and change its settings through the page",
            a.text().c_str());
    if (globals().json)
        print_json({{"url", url}, {"listen", a.host}, {"port", port}});
    else
        say("ravik view: open %s in a browser (Ctrl-C stops)", url.c_str());
    fflush(tool_stdout());
}

int run_view(const ViewOptions &o) {
    const ListenAddress addr = parse_listen(o.listen);
    const ViewAssets assets(viewer_page_dir());
    Device dev;
    ViewCamera cam(dev.get(), refresh_controls);
    ViewServer server(cam, assets);
    const int port = server.bind(addr);
    interrupts_stop_work();
    server.start();
    announce(addr, port);
    while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cam.shutdown();  // wakes the requests that wait for frames
    server.stop();
    return kExitOk;
}

}  // namespace

void add_view(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<ViewOptions>();
    CLI::App *sub = app.add_subcommand(
        "view",
        "Live viewer in the browser: distance, gray image, point cloud and the camera's "
        "settings, served until Ctrl-C");
    sub->add_option("--listen", o->listen,
                    "Address and port to serve on; other than loopback only when given, with a "
                    "warning (port 0: any free port)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    sub->footer(examples({"ravik view                      # then open http://127.0.0.1:8080/",
                          "ravik --simulate view",
                          "ravik --simulate --scene ramp:1:3 view --listen 127.0.0.1:9000",
                          "ravik play hall.rkrec --loop -- ravik view",
                          "ravik view --listen 0.0.0.0:8080   # reachable from the network"}));
    cmds.push_back({sub, [o] { return run_view(*o); }});
}

}  // namespace ravik::tool
