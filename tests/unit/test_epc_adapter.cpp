// Register bridge, frame source, saturation flag, line reader and board stand-ins.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_epc_fake.h"

using epc_test::EpcTest;

namespace {

// Pins the lowest layer against a fake device: register access through epc::i2c, the hand-over of
// frames from pruSetImage to pruGetImage, the saturation flag, the fixed board answers and the
// line reader. Bridge tests script fake.regs and the failure switches, then check status, access
// log and printed text, which captureStdout gathers by running a callable between the start and
// end of a capture. A registered frame is consumed by the next take; after that the source turns
// to the camera, and a null g_rk_dev makes that attempt fail. Much of the tested state is global
// in epc.
std::string captureStdout(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// ---- register bridge --------------------------------------------------------------------

TEST_F(EpcTest, BridgeRejectsAddressesOutOfRange) {
    uint8_t buf[4] = {};
    uint8_t *p = buf;
    // 128 is the first value that does not fit a seven-bit I2C address, and 256 the first that
    // does not fit a one-byte register address.
    std::string out = captureStdout([&] { EXPECT_EQ(epc::i2c(128, 'd', 0, 1, &p), -1); });
    EXPECT_NE(out.find("Device address is out of range."), std::string::npos);
    out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'r', 256, 1, &p), -1); });
    EXPECT_NE(out.find("Register address is out of range."), std::string::npos);
    // Both refusals happen before the transport is used.
    EXPECT_TRUE(fake.log.empty());
}

TEST_F(EpcTest, BridgeListsOneChip) {
    uint8_t buf[2] = {};
    uint8_t *p = buf;
    EXPECT_EQ(epc::i2c(32, 'd', 0, 0, &p), 0);
    EXPECT_EQ(buf[0], 32);
    // The list is closed by 255, so the buffer needs one byte more than the chips found, even
    // though the count passed is 0.
    EXPECT_EQ(buf[1], 255);
}

TEST_F(EpcTest, BridgeReadsConsecutiveRegistersOfTheChipTarget) {
    fake.regs[0x80] = 0x11;
    fake.regs[0x81] = 0x22;
    fake.regs[0x82] = 0x33;
    uint8_t buf[3] = {};
    uint8_t *p = buf;
    EXPECT_EQ(epc::i2c(32, 'r', 0x80, 3, &p), 0);
    // Three registers travel as one access with three values, not as three accesses.
    ASSERT_EQ(fake.log.size(), 1u);
    EXPECT_FALSE(fake.log[0].write);
    EXPECT_EQ(fake.log[0].base, 0x80u);
    EXPECT_EQ(fake.log[0].values.size(), 3u);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0x22);
    EXPECT_EQ(buf[2], 0x33);
}

TEST_F(EpcTest, BridgeWritesBytesWidened) {
    uint8_t buf[2] = {0xAB, 0xCD};
    uint8_t *p = buf;
    EXPECT_EQ(epc::i2c(32, 'w', 150, 2, &p), 0);
    EXPECT_EQ(fake.regs[150], 0xAB);
    EXPECT_EQ(fake.regs[151], 0xCD);
}

TEST_F(EpcTest, BridgeReportsRefusedAccessesAndLeavesTheBuffer) {
    uint8_t buf[1] = {0x5A};
    uint8_t *p = buf;
    fake.failRead = true;
    std::string out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'r', 1, 1, &p), -1); });
    EXPECT_NE(out.find("reg read faild!"), std::string::npos);
    // A refused read must not overwrite the caller's byte, so old contents remain and the status
    // is the only sign of failure.
    EXPECT_EQ(buf[0], 0x5A);
    fake.failWrite = true;
    out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'w', 1, 1, &p), -1); });
    EXPECT_NE(out.find("reg write fail!"), std::string::npos);
    fake.failReset = true;
    out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 's', 0, 0, &p), -1); });
    EXPECT_NE(out.find("reset tfc device failed!"), std::string::npos);
}

TEST_F(EpcTest, ModifyWritesTheReadBitsBackOrNothing) {
    struct Case {
        const char *name;
        bool failRead, failWrite;
        int result;
        std::vector<uint8_t> written;
    };
    const Case cases[] = {
        {"both succeed", false, false, 0, {0xFB}},  // 0xF3 with bit 3 set
        {"read fails", true, false, -1, {}},        // not 0x08 over the other bits
        {"write fails", false, true, -1, {}},
        {"both fail", true, true, -1, {}},
    };
    for (const Case &c : cases) {
        fake.regs[0x90] = 0xF3;
        fake.log.clear();
        fake.failRead = c.failRead;
        fake.failWrite = c.failWrite;
        EXPECT_EQ(epc::i2cModifyReg(epc::kChipAddress, 0x90, 0x08, 0x08), c.result) << c.name;
        EXPECT_EQ(fake.writesTo(0x90), c.written) << c.name;
        EXPECT_EQ(fake.regs[0x90], c.failRead || c.failWrite ? 0xF3 : 0xFB) << c.name;
    }
}

