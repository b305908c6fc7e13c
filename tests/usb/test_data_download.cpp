// Downloads into the virtual camera's flash through the real libusb: chunking, version rule,
// acknowledgement handling, the per-type finish and the failures that must stop a download.
#include <cstring>

#include "usb/data_fixture.h"

namespace data_test {
namespace {

class Download : public DataTransfer {};

// Chunk payloads (header + data) the camera received, in order.
std::vector<std::vector<uint8_t>> chunk_payloads(const std::vector<Command> &cmds) {
    std::vector<std::vector<uint8_t>> out;
    for (auto &c : cmds) out.push_back(c.payload);
    return out;
}

// One file size and the data lengths its chunks must have. A chunk carries at most 1018 data
// bytes, so 2037 splits into 1018, 1018 and 1.
struct ChunkCase {
    size_t size;
    std::vector<uint32_t> lengths;
};

TEST_F(Download, ChunksAtTheBoundaries) {
    const ChunkCase cases[] = {
        {1, {1}}, {1018, {1018}}, {1019, {1018, 1}}, {2036, {1018, 1018}}, {2037, {1018, 1018, 1}},
    };
    cfg.firmware_version = 3;
    open();
    // Above the camera's version 3, and raised once a round so that the stored block can be told
    // from the previous round's.
    uint16_t version = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        cam->clear_commands();
        const auto data = pattern(c.size, static_cast<uint32_t>(c.size));
        const std::string file = write_file("block.bin", data);
        ASSERT_EQ(ravik_data_download(&dev, file.c_str(), 5, version, 0x1234), 1);

        const auto chunks = chunk_payloads(data_cmds(AL_ACT_CHUNK, true));
        ASSERT_EQ(chunks.size(), c.lengths.size());
        size_t off = 0;
        // A chunk payload is a 2-byte checksum and a 4-byte length, both little-endian, then the
        // data: a full chunk is 6 + 1018 = 1024 bytes. The checksum covers the data of its own
        // chunk only, so off moves on by the length just checked.
        for (size_t k = 0; k < chunks.size(); k++) {
            const auto &p = chunks[k];
            ASSERT_EQ(p.size(), 6 + c.lengths[k]) << "chunk " << k;
            EXPECT_EQ(le32(p, 2), c.lengths[k]);
            const uint16_t crc = uint16_t(p[0] | p[1] << 8);
            EXPECT_EQ(crc, al_data_calc_crc(data.data() + off, uint16_t(c.lengths[k])));
            EXPECT_EQ(0, memcmp(p.data() + 6, data.data() + off, c.lengths[k]));
            off += c.lengths[k];
        }

        // The start and erase records announce the block as the camera will store it.
        const auto start = data_cmds(AL_ACT_START, true);
        // Type is in byte 0, version in bytes 2 and 3, total size from byte 4. The last round has
        // version 14 and 2037 bytes, so these read 14, 0 and 245, 7, 0, 0.
        ASSERT_EQ(start.size(), 1u);
        ASSERT_EQ(start[0].payload.size(), 12u);
        EXPECT_EQ(start[0].payload[0], 5);
        EXPECT_EQ(start[0].payload[2] | start[0].payload[3] << 8, version);
        EXPECT_EQ(le32(start[0].payload, 4), c.size);
        const auto erase = data_cmds(AL_ACT_ERASE, true);
        ASSERT_EQ(erase.size(), 1u);
        ASSERT_EQ(erase[0].payload.size(), 13u);
        // The erase record holds the total size from byte 1 and the chunk data size from byte 5,
        // which is 1018 even for a 1-byte file.
        EXPECT_EQ(le32(erase[0].payload, 1), c.size);
        EXPECT_EQ(le32(erase[0].payload, 5), 1018u);

        // The information query asks about type 0, whatever block is written.
        const auto info = data_cmds(AL_ACT_DATA_INFO, true);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].payload.at(0), 0);

        const auto block = cam->flash_block(5);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->data, data);
        EXPECT_EQ(block->version, version);
        version++;
    }
    EXPECT_TRUE(sleeps().empty()) << "type 5 needs no final wait";
    EXPECT_EQ(cam->stats().target_resets[0], 0u);
    EXPECT_FALSE(dev.busy);
}

