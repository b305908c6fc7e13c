// ravik convert: frame files (RK_DIST/RK_GRAY) and recordings to PNG, PLY, PCD and CSV, and
// recordings to ROS bags, with no camera. Recordings are decoded through the library's own
// path: they are served by an in-process virtual camera, as `ravik play` does. Every file the
// run will write is known, and checked, before the first frame is decoded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "bag_output.h"
#include "capture_run.h"
#include "commands.h"
#include "frames.h"
#include "output_file.h"
#include "playback.h"
#include "progress.h"
#include "recording.h"
#include "session.h"
#include "tool.h"

namespace ravik::tool {

namespace {

struct ConvertOptions {
    std::vector<std::string> inputs;
    std::string out = "ravik-out";
    std::vector<std::string> to{"png", "ply"};
    std::string gray;
    std::string range;
    std::string lens;
    bool radial = false;
    bool each_frame = false;
};

// Frames of one frame file that --each-frame converts at most (each a file per format).
constexpr uint64_t kMaxEachFrame = 1000;

bool wants_bag(const ConvertOptions &o) {
    return std::find(o.to.begin(), o.to.end(), "bag") != o.to.end();
}

FrameOutputs outputs_of(const ConvertOptions &o) {
    FrameOutputs f;
    for (const auto &t : o.to) {
        if (t == "png")
            f.color_png = f.depth_png = f.gray_png = true;
        else if (t == "ply")
            f.ply = true;
        else if (t == "pcd")
            f.pcd = true;
        else if (t == "csv")
            f.csv = true;
        else if (t != "bag")
            usage_error("--to '" + t + "' is not one of png, ply, pcd, csv, bag");
    }
    if (wants_bag(o) && !bag_output_available())
        usage_error(
            "--to bag is unavailable: this ravik was built without ROS bag support (Debian "
            "packages librosbag-storage-dev and libsensor-msgs-dev)");
    parse_colour_range(o.range, &f);
    parse_lens_option(o.lens, &f);
    f.radial_depth = o.radial;
    return f;
}

class InputFile {
  public:
    explicit InputFile(const std::string &path) : path_(path), fd_(open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0) throw Error(kExitUsage, "cannot open " + path + ": " + std::strerror(errno));
    }
    ~InputFile() { close(fd_); }
    int fd() const { return fd_; }
    uint64_t size() const {
        struct stat st {};
        return fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    uint64_t position() const {
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        return at > 0 ? uint64_t(at) : 0;
    }
    std::string header() const {
        char b[8] = {};
        const ssize_t n = pread(fd_, b, sizeof b, 0);
        return n > 0 ? std::string(b, size_t(n)) : std::string();
    }

  private:
    std::string path_;
    int fd_;
};

std::string stem(const std::string &path) {
    std::string b = path.substr(path.rfind('/') + 1);
    const auto dot = b.rfind('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// "<stem>_<n>_": the names of frame n's files begin with it.
std::string frame_prefix(const std::string &path, uint64_t n) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%s_%06llu_", stem(path).c_str(),
                  static_cast<unsigned long long>(n));
    return prefix;
}

std::string bag_path(const ConvertOptions &o, const std::string &path) {
    return o.out + "/" + stem(path) + ".bag";
}

// The gray file beside a distance file of `ravik capture` (distance.rkd -> gray.rkg).
std::string companion_gray(const std::string &dist_path) {
    const auto slash = dist_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : dist_path.substr(0, slash);
    return dir + "/gray.rkg";
}

// Reads the next distance frame (and its gray frame, when there is one that matches).
void read_frame(const InputFile &in, const InputFile *gray, const std::string &path,
                std::vector<float> &buf, DecodedFrame *f) {
    int w = 0, h = 0;
    const int got = ravik_frame_load_distance(in.fd(), buf.data(), int(buf.size()), &w, &h);
    if (got <= 0) usage_error(path + ": frame file changed while it was read");
    if (int64_t(got) != int64_t(w) * h)
        usage_error(path + ": frame size " + std::to_string(w) + "x" + std::to_string(h) +
                    " is larger than any camera's");
    f->width = w;
    f->height = h;
    f->distance.assign(buf.begin(), buf.begin() + got);
    if (!gray) return;
    int gw = 0, gh = 0;
    const int g = ravik_frame_load_gray(gray->fd(), buf.data(), int(buf.size()), &gw, &gh);
    if (g == got && gw == w && gh == h) f->gray.assign(buf.begin(), buf.begin() + g);
}

// The readable frames of a frame file; the file is read from its start again afterwards.
uint64_t count_frames(const InputFile &in, const std::string &path, std::vector<float> &buf) {
    uint64_t n = 0;
    int w = 0, h = 0;
    while (ravik_frame_load_distance(in.fd(), buf.data(), int(buf.size()), &w, &h) > 0) ++n;
    if (n == 0) usage_error(path + ": no readable frame (damaged frame file?)");
    if (lseek(in.fd(), 0, SEEK_SET) != 0) usage_error("cannot read " + path + " again");
    return n;
}

// One input as the run will convert it: its frames, and for a recording their time stamps and
// the frame index each is served with (docs/recording-format.md, "Playing").
struct Input {
    std::string path;
    bool recording = false;
    uint64_t frames = 0;
    std::vector<int64_t> stamps_ns;    // recording: each frame's, in file order
    std::vector<uint16_t> served_idx;  // recording: each frame's index on the virtual camera
};

// A frame file's frames, counted before anything is written (the progress shows frames of the
// total, and the names of the files depend on it).
Input plan_frame_file(const std::string &path, const ConvertOptions &o, const FrameOutputs &outs) {
    InputFile in(path);
    const std::string magic = in.header();
    if (magic.rfind("RK_GRAY,", 0) == 0)
        usage_error(path +
                    " is a gray frame file; convert its distance file (gray files are "
                    "taken beside it or with --gray)");
    if (magic.rfind("RK_DIST,", 0) != 0)
        usage_error(path + " is neither a frame file (RK_DIST) nor a ravik recording");
    if (wants_bag(o))
        usage_error(path +
                    ": a ROS bag is made from a recording (ravik record); a frame file holds "
                    "no time stamps and no camera");
    std::vector<float> buf(kMaxFrameBytes);  // more pixels than any camera frame has
    Input input{path, false, count_frames(in, path, buf), {}, {}};
    if (o.each_frame && input.frames > kMaxEachFrame)
        usage_error(path + " holds " + std::to_string(input.frames) +
                    " frames; --each-frame converts " + std::to_string(kMaxEachFrame) + " at most");
    if (outs.need_lens() && !outs.lens)
        usage_error(path +
                    " holds no lens information, which point clouds and z-depth need: give the "
                    "camera's intrinsics with --lens FILE (written by `ravik info --intrinsics "
                    "FILE`), or convert with --to png --radial or --to csv");
    return input;
}

// A recording's frames and when each arrived, the bag's stamps: the wall-clock time (the
// Unix epoch) at which the frame's first byte reached the recording host, as the recording's
// metadata holds it. A frame without metadata is placed by its arrival since the start,
// shifted as the first frame with metadata; a recording without any (version 1) is stamped
// from its start. The served index follows the virtual camera: the recorded counter, else one
// more than the frame before (from 0).
Input plan_recording(const std::string &path) {
    // Times of a damaged file stay too large for ROS (the bag refuses them) instead of
    // overflowing: offsets up to a quarter of the range, wall-clock times up to half of it.
    constexpr uint64_t kMaxTimeUs = uint64_t(INT64_MAX) / 4000;
    constexpr int64_t kMaxWallNs = INT64_MAX / 2;
    Input input{path, true, 0, {}, {}};
    RecordingReader r(path);
    RecordedFrame f;
    std::vector<bool> walled;
    std::optional<int64_t> start_wall_ns;  // the recording's start, when a frame tells it
    uint16_t idx = 0;
    while (r.next(&f)) {
        const int64_t since_start_ns = int64_t(std::min(f.time_us, kMaxTimeUs)) * 1000;
        const bool wall =
            f.has_meta && f.meta.first_byte_wall_ns > 0 && f.meta.first_byte_wall_ns <= kMaxWallNs;
        if (wall && !start_wall_ns) start_wall_ns = f.meta.first_byte_wall_ns - since_start_ns;
        input.stamps_ns.push_back(wall ? f.meta.first_byte_wall_ns : since_start_ns);
        walled.push_back(wall);
        if (f.has_meta) idx = uint16_t(f.meta.frame_counter);
        input.served_idx.push_back(idx++);
        ++input.frames;
    }
    for (size_t i = 0; i < walled.size(); ++i)
        if (!walled[i]) input.stamps_ns[i] += start_wall_ns.value_or(0);
    return input;
}

// Every file the conversion of input writes; without --each-frame a frame file gives its last
// frame's only.
std::vector<std::string> outputs_of_input(const Input &in, const ConvertOptions &o,
                                          const FrameOutputs &outs) {
    std::vector<std::string> paths;
    const uint64_t first = in.recording || o.each_frame ? 1 : in.frames;
    for (uint64_t n = first; n <= in.frames; ++n)
        for (auto &p : frame_output_paths(o.out, frame_prefix(in.path, n), outs))
            paths.push_back(std::move(p));
    if (in.recording && wants_bag(o)) paths.push_back(bag_path(o, in.path));
    return paths;
}

// Every output may be written, and no two inputs (a.rkrec and old/a.rkrec) write one file.
void check_distinct_outputs(const std::vector<Input> &inputs, const ConvertOptions &o,
                            const FrameOutputs &outs) {
    std::set<std::string> names;
    for (const auto &in : inputs) {
        const std::vector<std::string> paths = outputs_of_input(in, o, outs);
        check_outputs(paths);
        for (const auto &p : paths)
            if (!names.insert(p).second)
                usage_error("two inputs would both write " + p +
                            ": convert them into different --out folders");
    }
}

uint64_t convert_frame_file(const Input &input, const ConvertOptions &o, const FrameOutputs &outs,
                            std::vector<std::string> *written) {
    const std::string &path = input.path;
    InputFile in(path);
    std::unique_ptr<InputFile> gray;
    const std::string gpath = o.gray.empty() ? companion_gray(path) : o.gray;
    if (!o.gray.empty() || file_exists(gpath)) gray = std::make_unique<InputFile>(gpath);
    std::vector<float> buf(kMaxFrameBytes);
    StatusLine status;
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t total = input.frames;
    for (uint64_t n = 1; n <= total; ++n) {
        DecodedFrame f;
        read_frame(in, gray.get(), path, buf, &f);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        status.show(path + ": " + progress_text(n, total, secs, "frames"), n == total);
        if (!o.each_frame && n < total) continue;
        for (auto &p : write_frame_outputs(o.out, frame_prefix(path, n), f, outs, nullptr))
            written->push_back(p);
    }
    return total;
}

// The recorded frame a delivered frame is: the next one served with its index. The frames
// come in file order, and one lost on the way is passed over.
class RecordedPosition {
  public:
    explicit RecordedPosition(const Input &in) : in_(in) {}
    uint64_t of(uint16_t frame_idx) {
        while (next_ < in_.served_idx.size() && in_.served_idx[next_] != frame_idx) ++next_;
        if (next_ == in_.served_idx.size())
            fail(in_.path + ": frame index " + std::to_string(frame_idx) +
                 " was not served from the recording");
        return next_++;
    }
    // Whether the recording's last frame was delivered: frames lost on the way are not waited
    // for (the playback serves each frame once).
    bool done() const { return next_ == in_.served_idx.size(); }

