// Frame accessors and point clouds with hostile frame records, lengths, image sizes and camera
// parameters, on an open handle bound to the OPT8241 driver, the EPC driver (attached through a
// register file instead of a camera) or a driver that misreports what it wrote.
//
// Every output buffer is exactly the length the call is given, filled beforehand with a value
// no call writes (a signalling NaN). Checks:
// - a decode returns at most the destination's length; with the library's drivers, exactly the
//   values it reports were written and none after them;
// - a point cloud's count times the values per point fits the buffer; exactly those values were
//   written, none after; the count is at most the valid pixels of the image it scanned.
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/rk_drv_epc.h"
#include "harness/epc_pipeline.h"
#include "harness/fuzz_input.h"
#include "harness/scratch_dir.h"
#include "imgproc/rk_cmap.h"
#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "rk_drv.h"
#include "rk_ll_dev.h"
#include "rk_stream.h"

namespace {

using fuzz::Input;

constexpr uint32_t kCanaryBits = 0x7FA5A5A5u;  // arithmetic never makes a signalling NaN
constexpr int kMaxFloats = 1 << 18;

bool isCanary(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b == kCanaryBits;
}

// A buffer of exactly n floats (ASan sees any access past it), all canaries.
struct Guarded {
    std::vector<float> v;
    explicit Guarded(int n) : v(static_cast<size_t>(n > 0 ? n : 0)) {
        float c;
        memcpy(&c, &kCanaryBits, sizeof c);
        std::fill(v.begin(), v.end(), c);
    }
    float *data() { return v.empty() ? nullptr : v.data(); }
    int len() const { return static_cast<int>(v.size()); }
    // Values [0, n) written and [n, len) untouched.
    void checkWritten(int n) const {
        for (int i = 0; i < len(); ++i) {
            if (isCanary(v[i]) != (i >= n)) {
                fprintf(stderr, "value %d of %d, count %d: %s\n", i, len(), n,
                        i < n ? "not written" : "written past the count");
                FUZZ_CHECK(isCanary(v[i]) == (i >= n));
            }
        }
    }
    void checkUntouchedFrom(int n) const {
        for (int i = std::max(0, n); i < len(); ++i) FUZZ_CHECK(isCanary(v[i]));
    }
};

// ---- a driver that misreports --------------------------------------------------------------

struct Liar {
    int writes = 0;  // floats it writes (at most the capacity)
    int result = 0;  // what it returns
    bool lens = false;
    ravik_lens_param_t lensParam{};
};
Liar g_liar;

int liarDecode(ravik_drv_t *, float *dst, int dst_bytes, int, const uint8_t *, int,
               const ravik_frame_info_t *) {
    const int n = std::min(g_liar.writes, dst_bytes / 4);
    for (int i = 0; i < n; ++i) dst[i] = 1.0f;
    return g_liar.result;
}
bool liarLens(ravik_drv_t *, ravik_lens_param_t *lens, int, int) {
    if (g_liar.lens && lens) *lens = g_liar.lensParam;
    return g_liar.lens;
}
const ravik_drv_op_t kLiarOp = [] {
    ravik_drv_op_t op{};
    op.frame_decode = liarDecode;
    op.lens_param_get = liarLens;
    return op;
}();
ravik_drv_t g_liarDrv = {"liar", "LI", &kLiarOp, nullptr, nullptr, nullptr};

// ---- handles --------------------------------------------------------------------------------

struct Handle {
    ravik_ll_dev_t ll{};
    ravik_dev_t dev{};
};
Handle g_ti, g_epc, g_lie;

void bind(Handle &h, ravik_drv_t *drv) {
    h.ll.is_open = true;
    h.ll.driver = drv;
    h.dev.lldev = &h.ll;
}

// ---- inputs ---------------------------------------------------------------------------------

// A length around the interesting sizes: the exact one, a little off, zero, negative, small.
int pickLength(Input &in, int exact) {
    switch (in.u8() % 6) {
        case 0:
            return exact;
        case 1:
            return std::max(0, exact + static_cast<int8_t>(in.u8()));
        case 2:
            return 0;
        case 3:
            return -static_cast<int>(in.u8()) - 1;
        case 4:
            return static_cast<int>(in.u16()) % 4096;
        default:
            return std::min(kMaxFloats, std::max(0, exact) + in.range(0, 3000));
    }
}

int pickSide(Input &in) {
    static const int kSides[] = {0, 1, 2, 3, 7, 160, 240, 320, -1, 65536, INT32_MAX, INT32_MIN};
    const uint8_t s = in.u8();
    if (s < 0xC0) return 1 + s % 48;
    return kSides[s % (sizeof kSides / sizeof kSides[0])];
}

float pickFloat(Input &in, float scale) {
    const uint8_t s = in.u8();
    if (s < 0xD0) return static_cast<float>(static_cast<int16_t>(in.u16())) / 256.0f * scale;
    const float edge[] = {0.0f,  -0.0f,  NAN,   INFINITY, -INFINITY,
                          1e30f, -1e30f, 60.0f, 59.99f,   1e-30f};
    return edge[s % 10];
}

// A record as the driver makes it from a stream descriptor (the capture path), when it does;
// otherwise any record.
ravik_frame_info_t infoFromDescriptor(Input &in, int src_len, bool *made) {
    rk_stream_finfo_t d{};
    d.frame_size = in.flag() ? static_cast<uint32_t>(src_len) : in.u32();
    d.frame_idx = in.u16();
    d.frame_format = in.flag() ? 2 : in.u16();
    d.width = in.flag() ? 320 : in.u16();
    d.height = in.flag() ? 240 : in.u16();
    for (uint16_t &w : d.sensor) w = in.u16();
    ravik_frame_info_t info;
    memset(&info, 0xA5, sizeof info);
    ravik_drv_t *drv = g_epc.ll.driver;
    *made = drv->op->frame_get_info(drv, &info, &d);
    if (*made) {
        FUZZ_CHECK(info.frame_size == d.frame_size && info.frame_format == d.frame_format);
        FUZZ_CHECK(info.width > 0 && info.height > 0);
        if (d.frame_format != 171) FUZZ_CHECK(d.frame_size % (info.width * info.height) == 0);
    }
    return info;
}

ravik_frame_info_t pickInfo(Input &in, int src_len) {
    if ((in.u8() & 0x0F) == 0x0F) {
        bool made = false;
        const ravik_frame_info_t info = infoFromDescriptor(in, src_len, &made);
        if (made) return info;
    }
    ravik_frame_info_t info{};
    switch (in.u8() % 4) {
        case 0:
            info.frame_size = static_cast<uint32_t>(src_len);
            break;
        case 1:
            info.frame_size = static_cast<uint32_t>(src_len) + in.u8();
            break;
        case 2:
            info.frame_size = in.u32();
            break;
        default:
            info.frame_size = static_cast<uint32_t>(src_len) - in.u8();
            break;
    }
    static const uint16_t kFormats[] = {0, 2, 171, 1, 5, 8, 9, 0xFFFF};
    info.frame_format = kFormats[in.u8() % 8];
    info.frame_idx = in.u16();
    const uint8_t g = in.u8();
    if (g < 0x80) {
        info.width = 320;
        info.height = 240;
    } else if (g < 0xE0) {
        info.width = 1 + in.u8() % 64;
        info.height = 1 + in.u8() % 64;
    } else {
        info.width = in.u32();
        info.height = in.u32();
    }
    info.pixel_bytes = in.u8();
    return info;
}

// The raw frame as the size the record asks for (for the EPC driver: its four DCS planes), or
// another length; values from a generator.
std::vector<uint8_t> pickSource(Input &in, const Handle &h) {
    const uint8_t s = in.u8();
    size_t n;
    if (&h == &g_epc && s < 0x80) {
        n = 320 * 240 * (s & 1 ? 8 : 4);
    } else if (&h == &g_ti && s < 0x80) {
        n = 320 * 240 * 4;
    } else {
        n = in.u16() % 8192;
    }
    std::vector<uint8_t> v(n);
    fuzz::Rng rng(in.u16());
    const uint32_t mask = (s & 2) ? 0x0FFF0FFFu : 0xFFFFFFFFu;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t w = rng.next() & mask;
        memcpy(&v[i], &w, 4);
    }
    return v;
}

