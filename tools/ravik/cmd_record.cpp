// ravik record: raw frames with their frame information records into a recording that
// `ravik play` serves again as a virtual camera and `ravik convert` decodes offline.
#include <fstream>
#include <iterator>

#include "camera_info.h"
#include "capture_run.h"
#include "commands.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"
#include "recording.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr size_t kMaxCalibrationBytes = 64u << 20;

struct RecordOptions {
    std::string frames = "100";
    std::string out = "ravik.rkrec";
};

// Identity, the parameters that describe the camera, and the calibration files it uses.
RecordingHeader describe(ravik_dev_t *dev) {
    RecordingHeader h;
    h.vendor = dev->vendor;
    h.product = dev->product;
    for (size_t i = 0; i < RAVIK_PARAM_VAL_MAX && dev->serial[i]; ++i)
        h.serial.push_back(dev->serial[i]);
    h.usb_speed = dev->usb_speed;
    for (uint32_t id : {RAVIK_PARAM_CHIP_INFO, RAVIK_PARAM_CALIB_INFO, RAVIK_PARAM_FRAME_MODE,
                        RAVIK_PARAM_INTG_TIME, RAVIK_PARAM_TEMPERATURE})
        if (const auto p = read_param(dev, id)) h.params.push_back(*p);
    for (const auto &c : calibration_names(dev)) {
        std::ifstream f(c.path, std::ios::binary);
        if (!f) continue;
        CalibrationFile cf;
        cf.role = c.image ? CalibrationFile::kImageFile : CalibrationFile::kParamFile;
        cf.name = c.name.substr(c.name.rfind('/') + 1);
        cf.data.assign(std::istreambuf_iterator<char>(f), {});
        if (cf.data.size() > kMaxCalibrationBytes)
            fail("calibration file " + c.path + " is too large to record");
        h.calibration.push_back(std::move(cf));
    }
    return h;
}

// The capture's figures, and with a frame count the share done and the time left.
std::string record_status(const CaptureRun &cap, uint64_t want) {
    if (want == 0) return cap.status();
    return progress_text(cap.frames(), want, cap.seconds()) + "  " + cap.status();
}

int run_record(const RecordOptions &o) {
    const uint64_t want = parse_unsigned(o.frames, "frame count", 0, kMaxFrameCount);
    const auto slash = o.out.rfind('/');
    if (slash != std::string::npos) prepare_output_folder(o.out.substr(0, slash ? slash : 1));
    output_target(o.out);
    Device dev;
    RecordingWriter rec(o.out, describe(dev.get()));
    interrupts_stop_work();
    CaptureRun cap(dev.get());
    StatusLine status;
    std::string failure;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        ravik_frame_info_t info{};
        while ((want == 0 || cap.frames() < want) && cap.next(&info)) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            if (info.frame_size > kMaxFrameBytes) fail("frame larger than the recording allows");
            ravik_frame_meta_t meta{};
            meta.struct_size = sizeof meta;
            const bool known = ravik_frame_get_meta(dev.get(), &info, &meta);
            rec.add(info, cap.raw(), uint64_t(us), known ? &meta : nullptr);
            status.show(record_status(cap, want));
        }
    } catch (const Error &e) {
        failure = e.what();
    }
    cap.stop();
    status.show(record_status(cap, want), true);
    if (rec.frames() > 0) rec.commit();
    if (globals().json)
        print_json({{"frames", rec.frames()},
                    {"bytes", rec.bytes()},
                    {"file", o.out},
                    {"interrupted", g_interrupted.load()}});
    else if (rec.frames() > 0)
        say("recorded %llu frames (%s) into %s", static_cast<unsigned long long>(rec.frames()),
            human_bytes(double(rec.bytes())).c_str(), o.out.c_str());
    if (!failure.empty()) fail(failure + (rec.frames() ? " (the frames before it are kept)" : ""));
    if (rec.frames() == 0) fail("no frame recorded; nothing written");
    return kExitOk;
}

}  // namespace

void add_record(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<RecordOptions>();
    CLI::App *sub =
        app.add_subcommand("record",
                           "Record raw frames with their metadata, the camera's identity and "
                           "calibration files (docs/recording-format.md); Ctrl-C stops cleanly");
    sub->add_option("-n,--frames", o->frames, "Frames to record; 0 runs until Ctrl-C")
        ->type_name("UINT")
        ->capture_default_str();
    sub->add_option("-o,--out", o->out, "Recording file")->type_name("FILE")->capture_default_str();
    sub->footer(examples({"ravik record --frames 300 --out hall.rkrec",
                          "ravik record -n 0 -o long.rkrec          # until Ctrl-C",
                          "ravik play hall.rkrec -- ravik snapshot --out from-recording"}));
    cmds.push_back({sub, [o] { return run_record(*o); }});
}

}  // namespace ravik::tool
