// ravikdepthsrc against the virtual camera: in pipelines of this process (appsink) and in
// gst-launch-1.0 and gst-discoverer-1.0 run beside it, which reach the same virtual camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "gst_support.h"
#include "ravik/ravik_types.h"
#include "testbed.h"

namespace {

using namespace ravik::gsttest;
using namespace std::chrono_literals;
using ravik::sim::Camera;
using ravik::sim::CameraConfig;
using ravik::sim::Scene;
using ravik::sim::Testbed;

constexpr double kWallM = 1.5;

class Element : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        use_build_tree();
        tb_ = std::make_unique<Testbed>();
    }

    Camera &add(const std::string &product, Scene scene = Scene::wall(kWallM)) {
        CameraConfig cfg;
        cfg.product = product;
        cfg.scene = scene;
        cfg.stream.fps = 60;
        return tb_->add_camera(cfg);
    }

    std::unique_ptr<Testbed> tb_;
};

const char *kEpc = "RVK-E1-0001";
const char *kOpt = "RVK-T0-0001";

GstStructure *caps_of(GstSample *s) {
    return gst_caps_get_structure(gst_sample_get_caps(s), 0);
}

int int_field(GstSample *s, const char *name) {
    int v = -1;
    gst_structure_get_int(caps_of(s), name, &v);
    return v;
}

std::vector<uint16_t> as_u16(const std::vector<uint8_t> &b) {
    std::vector<uint16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

TEST_F(Element, CountsCapsAndRisingTimestamps) {
    add(kEpc);
    Pipeline p("ravikdepthsrc num-buffers=12 ! appsink name=sink sync=false");
    ASSERT_TRUE(p.ok());
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> got = p.pull_all(100, 8s);
    EXPECT_TRUE(p.wait_end(2s).eos);
    ASSERT_EQ(got.size(), 12u);
    GstClockTime last = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        GstStructure *st = caps_of(got[i]);
        EXPECT_STREQ(gst_structure_get_name(st), "video/x-raw");
        EXPECT_STREQ(gst_structure_get_string(st, "format"), "GRAY16_LE");
        EXPECT_EQ(int_field(got[i], "width"), 320);
        EXPECT_EQ(int_field(got[i], "height"), 240);
        GstBuffer *b = gst_sample_get_buffer(got[i]);
        EXPECT_EQ(gst_buffer_get_size(b), 320u * 240u * 2u);
        EXPECT_EQ(GST_BUFFER_OFFSET(b), i);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b)) << "frame " << i;
        if (i > 0) {
            EXPECT_GT(GST_BUFFER_PTS(b), last) << "frame " << i;
        }
        last = GST_BUFFER_PTS(b);
    }
    unref_all(got);
}

// Frames are stamped with their arrival, not with when the pipeline took them: taken every
// 60 ms, frames that waited in the library (fewer than it keeps) keep the camera's spacing of
// 17 ms, and carry the wall-clock time of their arrival as a reference time stamp.
TEST_F(Element, TimestampsAreArrivalTimes) {
    add(kEpc);
    Pipeline p("ravikdepthsrc ! appsink name=sink sync=false max-buffers=1");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstCaps *unix_time = gst_caps_new_empty_simple("timestamp/x-unix");
    std::vector<GstClockTime> pts;
    for (int i = 0; i < 6; ++i) {
        g_usleep(60000);
        GstSample *s = p.pull(5s);
        ASSERT_NE(s, nullptr);
        GstBuffer *b = gst_sample_get_buffer(s);
        pts.push_back(GST_BUFFER_PTS(b));
        GstReferenceTimestampMeta *m = gst_buffer_get_reference_timestamp_meta(b, unix_time);
        ASSERT_NE(m, nullptr);
        const double off_s = (double(m->timestamp) - double(g_get_real_time()) * 1e3) / 1e9;
        EXPECT_LT(std::abs(off_s), 2.0);
        gst_sample_unref(s);
    }
    gst_caps_unref(unix_time);
    for (size_t i = 2; i < pts.size(); ++i) {
        EXPECT_GT(pts[i], pts[i - 1]);
        EXPECT_LT(pts[i] - pts[i - 1], 40 * GST_MSECOND) << "frame " << i;
    }
}

