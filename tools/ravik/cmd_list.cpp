// ravik list: every camera attached, with its USB location and identity.
#include "commands.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

nlohmann::json describe(ravik_dev_t &d) {
    nlohmann::json j = {{"bus", d.usb_bus},
                        {"port", d.usb_port},
                        {"address", d.usb_addr},
                        {"speed", speed_name(d.usb_speed)}};
    // Identity comes from the camera's parameters, read at open.
    ravik_dev_t *open = ravik_dev_open(&d);
    if (!open) {
        j["error"] = "cannot open";
        return j;
    }
    j["vendor"] = open->vendor;
    j["product"] = open->product;
    j["serial"] = serial_text(*open);
    j["driver"] = chip_driver_name(open->product);
    ravik_dev_close(open);
    return j;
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
        say("%-8s %-5s %-6s %-8s %-20s %-18s %s", "BUS:PORT", "ADDR", "SPEED", "VENDOR", "PRODUCT",
            "SERIAL", "DRIVER");
        for (const auto &j : all) {
            const std::string loc =
                std::to_string(int(j["bus"])) + ":" + std::to_string(int(j["port"]));
            if (j.contains("error")) {
                say("%-8s %-5d %-6s (cannot open: run with --log-level debug)", loc.c_str(),
                    int(j["address"]), std::string(j["speed"]).c_str());
                continue;
            }
            say("%-8s %-5d %-6s %-8s %-20s %-18s %s", loc.c_str(), int(j["address"]),
                std::string(j["speed"]).c_str(), std::string(j["vendor"]).c_str(),
                std::string(j["product"]).c_str(), std::string(j["serial"]).c_str(),
                std::string(j["driver"]).c_str());
        }
    }
    return cams.empty() ? kExitNoCamera : kExitOk;
}

}  // namespace

void add_list(CLI::App &app, Commands &cmds) {
    CLI::App *sub = app.add_subcommand(
        "list", "List every camera: bus, port, address, speed, vendor, product, serial, driver");
    sub->footer(examples({"ravik list", "ravik list --json", "ravik --simulate list"}));
    cmds.push_back({sub, run_list});
}

}  // namespace ravik::tool
