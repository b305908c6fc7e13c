#include <gtest/gtest.h>

#include <filesystem>

#include "ravik/ravik.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class PathCfgTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        snprintf(path_buf_, sizeof path_buf_, ".\\");
        dev_.path = path_buf_;  // as an open handle holds it
        ravik_log_cfg(5, 5, 5);
    }
    char path_buf_[RAVIK_NAME_BUF_LEN];
    ravik_dev_t dev_{};
};

TEST_F(PathCfgTest, MakesEveryFolderDownThePath) {
    // Slash and backslash both separate folders, also mixed or trailing, while the stored path
    // keeps the caller's spelling.
    for (const char *p : {"a/b/c", "d/e/f/", "g\\h\\i\\", "j/k\\l"}) {
        EXPECT_EQ(ravik_path_cfg(&dev_, p), 0) << p;
        EXPECT_STREQ(dev_.path, p);
    }
    for (const char *d : {"a/b/c", "d/e/f", "g/h/i", "j/k/l"})
        EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(PathCfgTest, ExistingFolderAndDefaultSucceed) {
    fs::create_directories("x/y");
    EXPECT_EQ(ravik_path_cfg(&dev_, "x/y"), 0);
    EXPECT_EQ(ravik_path_cfg(&dev_, ".\\"), 0);
    EXPECT_EQ(ravik_path_cfg(&dev_, fs::current_path().string().c_str()), 0);
}

TEST_F(PathCfgTest, FailsWhenTheLastFolderCannotBeMade) {
    {
        // A regular file named plain stands where a parent folder is needed, so plain/sub cannot
        // be created.
        FILE *f = fopen("plain", "w");
        fclose(f);
    }
    EXPECT_EQ(ravik_path_cfg(&dev_, "plain/sub"), -1);
}

TEST_F(PathCfgTest, EmptyPathCannotBeMade) {
    EXPECT_EQ(ravik_path_cfg(&dev_, ""), -1);
    EXPECT_STREQ(dev_.path, "");
    // A lone separator is the root, which exists.
    EXPECT_EQ(ravik_path_cfg(&dev_, "/"), 0);
}

TEST_F(PathCfgTest, LongPathIsCutTo255Characters) {
    std::string longp(300, 'p');
    ravik_path_cfg(&dev_, longp.c_str());
    EXPECT_EQ(strlen(dev_.path), 255u);
}

TEST_F(PathCfgTest, HandleWithoutPathBufferIsRefused) {
    ravik_dev_t closed{};
    EXPECT_EQ(ravik_path_cfg(&closed, "a"), -1);
    EXPECT_FALSE(fs::exists("a"));
}

}  // namespace
