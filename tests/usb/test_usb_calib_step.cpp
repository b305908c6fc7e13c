// The calibration package step of the open, driven by a driver whose files are missing: every
// way the package can fail, through the real libusb against the virtual camera. Each test runs
// in <tmp>/work, so that anything reaching outside the working folder lands in <tmp>.
#include <unistd.h>

#include <atomic>
#include <functional>

#include "ravik_calib_pkg.h"
#include "rk_drv.h"
#include "support/calib_support.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_calib_loads{0};
std::string g_img_name, g_param_name;

int missing_files(ravik_drv_t *, void *, int, int) {
    return -1;
}

int count_load(ravik_drv_t *, void *, int, int) {
    g_calib_loads++;
    return 0;
}

bool names(ravik_drv_t *, ravik_use_case_info_t *info, int idx) {
    if (idx == 1) {
        snprintf(info->img_file, RAVIK_NAME_BUF_LEN, "%s", g_img_name.c_str());
        snprintf(info->param_file, RAVIK_NAME_BUF_LEN, "%s", g_param_name.c_str());
    }
    return true;
}

bool frame_info(ravik_drv_t *, ravik_frame_info_t *info, const rk_stream_finfo_t *fi) {
    *info = {};
    info->frame_size = fi->frame_size;
    info->frame_idx = fi->frame_idx;
    info->frame_format = fi->frame_format;
    return true;
}

const ravik_drv_op_t kMissingCalibOps = [] {
    ravik_drv_op_t op{};
    op.frame_get_info = frame_info;
    op.use_case_get_info = names;
    op.calib_load = count_load;
    op.calib_save = missing_files;
    return op;
}();

// The "E1" registry slot serves a driver without calibration files for the test's duration.
class CalibStep : public UsbTest {
  public:
    void SetUp() override {
        UsbTest::SetUp();
        if (IsSkipped()) return;
        saved_ = g_ravik_drivers[1].op;
        g_ravik_drivers[1].op = &kMissingCalibOps;
        g_calib_loads = 0;
        fs::create_directory("work");
        fs::current_path("work");
        CameraConfig cfg = default_config();
        cfg.product = "RVK-E1-0001";
        cam = &add_camera(cfg);
        g_img_name = cam->epc_image_file();
        g_param_name = cam->epc_param_file();
        calib = cam->epc_calibration_entries()[0].data;
    }
    void TearDown() override {
        UsbTest::TearDown();
        if (saved_) g_ravik_drivers[1].op = saved_;
    }

    // Stores a package of the camera's own entries followed by `extra`, or of `extra` alone.
    void store_entries(std::vector<ZipEntry> extra, bool keep_own = true) {
        std::vector<ZipEntry> entries = keep_own ? cam->epc_calibration_entries() : extra;
        if (keep_own) entries.insert(entries.end(), extra.begin(), extra.end());
        cam->set_calibration_package(make_calibration_package(make_zip(entries), 1));
    }
    std::set<std::string> outside() const {
        auto all = files_below(work_dir);
        std::set<std::string> out;
        for (const auto &p : all)
            if (p != "work" && p.rfind("work/", 0) != 0) out.insert(p);
        return out;
    }
    std::set<std::string> split_files() const { return {g_img_name, g_param_name}; }
    // The package's other entries, unpacked as they are: "info.txt" and the 24 MHz set.
    std::set<std::string> other_entries(const std::string &folder = "") const {
        return {folder + "info.txt", folder + cam->epc_param_file(0),
                folder + cam->epc_image_file(0)};
    }
    std::set<std::string> unpacked_files() const {
        std::set<std::string> f = split_files();
        f.merge(other_entries());
        return f;
    }

    Camera *cam = nullptr;
    std::vector<uint8_t> calib;
    const ravik_drv_op_t *saved_ = nullptr;
};

