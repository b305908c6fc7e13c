// A received calibration package file turned into the driver's parameter and image files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "ravik_calib_unpack.h"
#include "rk_unzip.h"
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
        // Outside the folder under test, whose every file the tests account for.
        const std::string received = "../received-" + std::to_string(getpid()) + ".pkg";
        EXPECT_TRUE(write_bytes(received, pkg));
        LogCapture log;
        rk::calib::unpack_package_file(received.c_str(), folder, kImg, kParam);
        fs::remove(received);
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

// The loader reads the folder the package unpacks into, so the split files go there as well.
TEST_F(CalibUnpack, OtherFolderGetsTheEntriesAndTheSplitFiles) {
    fs::create_directory("cal");
    std::string calib = calib_file(100);
    std::string log = run(package(zip_of({{"calib_and_param.bin", calib}, {"x.txt", "x"}})), "cal");
    EXPECT_EQ(files(), (std::set<std::string>{"cal", "cal/x.txt", std::string("cal/") + kParam,
                                              std::string("cal/") + kImg}));
    EXPECT_EQ(slurp(std::string("cal/") + kImg), calib.substr(16));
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
    EXPECT_TRUE(files().empty());  // the package entry is split from memory, never written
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

TEST_F(CalibUnpack, ExistingFilesAreKept) {
    ASSERT_TRUE(write_bytes(kImg, std::vector<uint8_t>(100000, 1)));
    std::string calib = calib_file(50);
    std::string log = run(package(zip_of({{"calib_and_param.bin", calib}})));
    EXPECT_EQ(slurp(kImg), std::string(100000, '\1'));
    EXPECT_NE(log.find(std::string("./") + kImg + " exists: kept"), std::string::npos) << log;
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

TEST_F(CalibUnpack, FailedUnpackingLeavesNothing) {
    auto pkg = package(std::vector<uint8_t>(200, 0x50));
    std::string log = run(pkg);
    EXPECT_NE(log.find("calibration package zip failed"), std::string::npos);
    EXPECT_TRUE(files().empty());
}

TEST_F(CalibUnpack, HostileEntryLeavesNothingBehind) {
    std::string log =
        run(package(zip_of({{"calib_and_param.bin", calib_file(10)}, {"../escape.txt", "e"}})));
    EXPECT_NE(log.find("entry refused, it would land outside the folder: ../escape.txt"),
              std::string::npos);
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(fs::exists("../escape.txt"));
}

// The user's files of these names are never replaced or deleted; dot-files and "config.txt"
// are not written at all.
TEST_F(CalibUnpack, UsersFilesStayAndDotFilesAndConfigAreNotWritten) {
    const std::vector<std::string> mine = {"info.txt", "calibration.bin", "tmp.zip",
                                           "calib_and_param.bin", "config.txt"};
    for (const auto &n : mine) ASSERT_TRUE(write_bytes(n, {'m', 'i', 'n', 'e'}));
    std::string calib = calib_file(64);
    std::vector<ZipItem> items = {
        {"calib_and_param.bin", calib}, {".hidden", "h"},    {"sub/.x", "x"},
        {".git/config", "c"},           {"Config.TXT", "c"}, {"extra.txt", "e"}};
    for (const auto &n : mine)
        if (n != "calib_and_param.bin") items.push_back({n, "theirs"});
    run(package(zip_of(items)));
    for (const auto &n : mine) EXPECT_EQ(slurp(n), "mine") << n;
    std::set<std::string> want(mine.begin(), mine.end());
    want.insert({kParam, kImg, "extra.txt"});
    EXPECT_EQ(files(), want);
    EXPECT_EQ(slurp(kImg), calib.substr(16));
}

struct RefusedCase {
    const char *label;
    std::vector<ZipItem> items;
    const char *why;
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.label;
}

std::vector<ZipItem> many_entries(size_t n) {
    std::vector<ZipItem> items = {{"calib_and_param.bin", calib_file(8)}};
    for (size_t k = 1; k < n; ++k) items.push_back({"e" + std::to_string(k) + ".txt", "x"});
    return items;
}

std::string deep_name(int folders) {
    std::string name;
    for (int k = 0; k < folders; ++k) name += "d/";
    return name + "f.txt";
}

class CalibRefused : public CalibUnpack, public ::testing::WithParamInterface<RefusedCase> {};

// A refused package leaves nothing at all, and the log carries no raw control character.
TEST_P(CalibRefused, LeavesNothingAndLogsTheNameEscaped) {
    std::vector<ZipItem> items = {{"calib_and_param.bin", calib_file(8)}, {"ok.txt", "ok"}};
    items.insert(items.end(), GetParam().items.begin(), GetParam().items.end());
    std::string log = run(package(zip_of(items)));
    EXPECT_NE(log.find(GetParam().why), std::string::npos) << log;
    EXPECT_TRUE(files().empty());
    for (char c : log) EXPECT_FALSE(c == '\x1b' || c == '\r') << log;
    EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CalibRefused,
    ::testing::Values(
        RefusedCase{"escape", {{"a\x1b[31mred.txt", "x"}}, "a\\x1B[31mred.txt"},
        RefusedCase{"carriage_return", {{"a\rb.txt", "x"}}, "a\\x0Db.txt"},
        RefusedCase{"line_feed", {{"x\n2020/01/01 [ERR] forged", "x"}}, "x\\x0A2020"},
        RefusedCase{"right_to_left", {{"evil\xE2\x80\xAEtxt.exe", "x"}}, "evil\\xE2\\x80\\xAE"},
        RefusedCase{"c1_control", {{"n\xC2\x85l.txt", "x"}}, "control or formatting"},
        RefusedCase{"delete", {{"d\x7f.txt", "x"}}, "control or formatting"},
        RefusedCase{"too_deep", {{deep_name(9), "x"}}, "too many folders deep"},
        RefusedCase{"duplicate", {{"./ok.txt", "again"}}, "another entry has the same path"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(CalibUnpack, TooManyEntriesLeaveNothing) {
    std::string log = run(package(zip_of(many_entries(RK_UNZIP_MAX_ENTRIES + 1))));
    EXPECT_NE(log.find("257 entries, at most 256"), std::string::npos) << log;
    EXPECT_TRUE(files().empty());
    run(package(zip_of(many_entries(RK_UNZIP_MAX_ENTRIES))));
    EXPECT_EQ(files().size(), size_t{RK_UNZIP_MAX_ENTRIES - 1 + 2});
}

TEST_F(CalibUnpack, EightFoldersDeepAreTaken) {
    run(package(zip_of({{"calib_and_param.bin", calib_file(8)}, {deep_name(8), "x"}})));
    EXPECT_TRUE(fs::exists(deep_name(8)));
}

}  // namespace