// A wall square to the optical axis has the same z everywhere; its radial distance grows
// towards the corners (about 1.8 m there for this lens), so z-depth must not follow it.
TEST_F(Element, DepthIsZInMillimetres) {
    add(kEpc);
    Pipeline p("ravikdepthsrc num-buffers=3 ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> got = p.pull_all(3, 8s);
    ASSERT_EQ(got.size(), 3u);
    const std::vector<uint16_t> mm = as_u16(sample_bytes(got.back()));
    size_t valid = 0, near_wall = 0;
    for (uint16_t v : mm) {
        valid += v != 0;
        near_wall += v != 0 && std::abs(int(v) - 1500) <= 30;
    }
    EXPECT_GT(valid, mm.size() * 95 / 100);
    EXPECT_GT(near_wall, valid * 99 / 100);
    // A corner pixel: a radial distance would lie hundreds of millimetres farther.
    EXPECT_NEAR(mm[5 * 320 + 5], 1500, 30);
    unref_all(got);
}

struct OutputCase {
    const char *label;
    const char *product;
    const char *output;
    const char *media;
    size_t bytes;  // per buffer
};

void PrintTo(const OutputCase &c, std::ostream *os) {
    *os << c.label;
}

class Outputs : public Element, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(Outputs, EachOutputHasItsCapsAndSize) {
    const OutputCase &c = GetParam();
    add(c.product);
    // Linked through a filter of its media type: the caps the element offers before its start.
    Pipeline p(std::string("ravikdepthsrc num-buffers=2 output=") + c.output + " ! " + c.media +
               " ! appsink name=sink sync=false");
    ASSERT_TRUE(p.ok()) << c.output;
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> got = p.pull_all(2, 8s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(gst_structure_get_name(caps_of(got[1])), c.media);
    const std::vector<uint8_t> b = sample_bytes(got[1]);
    ASSERT_EQ(b.size(), c.bytes);
    if (std::string(c.output) == "raw") {
        // The record as the public header lays it out, then the frame.
        ravik_frame_info_t info{};
        std::memcpy(&info, b.data(), sizeof info);
        EXPECT_EQ(info.frame_size + sizeof info, b.size());
        EXPECT_EQ(info.width, 320u);
        EXPECT_EQ(info.height, 240u);
        EXPECT_EQ(int_field(got[1], "frame-format"), info.frame_format);
        EXPECT_EQ(int_field(got[1], "pixel-bytes"), info.pixel_bytes);
    } else {
        const std::vector<uint16_t> v = as_u16(b);
        EXPECT_GT(std::count_if(v.begin(), v.end(), [](uint16_t x) { return x > 0; }),
                  long(v.size() * 9 / 10));
    }
    unref_all(got);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Outputs,
    ::testing::Values(
        OutputCase{"Epc660Amplitude", kEpc, "amplitude", "video/x-raw", 320 * 240 * 2},
        OutputCase{"Epc660Raw", kEpc, "raw", "application/x-ravik-frame", 20 + 320 * 240 * 8},
        OutputCase{"Opt8241Depth", kOpt, "depth", "video/x-raw", 320 * 240 * 2},
        OutputCase{"Opt8241Amplitude", kOpt, "amplitude", "video/x-raw", 320 * 240 * 2},
        OutputCase{"Opt8241Raw", kOpt, "raw", "application/x-ravik-frame", 20 + 320 * 240 * 4}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Element, IsLiveAndAnswersTheLatencyQuery) {
    add(kEpc);
    Pipeline p("ravikdepthsrc name=src ! appsink name=sink sync=false");
    EXPECT_EQ(p.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);  // a live source
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstSample *first = p.pull(5s);
    ASSERT_NE(first, nullptr);
    gst_sample_unref(first);
    GstQuery *q = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(p.element("src"), q));
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(q, &live, &min, &max);
    gst_query_unref(q);
    EXPECT_TRUE(live);
    EXPECT_GT(min, 0u);
    EXPECT_LE(min, GST_SECOND);
    EXPECT_GE(max, min);
}

struct ErrorCase {
    const char *label;
    const char *product;
    const char *properties;
    const char *name;
};

void PrintTo(const ErrorCase &c, std::ostream *os) {
    *os << c.label;
}

class Errors : public Element, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, PostedOnTheBusByName) {
    const ErrorCase &c = GetParam();
    add(c.product);
    Pipeline p(std::string("ravikdepthsrc ") + c.properties + " ! fakesink");
    ASSERT_TRUE(p.ok());
    p.play();
    const BusEnd end = p.wait_end(8s);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.message, c.name);
    EXPECT_EQ(end.ravik_error, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(
        ErrorCase{"NoCameraAtLocation", kEpc, "camera=7:9", "no camera"},
        ErrorCase{"NoCameraWithSerial", kEpc, "camera=NOSUCHSERIAL", "no camera"},
        ErrorCase{"ModulationNotInTable", kEpc, "modulation-frequency=5000", "setting refused"},
        ErrorCase{"MinAmplitudeOnOpt8241", kOpt, "min-amplitude=20", "setting refused"},
        ErrorCase{"FilterOnOpt8241", kOpt, "spatial-filter=8-neighbours", "setting refused"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Element, OpensTheCameraItIsGiven) {
    add(kOpt);
    Camera &second = add(kEpc);
    const auto at = tb_->location(second);
    for (const std::string &which :
         {std::to_string(at.bus) + ":" + std::to_string(at.port), std::string("SN00002")}) {
        Pipeline p("ravikdepthsrc num-buffers=1 output=raw camera=" + which +
                   " ! appsink name=sink sync=false");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE) << which;
        GstSample *s = p.pull(5s);
        ASSERT_NE(s, nullptr) << which;
        // The EPC camera's frames: four bytes a pixel, the EPC frame format.
        EXPECT_EQ(int_field(s, "frame-format"), 2) << which;
        gst_sample_unref(s);
    }
}

TEST_F(Element, UnpluggedCameraIsAnErrorByName) {
    Camera &cam = add(kEpc);
    Pipeline p("ravikdepthsrc ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> got = p.pull_all(2, 8s);
    ASSERT_EQ(got.size(), 2u);
    unref_all(got);
    tb_->unplug(cam);
    const BusEnd end = p.wait_end(8s);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.message, "camera unplugged");
}

TEST_F(Element, SettingsChangedWhilePlayingReachTheCamera) {
    add(kEpc);
    Pipeline p("ravikdepthsrc name=src ! appsink name=sink sync=false max-buffers=1");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstSample *s = p.pull(5s);
    ASSERT_NE(s, nullptr);
    gst_sample_unref(s);
    // A minimum amplitude above every pixel's: no pixel keeps its distance.
    g_object_set(p.element("src"), "min-amplitude", 60000, nullptr);
    // Frames under way before the change: one in the sink, one on its way, one in the making.
    for (int i = 0; i < 3; ++i) {
        s = p.pull(5s);
        ASSERT_NE(s, nullptr);
        gst_sample_unref(s);
    }
    s = p.pull(5s);
    ASSERT_NE(s, nullptr);
    const std::vector<uint16_t> mm = as_u16(sample_bytes(s));
    gst_sample_unref(s);
    EXPECT_EQ(std::count(mm.begin(), mm.end(), uint16_t(0)), long(mm.size()));
}

// Two cameras in one pipeline: each element streams its own, side by side.
TEST_F(Element, TwoCamerasStreamSideBySide) {
    add(kEpc);
    add(kEpc, Scene::wall(2.0));
    Pipeline p(
        "ravikdepthsrc camera=SN00001 num-buffers=5 ! appsink name=sink sync=false "
        "ravikdepthsrc camera=SN00002 num-buffers=5 ! appsink name=far sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    auto *far = GST_APP_SINK(p.element("far"));
    for (int i = 0; i < 5; ++i) {
        GstSample *a = p.pull(5s);
        GstSample *b = gst_app_sink_try_pull_sample(far, 5 * GST_SECOND);
        ASSERT_TRUE(a && b) << "frame " << i;
        const std::vector<uint16_t> near_mm = as_u16(sample_bytes(a));
        const std::vector<uint16_t> far_mm = as_u16(sample_bytes(b));
        const size_t centre = 120 * 320 + 160;
        EXPECT_NEAR(near_mm[centre], 1500, 30) << "frame " << i;
        EXPECT_NEAR(far_mm[centre], 2000, 40) << "frame " << i;
        gst_sample_unref(a);
        gst_sample_unref(b);
    }
}

// A camera that sends nothing: after the silence time-out the capture ends with the library's
// error, posted by its name.
TEST_F(Element, SilentCameraEndsWithTheLibrarysTimeout) {
    Camera &cam = add(kEpc);
    cam.faults().bulk_no_data = true;
    Pipeline p("ravikdepthsrc silence-timeout=300 ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    const BusEnd end = p.wait_end(8s);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.message, "RAVIK_ERR_CAP_TIMEOUT");
}

// The integration time reaches the camera as its parameter, on either kind of camera.
TEST_F(Element, IntegrationTimeReachesTheCamera) {
    for (const char *product : {kEpc, kOpt}) {
        Camera &cam = add(product);
        const auto at = tb_->location(cam);
        Pipeline p(
            "ravikdepthsrc num-buffers=1 integration-time=700 camera=" + std::to_string(at.bus) +
            ":" + std::to_string(at.port) + " ! appsink name=sink sync=false");
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE) << product;
        GstSample *s = p.pull(5s);
        ASSERT_NE(s, nullptr) << product;
        gst_sample_unref(s);
        const auto v = cam.param(RAVIK_PARAM_INTG_TIME);
        ASSERT_TRUE(v && v->size() >= 2) << product;
        EXPECT_EQ((*v)[0] | ((*v)[1] << 8), 700) << product;
    }
}

TEST_F(Element, PlaysAgainAfterAPause) {
    add(kEpc);
    Pipeline p("ravikdepthsrc ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> got = p.pull_all(3, 8s);
    ASSERT_EQ(got.size(), 3u);
    const GstClockTime before = GST_BUFFER_PTS(gst_sample_get_buffer(got.back()));
    unref_all(got);
    ASSERT_NE(p.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    g_usleep(200000);
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    got = p.pull_all(3, 8s);
    ASSERT_EQ(got.size(), 3u);
    for (GstSample *s : got) EXPECT_GT(GST_BUFFER_PTS(gst_sample_get_buffer(s)), before);
    unref_all(got);
}

// A camera that sends nothing for a long time (a triggered one): stopping the pipeline does
// not wait for its next frame.
TEST_F(Element, StopsAtOnceWhileWaitingForAFrame) {
    Camera &cam = add(kEpc);
    Pipeline p("ravikdepthsrc ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    GstSample *s = p.pull(5s);
    ASSERT_NE(s, nullptr);
    gst_sample_unref(s);
    cam.faults().silence_ms = 20000;
    g_usleep(300000);  // the element waits for the next frame
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.set_state(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// ---- programs beside this process ------------------------------------------------------

class Programs : public Element {
  protected:
    void SetUp() override {
        Element::SetUp();
        if (IsSkipped()) return;
        if (!programs_can_load_the_plugin())
            GTEST_SKIP() << "gst-launch-1.0 cannot load a sanitized plugin";
        add(kEpc);
    }
    Scratch dir_;
};

TEST_F(Programs, MatroskaRecordingIsReadBackLosslessly) {
    const std::string mkv = dir_.path("depth.mkv"), sent = dir_.path("sent.raw");
    const ProgramRun rec = run_program({"gst-launch-1.0",
                                        "-e",
                                        "ravikdepthsrc",
                                        "num-buffers=15",
                                        "!",
                                        "tee",
                                        "name=t",
                                        "!",
                                        "queue",
                                        "!",
                                        "filesink",
                                        "location=" + sent,
                                        "t.",
                                        "!",
                                        "queue",
                                        "!",
                                        "avenc_ffv1",
                                        "!",
                                        "matroskamux",
                                        "!",
                                        "filesink",
                                        "location=" + mkv},
                                       20s);
    ASSERT_EQ(rec.status, 0) << rec.output;

    const ProgramRun disc = run_program({"gst-discoverer-1.0", mkv}, 20s);
    ASSERT_EQ(disc.status, 0) << disc.output;
    EXPECT_NE(disc.output.find("container #0: Matroska"), std::string::npos) << disc.output;
    EXPECT_NE(disc.output.find("Width: 320"), std::string::npos) << disc.output;
    EXPECT_NE(disc.output.find("Height: 240"), std::string::npos) << disc.output;
    EXPECT_NE(disc.output.find("Depth: 16"), std::string::npos) << disc.output;

    Pipeline back("filesrc location=" + mkv +
                  " ! matroskademux ! avdec_ffv1 ! video/x-raw,format=GRAY16_LE ! appsink "
                  "name=sink sync=false");
    ASSERT_NE(back.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstSample *> frames = back.pull_all(100, 10s);
    EXPECT_EQ(frames.size(), 15u);
    const std::vector<uint8_t> recorded = file_bytes(sent);
    ASSERT_EQ(recorded.size(), 15u * 320 * 240 * 2);
    EXPECT_TRUE(joined_bytes(frames) == recorded);
    unref_all(frames);
}

// The depth of a camera on another host: RTP over TCP to a second pipeline, every byte as sent.
TEST_F(Programs, TcpStreamArrivesByteForByte) {
    Pipeline receiver(
        "tcpserversrc name=in host=127.0.0.1 port=0 ! "
        "application/x-rtp-stream,media=application,clock-rate=90000,encoding-name=X-GST ! "
        "rtpstreamdepay ! rtpgstdepay ! appsink name=sink sync=false");
    ASSERT_NE(receiver.play(), GST_STATE_CHANGE_FAILURE);
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        g_object_get(receiver.element("in"), "current-port", &port, nullptr);
        if (port == 0) g_usleep(20000);
    }
    ASSERT_GT(port, 0);
    const std::string sent = dir_.path("sent.raw");
    Background sender({"gst-launch-1.0",
                       "-e",
                       "ravikdepthsrc",
                       "num-buffers=20",
                       "!",
                       "tee",
                       "name=t",
                       "!",
                       "queue",
                       "!",
                       "filesink",
                       "location=" + sent,
                       "t.",
                       "!",
                       "queue",
                       "!",
                       "rtpgstpay",
                       "!",
                       "rtpstreampay",
                       "!",
                       "tcpclientsink",
                       "host=127.0.0.1",
                       "port=" + std::to_string(port)});
    std::vector<GstSample *> got = receiver.pull_all(100, 15s);
    const ProgramRun run = sender.wait(10s);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(got.size(), 20u);
    GstStructure *st = caps_of(got[0]);
    EXPECT_STREQ(gst_structure_get_string(st, "format"), "GRAY16_LE");
    EXPECT_EQ(int_field(got[0], "width"), 320);
    const std::vector<uint8_t> sent_bytes = file_bytes(sent);
    ASSERT_EQ(sent_bytes.size(), 20u * 320 * 240 * 2);
    EXPECT_TRUE(joined_bytes(got) == sent_bytes);
    unref_all(got);
}

}  // namespace
