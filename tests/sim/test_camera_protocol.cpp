// Camera model: command protocol, status record, parameters, registers and command faults.
#include <gtest/gtest.h>

#include "sim_host.h"

using namespace simtest;

namespace {

// The 63-byte status record holds the verdict in byte 0, the command code in byte 1, the sub-code
// in byte 2 and text from byte 3 on. Reading it must not overwrite it, or a host that polls would
// see its own query instead of the command it waits for.
TEST(CameraProtocol, StatusReportsTheLastCommandNotTheQuery) {
    Camera cam;
    Host h{cam};
    auto s = h.status();
    ASSERT_EQ(s.size(), 63u);
    EXPECT_EQ(s[0], kStatusDone);
    ASSERT_EQ(h.write(kCmdDev, 3, Host::item(42, {1, 2})).actual_length, 20);
    for (int i = 0; i < 3; ++i) {
        s = h.status();
        EXPECT_EQ(s[0], kStatusDone);
        EXPECT_EQ(s[1], kCmdDev);
        EXPECT_EQ(s[2], 3);
    }
    EXPECT_EQ(cam.stats().status_queries, 4u);
}

TEST(CameraProtocol, FailureCarriesTextWithOrWithoutNul) {
    Camera cam;
    Host h{cam};
    // The transfer itself succeeds even for an unknown code; the refusal shows only in the status
    // record read afterwards.
    ASSERT_EQ(h.write(0x77, 0, {1}).outcome, XferOutcome::ok);
    auto s = h.status();
    EXPECT_EQ(s[0], kStatusFail);
    EXPECT_EQ(s[1], 0x77);
    EXPECT_STREQ(reinterpret_cast<const char *>(&s[3]), "unknown command 0x77");

    // 70 characters are more than the 60 left in the record (63 - 3), so the text is cut and fills
    // it to the last byte. It must then be read by length, not as a C string.
    cam.add_fault({.kind = CommandFault::Kind::fail,
                   .code = kCmdReg,
                   .sub = 0,
                   .text = std::string(70, 'z')});
    EXPECT_FALSE(h.reg_write(2, 0, {5}));
    s = h.status();
    EXPECT_EQ(std::string(s.begin() + 3, s.end()), std::string(60, 'z'));  // no NUL inside
    EXPECT_EQ(cam.reg(2, 0), 0u);         // a refused command is not executed
    EXPECT_TRUE(h.reg_write(2, 0, {5}));  // the rule applied once
    EXPECT_EQ(cam.reg(2, 0), 5u);
}

TEST(CameraProtocol, BusyAnswersComeBeforeTheVerdict) {
    Camera cam;
    Host h{cam};
    cam.faults().busy_replies = 2;
    h.write(kCmdDev, 3, Host::item(20, {1}));
    EXPECT_EQ(h.status()[0], kStatusBusy);
    EXPECT_EQ(h.status()[0], kStatusBusy);
    EXPECT_EQ(h.status()[0], kStatusDone);
    // A busy rule on a command owes its answers to that command only.
    cam.add_fault({.kind = CommandFault::Kind::busy, .code = kCmdDev, .sub = 3, .delta = 3});
    // For a busy rule, delta is the number of busy answers, so three come before the verdict.
    h.write(kCmdDev, 3, Host::item(20, {1}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.status()[0], kStatusBusy);
    EXPECT_EQ(h.status()[0], kStatusDone);
    EXPECT_EQ(cam.stats().busy_answers, 5u);
}

TEST(CameraProtocol, MismatchNamesAnotherCommandOnce) {
    Camera cam;
    Host h{cam};
    cam.add_fault({.kind = CommandFault::Kind::mismatch,
                   .code = kCmdDev,
                   .sub = 3,
                   .other_code = kCmdReg,
                   .other_sub = 0});
    // The rule falsifies one status record. The second query names the true command again, so a
    // host that sees a foreign code can recover by asking once more.
    h.write(kCmdDev, 3, Host::item(20, {1}));
    auto s = h.status();
    EXPECT_EQ(s[1], kCmdReg);
    EXPECT_EQ(s[2], 0);
    s = h.status();
    EXPECT_EQ(s[1], kCmdDev);
    EXPECT_EQ(s[2], 3);
}

// Each row runs on its own camera, so nothing left over from one kind can reach the next. For rows
// that end in hang, stall, error or gone, only the outcome is compared and the zeros are not used.
TEST(CameraProtocol, TransferFaultsTable) {
    struct Case {
        CommandFault::Kind kind;
        XferOutcome outcome;
        int actual;  // for a 63-byte status read
        size_t bytes;
    } cases[] = {
        {CommandFault::Kind::hang, XferOutcome::hang, 0, 0},
        {CommandFault::Kind::stall, XferOutcome::stall, 0, 0},
        {CommandFault::Kind::error, XferOutcome::error, 0, 0},
        {CommandFault::Kind::gone, XferOutcome::gone, 0, 0},
        {CommandFault::Kind::overflow, XferOutcome::overflow, 63, 63},
        {CommandFault::Kind::short_reply, XferOutcome::ok, 61, 61},
        {CommandFault::Kind::long_reply, XferOutcome::ok, 65, 63},
    };
    for (const auto &c : cases) {
        Camera cam;
        Host h{cam};
        // The same delta of 2 goes to each kind and shows in two rows: short_reply gives 63 - 2 =
        // 61 bytes, long_reply reports 63 + 2 = 65 while only the 63 bytes asked for come back.
        cam.add_fault({.kind = c.kind, .code = kCmdStatus, .delta = 2});
        auto r = h.read(kCmdStatus, 0, 63);
        EXPECT_EQ(r.outcome, c.outcome) << int(c.kind);
        if (c.outcome == XferOutcome::ok || c.outcome == XferOutcome::overflow) {
            EXPECT_EQ(r.actual_length, c.actual) << int(c.kind);
            EXPECT_EQ(r.data.size(), c.bytes) << int(c.kind);
        }
        EXPECT_EQ(h.read(kCmdStatus, 0, 63).outcome, XferOutcome::ok);  // once only
    }
}

TEST(CameraProtocol, RuleSkipsAndCounts) {
    Camera cam;
    Host h{cam};
    // Direction 1 limits the rule to reads; the header writes in the loop have the same code and
    // sub and would otherwise use up skip and count. Read 0 is skipped, reads 1 and 2 stall, read
    // 3 finds the count spent.
    cam.add_fault({.kind = CommandFault::Kind::stall,
                   .code = kCmdReg,
                   .sub = 1,
                   .direction = 1,
                   .skip = 1,
                   .count = 2});
    std::vector<XferOutcome> seen;
    for (int i = 0; i < 4; ++i) {
        h.write(kCmdReg, 1, Host::reg_hdr(2, 0, 1));
        seen.push_back(h.read(kCmdReg, 1, 4).outcome);
    }
    EXPECT_EQ(seen, (std::vector<XferOutcome>{XferOutcome::ok, XferOutcome::stall,
                                              XferOutcome::stall, XferOutcome::ok}));
}

TEST(CameraProtocol, HangCommandsSwitch) {
    Camera cam;
    Host h{cam};
    cam.faults().hang_commands = 1;
    EXPECT_EQ(h.write(kCmdReg, 5, {0xC2}).outcome, XferOutcome::hang);
    EXPECT_EQ(h.write(kCmdReg, 5, {0xC2}).outcome, XferOutcome::ok);
}

TEST(CameraParams, IdentityAndStoredValues) {
    Camera cam({.product = "RVK-E2-0042", .serial = {1, 2, 3}, .chip = ChipKind::epc635});
    Host h{cam};
    std::vector<uint8_t> v;
    ASSERT_TRUE(h.param_get(kParamVendor, &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "RAVIK");
    ASSERT_TRUE(h.param_get(kParamProduct, &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "RVK-E2-0042");
    ASSERT_TRUE(h.param_get(kParamSerial, &v));
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(h.param_get(kParamChipInfo, &v));
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0] | v[1] << 8, 5);  // EPC635 part version
    ASSERT_TRUE(h.param_get(kParamTemperature, &v));
    EXPECT_EQ(v.size(), 8u);
    ASSERT_TRUE(h.param_get(99, &v));
    EXPECT_TRUE(v.empty());
    std::vector<uint8_t> big(18, 0xAB);
    ASSERT_TRUE(h.param_set(99, big));
    ASSERT_TRUE(h.param_get(99, &v));
    EXPECT_EQ(v, big);
}

TEST(CameraParams, ReadsTakeAtMostThreeItemsAndLengthsAreChecked) {
    Camera cam;
    Host h{cam};
    std::vector<uint8_t> four;
    for (uint8_t id : {2, 3, 5, 7}) {
        auto it = Host::item(id);
        four.insert(four.end(), it.begin(), it.end());
    }
    EXPECT_FALSE(h.exec(kCmdDev, 4, four));
    EXPECT_EQ(h.status_text(), "parameter get: at most 3 items");
    // Cutting at 60 bytes leaves three whole items, ids 2, 3 and 5. The answer keeps their order,
    // each at a multiple of 20.
    four.resize(60);
    ASSERT_TRUE(h.exec(kCmdDev, 4, four));
    auto r = h.read(kCmdDev, 4, 60);
    ASSERT_EQ(r.data.size(), 60u);
    EXPECT_EQ(r.data[0], 2);
    EXPECT_EQ(r.data[20], 3);
    EXPECT_EQ(r.data[40], 5);

    auto bad = Host::item(30);
    bad[1] = 19;
    EXPECT_FALSE(h.exec(kCmdDev, 3, bad));
    EXPECT_EQ(h.status_text(), "parameter 30: value length 19 above 18");

    // The answer now claims 19 value bytes in an item that holds 18. A reader that follows the
    // length byte would need 21 bytes of a 20-byte item.
    cam.faults().param_len_over_18 = 1;
    ASSERT_TRUE(h.exec(kCmdDev, 4, Host::item(2)));
    EXPECT_EQ(h.read(kCmdDev, 4, 20).data[1], 19);
}

TEST(CameraParams, DataUploadModeCanBeRefused) {
    Camera cam;
    Host h{cam};
    EXPECT_TRUE(h.param_set(kParamDevMode, {kDevModeDataUp}));
    EXPECT_EQ(cam.device_mode(), kDevModeDataUp);
    // Back to 0 first, so that the last check can tell a refused change from a mode left over.
    EXPECT_TRUE(h.param_set(kParamDevMode, {0}));
    cam.faults().refuse_data_mode = true;
    EXPECT_FALSE(h.param_set(kParamDevMode, {kDevModeDataUp}));
    EXPECT_EQ(cam.device_mode(), 0);
}

TEST(CameraParams, CalibrationInfoFollowsThePackage) {
    auto pkg = make_calibration_package(make_zip({{"a.txt", {1, 2, 3}}}), 7);
    Camera cam({.calibration_package = pkg});
    Host h{cam};
    std::vector<uint8_t> v;
    ASSERT_TRUE(h.param_get(kParamCalibInfo, &v));
    ASSERT_EQ(v.size(), 17u);
    // Byte 0 is the validity flag, byte 3 the second argument of make_calibration_package. The
    // sizes are stored low byte first: from byte 7 the whole package, from byte 11 the same less
    // 17 bytes.
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[3], 7);
    EXPECT_EQ(uint32_t(v[7] | v[8] << 8 | v[9] << 16), pkg.size());
    EXPECT_EQ(uint32_t(v[11] | v[12] << 8), pkg.size() - 17);
    cam.faults().calib_invalid = true;
    ASSERT_TRUE(h.param_get(kParamCalibInfo, &v));
    EXPECT_EQ(v[0], 0);
    Camera none;
    Host h2{none};
    ASSERT_TRUE(h2.param_get(kParamCalibInfo, &v));
    EXPECT_EQ(v, std::vector<uint8_t>(17, 0));
}

TEST(CameraRegisters, BlocksRoundTripAndReadsAreLimitedToSixteen) {
    Camera cam;
    Host h{cam};
    std::vector<uint32_t> v(100);
    // The values differ in their upper halves, for example v[10] is 0xA0007, so a register cut to
    // 16 bits or read from the wrong address would show.
    for (uint32_t i = 0; i < 100; ++i) v[i] = 0x10000u * i + 7;
    ASSERT_TRUE(h.reg_write(2, 500, v));
    // 7 header bytes and 100 registers of 4 bytes. The limit of 16 registers holds for reads, not
    // for writes.
    EXPECT_EQ(cam.commands(kCmdReg, 0).back().payload.size(), 407u);
    EXPECT_EQ(h.reg_read(2, 510, 16), std::vector<uint32_t>(v.begin() + 10, v.begin() + 26));
    EXPECT_TRUE(h.reg_read(2, 510, 17).empty());
    EXPECT_EQ(h.status_text(), "register read: 17 registers, at most 16");
    // The chip bus keeps bytes and ends at 255.
    ASSERT_TRUE(h.reg_write(1, 254, {0x1234, 0x56}));
    EXPECT_EQ(h.reg_read(1, 254, 2), (std::vector<uint32_t>{0x34, 0x56}));
    EXPECT_FALSE(h.reg_write(1, 255, {1, 2}));
    // Announced byte count must match the values sent.
    auto p = Host::reg_hdr(2, 0, 2);
    p.resize(p.size() + 4);
    EXPECT_FALSE(h.exec(kCmdReg, 0, p));
}

TEST(CameraCapture, StartStopAndTheStopByte) {
    Camera cam;
    Host h{cam};
    EXPECT_FALSE(h.exec(kCmdReg, 4, {0, 0}));
    ASSERT_TRUE(h.cap_start());
    EXPECT_TRUE(cam.capturing());
    // Stop is exactly one byte, 0xC2. With a trailing byte it is refused and the capture runs on,
    // but the log keeps it, so the valid stop is the second entry.
    EXPECT_FALSE(h.exec(kCmdReg, 5, {0xC2, 0}));
    EXPECT_TRUE(cam.capturing());
    ASSERT_TRUE(h.cap_stop());
    EXPECT_FALSE(cam.capturing());
    auto stops = cam.commands(kCmdReg, 5);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1].payload, std::vector<uint8_t>{0xC2});
}

