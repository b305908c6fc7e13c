// Register and parameter commands, status checks and the camera's faulty answers.
#include <cstring>
#include <ostream>

#include "ravik_ll.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

// Each test starts with one open camera, an empty command record and an empty log, so exact counts
// and log searches see only what the test itself caused. Opening a camera sends commands of its
// own, which is why both records are cleared after it and not before.
class CmdTest : public UsbTest {
  protected:
    void SetUp() override {
        UsbTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be checked
        // here before the bed is used.
        if (IsSkipped()) return;
        cam = &add_camera();
        ASSERT_TRUE(open_first());
        cam->clear_commands();
        clear_log();
    }

    // Keeps only the transfers sent to the camera. A command that returns data is recorded twice
    // under the same code and sub, once per phase, so counting the write phases counts commands.
    std::vector<Command> writes(uint8_t code, uint16_t sub) const {
        std::vector<Command> out;
        for (auto &c : cam->commands(code, sub))
            if (c.write) out.push_back(c);
        return out;
    }

    // Set in SetUp from the reference add_camera returns; stays null when the test is skipped.
    Camera *cam = nullptr;
};

TEST_F(CmdTest, ReadingFortyRegistersTakesChunksOfSixteenSixteenEight) {
    // Every register gets a different value, so a chunk stored at the wrong offset shows up in the
    // comparison.
    for (uint32_t r = 0; r < 40; ++r) cam->set_reg(2, 100 + r, 0xA0000000u + r * 7);
    // One element more than is read: v[40] is a sentinel that shows a write past the end.
    uint32_t v[41];
    v[40] = 0xDEADBEEF;
    ASSERT_TRUE(ravik_reg_batch_read(&dev, 2, 100, v, 40));
    for (uint32_t r = 0; r < 40; ++r) EXPECT_EQ(v[r], 0xA0000000u + r * 7) << r;
    EXPECT_EQ(v[40], 0xDEADBEEFu);

    auto w = writes(0xC2, 1);
    ASSERT_EQ(w.size(), 3u);
    // The address advances by 16 registers per chunk: 100, 116, 132. The last chunk holds 40 - 32
    // = 8 registers, hence 8 * 4 = 32 bytes.
    const uint32_t first[] = {100, 116, 132};
    const uint16_t bytes[] = {64, 64, 32};
    for (int i = 0; i < 3; ++i) {
        // The request has seven bytes: the bank argument at 0, the little-endian address at 1 to
        // 4, and the little-endian length in bytes, not registers, at 5 and 6.
        ASSERT_EQ(w[i].payload.size(), 7u);
        EXPECT_EQ(w[i].payload[0], 2);
        EXPECT_EQ(le32(w[i].payload, 1), first[i]);
        EXPECT_EQ(w[i].payload[5] | w[i].payload[6] << 8, bytes[i]);
    }
    // Each chunk: write phase, status, read phase, status.
    auto all = cam->commands();
    // Three chunks of four transfers each. Odd indices are status queries; among the even ones, i
    // % 4 == 0 is the write phase and i % 4 == 2 the read phase.
    ASSERT_EQ(all.size(), 12u);
    for (size_t i = 0; i < all.size(); ++i) {
        bool status = i % 2 == 1;
        EXPECT_EQ(all[i].code, status ? 0xB0 : 0xC2) << i;
        if (!status) {
            EXPECT_EQ(all[i].write, i % 4 == 0) << i;
        }
    }
}

// Writes are not split into chunks of 16 as reads are: the 7-byte header and 100 * 4 data bytes
// travel together, 407 in all. The length field counts the data alone, 400.
TEST_F(CmdTest, WritingHundredRegistersIsOneCommandOf407Bytes) {
    std::vector<uint32_t> v(100);
    for (uint32_t i = 0; i < 100; ++i) v[i] = i * 3 + 1;
    ASSERT_TRUE(ravik_reg_batch_write(&dev, 2, 500, v.data(), 100));
    auto w = writes(0xC2, 0);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].payload.size(), 407u);
    EXPECT_EQ(w[0].payload[5] | w[0].payload[6] << 8, 400);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(cam->reg(2, 500 + i), i * 3 + 1);
}

