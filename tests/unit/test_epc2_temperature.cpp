// Temperature readout: frame-header words, the temperature parameter, the illumination channels
// and the chip readout from the temperature pixels with its register save and restore.
#include <cmath>

#include "driver/epc/pipeline.h"
#include "test_epc2_support.h"

using namespace epc2_test;

namespace {

// Exercises three sources of temperature: the words of a frame header, a parameter answered by a
// scripted transport, and raw pixels of a registered frame. Tests script the parameter through
// setParamWords and gParamOk, or pixels and registers through registerReadoutFrame and setTrims,
// then check the returned values together with the register writes the fake recorded. gParam and
// gParamOk are globals, so the fixture resets both before each test. A registered frame serves one
// readout and has to be registered again for the next.
ravik_param_item_t gParam;
bool gParamOk = true;

// Replaces the whole requested item, length included, with the scripted one. Items with other ids
// stay as passed and the call still succeeds; a scripted failure returns before touching any item.
bool tempParamGet(ravik_dev_t *, ravik_param_item_t *items, int count) {
    if (!gParamOk) return false;
    for (int i = 0; i < count; ++i) {
        if (items[i].param_id == RAVIK_PARAM_TEMPERATURE) items[i] = gParam;
    }
    return true;
}

const epc::BridgeTransport kTransport = {epc_test::fakeRead, epc_test::fakeWrite,
                                         epc_test::fakeReset, epc_test::fakeParamSet, tempParamGet};

// Stores each word low byte first, so 300 (0x012C) becomes 0x2C, 0x01. A negative len means two
// bytes per word; any other len is reported as it stands, which lets a test claim more bytes than
// it filled.
void setParamWords(std::initializer_list<int16_t> words, int len = -1) {
    gParam = {};
    gParam.param_id = RAVIK_PARAM_TEMPERATURE;
    int i = 0;
    for (int16_t w : words) {
        gParam.param_val[2 * i] = static_cast<uint8_t>(w & 0xFF);
        gParam.param_val[2 * i + 1] = static_cast<uint8_t>((w >> 8) & 0xFF);
        ++i;
    }
    gParam.param_val_len = static_cast<uint8_t>(len >= 0 ? len : 2 * i);
}

class Epc2Temp : public Epc2Test {
  protected:
    void SetUp() override {
        Epc2Test::SetUp();
        // Set after the base SetUp, so that tempParamGet answers parameter reads whatever
        // transport the base left in place, and before temperatureInit.
        epc::i2cSetTransport(&kTransport);
        gParamOk = true;
        setParamWords({});
        epc::temperatureInit();
    }

    // Registers a frame for the chip readout: samples at the sensors' pixels sum to `sum`.
    void registerReadoutFrame(int bytes, uint16_t perPixel) {
        frame_.assign(static_cast<size_t>(bytes / 2), 0);
        // Four 2 x 2 blocks, one per sensor. The second pair of a block lies 656 samples after the
        // first, as 326 and 982 do, which is two lines of 328.
        const int idx[16] = {0,   1,   656, 657, 326, 327, 982,  983,
                             328, 329, 984, 985, 654, 655, 1310, 1311};
        for (int i : idx) {
            // A 2624-byte frame has 1312 samples and holds all indices; the 48-byte frame of the
            // one-sensor test has 24 and takes just 0 and 1.
            if (i < bytes / 2) frame_[static_cast<size_t>(i)] = perPixel;
        }
        ravik_frame_t f = {};
        f.info.frame_size = static_cast<uint32_t>(bytes);
        f.frame_data = reinterpret_cast<uint8_t *>(frame_.data());
        epc::pruSetImage(&f);
    }

    // Fills registers from 0xE8 upward, a pair of bytes per sensor. The first byte of a pair sets
    // that sensor's offset, and 255 in either place keeps the default.
    void setTrims(std::initializer_list<uint8_t> t) {
        int r = 0xE8;
        for (uint8_t b : t) fake.regs[r++] = b;
    }

    std::vector<uint16_t> frame_;
};

TEST_F(Epc2Temp, FrameHeaderWords) {
    const uint8_t a[8] = {0x90, 0x01, 0x92, 0x01, 0x8E, 0x01, 0x94, 0x01};  // 400 402 398 404
    epc::temperatureSetTemperatureByFrameHeader(a);
    // These parts average the four words: 1604 / 4 = 401. The parts in the loop below report the
    // first word alone.
    for (int part : {2, 3}) {
        epc::configSetPartType(part);
        EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), 401);
    }
    for (int part : {4, 5, 0}) {
        epc::configSetPartType(part);
        EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), 400);
    }
    const uint8_t b[8] = {0xFF, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF};  // -1 -2 -2 -2
    epc::temperatureSetTemperatureByFrameHeader(b);
    epc::configSetPartType(2);
    // The sum -7 over 4 is -1.75 and truncates toward zero; an arithmetic shift would give -2.
    EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), -1);
    epc::temperatureSetTemperatureByFrameHeader(nullptr);  // ignored
    EXPECT_EQ(epc::temperatureGetTemperatureByFrameHeader(), -1);
}

