// ravik list: every camera attached, with its USB location and identity; with --watch, then
// every camera that arrives or leaves, until Ctrl-C.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "commands.h"
#include "console.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

nlohmann::json location_of(const ravik_dev_t &d) {
    return {{"bus", d.usb_bus},
            {"port", d.usb_port},
            {"address", d.usb_addr},
            {"speed", speed_name(d.usb_speed)}};
}

void add_identity(nlohmann::json &j, const ravik_dev_t &d) {
    j["vendor"] = d.vendor;
    j["product"] = d.product;
    j["serial"] = serial_text(d);
    j["driver"] = chip_driver_name(d.product);
}

nlohmann::json describe(ravik_dev_t &d) {
    nlohmann::json j = location_of(d);
    // Identity comes from the camera's parameters, read at open.
    ravik_dev_t *open = ravik_dev_open(&d);
    if (!open) {
        j["error"] = "cannot open";
        return j;
    }
    add_identity(j, *open);
    ravik_dev_close(open);
    return j;
}

// A camera as a hot-plug event tells of it: the library read its identity on arrival when it
// could.
nlohmann::json describe_event(const ravik_dev_t &d) {
    nlohmann::json j = location_of(d);
    if (d.vendor[0] || d.product[0])
        add_identity(j, d);
    else
        j["error"] = "cannot open";
    return j;
}

// One row of the table; event is "" for the plain list.
void say_row(const std::string &event, const nlohmann::json &j) {
    const std::string loc = std::to_string(int(j["bus"])) + ":" + std::to_string(int(j["port"]));
    const std::string lead = event.empty() ? "" : event + std::string(9 - event.size(), ' ');
    if (j.contains("error")) {
        say("%s%-8s %-5d %-6s (cannot open: run with --log-level debug)", lead.c_str(), loc.c_str(),
            int(j["address"]), std::string(j["speed"]).c_str());
        return;
    }
    say("%s%-8s %-5d %-6s %-8s %-20s %-18s %s", lead.c_str(), loc.c_str(), int(j["address"]),
        std::string(j["speed"]).c_str(), std::string(j["vendor"]).c_str(),
        std::string(j["product"]).c_str(), std::string(j["serial"]).c_str(),
        std::string(j["driver"]).c_str());
}

void say_header(bool with_event) {
    say("%s%-8s %-5s %-6s %-8s %-20s %-18s %s", with_event ? "EVENT    " : "", "BUS:PORT", "ADDR",
        "SPEED", "VENDOR", "PRODUCT", "SERIAL", "DRIVER");
}

int run_list() {
    std::vector<ravik_dev_t> cams = list_cameras();
    nlohmann::json all = nlohmann::json::array();
    for (auto &c : cams) all.push_back(describe(c));
    if (globals().json) {
        print_json(all);
    } else if (cams.empty()) {
        say("no camera found");
    } else {
        say_header(false);
        for (const auto &j : all) say_row("", j);
    }
    return cams.empty() ? kExitNoCamera : kExitOk;
}

// ---- --watch ----------------------------------------------------------------------------------

// Hot-plug events, handed from the library's watcher thread to the main thread, which prints.
class EventQueue {
  public:
    static void on_change(const ravik_dev_t *d, int event, void *user) {
        auto *q = static_cast<EventQueue *>(user);
        {
            std::lock_guard<std::mutex> lk(q->mu_);
            q->events_.emplace_back(event, *d);
        }
        q->cv_.notify_one();
    }
    // The next event, or nothing within the wait.
    bool next(std::chrono::milliseconds wait, int *event, ravik_dev_t *d) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, wait, [&] { return !events_.empty(); })) return false;
        std::tie(*event, *d) = events_.front();
        events_.pop_front();
        return true;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<int, ravik_dev_t>> events_;
};

using Place = std::tuple<int, int, int>;

Place place_of(const ravik_dev_t &d) {
    return {d.usb_bus, d.usb_port, d.usb_addr};
}

// Prints one event: a JSON object on one line with --json, else a row of the table.
void print_event(const std::string &event, nlohmann::json j) {
    if (globals().json) {
        j["event"] = event;
        fprintf(tool_stdout(), "%s\n",
                j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        say_row(event, j);
    }
    fflush(tool_stdout());
}

int run_watch() {
    EventQueue queue;
    const int handle = ravik_hotplug_register(EventQueue::on_change, &queue);
    if (handle < 0) fail("cannot watch the USB bus (see the log with --log-level debug)");
    interrupts_stop_work();
    // Registered first, listed then: no camera falls between the two.
    std::map<Place, nlohmann::json> shown;
    if (!globals().json) say_header(true);
    for (auto &c : list_cameras()) {
        nlohmann::json j = describe(c);
        print_event("present", j);
        shown[place_of(c)] = j;
    }
    note("watching for cameras arriving and leaving; Ctrl-C ends");
    while (!g_interrupted.load()) {
        int event = 0;
        ravik_dev_t d{};
        if (!queue.next(std::chrono::milliseconds(100), &event, &d)) continue;
        const Place at = place_of(d);
        if (event == RAVIK_HOTPLUG_ARRIVED) {
            if (shown.count(at)) continue;  // listed already
            shown[at] = describe_event(d);
            print_event("arrived", shown[at]);
        } else {
            // What was shown of it, when the library had no identity to give.
            nlohmann::json j = describe_event(d);
            if (j.contains("error") && shown.count(at)) j = shown[at];
            shown.erase(at);
            print_event("left", j);
        }
    }
    ravik_hotplug_deregister(handle);
    return kExitOk;
}

}  // namespace

void add_list(CLI::App &app, Commands &cmds) {
    CLI::App *sub = app.add_subcommand(
        "list", "List every camera: bus, port, address, speed, vendor, product, serial, driver");
    auto watch = std::make_shared<bool>(false);
    sub->add_flag("--watch", *watch,
                  "Then print every camera that arrives or leaves, until Ctrl-C (with --json: "
                  "one object per line, with \"event\": present, arrived or left)");
    sub->footer(examples(
        {"ravik list", "ravik list --json", "ravik list --watch", "ravik --simulate list"}));
    cmds.push_back({sub, [watch] { return *watch ? run_watch() : run_list(); }});
}

}  // namespace ravik::tool
