// ravik capture: N frames (or until Ctrl-C) into distance and gray frame files, and on request
// per-frame PNG/PLY/PCD files, with a live status line.
#include "capture_run.h"
#include "commands.h"
#include "frames.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct CaptureOptions {
    std::string frames = "10";
    std::string out = "ravik-out";
    std::string format = "f32";
    std::string range;
    bool png = false, ply = false, pcd = false;
    bool stats = false;
    std::string lens;
    bool radial = false;
    bool undistort = false;
};

int distance_format(const std::string &f) {
    if (f == "f32") return RAVIK_FRAME_SAVE_F32;
    if (f == "u32") return RAVIK_FRAME_SAVE_U32;
    if (f == "u16") return RAVIK_FRAME_SAVE_U16;
    usage_error("--format '" + f + "' is not one of f32, u32, u16");
}

int run_capture(const CaptureOptions &o) {
    const uint64_t want = parse_unsigned(o.frames, "frame count", 0, kMaxFrameCount);
    const int fmt = distance_format(o.format);
    FrameOutputs per_frame;
    per_frame.color_png = per_frame.depth_png = per_frame.gray_png = o.png;
    per_frame.ply = o.ply;
    per_frame.pcd = o.pcd;
    parse_colour_range(o.range, &per_frame);
    parse_lens_option(o.lens, &per_frame);
    per_frame.radial_depth = o.radial;
    prepare_output_folder(o.out);

    Device dev;
    if (o.undistort) enable_undistortion(dev.get());
    OutputFile dist_file(o.out + "/distance.rkd");
    OutputFile gray_file(o.out + "/gray.rkg");
    interrupts_stop_work();
    CaptureRun cap(dev.get());
    StatusLine status;
    int w = 0, h = 0;
    bool any_gray = false;
    DistanceStats last{};
    std::string failure;
    try {
        ravik_frame_info_t info{};
        while ((want == 0 || cap.frames() < want) && cap.next(&info)) {
            const DecodedFrame f = decode_frame(dev.get(), cap.raw(), info);
            if (cap.frames() == 1) {
                w = f.width;
                h = f.height;
            } else if (f.width != w || f.height != h) {
                fail("frame size changed from " + std::to_string(w) + "x" + std::to_string(h) +
                     " to " + std::to_string(f.width) + "x" + std::to_string(f.height));
            }
            if (!ravik_frame_save_distance(dist_file.fd(), fmt, f.distance.data(),
                                           int(f.distance.size()), w, h))
                fail("cannot write " + dist_file.path());
            if (!f.gray.empty()) {
                if (!ravik_frame_save_gray(gray_file.fd(), RAVIK_FRAME_SAVE_U16, f.gray.data(),
                                           int(f.gray.size()), w, h))
                    fail("cannot write " + gray_file.path());
                any_gray = true;
            }
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%06llu_",
                          static_cast<unsigned long long>(cap.frames()));
            write_frame_outputs(o.out, prefix, f, per_frame, dev.get());
            last = distance_stats(f.distance);
            if (o.stats && !globals().json) {
                say("frame %6u: %d valid pixels, distance mean %.4f m, min %.4f, max %.4f, "
                    "spread %.4f m",
                    info.frame_idx, last.valid, last.mean, last.min, last.max, last.spread);
            } else {
                status.show(cap.status());
            }
        }
    } catch (const Error &e) {
        failure = e.what();
    }
    cap.stop();
    status.show(cap.status(), true);
    // Every complete frame is kept, also after Ctrl-C or a failure.
    if (cap.frames() > 0) {
        dist_file.commit();
        if (any_gray) gray_file.commit();
    }
    const bool interrupted = g_interrupted.load();
    if (globals().json) {
        nlohmann::json j = {{"frames", cap.frames()},
                            {"seconds", cap.seconds()},
                            {"fps", cap.fps()},
                            {"bytes", cap.bytes()},
                            {"discarded", cap.discarded()},
                            {"dropped", cap.dropped()},
                            {"width", w},
                            {"height", h},
                            {"interrupted", interrupted},
                            {"out", o.out},
                            {"distance_file", cap.frames() ? dist_file.path() : ""},
                            {"gray_file", any_gray ? gray_file.path() : ""},
                            {"last_frame_mean_m", last.mean}};
        if (!failure.empty()) j["error"] = failure;
        print_json(j);
    } else {
        say("captured %llu frames (%dx%d)%s into %s", static_cast<unsigned long long>(cap.frames()),
            w, h, interrupted ? ", stopped by Ctrl-C," : "", o.out.c_str());
        if (cap.frames())
            say("last frame: %d valid pixels, distance mean %.3f m (min %.3f, max %.3f)",
                last.valid, last.mean, last.min, last.max);
    }
    if (!failure.empty()) fail(failure);
    return kExitOk;
}

}  // namespace

void add_capture(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<CaptureOptions>();
    CLI::App *sub = app.add_subcommand(
        "capture",
        "Capture frames into distance.rkd and gray.rkg frame files (Ctrl-C stops "
        "cleanly and keeps every frame)");
    sub->add_option("-n,--frames", o->frames, "Frames to capture; 0 runs until Ctrl-C")
        ->type_name("UINT")
        ->capture_default_str();
    sub->add_option("-o,--out", o->out, "Output folder (made when missing)")
        ->type_name("DIR")
        ->capture_default_str();
    sub->add_option("--format", o->format, "Values of distance.rkd: f32 (metres), u32, u16 (mm)")
        ->type_name("FMT")
        ->capture_default_str();
    sub->add_flag("--png", o->png, "Also write NNNNNN_distance.png, _depth16.png, _gray.png");
    sub->add_flag("--ply", o->ply, "Also write NNNNNN_cloud.ply");
    sub->add_flag("--pcd", o->pcd, "Also write NNNNNN_cloud.pcd");
    sub->add_flag("--stats", o->stats,
                  "Print one line of distance statistics per frame instead of the status line");
    sub->add_option("--range", o->range,
                    "Colour range of distance.png in metres (default: "
                    "each frame's own)")
        ->type_name("MIN:MAX");
    add_geometry_options(sub, &o->lens, &o->radial, &o->undistort);
    sub->footer(examples({"ravik capture --frames 100 --out run1",
                          "ravik capture --frames 0 --out long-run      # until Ctrl-C",
                          "ravik --simulate capture -n 5 --png --ply --out demo",
                          "ravik capture -n 30 --json",
                          "ravik --simulate capture -n 10 --stats   # per-frame distances"}));
    cmds.push_back({sub, [o] { return run_capture(*o); }});
}

}  // namespace ravik::tool
