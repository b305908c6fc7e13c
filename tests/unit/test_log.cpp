#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "ravik/ravik.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_log.h"
#include "rk_time.h"
#include "support/temp_dir.h"

namespace {

class LogTest : public TempDirTest {
  protected:
    // Disabling first lets go of the log file before the base class tears down; the console then
    // returns to warnings, so a test that changed the levels does not affect the next one.
    void TearDown() override {
        rk_log_disable();
        rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_WRN, nullptr);
        TempDirTest::TearDown();
    }
};

struct Reach {
    uint32_t level;
    const char *tag;
    bool console;
    bool file;
};

TEST_F(LogTest, ThresholdsDecideWhichOutputsAMessageReaches) {
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_WRN, nullptr));
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_DBG, "t.log"));
    // A message whose level equals the threshold passes: WRN reaches the console and DBG the file.
    // One step lower, INF is missing from the console and TRC from both.
    const Reach cases[] = {{4, "ERR", true, true},
                           {3, "WRN", true, true},
                           {2, "INF", false, true},
                           {1, "DBG", false, true},
                           {0, "TRC", false, false}};
    for (const auto &c : cases) {
        // The file keeps growing from case to case, so just the part added by this message is
        // examined.
        std::string before = slurp("t.log");
        testing::internal::CaptureStdout();
        rk_log(c.level, c.tag, "[%s] message %u\n", "test", c.level);
        std::string out = testing::internal::GetCapturedStdout();
        std::string added = slurp("t.log").substr(before.size());
        std::string text = "[test] message " + std::to_string(c.level) + "\n";
        EXPECT_EQ(out.find(text) != std::string::npos, c.console) << c.tag;
        EXPECT_EQ(added.find(text) != std::string::npos, c.file) << c.tag;
    }
}

TEST_F(LogTest, DisableSilencesEverything) {
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "t.log"));
    rk_log_disable();
    testing::internal::CaptureStdout();
    // An error is used because it is the highest level in these tests; if it stays silent, lower
    // ones have no way through.
    rk_log(RK_ERR, "[%s] gone\n", "test");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp("t.log"), "");
    EXPECT_FALSE(rk_log_file_open());
}

TEST_F(LogTest, LineCarriesStampThreadAndTag) {
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "t.log"));
    rk_log(RK_INF, "[%s] hello %d\n", "fn", 42);
    // Shape: 2018/03/05 14:22:07.012[4128][INF] text
    std::string got = slurp("t.log");
    // In this pattern d stands for any digit and every other character for itself. The thread
    // number after the bracket varies in length, so it is checked separately up to its closing
    // bracket.
    const std::string shape = "dddd/dd/dd dd:dd:dd.ddd[";
    ASSERT_GT(got.size(), shape.size());
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 'd')
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(got[k]))) << got;
        else
            EXPECT_EQ(got[k], shape[k]) << got;
    }
    size_t close = got.find(']', shape.size());
    ASSERT_NE(close, std::string::npos);
    for (size_t k = shape.size(); k < close; ++k)
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(got[k]))) << got;
    EXPECT_EQ(got.substr(close + 1), "[INF] [fn] hello 42\n");
}

TEST_F(LogTest, LongMessagesAreNotCut) {
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "t.log"));
    // Longer than a fixed line buffer of a few kilobytes would hold; the final newline must arrive
    // too, so that the next message starts on its own line.
    std::string big(5000, 'x');
    rk_log(RK_DBG, "[%s] %s\n", "fn", big.c_str());
    EXPECT_NE(slurp("t.log").find("[fn] " + big + "\n"), std::string::npos);
}

TEST_F(LogTest, FileTargetKeepsOrSwitchesTheFile) {
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "a.log"));
    rk_log(RK_DBG, "[%s] one\n", "t");
    // A null name changes the level and leaves the current file open.
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_INF, nullptr));  // keeps a.log
    EXPECT_STREQ(rk_log_file_name(), "a.log");
    EXPECT_EQ(rk_log_level(rk::LOG_TARGET_FILE), rk::LOG_INF);
    // Naming the same file again must not truncate it: the line with "one" is still expected
    // afterwards, next to "two".
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "a.log"));  // same name
    rk_log(RK_DBG, "[%s] two\n", "t");
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "b.log"));  // switches
    rk_log(RK_DBG, "[%s] three\n", "t");
    std::string a = slurp("a.log"), b = slurp("b.log");
    EXPECT_NE(a.find("one"), std::string::npos);
    EXPECT_NE(a.find("two"), std::string::npos);
    EXPECT_EQ(a.find("three"), std::string::npos);
    EXPECT_NE(b.find("three"), std::string::npos);
}

