// CRC of the data chunks and the byte layout of the data action records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ravik/ravik_data.h"
#include "ravik_data.h"

namespace {

// Pins down the CRC of the data chunks, the exact bytes of the records exchanged with the camera,
// and the results of calls made without an open one. The CRC tests combine fixed values with
// properties that hold for other inputs. The record tests copy structs to or from byte arrays, so
// they depend on field order, packing and a little-endian host. No test here needs a device.
struct crc_case {
    const char *what;
    std::vector<uint8_t> data;
    uint16_t crc;
};

std::vector<uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

// Values wrap after 255, so the content repeats with a period of 256 bytes.
std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

TEST(DataCrc, KnownValues) {
    // The first row is the well-known check value of CRC-16/XMODEM: polynomial 0x1021, start value
    // 0, no reflection. With that start value, zero bytes leave the CRC at 0 whatever their
    // number. The last row uses the largest length a uint16_t can pass.
    const crc_case cases[] = {
        {"check string", bytes_of("123456789"), 0x31C3},
        {"empty", {}, 0x0000},
        {"one letter", bytes_of("A"), 0x58E5},
        {"zeros keep the initial value", std::vector<uint8_t>(1018, 0), 0x0000},
        {"ramp over four periods", ramp(1024), 0xC2E0},
        {"largest length", std::vector<uint8_t>(65535, 0xFF), 0x1EF0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(al_data_calc_crc(c.data.data(), static_cast<uint16_t>(c.data.size())), c.crc)
            << c.what;
    }
}

// The CRC appended most significant byte first leaves a zero remainder: this catches a
// reflected or byte-swapped table as well as a wrong polynomial.
TEST(DataCrc, AppendedCrcLeavesZero) {
    for (size_t n : {1u, 7u, 1017u, 1018u}) {
        std::vector<uint8_t> v = ramp(n);
        // Scrambling makes the first byte 11 instead of 0. Without it, the case n = 1 would be a
        // single zero byte, whose CRC is 0 under almost any table.
        for (auto &b : v) {
            b = static_cast<uint8_t>(b * 37 + 11);
        }
        const uint16_t c = al_data_calc_crc(v.data(), static_cast<uint16_t>(v.size()));
        v.push_back(static_cast<uint8_t>(c >> 8));
        v.push_back(static_cast<uint8_t>(c & 0xFF));
        EXPECT_EQ(al_data_calc_crc(v.data(), static_cast<uint16_t>(v.size())), 0) << n;
    }
}

TEST(DataCrc, OneFlippedBitChangesTheCrc) {
    std::vector<uint8_t> v = ramp(1018);
    const uint16_t ref = al_data_calc_crc(v.data(), 1018);
    v[517] ^= 0x10;
    EXPECT_NE(al_data_calc_crc(v.data(), 1018), ref);
}

template <typename T>
std::vector<uint8_t> image_of(const T &rec) {
    // The whole object is copied, so padding inserted by the compiler would lengthen or shift the
    // image and fail the comparison.
    std::vector<uint8_t> v(sizeof(T));
    memcpy(v.data(), &rec, sizeof(T));
    return v;
}

TEST(DataRecords, InfoLayout) {
    // The bytes of version, size and addr all differ, so swapped fields or a wrong byte order show
    // up; the unset tail must be zero.
    al_data_info_t info = {};
    info.type = 0x05;
    info.version = 0x0102;
    info.size = 0x03040506;
    info.addr = 0x0708090A;
    const std::vector<uint8_t> want = {0x05, 0x00, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                       0x0A, 0x09, 0x08, 0x07, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(image_of(info), want);
}

TEST(DataRecords, StartLayout) {
    al_act_start_t s = {};
    s.type = 0x02;
    s.version = 0xA1B2;
    // 2037 is 0x07F5, stored as F5 07 00 00 from offset 4.
    s.size = 2037;
    const std::vector<uint8_t> want = {0x02, 0x00, 0xB2, 0xA1, 0xF5, 0x07,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(image_of(s), want);
}

TEST(DataRecords, EraseLayoutIsPacked) {
    // The size begins at offset 1, directly after the one-byte type; natural alignment would move
    // it to offset 4. The chunk size 1018 (0x03FA) follows at offset 5.
    al_act_erase_t e = {};
    e.type = 0x07;
    e.size = 0x00112233;
    e.chunk_size = AL_CHUNK_SIZE;
    const std::vector<uint8_t> want = {0x07, 0x33, 0x22, 0x11, 0x00, 0xFA, 0x03,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(image_of(e), want);
}

TEST(DataRecords, AckAndChunkLayout) {
    // The first four bytes are the little-endian next value, 0x102, and the status follows at
    // offset 4. The record must not be longer than these 13 bytes, as sizeof(ack) bytes are copied
    // from them.
    const uint8_t wire[13] = {0x02, 0x01, 0x00, 0x00, AL_ACK_DOWNLOAD, 9, 9, 9, 9, 9, 9, 9, 9};
    al_act_ack_t ack;
    memcpy(&ack, wire, sizeof(ack));
    EXPECT_EQ(ack.next, 0x102u);
    EXPECT_EQ(ack.status, AL_ACK_DOWNLOAD);

    al_act_chunk_t c = {};
    c.crc = 0x31C3;
    c.len = 1018;
    const std::vector<uint8_t> want = {0xC3, 0x31, 0xFA, 0x03, 0x00, 0x00};
    EXPECT_EQ(image_of(c), want);
    EXPECT_EQ(offsetof(al_act_chunk_t, len), 2u);
}

// Without a camera nothing may be sent, and bad lengths are refused before any exchange.
TEST(DataArgs, RefusedWithoutExchange) {
    al_act_start_t s = {};
    al_act_ack_t ack = {};
    // Failure looks different from call to call: sending returns -1, while reading returns 0, as
    // for no bytes read.
    EXPECT_EQ(al_data_send_action_info(nullptr, AL_ACT_START, &s, nullptr), -1);
    EXPECT_EQ(al_data_read_action_info(nullptr, AL_ACT_ACK, &ack), 0);

    // One byte larger than the maximum, so that the length tried next still lies within the
    // buffer.
    uint8_t buf[AL_PAYLOAD_MAX + 1] = {};
    EXPECT_FALSE(al_get_data_payload(nullptr, buf, AL_PAYLOAD_MAX + 1));
    EXPECT_FALSE(al_get_data_payload(nullptr, buf, 0));
    EXPECT_FALSE(al_get_data_payload(nullptr, buf, -1));
    EXPECT_FALSE(al_get_data_payload(nullptr, nullptr, 10));

    al_data_info_t info = {};
    EXPECT_FALSE(al_get_data_info(nullptr, 0, &info, 17));
    EXPECT_FALSE(al_get_data_info(nullptr, 0, nullptr, 16));

    EXPECT_EQ(ravik_bin_data_write(nullptr, 5, 2, 0, "x.bin"), -1);
    EXPECT_EQ(ravik_bin_data_read(nullptr, 5, "x.bin"), -1);
}

TEST(DataArgs, PublicCallsNeedAnOpenHandle) {
    EXPECT_EQ(ravik_data_download(nullptr, "x.bin", 5, 2, 0), -1);
    EXPECT_EQ(ravik_firmware_upgrade(nullptr, 0, 2, "x.bin"), -1);
    EXPECT_EQ(ravik_data_upload(nullptr, 5, nullptr), -1);

    ravik_dev_t never_opened = {};
    EXPECT_EQ(ravik_data_download(&never_opened, "x.bin", 5, 2, 0), -1);
    EXPECT_EQ(ravik_firmware_upgrade(&never_opened, 0, 2, "x.bin"), -1);
    EXPECT_EQ(ravik_data_upload(&never_opened, 5, "x.bin"), -1);
    // A refused call must not leave the handle marked busy.
    EXPECT_FALSE(never_opened.busy);
}

}  // namespace