TEST_F(CalibStep, PackageBecomesTheDriversFiles) {
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_EQ(device_modes(*cam), (std::vector<int>{9, 0}));
    EXPECT_EQ(cam->device_mode(), 0);
    EXPECT_EQ(cam->stats().captures_started, 1u);
    EXPECT_FALSE(cam->capturing());
    EXPECT_EQ(g_calib_loads.load(), 1);
    EXPECT_FALSE(log_has("Load calibration data failed"));
    EXPECT_TRUE(log_has("[_load_calib_data] get 1 frames: [0, 0x0, 171]"));
    EXPECT_EQ(files_below("."), unpacked_files());
    EXPECT_EQ(file_bytes(g_param_name), std::vector<uint8_t>(calib.begin(), calib.begin() + 16));
    EXPECT_EQ(file_bytes(g_img_name), std::vector<uint8_t>(calib.begin() + 16, calib.end()));
    uint32_t size = 0;
    ASSERT_TRUE(ravik_cap_get_frame_buffer(&dev, nullptr, &size));
    EXPECT_EQ(size, 40u * 307200u);
    EXPECT_EQ(dev.lldev->on_cap_frdy.load(), nullptr);
    EXPECT_EQ(dev.lldev->on_cap_err.load(), nullptr);
}

// What a package case leaves behind and what the log says about it.
struct PackageCase {
    const char *label;
    std::function<void(CalibStep &)> arrange;
    std::vector<int> modes;
    bool captured;
    bool failed;  // "Load calibration data failed"
    bool reloaded;
    std::vector<std::string> logged;
    std::string printed;  // on standard output
    std::function<std::set<std::string>(const CalibStep &)> files;
};

class CalibPackage : public CalibStep, public ::testing::WithParamInterface<PackageCase> {};

void PrintTo(const PackageCase &c, std::ostream *os) {
    *os << c.label;
}

