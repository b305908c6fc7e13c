// Runs a test inside a fresh temporary working folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// Makes a new folder under /tmp the working directory for a test, so relative file names land
// there, and switches back to the old directory before deleting the folder.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/ravik-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // A file that cannot be opened gives the same empty string as an empty file.
    static std::string slurp(const std::string &name) {
        FILE *f = fopen(name.c_str(), "rb");
        if (!f) return {};
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    std::filesystem::path old_, dir_;
};
