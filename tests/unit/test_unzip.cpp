// Unpacking archives into a folder: layout, names, times, and archives that try to reach
// outside the folder, lie about their sizes or are damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "rk_unzip.h"
#include "support/open_dev.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_paths;

int record_path(const char *path, void *arg) {
    g_paths.emplace_back(path);
    return arg ? *static_cast<int *>(arg) : 0;
}

// Every path below root (links not followed), relative, sorted.
std::set<std::string> tree(const fs::path &root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = char(k * 7 + k / 251);
    return s;
}

// Tests run in <tmp>/work, so that "../x" from the working folder lands in <tmp>, where it
// can be seen.
class Unzip : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory("work");
        fs::current_path("work");
        g_paths.clear();
    }
    int unzip(const std::vector<ZipItem> &items, const char *folder = "out", int cb_result = 0) {
        EXPECT_TRUE(write_zip("in.zip", items));
        return rk_unzip_to_folder("in.zip", folder, record_path, &cb_result);
    }
    // Nothing but the working folder and the archive outside the destination.
    void expect_only_work_outside() {
        std::set<std::string> expected = {"work", "work/in.zip"};
        for (const auto &p : tree(dir_))
            if (p.rfind("work/out", 0) != 0) {
                EXPECT_TRUE(expected.count(p)) << p;
            }
    }
};

TEST_F(Unzip, UnpacksFilesAndFoldersInArchiveOrder) {
    const time_t when = 1262347200;  // 2010-01-01, an even second for the DOS time
    std::string big = pattern(200000);
    ASSERT_EQ(unzip({{"calib_and_param.bin", big, ZipItem::file, true, when},
                     {"sub/", "", ZipItem::folder},
                     {"sub/deep/x.txt", "hello"},
                     {"win\\y.txt", "w", ZipItem::file, true}}),
              RK_UNZIP_OK);
    EXPECT_EQ(g_paths, (std::vector<std::string>{"out\\calib_and_param.bin", "out\\sub/",
                                                 "out\\sub/deep/x.txt", "out\\win\\y.txt"}));
    EXPECT_EQ(slurp("out/calib_and_param.bin"), big);
    EXPECT_EQ(slurp("out/sub/deep/x.txt"), "hello");
    EXPECT_EQ(slurp("out/win/y.txt"), "w");
    struct stat st {};
    ASSERT_EQ(stat("out/calib_and_param.bin", &st), 0);
    EXPECT_EQ(st.st_mtime, when);
    EXPECT_EQ(tree("out"), (std::set<std::string>{"calib_and_param.bin", "sub", "sub/deep",
                                                  "sub/deep/x.txt", "win", "win/y.txt"}));
    expect_only_work_outside();
}

struct DestCase {
    const char *folder;
    const char *host;
    const char *path;
};

void PrintTo(const DestCase &c, std::ostream *os) {
    *os << '"' << c.folder << '"';
}

class UnzipDest : public Unzip, public ::testing::WithParamInterface<DestCase> {};

TEST_P(UnzipDest, FolderFormsMeetTheSameFiles) {
    const DestCase &c = GetParam();
    ASSERT_EQ(unzip({{"a.txt", "A"}}, c.folder), RK_UNZIP_OK);
    EXPECT_EQ(slurp(std::string(c.host) + "/a.txt"), "A");
    EXPECT_EQ(g_paths, std::vector<std::string>{c.path});
}

INSTANTIATE_TEST_SUITE_P(Forms, UnzipDest,
                         ::testing::Values(DestCase{".\\", ".", ".\\a.txt"},
                                           DestCase{"out", "out", "out\\a.txt"},
                                           DestCase{"out/", "out", "out/a.txt"},
                                           DestCase{"x\\y", "x/y", "x\\y\\a.txt"},
                                           DestCase{"", ".", "a.txt"}));

TEST_F(Unzip, KeepsAnExistingFileAndWritesTheOthers) {
    fs::create_directory("out");
    ASSERT_TRUE(write_bytes("out/a.txt", std::vector<uint8_t>(100, 'x')));
    LogCapture log;
    ASSERT_EQ(unzip({{"a.txt", "new"}, {"b.txt", "B"}}), RK_UNZIP_OK);
    EXPECT_EQ(slurp("out/a.txt"), std::string(100, 'x'));
    EXPECT_EQ(slurp("out/b.txt"), "B");
    EXPECT_NE(log.take().find("out\\a.txt exists: kept"), std::string::npos);
}