// ---- operations -------------------------------------------------------------------------------

Handle &pickHandle(Input &in) {
    switch (in.u8() % 3) {
        case 0:
            return g_ti;
        case 1:
            return g_epc;
        default:
            return g_lie;
    }
}

void decode(Input &in) {
    Handle &h = pickHandle(in);
    h.ll.is_open = (in.u8() & 7) != 0;
    const bool distance = in.flag();
    std::vector<uint8_t> src = pickSource(in, h);
    const int src_len = static_cast<int>(src.size());
    const int srcArg = in.flag() ? src_len : std::max(0, src_len - in.u8());
    ravik_frame_info_t info = pickInfo(in, srcArg);
    const bool ownInfo = in.flag();
    if (!ownInfo) h.ll.frame_info = info;
    const int exact = info.width <= 4096 && info.height <= 4096
                          ? static_cast<int>(info.width * info.height)
                          : 1024;
    Guarded dst(pickLength(in, std::min(exact, kMaxFloats)));
    const int dstArg = dst.len() > 0 && (in.u8() & 7) == 0 ? -1 : dst.len();
    g_liar.writes = in.range(0, 5000);
    g_liar.result = static_cast<int>(in.u32());
    if (&h == &g_epc) {
        ravik_drv_t *drv = h.ll.driver;
        if (in.flag()) {
            drv->op->filter_enable(drv, RK_EPC_FILTER_LENS, nullptr, 0);
        } else {
            drv->op->filter_disable(drv, RK_EPC_FILTER_LENS);
        }
    }

    const uint8_t *sp = src.empty() ? nullptr : src.data();
    const ravik_frame_info_t *ip = ownInfo ? &info : nullptr;
    int r;
    if (in.flag()) {
        g_dev = &h.dev;
        r = distance ? ravik_raw2dist(dst.data(), dstArg, sp, srcArg)
                     : ravik_raw2gray(dst.data(), dstArg, sp, srcArg);
        g_dev = nullptr;
    } else {
        r = distance ? ravik_frame_get_distance(&h.dev, dst.data(), dstArg, sp, srcArg, ip)
                     : ravik_frame_get_gray(&h.dev, dst.data(), dstArg, sp, srcArg, ip);
    }
    FUZZ_CHECK(r >= 0);
    FUZZ_CHECK(r <= std::max(0, dstArg));
    if (&h == &g_lie) {
        dst.checkUntouchedFrom(std::min(g_liar.writes, std::max(0, dstArg)));
    } else {
        dst.checkWritten(r);
    }
    h.ll.is_open = true;
}