TEST_F(EpcTest, BridgeResetReloadAndUnknownOperations) {
    uint8_t buf[1] = {};
    uint8_t *p = buf;
    EXPECT_EQ(epc::i2c(32, 's', 0, 0, &p), 0);
    EXPECT_EQ(fake.resets, 1);
    // Reload does nothing but print its notice, yet counts as success; an unknown letter is an
    // error.
    std::string out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'l', 0, 0, &p), 0); });
    EXPECT_NE(out.find("uncompleted function : <i2c device reload>!"), std::string::npos);
    out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'x', 0, 0, &p), -1); });
    EXPECT_NE(out.find("Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' "
                       "(software reset) are allowed."),
              std::string::npos);
}

TEST_F(EpcTest, BridgeStagesLargeBlocksWholeAndRefusesWhatTheCountCannotCarry) {
    // Larger than any count accepted below, so each transfer stays inside the buffer.
    std::vector<uint8_t> buf(70000, 0x7E);
    uint8_t *p = buf.data();
    std::string out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'w', 0, 300, &p), 0); });
    // A block of 300 is announced as large but still goes out as one access.
    EXPECT_NE(out.find("rw much data: 300"), std::string::npos);
    ASSERT_EQ(fake.log.size(), 1u);
    EXPECT_EQ(fake.log[0].values.size(), 300u);
    fake.log.clear();
    // 65535 is the largest count 16 bits can carry. 65536 would wrap to 0 there, so it is refused
    // before any access, as is a negative count.
    captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'r', 0, 65535, &p), 0); });
    ASSERT_EQ(fake.log.size(), 1u);
    EXPECT_EQ(fake.log[0].values.size(), 65535u);
    fake.log.clear();
    captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'r', 0, 65536, &p), -1); });
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(epc::i2c(32, 'r', 0, -1, &p), -1);
}

TEST_F(EpcTest, DetachedBridgeFailsOnTheDevicePath) {
    epc::i2cSetTransport(nullptr);
    epc::pipe().bridge.dev = nullptr;
    uint8_t buf[1] = {};
    uint8_t *p = buf;
    std::string out = captureStdout([&] { EXPECT_EQ(epc::i2c(32, 'r', 0, 1, &p), -1); });
    EXPECT_NE(out.find("reg read faild!"), std::string::npos);
}

// ---- frame source -----------------------------------------------------------------------

TEST_F(EpcTest, GeometryByPartType) {
    struct Case {
        int part;
        int cols, rowsPerHalf, halves;
    } cases[] = {{2, 320, 120, 2}, {3, 320, 120, 2}, {4, 160, 60, 1}, {5, 160, 60, 1}};
    for (const Case &c : cases) {
        epc::configSetPartType(c.part);
        // Set to 2 beforehand, so the 4 expected below proves that pruInit resets the number of
        // DCS.
        epc::pruSetDCS(2);
        epc::pruInit();
        EXPECT_EQ(epc::pruGetNCols(), c.cols) << c.part;
        EXPECT_EQ(epc::pruGetNRowsPerHalf(), c.rowsPerHalf) << c.part;
        EXPECT_EQ(epc::pruGetNumberOfHalves(), c.halves) << c.part;
        EXPECT_EQ(epc::pruGetNDCS(), 4) << c.part;
    }
    epc::configSetPartType(2);
    epc::pruInit();
    epc::pruSetSize(320, 120);
    // 320 columns x 120 rows x 2 halves x 4 DCS x 2 bytes = 614400.
    EXPECT_EQ(epc::pruGetExpectedBytes(), 614400);
}