TEST_F(Unzip, NegativeCallbackEndsTheUnpackingAndTakesItBack) {
    fs::create_directory("out");
    ASSERT_TRUE(write_bytes("out/old.txt", {'o'}));
    EXPECT_EQ(unzip({{"d/a.txt", "A"}, {"b.txt", "B"}}, "out", -1), RK_UNZIP_ERR_STOPPED);
    EXPECT_EQ(g_paths.size(), 1u);
    EXPECT_EQ(tree("out"), std::set<std::string>{"old.txt"});
}

struct HostileCase {
    const char *label;
    std::string name;
    ZipItem::Kind kind;
};

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

class UnzipHostile : public Unzip, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(UnzipHostile, IsRefusedBeforeAnythingIsWritten) {
    const HostileCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(unzip({{"good.txt", "g"}, {c.name, "/etc/passwd", c.kind}}), RK_UNZIP_ERR_UNSAFE);
    std::string text = log.take();
    EXPECT_NE(text.find("[rk_unzip_to_folder] entry refused"), std::string::npos) << text;
    EXPECT_NE(text.find(c.name), std::string::npos) << text;
    EXPECT_FALSE(fs::exists("out"));
    EXPECT_TRUE(g_paths.empty());
    expect_only_work_outside();
    if (c.name[0] == '/') {
        EXPECT_FALSE(fs::exists(c.name));
    }
}

const std::string kAbsolute = "/tmp/ravik-unzip-abs-" + std::to_string(getpid());

INSTANTIATE_TEST_SUITE_P(
    Names, UnzipHostile,
    ::testing::Values(HostileCase{"parent", "../x", ZipItem::file},
                      HostileCase{"parent_backslash", "..\\x", ZipItem::file},
                      HostileCase{"parent_inside", "a/../../x", ZipItem::file},
                      HostileCase{"parent_mixed", "a\\..\\..\\x", ZipItem::file},
                      HostileCase{"parent_after_dot", "./../x", ZipItem::file},
                      HostileCase{"parent_folder", "../d/", ZipItem::folder},
                      HostileCase{"absolute", kAbsolute, ZipItem::file},
                      HostileCase{"absolute_backslash", "\\x", ZipItem::file},
                      HostileCase{"drive", "C:\\x", ZipItem::file},
                      HostileCase{"drive_slash", "c:/x", ZipItem::file},
                      HostileCase{"the_folder_itself", ".", ZipItem::file},
                      HostileCase{"symlink", "link", ZipItem::symlink},
                      HostileCase{"symlink_below", "sub/link", ZipItem::symlink}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Unzip, OverlongPathIsRefused) {
    std::string name;
    while (name.size() < RK_UNZIP_MAX_PATH) name += "d/";
    name += "f";
    LogCapture log;
    EXPECT_EQ(unzip({{name, "x"}}), RK_UNZIP_ERR_UNSAFE);
    EXPECT_NE(log.take().find("its path is too long"), std::string::npos);
    EXPECT_FALSE(fs::exists("out/d"));
}

TEST_F(Unzip, LinksInTheDestinationAreNotFollowed) {
    fs::create_directories("../elsewhere");
    ASSERT_TRUE(write_bytes("../victim.txt", {'v'}));
    fs::create_directory("out");
    fs::create_directory_symlink("../../elsewhere", "out/dirlink");
    fs::create_symlink("../../victim.txt", "out/filelink");

    LogCapture log;
    EXPECT_EQ(unzip({{"dirlink/x.txt", "x"}}), RK_UNZIP_ERR_UNSAFE);
    EXPECT_NE(log.take().find("a folder on its path is a link: dirlink/x.txt"), std::string::npos);
    EXPECT_TRUE(fs::is_empty("../elsewhere"));

    // Links are neither followed nor replaced.
    ASSERT_EQ(unzip({{"filelink", "new"}, {"dirlink", "file now"}}), RK_UNZIP_OK);
    EXPECT_EQ(slurp("../victim.txt"), "v");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("out/filelink")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("out/dirlink")));
    EXPECT_TRUE(fs::is_empty("../elsewhere"));
}