TEST(CameraReset, TargetsAndBusEvents) {
    Camera cam;
    Host h{cam};
    std::vector<BusEvent> events;
    cam.set_bus_listener([&](BusEvent e) { events.push_back(e); });
    EXPECT_FALSE(h.exec(kCmdDev, 0, Host::le32(9)));
    EXPECT_TRUE(h.exec(kCmdDev, 0, Host::le32(5)));
    EXPECT_TRUE(events.empty());
    // Target 0: confirmed first, the board restarts after the status was reported.
    ASSERT_TRUE(h.cap_start());
    // A plain write, because the status read that exec adds is what sets off the restart, and the
    // state in between could not be checked. The capture ends already with the write.
    h.write(kCmdDev, 0, Host::le32(0));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(cam.capturing());
    EXPECT_EQ(h.status()[0], kStatusDone);
    EXPECT_EQ(events, std::vector<BusEvent>{BusEvent::board_restart});
    // Target 3 leaves the bus at once.
    h.write(kCmdDev, 0, Host::le32(3));
    EXPECT_EQ(events.back(), BusEvent::usb_reset);
    const auto st = cam.stats();
    EXPECT_EQ(st.target_resets[0], 1u);
    EXPECT_EQ(st.target_resets[3], 1u);
    EXPECT_EQ(st.target_resets[5], 1u);
    EXPECT_EQ(st.usb_resets, 1u);
    EXPECT_EQ(st.board_restarts, 1u);
}