TEST_P(CalibPackage, OpenSucceedsAndLeavesOnlyWhatItShould) {
    const PackageCase &c = GetParam();
    c.arrange(*this);
    testing::internal::CaptureStdout();
    ravik_dev_t *h = ravik_dev_open(&dev);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(h, &dev);
    EXPECT_EQ(device_modes(*cam), c.modes);
    EXPECT_EQ(cam->stats().captures_started, c.captured ? 1u : 0u);
    EXPECT_FALSE(cam->capturing());
    EXPECT_EQ(log_has("[ravik_dev_open] Load calibration data failed"), c.failed);
    EXPECT_EQ(g_calib_loads.load(), c.reloaded ? 1 : 0);
    for (const auto &line : c.logged) EXPECT_TRUE(log_has(line)) << line;
    if (!c.printed.empty()) {
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    EXPECT_EQ(files_below("."), c.files(*this));
    EXPECT_TRUE(outside().empty());
}

using Files = std::set<std::string>;
auto none = [](const CalibStep &) { return Files{}; };
const std::string kAbsolute = "/tmp/ravik-calib-abs-" + std::to_string(getpid());

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibPackage,
    ::testing::Values(
        PackageCase{"not_valid",
                    [](CalibStep &t) { t.cam->faults().calib_invalid = true; },
                    {9, 0},
                    false,
                    true,
                    false,
                    {"[_load_calib_data] Calib data not valid: fsize:"},
                    "",
                    none},
        PackageCase{"none_stored",
                    [](CalibStep &t) { t.cam->set_calibration_package({}); },
                    {9, 0},
                    false,
                    true,
                    false,
                    {"Calib data not valid: fsize:0, valid data size:0, ck_sum:0, version:0"},
                    "",
                    none},
        PackageCase{"data_mode_refused",
                    [](CalibStep &t) { t.cam->faults().refuse_data_mode = true; },
                    {9},
                    false,
                    true,
                    false,
                    {"[_load_calib_data]  set mode to DATA_UP failed!"},
                    "",
                    none},
        PackageCase{"information_unreadable",
                    [](CalibStep &t) {
                        CommandFault f;
                        f.code = 0xC0;
                        f.sub = 4;
                        f.direction = 0;
                        f.skip = 1;  // the vendor, product and serial read goes first
                        t.cam->add_fault(f);
                    },
                    {9, 0},
                    false,
                    true,
                    false,
                    {"[_load_calib_data]  get param of calib data failed!"},
                    "",
                    none},
        PackageCase{"size_above_the_limit",
                    [](CalibStep &t) { t.cam->faults().calib_size_override = 0xFFFFFFFF; },
                    {9, 0},
                    false,
                    true,
                    false,
                    {"Calib data not valid: fsize:4294967295 above 67108864 bytes"},
                    "",
                    none},
        PackageCase{"size_at_the_limit",
                    [](CalibStep &t) { t.cam->faults().calib_size_override = RK_CALIB_PKG_MAX; },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"get 1 frames"},
                    "",
                    [](const CalibStep &t) { return t.unpacked_files(); }},
        PackageCase{"normal_mode_refused",
                    [](CalibStep &t) { t.cam->faults().refuse_normal_mode = true; },
                    {9, 0},
                    true,
                    true,
                    false,
                    {},
                    "",
                    [](const CalibStep &t) { return t.unpacked_files(); }},
        PackageCase{"not_an_archive",
                    [](CalibStep &t) { t.cam->faults().calib_bad_type = true; },
                    {9, 0},
                    true,
                    false,
                    true,
                    {},
                    "",
                    none},
        PackageCase{"truncated",
                    [](CalibStep &t) { t.cam->faults().calib_truncated = true; },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"[_load_calib_data] get 0 frames",
                     "[_load_calib_data] capturing is stopped due to some error!"},
                    "",
                    none},
        PackageCase{"damaged_archive",
                    [](CalibStep &t) {
                        // The 12 MHz entries alone: the byte flipped halfway lies in the package
                        // file, the first entry.
                        auto entries = t.cam->epc_calibration_entries();
                        entries.resize(2);
                        t.store_entries(entries, false);
                        t.cam->faults().calib_corrupt_archive = true;
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {},
                    "calibration package zip failed\n",
                    none},
        PackageCase{"data_size_past_the_package",
                    [](CalibStep &t) { t.cam->faults().calib_data_size_override = 1u << 30; },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"data size 1073741824 exceeds the package"},
                    "",
                    [](const CalibStep &t) { return t.unpacked_files(); }},
        PackageCase{"no_package_file",
                    [](CalibStep &t) {
                        t.store_entries({{"info.txt", {1}}, {"a.bin", {2}}}, false);
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"[_parase_file] find:a.bin"},
                    "",
                    [](const CalibStep &) {
                        return Files{"info.txt", "a.bin"};
                    }},
        PackageCase{"name_in_other_case",
                    [](CalibStep &t) {
                        t.store_entries({{"Calib_And_Param.bin", t.calib}}, false);
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"[_parase_file] find:Calib_And_Param.bin"},
                    "",
                    [](const CalibStep &) { return Files{"Calib_And_Param.bin"}; }},
        PackageCase{
            "sixteen_byte_package_file",
            [](CalibStep &t) {
                t.store_entries({{"calib_and_param.bin", std::vector<uint8_t>(16, 3)}}, false);
            },
            {9, 0},
            true,
            false,
            true,
            {"[_parase_file] parse..."},
            "",
            [](const CalibStep &t) { return t.split_files(); }},
        PackageCase{"entry_to_the_parent",
                    [](CalibStep &t) {
                        t.store_entries({{"../x", {1}}});
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"entry refused, it would land outside the folder: ../x"},
                    "calibration package zip failed\n",
                    none},
        PackageCase{"entry_to_the_parent_backslash",
                    [](CalibStep &t) {
                        t.store_entries({{"..\\x", {1}}});
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"entry refused, it would land outside the folder: ..\\x"},
                    "calibration package zip failed\n",
                    none},
        PackageCase{"absolute_entry",
                    [](CalibStep &t) {
                        t.store_entries({{kAbsolute, {1}}});
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"entry refused, it would land outside the folder: " + kAbsolute},
                    "calibration package zip failed\n",
                    none},
        PackageCase{"link_entry",
                    [](CalibStep &t) {
                        std::string target = "../outside";
                        t.store_entries(
                            {{"link", std::vector<uint8_t>(target.begin(), target.end()), false,
                              kUnixSymlink}});
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {"entry refused, it is a symbolic link: link"},
                    "calibration package zip failed\n",
                    none},
        PackageCase{"other_compression",
                    [](CalibStep &t) {
                        auto entries = t.cam->epc_calibration_entries();
                        for (auto &e : entries) e.deflate = !e.deflate;  // the other way round
                        t.store_entries(entries, false);
                    },
                    {9, 0},
                    true,
                    false,
                    true,
                    {},
                    "",
                    [](const CalibStep &t) { return t.unpacked_files(); }}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(CalibStep, AbsoluteEntryCreatesNothingThere) {
    store_entries({{kAbsolute, {1}}});
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_FALSE(fs::exists(kAbsolute));
}

TEST_F(CalibStep, ExistingLinkInTheFolderIsNeitherFollowedNorReplaced) {
    fs::create_directory("../target");
    fs::create_directory_symlink("../target", "sub");
    fs::create_symlink("../target/victim", g_img_name);
    store_entries({{"sub/x.txt", {1}}});
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(log_has("entry refused, a folder on its path is a link: sub/x.txt"));
    EXPECT_TRUE(fs::is_empty("../target"));

    // Without the hostile entry the link that has the image file's name stays as it is.
    ravik_dev_close(&dev);
    cam->set_calibration_package(
        make_calibration_package(make_zip({cam->epc_calibration_entries()}), 1));
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(g_img_name)));
    EXPECT_TRUE(log_has(g_img_name + " exists: kept"));
    EXPECT_TRUE(fs::is_empty("../target"));
}