TEST_F(CmdTest, RegisterBlockAboveOneCommandFailsWithoutSending) {
    // 16383 registers need 7 + 65532 = 65539 bytes, more than the 16-bit length of a control
    // transfer can express, so the call has to fail before anything is sent.
    std::vector<uint32_t> v(16383);
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, v.data(), 16383));
    EXPECT_TRUE(writes(0xC2, 0).empty());
    // libusb's Linux backend takes at most 4096 payload bytes per control transfer: 1022
    // registers (7 + 4088 bytes) are the largest block that travels.
    EXPECT_TRUE(ravik_reg_batch_write(&dev, 2, 0, v.data(), 1022));
    // One register more makes 7 + 4092 = 4099 bytes, over the 4096 limit. The camera therefore
    // still has just the one write from the call before.
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 2, 0, v.data(), 1023));
    EXPECT_EQ(writes(0xC2, 0).size(), 1u);
}

TEST_F(CmdTest, ReadingSevenParametersTakesChunksOfThreeThreeOne) {
    ravik_param_item_t items[7] = {};
    // Parameter 40 + i gets i + 1 bytes of value 0x10 + i, so lengths and contents both reveal a
    // mix-up between items or chunks.
    for (int i = 0; i < 7; ++i) {
        uint8_t id = static_cast<uint8_t>(40 + i);
        std::vector<uint8_t> val(static_cast<size_t>(i + 1), static_cast<uint8_t>(0x10 + i));
        cam->set_param(id, val);
        items[i].param_id = id;
    }
    ASSERT_TRUE(ravik_param_batch_get(&dev, items, 7));
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(items[i].param_val_len, i + 1) << i;
        EXPECT_EQ(items[i].param_val[0], 0x10 + i) << i;
        // The byte behind the value must still be zero, so nothing beyond the reported length was
        // filled in.
        EXPECT_EQ(items[i].param_val[i + 1], 0) << i;
    }
    auto w = writes(0xC0, 4);
    ASSERT_EQ(w.size(), 3u);
    // Each item takes 20 bytes on the wire, so three items make 60. The last request holds only
    // the seventh item, whose id is 40 + 6 = 46.
    EXPECT_EQ(w[0].payload.size(), 60u);
    EXPECT_EQ(w[1].payload.size(), 60u);
    EXPECT_EQ(w[2].payload.size(), 20u);
    EXPECT_EQ(w[2].payload[0], 46);
}

TEST_F(CmdTest, ParameterIdTravelsAsItsLowByte) {
    ravik_param_item_t item{};
    // 0x105 & 0xFF is 5, and the camera answers parameter 5 with its serial number.
    item.param_id = 0x105;
    ASSERT_TRUE(ravik_param_batch_get(&dev, &item, 1));
    EXPECT_EQ(item.param_val_len, 7);
    EXPECT_EQ(memcmp(item.param_val, "SN00001", 7), 0);
    auto w = writes(0xC0, 4);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].payload[0], 5);

    item.param_id = 0x133;
    item.param_val_len = 2;
    item.param_val[0] = 0x34;
    item.param_val[1] = 0x12;
    ASSERT_TRUE(ravik_param_batch_set(&dev, &item, 1));
    auto s = writes(0xC0, 3);
    ASSERT_EQ(s.size(), 1u);
    // A set request carries the id, the length and the value in a fixed 20-byte item, even though
    // only two value bytes are used here.
    ASSERT_EQ(s[0].payload.size(), 20u);
    EXPECT_EQ(s[0].payload[0], 0x33);
    EXPECT_EQ(s[0].payload[1], 2);
    EXPECT_EQ(cam->param(0x33), (std::vector<uint8_t>{0x34, 0x12}));
}

// With a count of zero the null array is acceptable, and no transfer takes place.
TEST_F(CmdTest, ParameterCountZeroReadsNothing) {
    EXPECT_TRUE(ravik_param_batch_get(&dev, nullptr, 0));
    EXPECT_TRUE(cam->commands().empty());
}

TEST_F(CmdTest, BusyTwiceThenDoneSucceedsAfterThreeQueries) {
    // Two queries are answered busy and the third done, which gives 2 + 1 = 3 status commands for
    // a single write.
    cam->faults().busy_replies = 2;
    uint32_t v = 7;
    ASSERT_TRUE(ravik_reg_batch_write(&dev, 1, 3, &v, 1));
    EXPECT_EQ(cam->commands(0xB0).size(), 3u);
    EXPECT_EQ(cam->stats().busy_answers, 2u);
}

