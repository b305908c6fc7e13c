#include "gst_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace ravik::gsttest {

namespace {

using Clock = std::chrono::steady_clock;

std::string details_name(GstMessage *m) {
    const GstStructure *details = nullptr;
    gst_message_parse_error_details(m, &details);
    const char *name = details ? gst_structure_get_string(details, "ravik-error") : nullptr;
    return name ? name : "";
}

// Starts argv with standard output and error into a pipe; the child's pid, or -1.
int spawn(const std::vector<std::string> &argv, int *out_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Reads the child's output until it ends or the deadline; the exit status or -1 (killed).
ProgramRun collect(int pid, int fd, Clock::time_point deadline) {
    ProgramRun run;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, size_t(n));
    }
    close(fd);
    int st = 0;
    // The output ends a moment before the program does.
    pid_t done = 0;
    while ((done = waitpid(pid, &st, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        run.output += "\n[killed at the time-out]";
        return run;
    }
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

}  // namespace

Pipeline::Pipeline(const std::string &description) {
    GError *err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (err) {
        parse_error_ = err->message;
        g_error_free(err);
        if (pipeline_) gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }
}

Pipeline::~Pipeline() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
}

GstElement *Pipeline::element(const char *name) const {
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (e) gst_object_unref(e);  // the pipeline keeps it
    return e;
}

GstStateChangeReturn Pipeline::play() {
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

GstStateChangeReturn Pipeline::set_state(GstState state) {
    return gst_element_set_state(pipeline_, state);
}

GstSample *Pipeline::pull(std::chrono::milliseconds timeout) {
    auto *sink = GST_APP_SINK(element("sink"));
    return gst_app_sink_try_pull_sample(sink, GstClockTime(timeout.count()) * GST_MSECOND);
}

std::vector<GstSample *> Pipeline::pull_all(size_t max, std::chrono::milliseconds timeout) {
    std::vector<GstSample *> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < max) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        GstSample *s = pull(left);
        if (!s) break;
        out.push_back(s);
    }
    return out;
}

BusEnd Pipeline::wait_end(std::chrono::milliseconds timeout) {
    BusEnd end;
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GstClockTime(timeout.count()) * GST_MSECOND,
                                               GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    if (!m) return end;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        end.eos = true;
    } else {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        end.error = true;
        end.message = err ? err->message : "";
        end.ravik_error = details_name(m);
        if (err) g_error_free(err);
    }
    gst_message_unref(m);
    return end;
}

void unref_all(std::vector<GstSample *> &samples) {
    for (GstSample *s : samples) gst_sample_unref(s);
    samples.clear();
}

std::vector<uint8_t> sample_bytes(GstSample *s) {
    GstBuffer *b = gst_sample_get_buffer(s);
    std::vector<uint8_t> out(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, out.data(), out.size());
    return out;
}

std::vector<uint8_t> joined_bytes(const std::vector<GstSample *> &samples) {
    std::vector<uint8_t> all;
    for (GstSample *s : samples) {
        const std::vector<uint8_t> b = sample_bytes(s);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

ProgramRun run_program(const std::vector<std::string> &argv, std::chrono::seconds timeout) {
    int fd = -1;
    const int pid = spawn(argv, &fd);
    if (pid < 0) return {};
    return collect(pid, fd, Clock::now() + timeout);
}

Background::Background(const std::vector<std::string> &argv) {
    pid_ = spawn(argv, &out_fd_);
}

Background::~Background() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    collect(pid_, out_fd_, Clock::now());
}

ProgramRun Background::wait(std::chrono::seconds timeout) {
    if (pid_ < 0) return {};
    ProgramRun run = collect(pid_, out_fd_, Clock::now() + timeout);
    pid_ = -1;
    return run;
}

Scratch::Scratch() {
    char tmpl[] = "/tmp/ravik-gst-XXXXXX";
    const char *d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
}

Scratch::~Scratch() {
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void use_build_tree() {
    setenv("GST_PLUGIN_PATH", RAVIK_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", RAVIK_GST_WORK_DIR "/registry.bin", 1);
    setenv("XDG_CACHE_HOME", RAVIK_GST_WORK_DIR "/cache", 1);
    // Plugins are scanned in this process: GStreamer's scanner program could not load a plugin
    // built with a sanitizer.
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
}

bool programs_can_load_the_plugin() {
    return RAVIK_GST_SANITIZED == 0;
}

}  // namespace ravik::gsttest
