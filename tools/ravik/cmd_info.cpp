// ravik info: identity, chip, temperatures, calibration files, EPC timing, frame geometry.
#include <sys/stat.h>

#include <ctime>

#include "camera_info.h"
#include "commands.h"
#include "frames.h"
#include "lens_file.h"
#include "recording.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct InfoOptions {
    bool no_frame = false;
    std::string intrinsics;  // file to write the lens into
    bool ros = false;        // ... as ROS CameraInfo YAML instead of OpenCV YAML
    bool undistort = false;  // the lens of undistorted images
};

// The frame's size, else the size EPC and OPT8241 cameras stream by default.
std::pair<int, int> image_size(const nlohmann::json &j) {
    if (j.contains("frame") && j["frame"].is_object())
        return {int(j["frame"]["width"]), int(j["frame"]["height"])};
    return {320, 240};
}

nlohmann::json lens_json(const ravik_lens_param_t &l) {
    return {{"width", l.width}, {"height", l.height}, {"fx", l.fx}, {"fy", l.fy},
            {"cx", l.cx},       {"cy", l.cy},         {"k1", l.k1}, {"k2", l.k2},
            {"p1", l.p1},       {"p2", l.p2},         {"k3", l.k3}};
}

// The lens at the frame's geometry into j, and into the intrinsics file when one is asked for.
void add_intrinsics(ravik_dev_t *dev, const InfoOptions &o, nlohmann::json *j) {
    const auto [w, h] = image_size(*j);
    ravik_lens_param_t l{};
    if (!ravik_frame_get_intrinsics(dev, w, h, &l)) {
        if (!o.intrinsics.empty())
            fail("the camera's driver reports no lens for " + std::to_string(w) + "x" +
                 std::to_string(h) +
                 " images (OPT8241 cameras have none): no intrinsics to "
                 "write");
        return;
    }
    (*j)["intrinsics"] = lens_json(l);
    if (o.intrinsics.empty()) return;
    if (o.ros)
        write_ros_camera_info(o.intrinsics, l, serial_text(*dev));
    else
        write_opencv_intrinsics(o.intrinsics, l);
    (*j)["intrinsics_file"] = o.intrinsics;
}

// Wall-clock time in nanoseconds: a calibration file whose inode changed after the open began
// was fetched from the camera by it (its modification time may be the package's own).
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);  // the clock of the files' times
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

nlohmann::json calibration_state(ravik_dev_t *dev, int64_t open_began_ns) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto &c : calibration_names(dev)) {
        std::string state = "missing";
        struct stat st {};
        if (stat(c.path.c_str(), &st) == 0) {
            const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            state = changed >= open_began_ns ? "fetched from the camera" : "present";
        }
        files.push_back({{"file", c.name},
                         {"path", c.path},
                         {"kind", c.image ? "distance images" : "parameters"},
                         {"state", state},
                         {"bytes", state == "missing" ? 0 : int64_t(st.st_size)}});
    }
    return files;
}

nlohmann::json frame_geometry(ravik_dev_t *dev) {
    std::vector<uint8_t> raw(kMaxFrameBytes);
    ravik_frame_info_t fi{};
    ravik_cap_set_frame_buffer(dev, nullptr, 10 * RAVIK_FRAME_BUF_UNIT);
    if (!ravik_cap_snapshot(dev, raw.data(), uint32_t(raw.size()), &fi)) return nullptr;
    return {{"width", fi.width},
            {"height", fi.height},
            {"format", fi.frame_format},
            {"frame_bytes", fi.frame_size},
            {"pixel_bytes", fi.pixel_bytes}};
}

// The version of flash block 0, the firmware; null when the camera stores none or does not say.
nlohmann::json firmware_version(ravik_dev_t *dev) {
    uint16_t version = 0;
    uint32_t size = 0;
    if (ravik_data_block_info(dev, 0, &version, &size) != 1 || size == RAVIK_DATA_NONE)
        return nullptr;
    return version;
}

nlohmann::json gather(ravik_dev_t *dev, const std::string &loc, int64_t open_began_ns,
                      const InfoOptions &o) {
    nlohmann::json j;
    j["location"] = loc;
    j["address"] = dev->usb_addr;
    j["speed"] = speed_name(dev->usb_speed);
    j["vendor"] = dev->vendor;
    j["product"] = dev->product;
    j["serial"] = serial_text(*dev);
    j["driver"] = chip_driver_name(dev->product);
    j["firmware_version"] = firmware_version(dev);
    if (const auto c = read_chip_ids(dev))
        j["chip"] = {
            {"part_version", c->part_version}, {"chip_id", c->chip_id}, {"wafer_id", c->wafer_id}};
    j["temperatures"] = read_temperatures(dev);
    if (const auto ci = read_param(dev, RAVIK_PARAM_CALIB_INFO); ci && ci->param_val_len >= 15) {
        const uint8_t *v = ci->param_val;
        auto le32 = [&](int o) {
            return uint32_t(v[o]) | uint32_t(v[o + 1]) << 8 | uint32_t(v[o + 2]) << 16 |
                   uint32_t(v[o + 3]) << 24;
        };
        j["calibration_package"] = {
            {"stored", v[0] == 1}, {"version", le32(3)}, {"bytes", le32(7)}};
    }
    j["calibration_files"] = calibration_state(dev, open_began_ns);
    if (const auto t = read_epc_timing(dev)) {
        j["modulation_khz"] = t->modulation_khz;
        if (t->integration_3d_us > 0) {
            j["integration_time_3d_us"] = int(t->integration_3d_us + 0.5);
            j["integration_time_hdr_us"] = int(t->integration_hdr_us + 0.5);
        }
    }
    if (const auto it = read_param(dev, RAVIK_PARAM_INTG_TIME); it && it->param_val_len >= 2)
        j["integration_time_us"] = it->param_val[0] | (it->param_val[1] << 8);
    if (!o.no_frame) j["frame"] = frame_geometry(dev);
    add_intrinsics(dev, o, &j);
    return j;
}