// Distances with valid and invalid values of every kind.
std::vector<float> pickDistances(Input &in, size_t n) {
    std::vector<float> d(n);
    fuzz::Rng rng(in.u16());
    const uint8_t mix = in.u8();
    for (float &v : d) {
        const uint32_t r = rng.next();
        if ((r & 0xFF) < mix) {
            static const float kOdd[] = {0.0f, 60.0f, -1.0f, NAN, INFINITY, 1e30f, 59.999f};
            v = kOdd[(r >> 8) % 7];
        } else {
            v = static_cast<float>((r >> 8) % 60000) / 1000.0f;
        }
    }
    return d;
}

int validIn(const std::vector<float> &d, size_t n) {
    int c = 0;
    for (size_t i = 0; i < n && i < d.size(); ++i) c += d[i] > 0.0f && d[i] < 60.0f;
    return c;
}

ravik_camera_param_t pickCamera(Input &in) {
    ravik_camera_param_t c{};
    c.cx = pickFloat(in, 1.0f);
    c.cy = pickFloat(in, 1.0f);
    c.fx = pickFloat(in, 4.0f);
    c.fy = pickFloat(in, 4.0f);
    c.scale = in.flag() ? 1.0f : pickFloat(in, 0.01f);
    return c;
}

void pointCloud(Input &in) {
    Handle &h = pickHandle(in);
    h.ll.is_open = (in.u8() & 7) != 0;
    const int w = pickSide(in), hgt = pickSide(in);
    const int64_t pixels = int64_t{w} * hgt;
    const int exact = pixels > 0 && pixels <= kMaxFloats ? static_cast<int>(pixels) : 64;
    const int distLen = std::min(kMaxFloats, std::max(0, pickLength(in, exact)));
    const std::vector<float> dist = pickDistances(in, static_cast<size_t>(distLen));
    const bool xyzd = in.flag();
    const int stride = xyzd ? 4 : 3;
    Guarded pcl(pickLength(in, std::min<int64_t>(int64_t{stride} * exact, kMaxFloats)));
    ravik_camera_param_t cam = pickCamera(in);
    const bool ownCam = in.flag();
    g_liar.lens = in.flag();
    g_liar.lensParam = {};
    g_liar.lensParam.cx = pickFloat(in, 1.0f);
    g_liar.lensParam.cy = pickFloat(in, 1.0f);
    g_liar.lensParam.fx = pickFloat(in, 4.0f);
    g_liar.lensParam.fy = pickFloat(in, 4.0f);

    const float *dp = dist.empty() ? nullptr : dist.data();
    const int distArg = in.flag() ? distLen : distLen + in.u8();  // a length that lies
    const bool honest = distArg <= distLen;
    if (!honest) return;  // a caller's buffer shorter than it says is beyond any check
    const int n = xyzd ? ravik_frame_get_pcl_xyzd(&h.dev, pcl.data(), pcl.len(), dp, distArg, w,
                                                  hgt, in.u8() & 1, ownCam ? &cam : nullptr)
                       : ravik_frame_get_pcl(&h.dev, pcl.data(), pcl.len(), dp, distArg, w, hgt,
                                             ownCam ? &cam : nullptr);
    FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(int64_t{stride} * n <= std::max(0, pcl.len()));
    if (n > 0) FUZZ_CHECK(pixels > 0 && pixels <= distArg);
    if (n > 0) FUZZ_CHECK(n <= validIn(dist, static_cast<size_t>(pixels)));
    pcl.checkWritten(stride * n);
    h.ll.is_open = true;
}

