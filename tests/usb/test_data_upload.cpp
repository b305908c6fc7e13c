// Uploads of the virtual camera's flash blocks into files through the real libusb.
#include "usb/data_fixture.h"

namespace data_test {
namespace {

// Puts blocks into the virtual camera's flash, has ravik_data_upload write them to a file, and
// compares that file with the stored bytes. An upload asks for the block's information, opens the
// file, then requests the data in pieces of at most 450 bytes. The tests tell these steps apart by
// which commands the camera recorded, whether the file exists and what was logged. The call gives
// 1 on success, also for an empty block, and -1 when a step fails.
class Upload : public DataTransfer {};

// Sizes asked for by the payload requests, in order.
std::vector<uint32_t> piece_sizes(const std::vector<Command> &reqs) {
    std::vector<uint32_t> out;
    for (auto &c : reqs) {
        // A payload of another length fails the test but does not end it, so the second check
        // keeps le32 from reading bytes 4 to 7 of a shorter one. The returned list is then shorter
        // than the list of requests.
        EXPECT_EQ(c.payload.size(), 12u);
        if (c.payload.size() == 12) out.push_back(le32(c.payload, 4));
    }
    return out;
}

struct PieceCase {
    size_t size;
    std::vector<uint32_t> pieces;
};

TEST_F(Upload, ReadsInPiecesOf450) {
    // The sizes sit around multiples of 450: 451 leaves a last piece of one byte, and 900 must end
    // after two pieces without a further request for zero bytes.
    const PieceCase cases[] = {
        {1000, {450, 450, 100}}, {450, {450}}, {451, {450, 1}}, {900, {450, 450}}, {1, {1}},
    };
    open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto data = pattern(c.size, static_cast<uint32_t>(c.size));
        cam->set_flash_block(9, FlashBlock{.version = 3, .addr = 0x8000, .data = data});
        // The cases share block 9, the file name and the command record. Without clearing, the
        // pieces of the 1000-byte case would be counted again for the 450-byte one.
        cam->clear_commands();
        ASSERT_EQ(ravik_data_upload(&dev, 9, "out.bin"), 1);
        EXPECT_EQ(piece_sizes(data_cmds(AL_ACT_PAYLOAD, true)), c.pieces);
        EXPECT_EQ(read_file(dir / "out.bin"), data);
        // The information query names the block asked for.
        const auto info = data_cmds(AL_ACT_DATA_INFO, true);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].payload.at(0), 9);
    }
    EXPECT_FALSE(dev.busy);
}

TEST_F(Upload, EmptyBlockGivesAnEmptyFile) {
    open();
    // A stored block of length zero differs from an erased one: it uploads successfully and leaves
    // a file of 0 bytes.
    cam->set_flash_block(4, FlashBlock{.version = 1, .addr = 0, .data = {}});
    write_file("out.bin", pattern(77));  // truncated, not appended to
    ASSERT_EQ(ravik_data_upload(&dev, 4, "out.bin"), 1);
    EXPECT_TRUE(fs::exists(dir / "out.bin"));
    EXPECT_EQ(fs::file_size(dir / "out.bin"), 0u);
    EXPECT_TRUE(data_cmds(AL_ACT_PAYLOAD, true).empty());
}

TEST_F(Upload, NothingStoredGivesNoFile) {
    open();
    cam->erase_flash_block(12);
    EXPECT_EQ(ravik_data_upload(&dev, 12, "none.bin"), -1);
    // No file may appear here, so the answer to the information query has to be judged before the
    // file is opened.
    EXPECT_FALSE(fs::exists(dir / "none.bin"));
    EXPECT_TRUE(data_cmds(AL_ACT_PAYLOAD, true).empty());
    EXPECT_TRUE(logged("[ravik_bin_data_read] No valid data to read, please check\n"));
}

TEST_F(Upload, ImplausibleBlockSizeFromTheCameraIsRefused) {
    open();
    cam->set_flash_block(8, FlashBlock{.version = 1, .addr = 0, .data = pattern(100)});
    // The block really holds 100 bytes and just the reported size is replaced. Both values are
    // positive as signed 32-bit numbers, so a check for negative sizes would not refuse them;
    // 0x10000001 is one byte more than 256 MiB.
    for (int64_t size : {int64_t{0x7FFFFFFF}, int64_t{0x10000001}}) {
        cam->faults().info_size_override = size;
        EXPECT_EQ(ravik_data_upload(&dev, 8, "big.bin"), -1) << size;
        EXPECT_FALSE(fs::exists(dir / "big.bin"));
        EXPECT_TRUE(data_cmds(AL_ACT_PAYLOAD, true).empty());
    }
    cam->faults().info_size_override = -1;
    EXPECT_TRUE(logged("[ravik_bin_data_read] No valid data to read, please check\n"));
}