TEST_F(Download, VersionNotNewerIsRefusedBeforeAnythingIsSent) {
    cfg.firmware_version = 5;
    open();
    const std::string file = write_file("fw.bin", pattern(3000));
    // Equal, older and zero: a version must be greater than the camera's. In the log, Target is
    // the camera's version and Now the requested one, hence Target:5,Now:4 for a request of 4.
    for (uint16_t v : {5, 4, 0}) {
        cam->clear_commands();
        EXPECT_EQ(ravik_data_download(&dev, file.c_str(), 5, v, 0), -1) << v;
        EXPECT_TRUE(data_cmds(AL_ACT_START, true).empty()) << v;
        EXPECT_TRUE(data_cmds(AL_ACT_ERASE, true).empty()) << v;
    }
    EXPECT_TRUE(logged("[ravik_bin_data_write] Wrong version(Target:5,Now:5)\n"));
    EXPECT_TRUE(logged("[ravik_bin_data_write] Wrong version(Target:5,Now:4)\n"));
}

TEST_F(Download, RepeatedChunkIndexStopsTheDownload) {
    cfg.firmware_version = 1;
    open();
    // Chunk indexes start at 0, so the fault hits the second of three chunks (1018, 1018 and 1
    // bytes) and the third must never go out.
    cam->faults().ack_repeat_at = 1;
    const std::string file = write_file("fw.bin", pattern(2037));
    EXPECT_EQ(ravik_firmware_upgrade(&dev, 0, 2, file.c_str()), -1);
    // Chunk 1 was not taken; it is not sent again, and nothing follows.
    EXPECT_EQ(data_cmds(AL_ACT_CHUNK, true).size(), 2u);
    EXPECT_TRUE(logged("[ravik_bin_data_write] Data transfer failed A.indx1, 1\n"));
    EXPECT_TRUE(logged("[ravik_bin_data_write] data upgrade failed!\n"));
    // After success type 0 ends in a restart and a wait; a failed download must do neither, and
    // must give the busy flag back.
    EXPECT_EQ(cam->stats().target_resets[0], 0u);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_FALSE(dev.busy);
}

struct FailCase {
    const char *what;
    void (*arm)(Camera &);
    const char *message;  // besides "data upgrade failed!"
    size_t chunks_sent;   // of a 3-chunk file
};

TEST_F(Download, CameraFaultsStopTheDownload) {
    const FailCase cases[] = {
        {"ack skips a chunk", [](Camera &c) { c.faults().ack_skip_at = 0; },
         "Data transfer failed B.\n", 1},
        {"start refused", [](Camera &c) { c.faults().refuse_start = true; },
         "Wrong version(Target:", 0},
        {"erase refused", [](Camera &c) { c.faults().refuse_erase = true; }, "", 0},
        {"chunks refused", [](Camera &c) { c.faults().refuse_chunks = true; },
         "Data transfer failed D.\n", 1},
        {"unexpected ack status after the start", [](Camera &c) { c.faults().ack_bad_status = 2; },
         "read ack: next=0, status=2\n", 0},
        {"ack read fails after a chunk",
         [](Camera &c) {
             // skip lets five ACK reads pass and the sixth fails. With two chunks sent, the five
             // are one after the start, three for the erase and one after the first chunk, so a
             // change to the camera's default erase_acks would move the fault.
             c.add_fault({.kind = CommandFault::Kind::fail,
                          .code = LL_CMD_DATA,
                          .sub = AL_ACT_ACK,
                          .direction = 1,
                          .skip = 5});
         },
         "Data transfer failed C.\n", 2},
        {"ack read fails during the erase",
         [](Camera &c) {
             // The read after the start passes; the next one, the first after the erase, fails.
             c.add_fault({.kind = CommandFault::Kind::fail,
                          .code = LL_CMD_DATA,
                          .sub = AL_ACT_ACK,
                          .direction = 1,
                          .skip = 1});
         },
         "DATA ACK failed\n", 0},
        {"short information reply",
         [](Camera &c) {
             c.add_fault({.kind = CommandFault::Kind::short_reply,
                          .code = LL_CMD_DATA,
                          .sub = AL_ACT_DATA_INFO,
                          .direction = 1});
         },
         "[al_get_data_info] read phase failed\n", 0},
    };
    cfg.firmware_version = 1;
    open();
    const std::string file = write_file("blk.bin", pattern(2037));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Old faults must go before the new one is armed, and the log mark moves up so that the
        // general failure line of an earlier case cannot satisfy this one. Version 9 can be used
        // again because no case completes.
        cam->clear_faults();
        cam->clear_commands();
        mark_log();
        c.arm(*cam);
        EXPECT_EQ(ravik_data_download(&dev, file.c_str(), 2, 9, 0), -1);
        EXPECT_EQ(data_cmds(AL_ACT_CHUNK, true).size(), c.chunks_sent);
        EXPECT_TRUE(logged("[ravik_bin_data_write] data upgrade failed!\n"));
        // An empty message means that just the general failure line is expected, as when the erase
        // is refused.
        if (*c.message) {
            EXPECT_TRUE(logged(c.message)) << log_text();
        }
        // Type 2 waits 7000 ms after success, so an empty list shows that the finish was not
        // reached.
        EXPECT_TRUE(sleeps().empty());
        EXPECT_FALSE(dev.busy);
    }
    EXPECT_EQ(cam->stats().target_resets[0], 0u);
}

