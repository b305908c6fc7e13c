// The virtual camera's archive writer, read back by an independent reader (libzip), and the
// calibration faults that change what the camera reports and streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include "sim_host.h"

namespace {

using namespace simtest;

struct Read {
    std::string name;
    std::vector<uint8_t> data;
    uint16_t method = 0;
    uint32_t mode = 0;
};

std::vector<Read> read_zip(const std::vector<uint8_t> &z) {
    std::vector<Read> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(z.data(), z.size(), 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
    if (!za) {
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st);
        Read r{st.name, std::vector<uint8_t>(st.size), st.comp_method, 0};
        zip_uint8_t os = 0;
        zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &os, &r.mode);
        r.mode >>= 16;
        zip_file_t *f = zip_fopen_index(za, zip_uint64_t(i), 0);
        EXPECT_EQ(zip_fread(f, r.data.data(), r.data.size()), zip_int64_t(st.size));
        EXPECT_EQ(zip_fclose(f), 0);
        out.push_back(std::move(r));
    }
    zip_close(za);
    zip_error_fini(&err);
    return out;
}

TEST(CameraZip, EntriesReadBackWithTheirMethodModeAndName) {
    std::vector<uint8_t> big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i / 100);
    const std::string target = "/etc/passwd";
    auto z = make_zip(
        {{"calib_and_param.bin", big, true},
         {"dir/", {}},
         {"../x", {1}},
         {"link", std::vector<uint8_t>(target.begin(), target.end()), false, kUnixSymlink}});
    EXPECT_LT(z.size(), big.size() / 4);  // the deflated entry is compressed
    auto r = read_zip(z);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].name, "calib_and_param.bin");
    EXPECT_EQ(r[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(r[0].data, big);
    EXPECT_EQ(r[0].mode, 0100644u);
    EXPECT_EQ(r[1].mode & S_IFMT, unsigned(S_IFDIR));
    EXPECT_EQ(r[2].name, "../x");
    EXPECT_EQ(r[3].mode, kUnixSymlink);
    EXPECT_EQ(std::string(r[3].data.begin(), r[3].data.end()), target);
}

TEST(CameraZip, EpcPackageIsTheEntriesBehindTheHeader) {
    Camera cam({.product = "RVK-E2-0001"});
    auto entries = cam.epc_calibration_entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "calib_and_param.bin");
    EXPECT_EQ(entries[0].data.size(),
              16u + 320 * 240 * 30 * 2);  // E2 cameras deliver EPC660 frames
    // The 24 MHz set under the names the library reads for it.
    EXPECT_EQ(entries[2].name, cam.epc_param_file(0));
    EXPECT_EQ(entries[2].data.size(), 16u);
    EXPECT_EQ(entries[3].name, cam.epc_image_file(0));
    EXPECT_EQ(entries[3].data.size(), 320u * 240 * 30 * 2);
    auto pkg = cam.calibration_package();
    auto r = read_zip(std::vector<uint8_t>(pkg.begin() + 17, pkg.end()));
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].data, entries[i].data) << i;
}

TEST(CameraZip, CalibrationFaultsChangeTheInformationAndTheStream) {
    auto pkg = make_calibration_package(make_zip({{"a.bin", std::vector<uint8_t>(3000, 9)}}), 2);
    Camera cam({.calibration_package = pkg});
    Host h{cam};
    cam.faults().calib_size_override = 0xFFFFFFF0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(h.param_get(kParamCalibInfo, &v));
    EXPECT_EQ(Host::le32(0xFFFFFFF0), std::vector<uint8_t>(v.begin() + 7, v.begin() + 11));

    cam.faults().calib_data_size_override = 1u << 30;
    cam.faults().calib_corrupt_archive = true;
    ASSERT_TRUE(h.param_set(kParamDevMode, {kDevModeDataUp}));
    ASSERT_TRUE(h.cap_start());
    auto s = h.pull(pkg.size() + 36);
    ASSERT_EQ(s.size(), pkg.size() + 36);
    std::vector<uint8_t> got(s.begin() + 36, s.end());
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 11, got.begin() + 15), Host::le32(1u << 30));
    size_t diff = 0;
    for (size_t i = 17; i < pkg.size(); ++i) diff += got[i] != pkg[i];
    EXPECT_EQ(diff, 1u);
    EXPECT_EQ(got[17 + (pkg.size() - 17) / 2], pkg[17 + (pkg.size() - 17) / 2] ^ 0xFF);
}

}  // namespace