  private:
    const Input &in_;
    uint64_t next_ = 0;
};

uint64_t convert_recording(const Input &input, const ConvertOptions &o, const FrameOutputs &outs,
                           std::vector<std::string> *written) {
    const std::string &path = input.path;
    Playback pb(path, 30.0, false);
    if (pb.frames() != input.frames) usage_error(path + " changed while it was converted");
    std::unique_ptr<BagOutput> bag;
    if (wants_bag(o)) bag = std::make_unique<BagOutput>(bag_path(o, path));
    Device dev;
    interrupts_stop_work();
    CaptureRun cap(dev.get());
    StatusLine status;
    RecordedPosition position(input);
    ravik_frame_info_t info{};
    // Each delivered frame keeps its place in the recording (names and stamps), also after one
    // lost on the way; the run ends with the recording's last frame.
    while (!position.done() && cap.next(&info)) {
        const uint64_t at = position.of(info.frame_idx);
        const DecodedFrame f = decode_frame(dev.get(), cap.raw(), info);
        for (auto &p : write_frame_outputs(o.out, frame_prefix(path, at + 1), f, outs, dev.get()))
            written->push_back(p);
        if (bag) bag->add(f, frame_lens(dev.get(), f, outs), input.stamps_ns[at]);
        status.show(path + ": " + progress_text(at + 1, pb.frames(), cap.seconds()),
                    position.done());
    }
    // After Ctrl-C the bag holds the frames converted until then, as the other files do.
    if (bag) {
        bag->commit();
        written->push_back(bag->path());
    }
    if (cap.dropped() || cap.discarded())
        note("%s: %llu frames were lost on the way (dropped %llu, discarded %llu)", path.c_str(),
             static_cast<unsigned long long>(cap.dropped() + cap.discarded()),
             static_cast<unsigned long long>(cap.dropped()),
             static_cast<unsigned long long>(cap.discarded()));
    return cap.frames();
}

int run_convert(const ConvertOptions &o) {
    const FrameOutputs outs = outputs_of(o);
    for (const auto &in : o.inputs) require_input_file(in);
    if (!o.gray.empty()) require_input_file(o.gray);
    prepare_output_folder(o.out);
    // Recordings decode through a virtual camera: re-run under umockdev-wrapper before any
    // input is read, so that nothing is done twice.
    for (const auto &in : o.inputs)
        if (RecordingReader::sniff(in)) ensure_emulated_bus(globals().argc, globals().argv);
    std::vector<Input> inputs;
    for (const auto &in : o.inputs)
        inputs.push_back(RecordingReader::sniff(in) ? plan_recording(in)
                                                    : plan_frame_file(in, o, outs));
    check_distinct_outputs(inputs, o, outs);
    std::vector<std::string> written;
    uint64_t frames = 0;
    for (const auto &in : inputs) {
        const uint64_t n = in.recording ? convert_recording(in, o, outs, &written)
                                        : convert_frame_file(in, o, outs, &written);
        note("%s: %llu frames converted", in.path.c_str(), static_cast<unsigned long long>(n));
        frames += n;
    }
    if (globals().json)
        print_json({{"frames", frames}, {"files", written}});
    else
        say("wrote %zu files for %llu frames into %s", written.size(),
            static_cast<unsigned long long>(frames), o.out.c_str());
    return kExitOk;
}

}  // namespace

void add_convert(CLI::App &app, Commands &cmds) {
    auto o = std::make_shared<ConvertOptions>();
    CLI::App *sub = app.add_subcommand(
        "convert",
        "Convert frame files (distance.rkd, with gray.rkg beside it) and recordings "
        "to PNG, PLY, PCD or CSV, and recordings to ROS bags, with no camera");
    sub->add_option("inputs", o->inputs, "Frame files or recordings")
        ->required()
        ->type_name("FILE...");
    sub->add_option("-o,--out", o->out, "Output folder (made when missing)")
        ->type_name("DIR")
        ->capture_default_str();
    sub->add_option("--to", o->to,
                    "Formats: png, ply, pcd, csv; bag (a recording's ROS 1 bag, <out>/NAME.bag: "
                    "depth, amplitude, camera info and points, docs/other-tools.md)")
        ->type_name("FORMAT,...")
        ->delimiter(',')
        ->capture_default_str();
    sub->add_option("--gray", o->gray, "Gray frame file to pair with a distance file")
        ->type_name("FILE");
    sub->add_flag("--each-frame", o->each_frame,
                  "Files for every frame of a frame file (at most 1000 frames); without it, "
                  "the last frame's");
    sub->add_option("--range", o->range, "Colour range of distance.png in metres")
        ->type_name("MIN:MAX");
    add_geometry_options(sub, &o->lens, &o->radial);
    sub->footer(examples({"ravik convert run1/distance.rkd --lens cam.yaml --to png,ply",
                          "ravik convert run1/distance.rkd --each-frame --to csv",
                          "ravik convert hall.rkrec --to pcd,csv --out hall",
                          "ravik convert hall.rkrec --to bag --out bags   # bags/hall.bag",
                          "ravik convert a.rkd --gray a-gray.rkg --to csv"}));
    cmds.push_back({sub, [o] { return run_convert(*o); }});
}

}  // namespace ravik::tool
