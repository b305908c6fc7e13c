// A received calibration package file turned into the driver's parameter and image files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ravik_calib_unpack.h"
#include "support/open_dev.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kImg = "epc660_images_drnu_W007_C101_10.bin";
constexpr const char *kParam = "epc660_drnu_param_W007_C101_10.bin";

std::vector<uint8_t> package(const std::vector<uint8_t> &zip, uint8_t type = 1) {
    std::vector<uint8_t> p(17, 0);
    p[0] = 1;
    p[2] = type;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) p[at + k] = uint8_t(v >> (8 * k));
    };
    put32(3, 5);
    put32(7, uint32_t(17 + zip.size()));
    put32(11, uint32_t(zip.size()));
    p.insert(p.end(), zip.begin(), zip.end());
    return p;
}

std::vector<uint8_t> zip_of(const std::vector<ZipItem> &items) {
    EXPECT_TRUE(write_zip("made.zip", items));
    auto z = read_bytes("made.zip");
    fs::remove("made.zip");
    return z;
}

std::string calib_file(size_t image_bytes) {
    std::string s(16 + image_bytes, '\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = char(k * 3 + 1);
    return s;
}

std::set<std::string> files(const fs::path &root = ".") {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

class CalibUnpack : public TempDirTest {
  protected:
    // Unpacks the package into folder, returning what was logged and printed.
    std::string run(const std::vector<uint8_t> &pkg, const char *folder = ".\\") {
        EXPECT_TRUE(write_bytes("calibration.bin", pkg));
        LogCapture log;
        rk::calib::unpack_package_file("calibration.bin", folder, kImg, kParam);
        fs::remove("calibration.bin");
        return log.take();
    }
};

TEST_F(CalibUnpack, SplitsThePackageFileAndKeepsTheOtherEntries) {
    std::string calib = calib_file(9000);
    int before = rk::calib::i.load();
    std::string log = run(package(zip_of({{"calib_and_param.bin", calib, ZipItem::file, true},
                                          {"info.txt", "about"},
                                          {"docs/readme.txt", "r"}})));
    EXPECT_EQ(slurp(kParam), calib.substr(0, 16));
    EXPECT_EQ(slurp(kImg), calib.substr(16));
    EXPECT_EQ(files(),
              (std::set<std::string>{kParam, kImg, "info.txt", "docs", "docs/readme.txt"}));
    EXPECT_NE(log.find("[on_extract_to_folder_entry] Extracted: .\\calib_and_param.bin (" +
                       std::to_string(before + 1) + " of 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Extracted: .\\docs/readme.txt (" + std::to_string(before + 3) + " of 1)"),
              std::string::npos);
    EXPECT_NE(log.find("[_parase_file] find:calib_and_param.bin"), std::string::npos);
    EXPECT_NE(log.find("[_parase_file] parse..."), std::string::npos);
    EXPECT_EQ(rk::calib::i.load(), before + 3);
}

TEST_F(CalibUnpack, OtherFolderGetsTheEntriesAndTheFilesStayInTheWorkingFolder) {
    fs::create_directory("cal");
    std::string calib = calib_file(100);
    std::string log = run(package(zip_of({{"calib_and_param.bin", calib}, {"x.txt", "x"}})), "cal");
    EXPECT_EQ(files(), (std::set<std::string>{kParam, kImg, "cal", "cal/x.txt"}));
    EXPECT_NE(log.find("Extracted: cal\\calib_and_param.bin"), std::string::npos);
}

TEST_F(CalibUnpack, SixteenBytePackageFileGivesAnEmptyImageFile) {
    std::string calib = calib_file(0);
    run(package(zip_of({{"calib_and_param.bin", calib}})));
    EXPECT_EQ(slurp(kParam), calib);
    EXPECT_TRUE(fs::exists(kImg));
    EXPECT_EQ(fs::file_size(kImg), 0u);
}

TEST_F(CalibUnpack, OnlyTheExactNameIsTaken) {
    std::string log = run(
        package(zip_of({{"Calib_And_Param.bin", calib_file(10)}, {"a.bin", "a"}, {"z.bin", "z"}})));
    EXPECT_EQ(files(), (std::set<std::string>{"Calib_And_Param.bin", "a.bin", "z.bin"}));
    EXPECT_NE(log.find("[_parase_file] find:Calib_And_Param.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("[_parase_file] try to find next"), std::string::npos);
    EXPECT_NE(log.find("[_parase_file] find:z.bin"), std::string::npos);
    EXPECT_EQ(log.find("parse..."), std::string::npos);
}

TEST_F(CalibUnpack, ArchiveWithoutBinFilesIsSearchedInVain) {
    std::string log = run(package(zip_of({{"info.txt", "i"}})), "cal\\");
    EXPECT_NE(log.find("[_parase_file] cann't find file in cal\\\\*.bin"), std::string::npos)
        << log;
    EXPECT_EQ(files(), (std::set<std::string>{"cal", "cal/info.txt"}));
}

TEST_F(CalibUnpack, ShortPackageFileLeavesNeitherOutput) {
    run(package(zip_of({{"calib_and_param.bin", "only ten b"}})));
    EXPECT_EQ(files(), std::set<std::string>{"calib_and_param.bin"});
}

TEST_F(CalibUnpack, ImageFileThatCannotBeMadeLeavesNoParameterFile) {
    ASSERT_TRUE(write_bytes("calib_and_param.bin", std::vector<uint8_t>(40, 7)));
    LogCapture log;
    EXPECT_FALSE(rk::calib::_parse_file_ex("missing/img.bin", kParam, ".\\calib_and_param.bin"));
    EXPECT_NE(log.take().find("missing/img.bin open failed"), std::string::npos);
    EXPECT_EQ(files(), std::set<std::string>{"calib_and_param.bin"});
}

TEST_F(CalibUnpack, MissingPackageFileIsReported) {
    LogCapture log;
    EXPECT_FALSE(rk::calib::_parse_file_ex(kImg, kParam, ".\\calib_and_param.bin"));
    EXPECT_NE(log.take().find(".\\calib_and_param.bin open failed"), std::string::npos);
    EXPECT_TRUE(files().empty());
}

TEST_F(CalibUnpack, ExistingFilesAreReplacedWhole) {
    ASSERT_TRUE(write_bytes(kImg, std::vector<uint8_t>(100000, 1)));
    std::string calib = calib_file(50);
    run(package(zip_of({{"calib_and_param.bin", calib}})));
    EXPECT_EQ(slurp(kImg), calib.substr(16));
}

TEST_F(CalibUnpack, HeaderThatIsNotAnArchiveIsLeftAlone) {
    auto zip = zip_of({{"calib_and_param.bin", calib_file(10)}});
    auto invalid = package(zip);
    invalid[0] = 0;
    for (const auto &pkg : {package(zip, 2), invalid, std::vector<uint8_t>(16, 1)}) {
        run(pkg);
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(CalibUnpack, DataSizeNeverReadsPastThePackage) {
    std::string calib = calib_file(30);
    auto pkg = package(zip_of({{"calib_and_param.bin", calib}}));
    pkg[11] = pkg[12] = pkg[13] = pkg[14] = 0xFF;
    std::string log = run(pkg);
    EXPECT_NE(log.find("data size 4294967295 exceeds the package"), std::string::npos) << log;
    EXPECT_EQ(slurp(kImg), calib.substr(16));
}

TEST_F(CalibUnpack, FailedUnpackingKeepsTheArchiveOnly) {
    auto pkg = package(std::vector<uint8_t>(200, 0x50));
    std::string log = run(pkg);
    EXPECT_NE(log.find("tmp.zip zip failed"), std::string::npos);
    EXPECT_EQ(files(), std::set<std::string>{"tmp.zip"});
}

TEST_F(CalibUnpack, HostileEntryLeavesNothingBehindButTheArchive) {
    std::string log =
        run(package(zip_of({{"calib_and_param.bin", calib_file(10)}, {"../escape.txt", "e"}})));
    EXPECT_NE(log.find("entry refused, it would land outside the folder: ../escape.txt"),
              std::string::npos);
    EXPECT_EQ(files(), std::set<std::string>{"tmp.zip"});
    EXPECT_FALSE(fs::exists("../escape.txt"));
}

}  // namespace
