// ravik snapshot: one frame to distance.png, depth16.png (z-depth), gray.png, cloud.ply and
// cloud.pcd.
#include "capture_run.h"
#include "commands.h"
#include "frames.h"
#include "output_file.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct SnapshotOptions {
    std::string out = "ravik-out";
    std::string range;
    std::string lens;
    bool radial = false;
    bool undistort = false;
};

int run_snapshot(const SnapshotOptions &o) {
    FrameOutputs files;
    files.color_png = files.depth_png = files.gray_png = files.ply = files.pcd = true;
    parse_colour_range(o.range, &files);
    parse_lens_option(o.lens, &files);
    files.radial_depth = o.radial;
    prepare_output_folder(o.out);
    check_outputs(frame_output_paths(o.out, "", files));
    Device dev;
    if (o.undistort) enable_undistortion(dev.get());
    interrupts_stop_work();
    ravik_frame_info_t info{};
    CaptureRun cap(dev.get());
    if (!cap.next(&info)) fail("interrupted before a frame arrived");
    cap.stop();
    const DecodedFrame f = decode_frame(dev.get(), cap.raw(), info);
    const auto written = write_frame_outputs(o.out, "", f, files, dev.get());
    const DistanceStats s = distance_stats(f.distance);
    if (globals().json) {
        print_json({{"frame", info.frame_idx},
                    {"width", f.width},
                    {"height", f.height},
                    {"valid_pixels", s.valid},
                    {"distance_mean_m", s.mean},
                    {"distance_min_m", s.min},
                    {"distance_max_m", s.max},
                    {"files", written}});
        return kExitOk;
    }
    say("frame %u: %dx%d, %d valid pixels, distance mean %.3f m (min %.3f, max %.3f)",
        info.frame_idx, f.width, f.height, s.valid, s.mean, s.min, s.max);
    for (const auto &p : written) say("wrote %s", p.c_str());
    return kExitOk;
}

}  // namespace

void add_snapshot(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<SnapshotOptions>();
    CLI::App *sub = app.add_subcommand(
        "snapshot",
        "One frame to distance.png (false colour), depth16.png (z-depth in mm, 0 = invalid), "
        "gray.png, cloud.ply (valid points) and cloud.pcd (organized, NaN where invalid)");
    sub->add_option("-o,--out", o->out, "Output folder (made when missing)")
        ->type_name("DIR")
        ->capture_default_str();
    sub->add_option("--range", o->range,
                    "Colour range of distance.png in metres (default: the frame's own)")
        ->type_name("MIN:MAX");
    add_geometry_options(sub, &o->lens, &o->radial, &o->undistort);
    sub->footer(examples({"ravik snapshot", "ravik snapshot --out shots --range 0.5:3",
                          "ravik --simulate --scene plane:1.5 snapshot --out wall"}));
    cmds.push_back({sub, [o] { return run_snapshot(*o); }});
}

}  // namespace ravik::tool