// Offsets of the size fields of the first entry: local header, central header.
struct SizeFields {
    size_t local_size, central_size;
};
SizeFields size_fields(const std::vector<uint8_t> &z) {
    auto le32 = [&](size_t at) {
        return uint32_t(z[at]) | uint32_t(z[at + 1]) << 8 | uint32_t(z[at + 2]) << 16 |
               uint32_t(z[at + 3]) << 24;
    };
    size_t eocd = z.size() - 22;
    return {22, size_t(le32(eocd + 16)) + 24};
}
void put32(std::vector<uint8_t> &z, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) z[at + k] = uint8_t(v >> (8 * k));
}

TEST_F(Unzip, EntriesAboveTheTotalLimitAreRefused) {
    ASSERT_TRUE(write_zip(
        "in.zip", {{"a.bin", std::string(1000, 'a'), ZipItem::file, true}, {"b.bin", "b"}}));
    auto z = read_bytes("in.zip");
    SizeFields f = size_fields(z);
    put32(z, f.local_size, RK_UNZIP_MAX_TOTAL + 1);
    put32(z, f.central_size, RK_UNZIP_MAX_TOTAL + 1);
    ASSERT_TRUE(write_bytes("in.zip", z));
    LogCapture log;
    EXPECT_EQ(rk_unzip_to_folder("in.zip", "out", nullptr, nullptr), RK_UNZIP_ERR_SIZE);
    EXPECT_NE(log.take().find("the entries would unpack to more than 268435456 bytes: a.bin"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("out"));
}

TEST_F(Unzip, EntryHoldingMoreThanItSaysLeavesNoFile) {
    ASSERT_TRUE(write_zip("in.zip", {{"a.bin", std::string(5000, 'a'), ZipItem::file, true}}));
    auto z = read_bytes("in.zip");
    SizeFields f = size_fields(z);
    put32(z, f.local_size, 10);
    put32(z, f.central_size, 10);
    ASSERT_TRUE(write_bytes("in.zip", z));
    EXPECT_EQ(rk_unzip_to_folder("in.zip", "out", nullptr, nullptr), RK_UNZIP_ERR_ENTRY);
    EXPECT_TRUE(fs::is_empty("out"));
}

TEST_F(Unzip, DamagedDataLeavesNoFile) {
    std::string data = pattern(3000);
    ASSERT_TRUE(write_zip("in.zip", {{"ok.txt", "fine"}, {"a.bin", data}}));
    auto z = read_bytes("in.zip");
    size_t at = std::string(z.begin(), z.end()).find(data.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    z[at + 1000] ^= 0xFF;
    ASSERT_TRUE(write_bytes("in.zip", z));
    EXPECT_EQ(rk_unzip_to_folder("in.zip", "out", nullptr, nullptr), RK_UNZIP_ERR_ENTRY);
    EXPECT_TRUE(tree("out").empty());  // the entry unpacked before the failure is taken back
}

TEST_F(Unzip, UnreadableArchivesFail) {
    ASSERT_TRUE(write_zip("in.zip", {{"a.txt", pattern(4000)}}));
    auto z = read_bytes("in.zip");
    std::vector<std::vector<uint8_t>> bad = {
        {},
        std::vector<uint8_t>(z.begin(), z.begin() + long(z.size() / 2)),
        std::vector<uint8_t>(300, 0x50)};
    for (const auto &b : bad) {
        ASSERT_TRUE(write_bytes("bad.zip", b));
        int r = rk_unzip_to_folder("bad.zip", "out", nullptr, nullptr);
        // An empty file is an archive without entries to libzip.
        if (b.empty())
            EXPECT_TRUE(r == RK_UNZIP_OK || r == RK_UNZIP_ERR_ARCHIVE);
        else
            EXPECT_EQ(r, RK_UNZIP_ERR_ARCHIVE) << b.size();
    }
    EXPECT_EQ(rk_unzip_to_folder("missing.zip", "out", nullptr, nullptr), RK_UNZIP_ERR_ARCHIVE);
    EXPECT_FALSE(fs::exists("out/a.txt"));
}

TEST_F(Unzip, UnwritablePlacesFail) {
    ASSERT_TRUE(write_bytes("plain", {'p'}));
    EXPECT_EQ(unzip({{"a.txt", "A"}}, "plain"), RK_UNZIP_ERR_WRITE);
    fs::create_directory("out");
    ASSERT_TRUE(write_bytes("out/a", {'a'}));
    EXPECT_EQ(unzip({{"a/b.txt", "B"}}), RK_UNZIP_ERR_WRITE);
    EXPECT_EQ(slurp("out/a"), "a");
}

}  // namespace