TEST_F(CmdTest, CameraBusyForEverFailsAtTheLimit) {
    // The limit is set without naming a device, so it also applies to later tests and is put back
    // right after the call. The check in between is an EXPECT, because a failing ASSERT would
    // return before the restore.
    ravik_ll_set_busy_limit_ms(200);
    cam->faults().busy_replies = 1000000;
    uint32_t v = 7;
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 3, &v, 1));
    ravik_ll_set_busy_limit_ms(30000);
    cam->faults().busy_replies = 0;
    EXPECT_TRUE(log_has("[ravik_ll_check_last_cmd] camera still busy after 200 ms\n"));
    EXPECT_TRUE(ravik_reg_batch_write(&dev, 1, 3, &v, 1));  // the device still works
}

TEST_F(CmdTest, StatusForAnotherCommandFails) {
    // The host sends 0xC0/3 but the status speaks of 0xC2/0. The log prints these in decimal: 194
    // is 0xC2 and 192 is 0xC0.
    cam->add_fault({.kind = CommandFault::Kind::mismatch,
                    .code = 0xC0,
                    .sub = 3,
                    .other_code = 0xC2,
                    .other_sub = 0});
    ravik_param_item_t item{};
    item.param_id = 30;
    item.param_val_len = 1;
    EXPECT_FALSE(ravik_param_batch_set(&dev, &item, 1));
    EXPECT_TRUE(
        log_has("[ravik_ll_check_last_cmd]  last cmd (t=194,v=0) is not as expect(t=192,v=3)"));
}

TEST_F(CmdTest, FailureStatusLogsTheCameraText) {
    cam->add_fault(
        {.kind = CommandFault::Kind::fail, .code = 0xC2, .sub = 0, .text = "register bus busy"});
    uint32_t v = 1;
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    EXPECT_TRUE(log_has("[ravik_ll_check_last_cmd] register bus busy\n"));
    // A command reported as failed must also have left the register alone.
    EXPECT_NE(cam->reg(1, 0), 1u);
}

TEST_F(CmdTest, FailureTextWithoutNulIsCutAtSixtyBytes) {
    // 80 characters overfill the 60-byte text field, so no terminator arrives and the library has
    // to bound the text itself.
    std::string text(80, 'x');
    cam->add_fault({.kind = CommandFault::Kind::fail, .code = 0xC2, .sub = 0, .text = text});
    uint32_t v = 1;
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    EXPECT_TRUE(log_has("[ravik_ll_check_last_cmd] " + std::string(60, 'x') + "\n"));
    EXPECT_FALSE(log_has(std::string(61, 'x')));
}

TEST_F(CmdTest, FailureInRegisterReadNamesThePhase) {
    // Both phases of a register read share code and sub; direction 1 picks the read phase, 0 would
    // pick the write phase.
    cam->add_fault({.kind = CommandFault::Kind::fail, .code = 0xC2, .sub = 1, .direction = 1});
    uint32_t v[4];
    EXPECT_FALSE(ravik_reg_batch_read(&dev, 1, 0, v, 4));
    EXPECT_TRUE(log_has("[ravik_ll_reg_read] read phase failed"));
}

struct ReplyCase {
    const char *name;
    CommandFault::Kind kind;
    int direction;
};

class BadReply : public CmdTest, public ::testing::WithParamInterface<ReplyCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

// Register reads whose reply is shorter or longer than asked fail and write nothing past the
// caller's buffer.
TEST_P(BadReply, RegisterReadFailsWithinItsBuffer) {
    // A delta of 4 is one register: three registers are 12 bytes, so the read replies have 8 or
    // 16. The fault is used up by the first command, which lets the second read succeed.
    cam->add_fault({.kind = GetParam().kind,
                    .code = 0xC2,
                    .sub = 1,
                    .direction = GetParam().direction,
                    .delta = 4});
    // The last two elements are sentinels. A 16-byte reply copied whole would overwrite v[3].
    uint32_t v[5] = {0, 0, 0, 0xCAFEF00D, 0xCAFEF00D};
    EXPECT_FALSE(ravik_reg_batch_read(&dev, 1, 0, v, 3));
    EXPECT_EQ(v[3], 0xCAFEF00Du);
    EXPECT_EQ(v[4], 0xCAFEF00Du);
    EXPECT_TRUE(log_has("[ravik_ll_exe_cmd] exe usb cmd failed:"));
    // The next command is served normally.
    EXPECT_TRUE(ravik_reg_batch_read(&dev, 1, 0, v, 3));
}