TEST_F(Epc2Temp, IlluminationChannels) {
    EXPECT_EQ(epc::temperatureIlluminationFromAdc(1452), 250);
    EXPECT_EQ(epc::temperatureIlluminationFromAdc(1024), 1220);  // the adapter's fixed reading
    setParamWords({300, 302, 304, 306});
    epc::temperatureGetTemperature(epc::kChipAddress);
    EXPECT_EQ(epc::pipe().temperature.tempIllumination, 1220);
}

TEST_F(Epc2Temp, SensorTemperatureFromTheParameter) {
    setParamWords({300, 302, 304, 307});
    // The mean is 1213 / 4 = 303.25, with the fraction dropped.
    EXPECT_EQ(epc::temperatureGetTemperature(epc::kChipAddress), 303);
    epc::configSetPartType(4);
    EXPECT_EQ(epc::temperatureGetTemperature(epc::kChipAddress), 300);
    gParamOk = false;  // failed read: words 0
    epc::configSetPartType(2);
    EXPECT_EQ(epc::temperatureGetTemperature(epc::kChipAddress), 0);
}

// The return value counts the reported words plus two illumination entries: four words give 6, one
// gives 3, a failed read gives 2. The -7 fill reveals entries the call left alone.
TEST_F(Epc2Temp, AllTemperaturesPlaceTheIlluminationAfterTheWords) {
    int16_t out[8];
    std::fill(out, out + 8, -7);
    setParamWords({300, 302, 304, 306});
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, out), 6);
    EXPECT_EQ(std::vector<int16_t>(out, out + 8),
              (std::vector<int16_t>{300, 302, 304, 306, 1220, 1220, -7, -7}));

    std::fill(out, out + 8, -7);
    setParamWords({300});  // one word reported
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, out), 3);
    EXPECT_EQ(out[0], 300);
    EXPECT_EQ(out[1], 1220);
    EXPECT_EQ(out[2], 1220);

    // A camera reporting more words than four cannot push the pair past six entries.
    std::fill(out, out + 8, -7);
    setParamWords({1, 2, 3, 4, 5, 6, 7, 8, 9}, 18);
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, out), 6);
    EXPECT_EQ(out[4], 1220);
    EXPECT_EQ(out[6], -7);
    // 255 bytes would claim 127 words although two were filled; the result is still held to six
    // entries.
    setParamWords({1, 2}, 255);
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, out), 6);
    EXPECT_EQ(out[6], -7);

    gParamOk = false;
    std::fill(out, out + 8, -7);
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, out), 2);
    EXPECT_EQ(out[0], 1220);
    // Zero instead of the -7 fill: after a failed read the entries behind the pair are cleared.
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(epc::temperatureGetTemperatures(epc::kChipAddress, nullptr), 0);
}

TEST_F(Epc2Temp, ChipReadoutFromTheTemperaturePixels) {
    epc::pruSetDCS(1);
    // Sum of four pixels 4 x 3149: raw (12596 - 8192) / 4 = 1101.
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    setTrims({255, 255, 255, 130, 255, 140, 255, 150});
    const uint8_t window[6] = {0, 4, 1, 0x43, 6, 125};
    memcpy(&fake.regs[0x96], window, 6);
    fake.regs[0x94] = 0x85;
    int16_t t[4] = {};
    EXPECT_EQ(epc::temperatureGetTemperatureROI(epc::kChipAddress, t), 4);
    EXPECT_EQ(std::vector<int16_t>(t, t + 4), (std::vector<int16_t>{300, 301, 302, 303}));
    EXPECT_EQ(epc::pipe().temperature.tempChip, 301);
    // The readout window and size were set for the readout and restored afterwards.
    EXPECT_EQ(fake.writesTo(0x94), (std::vector<uint8_t>{0, 0x85}));
    EXPECT_EQ(fake.writesTo(0x99), (std::vector<uint8_t>{0x47, 0x43}));
    EXPECT_EQ(fake.writesTo(0x9A), (std::vector<uint8_t>{0x7C, 6}));
    EXPECT_EQ(fake.writesTo(0x9B), (std::vector<uint8_t>{0x7D, 125}));
    EXPECT_EQ(epc::pruGetNCols(), 320);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 120);

    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    EXPECT_DOUBLE_EQ(epc::temperatureGetAveragedChipTemperature(epc::kChipAddress), 30.15);
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    EXPECT_EQ(apiGetAveragedTemperature(epc::kChipAddress), 301);
}