TEST_F(LogTest, LinesStayWholeWhileTheFileSwitches) {
    // Keeps the 4000 lines off the console.
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_OFF, nullptr));
    ASSERT_TRUE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "a.log"));
    // As a constant expression, kLines can be read inside the lambda without being captured.
    constexpr int kLines = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < kLines; ++i) rk_log(RK_DBG, "[%s] line %d\n", "w", i);
        });
    // Even rounds switch to b.log and odd ones to a.log, so each file is returned to many times
    // while both writers are running. Returning must append, because truncating would lose lines
    // already written.
    for (int i = 0; i < 50; ++i)
        rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, i % 2 ? "a.log" : "b.log");
    for (auto &w : writers) w.join();
    std::string all = slurp("a.log") + slurp("b.log");
    size_t lines = 0;
    // Searches on from one character after each hit until nothing is found, counting every
    // complete line prefix.
    for (size_t p = 0; (p = all.find("[DBG] [w] line ", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 2u * kLines);
    // Together the counts show whole lines: 4000 prefixes prove that none was lost, and exactly
    // 4000 newlines that nothing else was written and no line was broken.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * kLines);
}

TEST_F(LogTest, UnknownTargetChangesNothing) {
    uint32_t before[3] = {rk_log_level(0), rk_log_level(1), rk_log_level(2)};
    // Targets 0 to 2 have levels of their own and 3 is the first one beyond them. The target must
    // be checked before the file is opened, or x.log would be created by a refused call.
    EXPECT_FALSE(rk_log_enable(3, 0, "x.log"));
    for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(rk_log_level(t), before[t]);
    EXPECT_FALSE(std::filesystem::exists("x.log"));
}

TEST_F(LogTest, UnopenableFileLeavesFileLoggingOff) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rk_log_enable(rk::LOG_TARGET_FILE, rk::LOG_TRC, "no/such/dir/x.log"));
    // The failure is reported on stderr, as there is no open log file to take it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot open file no/such/dir/x.log for write\n");
    EXPECT_FALSE(rk_log_file_open());
}

TEST_F(LogTest, InitOpensDatedFileWithVersionLine) {
    time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    char name[64];
    // With a null name, ravik_init chooses ravik_ plus the local date, which is built here in the
    // same way for comparison.
    strftime(name, sizeof name, "ravik_%Y%m%d.log", &lt);
    ravik_init(nullptr);
    // The closing line is written by ravik_uninit, so the file is read after this call.
    ravik_uninit();
    std::string log = slurp(name);
    EXPECT_NE(log.find("[ravik_init]  --- RAVIK v2.100(compile at "), std::string::npos) << log;
    EXPECT_NE(log.find(") log start -----\n"), std::string::npos);
    EXPECT_NE(log.find("[ravik_uninit] ----- AL log END ----\n\n"), std::string::npos);
}

TEST_F(LogTest, LogCfgBeforeInitUsesRkLogThenInitSwitches) {
    // No file name has been given yet, so enabling the file output here falls back on rk.log; the
    // later ravik_init replaces it with the name it receives.
    ravik_log_cfg(5, 1, 5);
    EXPECT_STREQ(rk_log_file_name(), "rk.log");
    EXPECT_TRUE(std::filesystem::exists("rk.log"));
    ravik_init("mine.log");
    EXPECT_STREQ(rk_log_file_name(), "mine.log");
    ravik_uninit();
    EXPECT_NE(slurp("mine.log").find("log start"), std::string::npos);
}

TEST(LogCfg, UsbLevelMapsOntoLibusbScale) {
    // The two scales run in opposite directions: from 1 to 4 the result is 5 minus the input, so 2
    // gives 3. An input of 0 would give 5 and is held at 4, libusb's most verbose level, while
    // anything from 5 up or below 0 turns its messages off.
    const std::pair<int, uint32_t> cases[] = {{0, 4}, {1, 4}, {2, 3}, {3, 2},
                                              {4, 1}, {5, 0}, {7, 0}, {-1, 0}};
    for (auto [ours, theirs] : cases) {
        ravik_log_cfg(5, 5, ours);
        EXPECT_EQ(usb_debug_level, theirs) << ours;
    }
    // This test does not use the LogTest fixture, so it has to undo its own logging setup.
    rk_log_disable();
}

TEST(ErrorName, NamesTheCaptureCodes) {
    // The codes are not contiguous: -6 lies between known codes and has no name, and -1 and -2 are
    // unknown here as well. INT32_MIN guards against a lookup that negates the code, since its
    // positive counterpart does not fit in 32 bits.
    const std::pair<int32_t, const char *> cases[] = {{0, "OK"},
                                                      {-5, "RAVIK_ERR_CAP_TIMEOUT"},
                                                      {-7, "RAVIK_ERR_CAP_STALL"},
                                                      {-8, "RAVIK_ERR_CAP_ERROR"},
                                                      {-10, "RAVIK_ERR_CAP_UNKNOWN"},
                                                      {3, "RAVIK_ERR_CAP_FRAME_DISCARD"},
                                                      {-6, "**UNKNOWN**"},
                                                      {4, "**UNKNOWN**"},
                                                      {-11, "**UNKNOWN**"},
                                                      {-1, "**UNKNOWN**"},
                                                      {-2, "**UNKNOWN**"},
                                                      {INT32_MIN, "**UNKNOWN**"}};
    for (auto [code, name] : cases) EXPECT_STREQ(ravik_error_name(code), name) << code;
}

TEST(TimeOfDay, MillisecondResolutionNearTheClock) {
    rk_timeval tv{};
    EXPECT_EQ(rk_gettimeofday(&tv, nullptr), 0);
    // The two clock readings may fall on either side of a second boundary, so a difference of 1 is
    // allowed.
    EXPECT_LE(std::llabs(tv.tv_sec - static_cast<int64_t>(time(nullptr))), 1);
    // The microsecond field carries whole milliseconds, so 12 ms appears as 12000.
    EXPECT_EQ(tv.tv_usec % 1000, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
}

}  // namespace