// The lambda's result becomes part of the test name, so case names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadReply,
    ::testing::Values(ReplyCase{"short_read", CommandFault::Kind::short_reply, 1},
                      ReplyCase{"long_read", CommandFault::Kind::long_reply, 1},
                      ReplyCase{"short_write", CommandFault::Kind::short_reply, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmdTest, ShortStatusReplyFailsTheQuery) {
    // A short transfer yields a byte count and not a libusb error code, so libusb_error_name has
    // no name for it and the log shows **UNKNOWN**.
    cam->add_fault({.kind = CommandFault::Kind::short_reply, .code = 0xB0, .delta = 10});
    uint32_t v = 1;
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    EXPECT_TRUE(log_has("exe usb cmd failed: **UNKNOWN**"));
}

TEST_F(CmdTest, LongParameterValueLengthIsCutToEighteen) {
    cam->set_param(50, std::vector<uint8_t>(18, 0x77));
    // Makes the camera claim a length above the 18 bytes an item can hold. Taken as it stands,
    // that length would lead callers past the end of param_val.
    cam->faults().param_len_over_18 = 1;
    ravik_param_item_t item{};
    item.param_id = 50;
    ASSERT_TRUE(ravik_param_batch_get(&dev, &item, 1));
    EXPECT_EQ(item.param_val_len, 18);
    EXPECT_EQ(item.param_val[17], 0x77);
}

struct UsbErrorCase {
    const char *name;
    CommandFault::Kind kind;
    const char *error_name;
};

class UsbError : public CmdTest, public ::testing::WithParamInterface<UsbErrorCase> {};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsbErrorCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(UsbError, TransferStatusBecomesLibusbError) {
    // The fault hits the USB transfer itself, unlike Kind::fail, where the transfer works and the
    // status reports the failure.
    cam->add_fault({.kind = GetParam().kind, .code = 0xC2, .sub = 0});
    uint32_t v = 1;
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    EXPECT_TRUE(log_has(std::string("exe usb cmd failed: ") + GetParam().error_name));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, UsbError,
    ::testing::Values(UsbErrorCase{"stall", CommandFault::Kind::stall, "LIBUSB_ERROR_PIPE"},
                      UsbErrorCase{"error", CommandFault::Kind::error, "LIBUSB_ERROR_IO"},
                      UsbErrorCase{"overflow", CommandFault::Kind::overflow,
                                   "LIBUSB_ERROR_OVERFLOW"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmdTest, CommandThatNeverCompletesFailsAfterAboutOneSecond) {
    cam->faults().hang_commands = 1;
    uint32_t v = 1;
    auto t0 = Clock::now();
    EXPECT_FALSE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
    auto took = Clock::now() - t0;
    // The lower bound proves that the call waited for its timeout instead of failing at once; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(log_has("exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"));
    // The timed-out request must be cancelled and collected, not left pending in the kernel.
    EXPECT_EQ(tb->usb_stats(*cam).pending_urbs, 0);
    // The device serves the next command.
    EXPECT_TRUE(ravik_reg_batch_write(&dev, 1, 0, &v, 1));
}

TEST_F(CmdTest, CaptureStopSendsOneByte) {
    // Calls the low-level function directly, so it takes dev.lldev and not the handle.
    ASSERT_TRUE(ravik_ll_cap_stop(dev.lldev));
    auto w = writes(0xC2, 5);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].payload, (std::vector<uint8_t>{0xC2}));
}

TEST_F(CmdTest, ResetTargetZeroReturnsTheCameraVerdict) {
    // The reset command itself is delivered; only its status reports failure, and that has to
    // reach the caller.
    cam->add_fault({.kind = CommandFault::Kind::fail, .code = 0xC0, .sub = 0});
    EXPECT_FALSE(ravik_dev_reset(&dev, 0));
}

}  // namespace
}  // namespace usb_test