TEST(CameraLog, RecordsEveryTransfer) {
    Camera cam;
    Host h{cam};
    // One param_set is a write followed by a status query, hence two log entries. The single value
    // byte still goes out as a 20-byte item.
    h.param_set(2, {'x'});
    auto log = cam.commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].code, kCmdDev);
    EXPECT_EQ(log[0].sub, 3);
    EXPECT_EQ(log[0].length, 20);
    EXPECT_EQ(log[0].payload.size(), 20u);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].code, kCmdStatus);
    EXPECT_EQ(cam.commands(kCmdStatus).size(), 1u);
    cam.clear_commands();
    EXPECT_TRUE(cam.commands().empty());
}

TEST(CameraEpc, InformationMemoryDllAndClocks) {
    Camera cam({.product = "RVK-E1-0001", .chip_info = ChipInfo{3, 0x1234, 0x0456}});
    Host h{cam};
    EXPECT_EQ(h.reg_read(1, 129, 2), (std::vector<uint32_t>{0, 23}));
    // Register 17 takes the address in the information memory; each read of register 18 returns
    // one byte and moves on, so seven reads of the same register give seven successive bytes.
    ASSERT_TRUE(h.reg_write(1, 17, {245}));
    std::vector<uint32_t> info;
    for (int i = 0; i < 7; ++i) info.push_back(h.reg_read(1, 18, 1).at(0));
    // The 16-bit chip-info fields appear high byte first here, 0x0456 as 0x04, 0x56 and 0x1234 as
    // 0x12, 0x34, whereas the chip-info parameter sends the low byte first.
    EXPECT_EQ(info, (std::vector<uint32_t>{2, 0x04, 0x56, 0x12, 0x34, 3, 9}));
    cam.set_dll_result(3, {0x00, 0xFF, 0x00, 0x01, 0x02, 0x05});
    // After this write register 112 shows the first argument of set_dll_result and registers 116
    // to 121 its six bytes.
    ASSERT_TRUE(h.reg_write(1, 164, {1}));
    EXPECT_EQ(h.reg_read(1, 112, 1), std::vector<uint32_t>{3});
    EXPECT_EQ(h.reg_read(1, 116, 6), (std::vector<uint32_t>{0x00, 0xFF, 0x00, 0x01, 0x02, 0x05}));
    EXPECT_EQ(h.reg_read(1, 0xE8, 8), std::vector<uint32_t>(8, 127));
}

}  // namespace