TEST_F(EpcTest, ReductionsDivideTheRawSize) {
    epc::pruSetSize(320, 120);
    // The setters take exponents and the getters return factors: 1 gives 2 and 2 gives 4, so 320 x
    // 120 becomes 160 x 30.
    epc::pruSetColReduction(1);
    epc::pruSetRowReduction(2);
    EXPECT_EQ(epc::pruGetColReduction(), 2);
    EXPECT_EQ(epc::pruGetRowReduction(), 4);
    EXPECT_EQ(epc::pruGetNCols(), 160);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 30);
    epc::pruSetColReduction(0);
    epc::pruSetRowReduction(0);
    // Full size comes back because the factor divides the raw size, not the result of an earlier
    // reduction.
    EXPECT_EQ(epc::pruGetNCols(), 320);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 120);
    // Exponents that would overflow the factor are bounded.
    epc::pruSetColReduction(40);
    // Exponent 40 is cut to 7, and 2 to the 7th is 128.
    EXPECT_EQ(epc::pruGetColReduction(), 128);
    epc::pruSetColReduction(0);
}

TEST_F(EpcTest, RegisteredFrameIsHandedOutOnceWithoutCopy) {
    static uint16_t raw[320 * 240 * 4];
    raw[0] = 1234;
    ravik_frame_t f = {};
    f.info.frame_size = sizeof raw;
    f.frame_data = reinterpret_cast<uint8_t *>(raw);
    epc::pruSetImage(&f);
    EXPECT_TRUE(epc::pruHasImage());
    uint16_t *data = nullptr;
    EXPECT_EQ(epc::pruGetImage(&data), 307200);
    EXPECT_EQ(data, raw);
    EXPECT_FALSE(epc::pruHasImage());
    // The second take finds no registration and goes to the (detached) camera.
    epc::pipe().bridge.dev = nullptr;
    std::string out = captureStdout([&] { EXPECT_EQ(epc::pruGetImage(&data), 307200); });
    EXPECT_NE(out.find(" get frame failed"), std::string::npos);
    EXPECT_EQ(data, reinterpret_cast<uint16_t *>(epc::pipe().frameSource.pruCaptureFb));
    // The buffer is read as 16-bit samples (and by the vector kernels).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    EXPECT_EQ(data[0], 0);
}

TEST_F(EpcTest, RegisteredFrameOfTheWrongSizeYieldsZeros) {
    static uint16_t raw[320 * 240];
    for (auto &v : raw) v = 77;
    ravik_frame_t f = {};
    f.info.frame_size = sizeof raw;  // 153600 bytes against 614400
    f.frame_data = reinterpret_cast<uint8_t *>(raw);
    epc::pruSetImage(&f);
    uint16_t *data = nullptr;
    std::string out = captureStdout([&] { EXPECT_EQ(epc::pruGetImage(&data), 307200); });
    EXPECT_NE(out.find(" wrong frame size: expect 614400, get 153600"), std::string::npos);
    EXPECT_EQ(data, reinterpret_cast<uint16_t *>(epc::pipe().frameSource.pruCaptureFb));
    // The calculation reads the buffer as samples, also with vector loads.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
    for (int i = 0; i < 307200; ++i) ASSERT_EQ(data[i], 0) << i;
    EXPECT_FALSE(epc::pruHasImage());
}

TEST_F(EpcTest, OversizedGeometryNeverHandsOutMoreThanTheBufferHolds) {
    epc::pruSetSize(2000, 2000);
    uint16_t *data = nullptr;
    epc::pipe().bridge.dev = nullptr;
    int n = 0;
    captureStdout([&] { n = epc::pruGetImage(&data); });
    EXPECT_EQ(n, static_cast<int>(epc::kPruCaptureFbBytes / 2));
    // The sorting variants bound themselves by the full pixel array.
    uint16_t *out = nullptr;
    captureStdout([&] { n = epc::calculationDistanceSorted(&out); });
    EXPECT_EQ(n, 328 * 252);
}

// ---- saturation -------------------------------------------------------------------------

TEST_F(EpcTest, SaturationFlagIsGatedByItsSwitch) {
    epc::saturationSet4DCS(1, 2, 4095, 3);
    EXPECT_TRUE(epc::pipe().saturation.saturation_flag);
    EXPECT_FALSE(epc::saturationCheck());
    epc::saturationEnable(true);
    EXPECT_TRUE(epc::saturationCheck());
    epc::saturationSet2DCS(4094, 0);
    EXPECT_FALSE(epc::saturationCheck());
    epc::saturationSet2DCS(0, 4095);
    EXPECT_TRUE(epc::saturationCheck());
    epc::saturationSet1DCS(4095);
    EXPECT_TRUE(epc::saturationCheck());
    epc::saturationSet1DCS(0x1FFF);  // tested unmasked
    EXPECT_FALSE(epc::saturationCheck());
}

// ---- board stand-ins --------------------------------------------------------------------