void depthToPcl(Input &in) {
    const int rows = pickSide(in), cols = pickSide(in);
    const int64_t pixels = int64_t{rows} * cols;
    // The image must hold rows x cols values: the call has no length for it.
    const size_t n = pixels > 0 && pixels <= kMaxFloats ? static_cast<size_t>(pixels) : 0;
    const std::vector<float> dist = pickDistances(in, n);
    Guarded pcl(pickLength(in, static_cast<int>(std::min<size_t>(3 * n, kMaxFloats))));
    const ravik_camera_param_t cam = pickCamera(in);
    if (n == 0 && pixels > 0) return;  // no buffer of that size
    const int got = ravik_depth_to_pcl(pcl.data(), pcl.len(), dist.empty() ? nullptr : dist.data(),
                                       rows, cols, in.flag() ? &cam : nullptr);
    FUZZ_CHECK(got >= 0);
    FUZZ_CHECK(int64_t{3} * got <= std::max(0, pcl.len()));
    FUZZ_CHECK(got <= validIn(dist, n));
    pcl.checkWritten(3 * got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::ScratchDir::instance().create(argc, argv);
    fuzz_epc::initPipeline();
    rk_cmap_init(&g_rk_cmap, 30000);
    bind(g_ti, &g_ravik_drivers[0]);
    bind(g_epc, &g_ravik_drivers[2]);
    bind(g_lie, &g_liarDrv);
    // The EPC attach runs through the register file, without calibration files.
    fuzz::inScratchDir(
        [] { FUZZ_CHECK(g_ravik_drivers[2].op->init(&g_ravik_drivers[2], &g_epc.dev)); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    for (int ops = 0; ops < 6 && !in.empty(); ++ops) {
        switch (in.u8() % 3) {
            case 0:
                decode(in);
                break;
            case 1:
                pointCloud(in);
                break;
            default:
                depthToPcl(in);
                break;
        }
    }
    return 0;
}