TEST_F(Epc2Temp, TrimBytesOf255KeepTheDefaults) {
    epc::pruSetDCS(1);
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    setTrims({255, 255, 255, 255, 255, 255, 255, 255});
    int16_t t[4] = {};
    epc::temperatureGetTemperatureROI(epc::kChipAddress, t);
    EXPECT_EQ(std::vector<int16_t>(t, t + 4), (std::vector<int16_t>(4, 300)));
    // Offset trim 128: offset 1081, one raw unit more above it.
    setTrims({128, 255, 126, 255, 127, 255, 0, 255});
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    epc::temperatureGetTemperatureROI(epc::kChipAddress, t);
    // The offset falls as the trim byte rises, 1209 minus the byte: 128 gives 1081, 126 gives
    // 1083, 0 gives 1209.
    EXPECT_EQ(t[0], 303);  // (1101 - 1081) / 3.7424 + 25 = 30.34
    EXPECT_EQ(t[1], 298);  // 1083: 29.81
    EXPECT_EQ(t[2], 300);  // 1082
    // -38.6 tenths truncates toward zero to -38.
    EXPECT_EQ(t[3], -38);  // 1209: (1101 - 1209) / 3.7424 + 25 = -3.86
}

TEST_F(Epc2Temp, ChipReadoutRestoresReductionsAndMode) {
    epc::pruSetDCS(1);
    epc::pruSetColReduction(1);
    epc::pruSetRowReduction(3);
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    setTrims({255, 255, 255, 255, 255, 255, 255, 255});
    int16_t t[4] = {};
    EXPECT_EQ(epc::temperatureGetTemperatureROI(epc::kChipAddress, t), 4);
    EXPECT_EQ(t[0], 300);  // read without reduction
    EXPECT_EQ(epc::pruGetColReduction(), 2);
    EXPECT_EQ(epc::pruGetRowReduction(), 8);
    EXPECT_EQ(epc::pruGetNCols(), 160);
    EXPECT_EQ(epc::pruGetNRowsPerHalf(), 15);

    epc::pruSetRowReduction(4);
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    std::string out = captureStdout([&] { epc::temperatureGetTemperatureROI(32, t); });
    EXPECT_NE(out.find("WARNING: Invalid reduction."), std::string::npos);

    // In distance mode the readout takes one DCS in gray mode and goes back.
    epc::pruSetRowReduction(0);
    epc::pruSetColReduction(0);
    epc::pipe().chip.currentMode = 1;
    fake.params.clear();
    registerReadoutFrame(328 * 2 * 2 * 2, 3149);
    epc::temperatureGetTemperatureROI(epc::kChipAddress, t);
    EXPECT_EQ(t[0], 300);
    std::vector<int> modes;
    for (const auto &p : fake.params) {
        if (p.param_id == RAVIK_PARAM_FRAME_MODE) modes.push_back(p.param_val[0]);
    }
    EXPECT_EQ(modes, (std::vector<int>{0, 1}));
    EXPECT_EQ(epc::configGetCurrentMode(), 1);
    EXPECT_EQ(epc::pruGetNDCS(), 4);
}

TEST_F(Epc2Temp, Epc635ReadsOneSensorOfValueZero) {
    epc::configSetPartType(4);
    epc::pruInit();
    epc::pruSetDCS(1);
    registerReadoutFrame(12 * 2 * 2 * 1, 3149);
    setTrims({255, 255, 1, 1, 1, 1, 1, 1});
    // The nines show that a part with one sensor writes entry 0 and nothing behind it.
    int16_t t[4] = {9, 9, 9, 9};
    EXPECT_EQ(epc::temperatureGetTemperatureROI(epc::kChipAddress, t), 1);
    // A raw value of 0 against the default offset 1082 gives about -264.1 degrees, stored as
    // -2641.
    EXPECT_EQ(t[0], static_cast<int16_t>(std::trunc(((0 - 1082) / 3.7424012151 + 25) * 10)));
    EXPECT_EQ(t[1], 9);
    EXPECT_EQ(fake.writesTo(0x97), (std::vector<uint8_t>{0x9C, 4}));
    EXPECT_EQ(fake.writesTo(0x9B), (std::vector<uint8_t>{0x41, 125}));
}

TEST_F(Epc2Temp, GrayscalePixelsStayInsideTheImage) {
    epc::pipe().temperature.gTemperatureGrayscaleData[5] = 77;
    EXPECT_EQ(epc::temperatureGetGrayscalePixel(5), 77);
    EXPECT_EQ(epc::temperatureGetGrayscalePixel(-1), 0);
    EXPECT_EQ(epc::temperatureGetGrayscalePixel(epc::kMaxPixels), 0);
}

}  // namespace
