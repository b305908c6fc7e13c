// Camera model: flash blocks and data actions (information, start, erase, acknowledgements,
// chunks, payload reads).
#include <gtest/gtest.h>

#include "sim_host.h"

using namespace simtest;

namespace {

struct Ack {
    uint32_t next;
    uint8_t status;
};

// Adds the data actions on top of Host. A download runs start, ack, erase, acks until erasing
// ends, then a chunk and an ack per piece; an upload runs info, then piece until it returns empty.
struct DataHost : Host {
    Ack ack() {
        EXPECT_TRUE(exec(kCmdData, 4, std::vector<uint8_t>(13, 0)));
        auto r = read(kCmdData, 4, 13);
        EXPECT_EQ(status()[0], kStatusDone);
        // Bytes 0 to 3 hold the index of the chunk the camera wants next, low byte first; byte 4
        // holds the status.
        return {uint32_t(r.data[0] | r.data[1] << 8 | r.data[2] << 16 | r.data[3] << 24),
                r.data[4]};
    }
    std::vector<uint8_t> info(uint8_t type) {
        std::vector<uint8_t> q(16, 0);
        q[0] = type;
        EXPECT_TRUE(exec(kCmdData, 0, q));
        auto r = read(kCmdData, 0, 16);
        EXPECT_EQ(status()[0], kStatusDone);
        return r.data;
    }
    // True means the write was taken, not that the camera agreed: a refusal shows up in the next
    // ack.
    bool start(uint8_t type, uint16_t version, uint32_t size) {
        std::vector<uint8_t> p(12, 0);
        p[0] = type;
        p[2] = uint8_t(version);
        p[3] = uint8_t(version >> 8);
        auto s = le32(size);
        std::copy(s.begin(), s.end(), p.begin() + 4);
        return exec(kCmdData, 1, p);
    }
    bool erase(uint8_t type, uint32_t size) {
        std::vector<uint8_t> p{type};
        // The record is 13 bytes: the type, then size, chunk length 1018 and zero as 32-bit
        // values.
        for (uint32_t v : {size, 1018u, 0u}) {
            auto b = le32(v);
            p.insert(p.end(), b.begin(), b.end());
        }
        return exec(kCmdData, 7, p);
    }
    bool chunk(const uint8_t *d, uint32_t n, bool bad_crc = false) {
        // Flipping the lowest bit guarantees a mismatch with the payload. The chunk carries no
        // index of its own, so the sender learns from the next ack whether it counted.
        const uint16_t crc = uint16_t(crc16_xmodem(d, n) ^ (bad_crc ? 1 : 0));
        std::vector<uint8_t> p{uint8_t(crc), uint8_t(crc >> 8)};
        auto b = le32(n);
        p.insert(p.end(), b.begin(), b.end());
        p.insert(p.end(), d, d + n);
        return exec(kCmdData, 6, p);
    }
    std::vector<uint8_t> piece(uint32_t n) {
        std::vector<uint8_t> q(12, 0);
        auto b = le32(n);
        std::copy(b.begin(), b.end(), q.begin() + 4);
        if (!exec(kCmdData, 17, q)) return {};
        auto r = read(kCmdData, 17, uint16_t(n));
        if (status()[0] == kStatusFail) return {};
        return r.data;
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // i * 31 alone repeats after 256 bytes; adding i >> 8 makes v[0] 0 but v[256] 1, so data
    // stored at a wrong offset is more likely to show.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + (i >> 8));
    return v;
}

TEST(CameraData, Crc16Xmodem) {
    EXPECT_EQ(crc16_xmodem(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
}

TEST(CameraData, DownloadStoresTheBlock) {
    Camera cam({.firmware_version = 2, .erase_acks = 3});
    DataHost h{{cam}};
    auto inf = h.info(0);
    EXPECT_EQ(inf[2] | inf[3] << 8, 2);
    EXPECT_EQ(uint32_t(inf[4] | inf[5] << 8), 4096u);

    // 2037 is 2 * 1018 + 1, so the last chunk holds a single byte.
    const auto data = pattern(2037);
    ASSERT_TRUE(h.start(5, 1, 2037));
    Ack a = h.ack();
    EXPECT_EQ(a.next, 0u);
    EXPECT_EQ(a.status, kAckReady);
    ASSERT_TRUE(h.erase(5, 2037));
    // erase_acks = 3 makes three acks report erasing before the download state appears.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.ack().status, kAckErasing);
    a = h.ack();
    EXPECT_EQ(a.status, kAckDownload);
    EXPECT_EQ(a.next, 0u);
    const uint32_t lens[] = {1018, 1018, 1};
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(h.chunk(data.data() + k * 1018, lens[k]));
        a = h.ack();
        EXPECT_EQ(a.next, k + 1);
        EXPECT_EQ(a.status, kAckDownload);
    }
    auto b = cam.flash_block(5);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->version, 1);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(cam.stats().chunks_received, 3u);
    inf = h.info(5);
    EXPECT_EQ(uint32_t(inf[4] | inf[5] << 8), 2037u);
}

TEST(CameraData, BadCrcAndAckFaultsRepeatOrSkipTheIndex) {
    Camera cam({.erase_acks = 0});
    DataHost h{{cam}};
    const auto data = pattern(3 * 1018);
    ASSERT_TRUE(h.start(6, 1, uint32_t(data.size())));
    h.ack();
    ASSERT_TRUE(h.erase(6, uint32_t(data.size())));
    EXPECT_EQ(h.ack().status, kAckDownload);
    ASSERT_TRUE(h.chunk(data.data(), 1018, true));
    EXPECT_EQ(h.ack().next, 0u);  // not taken
    ASSERT_TRUE(h.chunk(data.data(), 1018));
    EXPECT_EQ(h.ack().next, 1u);
    // After chunk 1 the index would be 2; the fault makes the ack say 3.
    cam.faults().ack_skip_at = 1;
    ASSERT_TRUE(h.chunk(data.data() + 1018, 1018));
    EXPECT_EQ(h.ack().next, 3u);
    // Here the ack names chunk 2 again even though its data and checksum were good.
    cam.faults().ack_repeat_at = 2;
    ASSERT_TRUE(h.chunk(data.data() + 2036, 1018));
    EXPECT_EQ(h.ack().next, 2u);
    EXPECT_FALSE(cam.flash_block(6).has_value());
    cam.faults().ack_bad_status = 9;
    EXPECT_EQ(h.ack().status, 9);
}

TEST(CameraData, StartRulesAndRefusals) {
    Camera cam({.firmware_version = 5});
    DataHost h{{cam}};
    // Type 0 is compared with the running firmware version: 5 against 5 is refused, 6 is accepted.
    ASSERT_TRUE(h.start(0, 5, 100));  // the write is taken; the ack refuses
    EXPECT_EQ(h.ack().status, kAckRefused);
    EXPECT_FALSE(h.erase(0, 100));
    ASSERT_TRUE(h.start(0, 6, 100));
    EXPECT_EQ(h.ack().status, kAckReady);
    cam.faults().refuse_erase = true;
    EXPECT_FALSE(h.erase(0, 100));
    cam.faults().refuse_erase = false;
    EXPECT_FALSE(h.erase(0, 99));  // size differs from the start record
    // Succeeds without a new start, so the two refused erases left the accepted start in force.
    ASSERT_TRUE(h.erase(0, 100));
    cam.faults().refuse_start = true;
    ASSERT_TRUE(h.start(7, 1, 100));
    EXPECT_EQ(h.ack().status, kAckRefused);
    auto chunk = pattern(10);
    EXPECT_FALSE(h.chunk(chunk.data(), 10));  // no download running
}

TEST(CameraData, UploadHandsOutConsecutivePieces) {
    Camera cam;
    DataHost h{{cam}};
    const auto data = pattern(1000);
    cam.set_flash_block(9, FlashBlock{.version = 3, .addr = 0x8000, .data = data});
    auto inf = h.info(9);
    EXPECT_EQ(inf[0], 9);
    EXPECT_EQ(inf[2], 3);
    EXPECT_EQ(uint32_t(inf[4] | inf[5] << 8), 1000u);
    EXPECT_EQ(uint32_t(inf[8] | inf[9] << 8), 0x8000u);
    std::vector<uint8_t> got;
    // 450 + 450 + 100 uses up the 1000 bytes, which lets the next one-byte request test the end of
    // the block.
    for (uint32_t n : {450u, 450u, 100u}) {
        auto p = h.piece(n);
        ASSERT_EQ(p.size(), n);
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(h.piece(1).empty());  // end of block
    // Asking for the information again rewinds the upload to the first byte.
    h.info(9);
    EXPECT_EQ(h.piece(10), std::vector<uint8_t>(data.begin(), data.begin() + 10));
    std::vector<uint8_t> q(12, 0);
    q[4] = 0xC3;  // 451
    q[5] = 0x01;
    // exec is called directly because piece could not tell a refused request from a failed read.
    EXPECT_FALSE(h.exec(kCmdData, 17, q));
    inf = h.info(12);
    EXPECT_EQ(uint32_t(inf[4] | inf[5] << 8 | inf[6] << 16 | uint32_t(inf[7]) << 24), 0xFFFFFFFFu);
}

}  // namespace