TEST_F(CalibStep, EntriesAreNumberedAcrossOpens) {
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    std::string first = log_text();
    const std::string entry = "Extracted: .\\calib_and_param.bin (";
    size_t at = first.find(entry);
    ASSERT_NE(at, std::string::npos);
    int n = std::stoi(first.substr(at + entry.size()));
    EXPECT_TRUE(log_has("Extracted: .\\info.txt (" + std::to_string(n + 1) + " of 1)"));
    EXPECT_TRUE(log_has("Extracted: .\\" + cam->epc_image_file(0) + " (" + std::to_string(n + 3) +
                        " of 1)"));
    const int entries = int(cam->epc_calibration_entries().size());
    ravik_dev_close(&dev);
    clear_log();
    ASSERT_EQ(ravik_dev_open(&dev), &dev);
    EXPECT_TRUE(
        log_has("Extracted: .\\calib_and_param.bin (" + std::to_string(n + entries) + " of 1)"));
    EXPECT_TRUE(log_has("Extracted: .\\info.txt (" + std::to_string(n + entries + 1) + " of 1)"));
}

// The folder chosen before the open gets the archive and the split files; a folder set with
// ravik_path_cfg after the open moves nothing.
TEST_F(CalibStep, ChosenFolderGetsTheArchiveAndTheSplitFiles) {
    ASSERT_EQ(ravik_calib_dir_cfg("cal\\store"), 0);
    ravik_dev_t *h = ravik_dev_open(&dev);
    ravik_calib_dir_cfg(nullptr);
    ASSERT_EQ(h, &dev);
    EXPECT_TRUE(log_has("Extracted: cal/store/calib_and_param.bin"));
    std::set<std::string> want{"cal", "cal/store"};
    for (const auto &f : split_files()) want.insert("cal/store/" + f);
    want.merge(other_entries("cal/store/"));
    EXPECT_EQ(files_below("."), want);
    EXPECT_EQ(file_bytes("cal/store/" + g_img_name),
              std::vector<uint8_t>(calib.begin() + 16, calib.end()));
    EXPECT_STREQ(dev.path, "cal/store/");
}

}  // namespace
}  // namespace usb_test