TEST(EpcBoard, FixedAnswers) {
    EXPECT_EQ(epc::adcOpen(0), 0);
    EXPECT_EQ(epc::adcOpen(7), 7);
    EXPECT_EQ(epc::adcOpen(8), -1);
    EXPECT_EQ(epc::adcOpen(-1), -1);
    EXPECT_EQ(epc::adcGetValue(2), 1024);
    EXPECT_EQ(epc::adcGetValueMillivolts(2), 450);
    EXPECT_EQ(epc::adcGetValueMicroAmpere(2, 0), -1);
    // 450 millivolts over 1000 ohms are 450 microamperes. A resistance of 0 cannot be divided by
    // and gives -1.
    EXPECT_EQ(epc::adcGetValueMicroAmpere(2, 1000), 450);
    EXPECT_EQ(epc::gpio_get_dir(3), 1);
    EXPECT_EQ(epc::gpio_set_val(3, 1), 0);
    EXPECT_EQ(epc::bbbLEDEnable(1, 1), 0);
}

// ---- line reader ------------------------------------------------------------------------

TEST(EpcLineReader, GrowsByDoublingAndKeepsTheDelimiter) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    const std::string longLine(300, 'x');
    fprintf(fp, "%s\nab\ntail", longLine.c_str());
    rewind(fp);
    char *line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(rk_getline(&line, &cap, fp), 301);
    // 300 characters, the newline and the terminating zero need 302 bytes, so the buffer grows
    // 128, 256, 512.
    EXPECT_EQ(cap, 512u);
    EXPECT_EQ(std::string(line), longLine + "\n");
    // The same buffer is reused for the shorter line; line and cap must be passed on together
    // because the reader may reallocate.
    EXPECT_EQ(rk_getline(&line, &cap, fp), 3);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(rk_getline(&line, &cap, fp), 4);  // last line without delimiter
    EXPECT_STREQ(line, "tail");
    EXPECT_EQ(rk_getline(&line, &cap, fp), -1);
    // The buffer belongs to the caller, also after the -1 at the end of the file.
    free(line);
    fclose(fp);
}

TEST(EpcLineReader, FreshBufferStartsAt128AndGrowsStepwise) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fprintf(fp, "%s", std::string(128, 'y').c_str());
    rewind(fp);
    char *line = nullptr;
    size_t cap = 0;
    // No 'z' occurs in the file, so reading ends at the end of the file and the text comes back
    // without a delimiter.
    EXPECT_EQ(rk_getdelim(&line, &cap, 'z', fp), 128);
    EXPECT_EQ(cap, 256u);  // fewer than 2 bytes left before the 128th character
    free(line);
    fclose(fp);
    fp = tmpfile();
    fprintf(fp, "%s", std::string(127, 'y').c_str());
    rewind(fp);
    line = nullptr;
    cap = 0;
    EXPECT_EQ(rk_getdelim(&line, &cap, 'z', fp), 127);
    EXPECT_EQ(cap, 128u);  // 127 characters and the terminating zero fit
    free(line);
    rewind(fp);
    line = nullptr;
    cap = 0;
    // Here the delimiter is the first character, which is kept and counted.
    EXPECT_EQ(rk_getdelim(&line, &cap, 'y', fp), 1);
    EXPECT_EQ(cap, 128u);
    free(line);
    fclose(fp);
}

TEST(EpcLineReader, MissingArgumentsAreInvalid) {
    char *line = nullptr;
    size_t cap = 0;
    // Cleared first, so that EINVAL can only come from the call that follows.
    errno = 0;
    EXPECT_EQ(rk_getline(&line, &cap, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(rk_getline(nullptr, &cap, stdin), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(EpcLineReader, BoundedReaderDropsWhatDoesNotFit) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    const std::string endless(1 << 20, 'x');
    fputs(("12 " + endless + "\nnext\n" + std::string(200, 'y')).c_str(), fp);
    rewind(fp);
    char *line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(rk_getline_bounded(&line, &cap, fp, 256), 255);
    EXPECT_EQ(cap, 256u);
    EXPECT_EQ(std::string(line, 3), "12 ");
    EXPECT_EQ(rk_getline_bounded(&line, &cap, fp, 256), 5);
    EXPECT_STREQ(line, "next\n");
    EXPECT_EQ(rk_getline_bounded(&line, &cap, fp, 256), 200);  // last line without delimiter
    EXPECT_EQ(rk_getline_bounded(&line, &cap, fp, 256), -1);
    EXPECT_EQ(cap, 256u);
    free(line);
    fclose(fp);
}