TEST_F(Upload, DefaultFileNameInTheWorkingFolder) {
    open();
    const auto data = pattern(1234);
    cam->set_flash_block(8, FlashBlock{.version = 1, .addr = 0, .data = data});
    // With a null name the data goes to calib.bin, which is looked for in the same folder as the
    // relative names of the other tests.
    ASSERT_EQ(ravik_data_upload(&dev, 8, nullptr), 1);
    EXPECT_EQ(read_file(dir / "calib.bin"), data);
}

struct PieceFault {
    const char *what;
    CommandFault fault;
    const char *message;
    // Length of the file after the failed upload: the pieces that arrived before the fault, 450
    // bytes for each.
    size_t bytes_kept;
};

TEST_F(Upload, FailedPieceEndsTheUploadKeepingWhatWasWritten) {
    // The skip value lets that many matching transfers pass first. With skip = 2 the third request
    // fails, after 2 * 450 = 900 bytes have been written; without a skip the first reply fails and
    // the file stays empty.
    const PieceFault cases[] = {
        {"third request refused",
         {.kind = CommandFault::Kind::fail,
          .code = LL_CMD_DATA,
          .sub = AL_ACT_PAYLOAD,
          .direction = 0,
          .skip = 2},
         "[al_get_data_payload] write phase failed\n",
         900},
        {"second reply short",
         {.kind = CommandFault::Kind::short_reply,
          .code = LL_CMD_DATA,
          .sub = AL_ACT_PAYLOAD,
          .direction = 1,
          .skip = 1,
          .delta = 10},
         "[al_get_data_payload] read phase failed\n",
         450},
        {"first reply stalls",
         {.kind = CommandFault::Kind::stall,
          .code = LL_CMD_DATA,
          .sub = AL_ACT_PAYLOAD,
          .direction = 1},
         "[al_get_data_payload] read phase failed\n",
         0},
    };
    open();
    const auto data = pattern(1000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cam->set_flash_block(9, FlashBlock{.version = 1, .addr = 0, .data = data});
        // Faults of the previous case are dropped before the next is armed, so that one case
        // cannot fail at the place meant for another.
        cam->clear_faults();
        cam->add_fault(c.fault);
        EXPECT_EQ(ravik_data_upload(&dev, 9, "part.bin"), -1);
        const auto got = read_file(dir / "part.bin");
        // The file name is reused, so the last case also shows that the 450 bytes left by the case
        // before it are truncated. The length must be right before std::equal, which reads as many
        // bytes of data as got has.
        ASSERT_EQ(got.size(), c.bytes_kept);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_TRUE(logged(c.message));
        EXPECT_FALSE(dev.busy);
    }
}

TEST_F(Upload, FailedInformationQueryCreatesNoFile) {
    open();
    cam->set_flash_block(9, FlashBlock{.version = 1, .addr = 0, .data = pattern(10)});
    cam->add_fault({.kind = CommandFault::Kind::fail,
                    .code = LL_CMD_DATA,
                    .sub = AL_ACT_DATA_INFO,
                    .direction = 1});
    EXPECT_EQ(ravik_data_upload(&dev, 9, "x.bin"), -1);
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
    EXPECT_TRUE(logged("[al_get_data_info] read phase failed\n"));
}

TEST_F(Upload, UnwritableFileFails) {
    open();
    cam->set_flash_block(9, FlashBlock{.version = 1, .addr = 0, .data = pattern(10)});
    // The parent folders do not exist, so opening fails. The absence of payload requests shows
    // that the file is opened before the first piece is asked for.
    EXPECT_EQ(ravik_data_upload(&dev, 9, (dir / "no/such/dir/x.bin").c_str()), -1);
    EXPECT_TRUE(data_cmds(AL_ACT_PAYLOAD, true).empty());
    EXPECT_TRUE(logged("[ravik_bin_data_read] File open failed\n"));
}

// A round trip: what was downloaded comes back byte for byte.
TEST_F(Upload, DownloadedBlockComesBack) {
    cfg.firmware_version = 1;
    open();
    const auto data = pattern(4321, 7);
    const std::string file = write_file("in.bin", data);
    // Block 6 is named in both calls. Its 4321 bytes come back as nine pieces of 450 and a last
    // one of 271.
    ASSERT_EQ(ravik_data_download(&dev, file.c_str(), 6, 2, 0), 1);
    ASSERT_EQ(ravik_data_upload(&dev, 6, "back.bin"), 1);
    EXPECT_EQ(read_file(dir / "back.bin"), data);
}

}  // namespace
}  // namespace data_test