void print_text(const nlohmann::json &j) {
    auto s = [&](const char *k) { return j.contains(k) ? j[k].dump() : std::string("-"); };
    say("camera      %s (address %d, %s speed)", std::string(j["location"]).c_str(),
        int(j["address"]), std::string(j["speed"]).c_str());
    say("vendor      %s", std::string(j["vendor"]).c_str());
    say("product     %s", std::string(j["product"]).c_str());
    say("serial      %s", std::string(j["serial"]).c_str());
    say("driver      %s", std::string(j["driver"]).c_str());
    if (j["firmware_version"].is_null())
        say("firmware    version not reported by the camera");
    else
        say("firmware    version %d", int(j["firmware_version"]));
    if (j.contains("chip"))
        say("chip        part version %d, chip id %d, wafer id %d", int(j["chip"]["part_version"]),
            int(j["chip"]["chip_id"]), int(j["chip"]["wafer_id"]));
    say("temperature %s", s("temperatures").c_str());
    if (j.contains("calibration_package"))
        say("calibration package on the camera: %s (%u bytes, version %u)",
            j["calibration_package"]["stored"] ? "yes" : "no",
            unsigned(j["calibration_package"]["bytes"]),
            unsigned(j["calibration_package"]["version"]));
    for (const auto &f : j["calibration_files"])
        say("calibration %s (%s): %s", std::string(f["path"]).c_str(),
            std::string(f["kind"]).c_str(), std::string(f["state"]).c_str());
    if (j.contains("modulation_khz")) say("modulation  %d kHz", int(j["modulation_khz"]));
    if (j.contains("integration_time_3d_us"))
        say("integration time 3D %d us, HDR %d us", int(j["integration_time_3d_us"]),
            int(j["integration_time_hdr_us"]));
    if (j.contains("integration_time_us"))
        say("integration time (camera parameter) %d us", int(j["integration_time_us"]));
    if (j.contains("frame")) {
        if (j["frame"].is_null())
            say("frame       no frame arrived within 2.1 s");
        else
            say("frame       %dx%d, format %d, %d bytes (%d per pixel)", int(j["frame"]["width"]),
                int(j["frame"]["height"]), int(j["frame"]["format"]),
                int(j["frame"]["frame_bytes"]), int(j["frame"]["pixel_bytes"]));
    }
    if (j.contains("intrinsics")) {
        const auto &l = j["intrinsics"];
        say("lens        fx %.3f fy %.3f cx %.3f cy %.3f, distortion k1 %.5f k2 %.5f p1 %.5f "
            "p2 %.5f k3 %.5f (%dx%d)",
            double(l["fx"]), double(l["fy"]), double(l["cx"]), double(l["cy"]), double(l["k1"]),
            double(l["k2"]), double(l["p1"]), double(l["p2"]), double(l["k3"]), int(l["width"]),
            int(l["height"]));
    }
    if (j.contains("intrinsics_file")) say("wrote %s", std::string(j["intrinsics_file"]).c_str());
}

}  // namespace

void add_info(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App *sub = app.add_subcommand(
        "info", "Identity, chip, temperatures, calibration files, timing and frame geometry");
    sub->add_flag("--no-frame", o->no_frame, "Do not capture a frame for the geometry");
    sub->add_option("--intrinsics", o->intrinsics,
                    "Write the lens at the frame's geometry (camera matrix, distortion) as "
                    "OpenCV YAML (cv::FileStorage)")
        ->type_name("FILE");
    sub->add_flag("--ros", o->ros, "Write --intrinsics as ROS CameraInfo YAML instead");
    sub->add_flag("--undistort", o->undistort,
                  "The lens of images undistorted by the driver (snapshot --undistort): an "
                  "ideal pinhole");
    sub->footer(
        examples({"ravik info", "ravik --device 1:3 info --json", "ravik --simulate=epc660 info",
                  "ravik info --intrinsics cam.yaml            # OpenCV",
                  "ravik info --intrinsics cam_info.yaml --ros # ROS CameraInfo"}));
    cmds.push_back({sub, [o] {
                        const int64_t before = now_ns();
                        Device dev;
                        if (o->undistort) enable_undistortion(dev.get());
                        const nlohmann::json j = gather(dev.get(), dev.location(), before, *o);
                        if (globals().json)
                            print_json(j);
                        else
                            print_text(j);
                        return int(kExitOk);
                    }});
}

}  // namespace ravik::tool