// After a failure the camera is left ready for a new download from the information query.
TEST_F(Download, NewDownloadAfterAFailureSucceeds) {
    cfg.firmware_version = 1;
    open();
    const auto data = pattern(5000);
    const std::string file = write_file("blk.bin", data);
    // 5000 bytes make five chunks, four of 1018 and one of 928, so index 2 breaks off in the
    // middle.
    cam->faults().ack_repeat_at = 2;
    ASSERT_EQ(ravik_data_download(&dev, file.c_str(), 6, 2, 0), -1);
    cam->clear_faults();
    // The same version 2 is accepted again: it is compared with firmware version 1, which the
    // broken download did not change.
    ASSERT_EQ(ravik_data_download(&dev, file.c_str(), 6, 2, 0), 1);
    ASSERT_TRUE(cam->flash_block(6).has_value());
    EXPECT_EQ(cam->flash_block(6)->data, data);
}

TEST_F(Download, ErasingAcknowledgementsAreReadUntilReady) {
    cfg.firmware_version = 1;
    cfg.erase_acks = 6;
    open();
    // Exactly two full chunks, so the count below comes to 1 + 6 + 1 + 2 = 10 reads.
    const std::string file = write_file("blk.bin", pattern(2036));
    ASSERT_EQ(ravik_data_download(&dev, file.c_str(), 4, 2, 0), 1);
    // One after the start, six "erasing" and the ready one after the erase, one per chunk.
    EXPECT_EQ(data_cmds(AL_ACT_ACK, false).size(), 1u + 6u + 1u + 2u);
    EXPECT_TRUE(logged("[ravik_bin_data_write] Data transfer finished.\n"));
}

// What must follow a stored block of this type: the waits asked for, in ms, and the restarts the
// camera sees.
struct FinishCase {
    uint8_t type;
    std::vector<uint32_t> waits;
    uint32_t resets;
};

TEST_F(Download, FinishDependsOnTheType) {
    // Types 2 and 3 wait without a restart, 0 and 1 restart and wait longer, 4 and 200 do neither.
    const FinishCase cases[] = {
        {2, {7000}, 0}, {3, {7000}, 0}, {4, {}, 0}, {200, {}, 0}, {0, {20000}, 1}, {1, {20000}, 1},
    };
    cfg.firmware_version = 1;
    open();
    const std::string file = write_file("fw.bin", pattern(1500));
    // Rises by one per case: type 0 comes fifth and stores version 6 as the firmware, so type 1
    // needs the 7 it gets.
    uint16_t version = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        {
            // The hook keeps adding to these lists, so they are emptied for each type; dev stays
            // set because the hook reads it.
            std::lock_guard<std::mutex> lk(g_sleeps.mu);
            g_sleeps.ms.clear();
            g_sleeps.busy.clear();
        }
        const uint32_t resets_before = cam->stats().target_resets[0];
        // A type-0 block is the firmware whose version the information query reports.
        const uint16_t v = version++;
        if (c.type <= 1) {
            ASSERT_EQ(ravik_firmware_upgrade(&dev, c.type, v, file.c_str()), 1);
        } else {
            ASSERT_EQ(ravik_data_download(&dev, file.c_str(), c.type, v, 0), 1);
        }
        EXPECT_EQ(sleeps(), c.waits);
        // The camera's counter runs on across cases, so only the difference belongs to this one.
        EXPECT_EQ(cam->stats().target_resets[0] - resets_before, c.resets);
        {
            std::lock_guard<std::mutex> lk(g_sleeps.mu);
            for (bool b : g_sleeps.busy) EXPECT_TRUE(b) << "busy is held through the wait";
        }
        EXPECT_FALSE(dev.busy);
        if (c.type <= 1) reopen();  // the board restarted
    }
    EXPECT_TRUE(
        logged("[ravik_bin_data_write] !!! DO NOT RESET or POWER OFF the board until "
               "return !!!!\n"));
}

// The block is stored once the last chunk is acknowledged; a refused restart does not undo that.
TEST_F(Download, RefusedRestartStillCountsAsStored) {
    cfg.firmware_version = 1;
    open();
    cam->add_fault({.kind = CommandFault::Kind::fail,
                    .code = LL_CMD_DEV,
                    .sub = 0,
                    .text = "restart refused"});
    const auto data = pattern(1200);
    const std::string file = write_file("fw.bin", data);
    ASSERT_EQ(ravik_firmware_upgrade(&dev, 1, 2, file.c_str()), 1);
    // One attempt without a retry, and the 20000 ms wait follows even though the restart was
    // refused.
    EXPECT_EQ(cam->commands(LL_CMD_DEV, 0).size(), 1u);
    EXPECT_EQ(sleeps(), std::vector<uint32_t>{20000});
    ASSERT_TRUE(cam->flash_block(1).has_value());
    EXPECT_EQ(cam->flash_block(1)->data, data);
}

TEST_F(Download, TransportEntryPointForwards) {
    cfg.firmware_version = 1;
    open();
    const auto data = pattern(3000);
    const std::string file = write_file("fw.bin", data);
    // Takes the transport handle, not the public one, with type, version and path in the same
    // order as ravik_firmware_upgrade.
    ASSERT_EQ(ravik_ll_firmware_upgrade(ll, 7, 2, file.c_str()), 1);
    ASSERT_TRUE(cam->flash_block(7).has_value());
    EXPECT_EQ(cam->flash_block(7)->data, data);
}

TEST_F(Download, BadFilesFailBeforeAnythingIsSent) {
    cfg.firmware_version = 1;
    open();
    write_file("empty.bin", {});
    fs::create_directory(dir / "a_dir");
    // Sparse: larger than any block the library moves, without using the disk.
    write_file("huge.bin", {});
    // One byte above the limit; widening before the addition keeps the sum from wrapping in a
    // narrower type.
    fs::resize_file(dir / "huge.bin", uintmax_t(AL_BLOCK_MAX) + 1);
    const std::string names[] = {(dir / "missing.bin").string(), (dir / "empty.bin").string(),
                                 (dir / "a_dir").string(), (dir / "huge.bin").string()};
    for (const auto &n : names) {
        cam->clear_commands();
        EXPECT_EQ(ravik_data_download(&dev, n.c_str(), 5, 2, 0), -1) << n;
        // Stricter than the version test: not even the information query may go out, so the file
        // has to be checked before the camera is asked.
        EXPECT_TRUE(cam->commands(LL_CMD_DATA).empty()) << n;
    }
    EXPECT_EQ(ravik_data_download(&dev, nullptr, 5, 2, 0), -1);
    EXPECT_TRUE(cam->commands(LL_CMD_DATA).empty());
    EXPECT_TRUE(logged("[ravik_bin_data_write] File open failed\n"));
    EXPECT_FALSE(dev.busy);
}

TEST_F(Download, ClosedHandleIsRefused) {
    open();
    // Only the flag is cleared. The USB handle stays open, so the refusal comes from is_open, and
    // close() still has a handle to release.
    ll->is_open = false;
    const std::string file = write_file("fw.bin", pattern(10));
    EXPECT_EQ(ravik_data_download(&dev, file.c_str(), 5, 2, 0), -1);
    EXPECT_EQ(ravik_firmware_upgrade(&dev, 5, 2, file.c_str()), -1);
    EXPECT_EQ(ravik_data_upload(&dev, 5, nullptr), -1);
    EXPECT_TRUE(cam->commands(LL_CMD_DATA).empty());
    EXPECT_TRUE(logged("[ravik_data_download] Wrong params\n"));
    EXPECT_TRUE(logged("[ravik_data_upload] Wrong params\n"));
}

}  // namespace
}  // namespace data_test
