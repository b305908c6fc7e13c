// Parsing of the camera's replies: status records, register and parameter replies, data
// information and acknowledgements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rk_reply.h"

namespace {

std::vector<uint8_t> status_reply(uint8_t status, uint8_t code, uint8_t sub,
                                  const std::string &text = "") {
    std::vector<uint8_t> r(LL_STATUS_LEN, 0);
    r[0] = status;
    r[1] = code;
    r[2] = sub;
    memcpy(r.data() + 3, text.data(), std::min<size_t>(text.size(), LL_STATUS_TEXT_LEN));
    return r;
}

struct StatusCase {
    const char *name;
    std::vector<uint8_t> reply;
    rk_status_e verdict;
};

class StatusParse : public ::testing::TestWithParam<StatusCase> {};
void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

// Expected command (0xC0, 3) throughout.
TEST_P(StatusParse, Verdict) {
    const auto &c = GetParam();
    EXPECT_EQ(rk_status_parse(c.reply.data(), c.reply.size(), 0xC0, 3).verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StatusParse,
    ::testing::Values(
        StatusCase{"done", status_reply(0x00, 0xC0, 3), rk_status_e::done},
        StatusCase{"any_other_status_is_done", status_reply(0x17, 0xC0, 3), rk_status_e::done},
        StatusCase{"busy", status_reply(LL_ST_BUSY, 0xC0, 3), rk_status_e::busy},
        StatusCase{"failed", status_reply(LL_ST_FAIL, 0xC0, 3), rk_status_e::failed},
        // The command check comes first: a failure about another command is a mismatch.
        StatusCase{"other_code", status_reply(LL_ST_FAIL, 0xC2, 3), rk_status_e::other_command},
        StatusCase{"other_sub", status_reply(0x00, 0xC0, 4), rk_status_e::other_command},
        StatusCase{"short", std::vector<uint8_t>(62, 0), rk_status_e::bad_length},
        StatusCase{"long", std::vector<uint8_t>(64, 0), rk_status_e::bad_length}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StatusParse, TextEndsAtItsNulOrAfterSixtyBytes) {
    auto r = status_reply(LL_ST_FAIL, 0xC2, 0, "register bus busy");
    rk_status_t st = rk_status_parse(r.data(), r.size(), 0xC2, 0);
    EXPECT_STREQ(st.text, "register bus busy");
    r = status_reply(LL_ST_FAIL, 0xC2, 0, std::string(80, 'x'));
    st = rk_status_parse(r.data(), r.size(), 0xC2, 0);
    EXPECT_EQ(std::string(st.text), std::string(60, 'x'));
    EXPECT_EQ(st.code, 0xC2);
    EXPECT_EQ(st.sub, 0);
}

TEST(RegReply, WordsAreLittleEndianAndTheLengthMustMatch) {
    const uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80};
    uint32_t v[3] = {7, 7, 7};
    ASSERT_TRUE(rk_reg_reply_parse(bytes, 8, v, 2));
    EXPECT_EQ(v[0], 0x12345678u);
    EXPECT_EQ(v[1], 0x80000001u);
    EXPECT_EQ(v[2], 7u);
    uint32_t w[2] = {9, 9};
    EXPECT_FALSE(rk_reg_reply_parse(bytes, 7, w, 2));
    EXPECT_FALSE(rk_reg_reply_parse(bytes, 8, w, 1));
    EXPECT_EQ(w[0], 9u);
}

TEST(ParamReply, ValueLengthIsCutToEighteen) {
    uint8_t item[LL_DEV_ITEM_LEN];
    for (int i = 0; i < LL_DEV_ITEM_LEN; ++i) item[i] = static_cast<uint8_t>(i);
    item[0] = 5;
    item[1] = 19;
    ravik_ll_param_t out{};
    EXPECT_EQ(rk_param_item_parse(item, &out), 19);
    EXPECT_EQ(out.id, 5);
    EXPECT_EQ(out.len, 18);
    EXPECT_EQ(out.val[0], 2);
    EXPECT_EQ(out.val[17], 19);
    item[1] = 7;
    EXPECT_EQ(rk_param_item_parse(item, &out), 7);
    EXPECT_EQ(out.len, 7);
}

TEST(DataInfoReply, FieldsAreLittleEndianAndAShortReplyKeepsTheRest) {
    const uint8_t reply[16] = {2, 0, 0x05, 0x01, 0xE8, 0x03, 0, 0, 0x00, 0x10, 0, 0x08, 0, 0, 0, 0};
    al_data_info_t info{};
    ASSERT_TRUE(rk_data_info_parse(reply, 16, &info));
    EXPECT_EQ(info.type, 2);
    EXPECT_EQ(info.version, 0x0105);
    EXPECT_EQ(info.size, 1000u);
    EXPECT_EQ(info.addr, 0x08001000u);
    al_data_info_t part{};
    part.addr = 0xABCD;
    ASSERT_TRUE(rk_data_info_parse(reply, 4, &part));
    EXPECT_EQ(part.version, 0x0105);
    EXPECT_EQ(part.size, 0u);
    EXPECT_EQ(part.addr, 0xABCDu);
    EXPECT_FALSE(rk_data_info_parse(reply, 0, &part));
    EXPECT_FALSE(rk_data_info_parse(reply, 17, &part));
}

TEST(AckReply, StatesOfTheDownload) {
    const uint8_t bytes[13] = {0, 0, 0, 0, AL_ACK_READY};
    al_act_ack_t ack{};
    ASSERT_TRUE(rk_ack_parse(bytes, 13, &ack));
    EXPECT_TRUE(rk_ack_start_accepted(ack));
    EXPECT_FALSE(rk_ack_parse(bytes, 12, &ack));
    ack.status = AL_ACK_ERASING;
    EXPECT_TRUE(rk_ack_erasing(ack));
    EXPECT_FALSE(rk_ack_download_ready(ack));
    ack.status = AL_ACK_DOWNLOAD;
    EXPECT_TRUE(rk_ack_download_ready(ack));
    ack.next = 1;
    EXPECT_FALSE(rk_ack_download_ready(ack));
    EXPECT_FALSE(rk_ack_start_accepted(ack));
}

struct ChunkCase {
    uint32_t next, k, chunks;
    rk_chunk_ack_e verdict;
};

class ChunkAck : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkAck, Verdict) {
    al_act_ack_t ack{};
    ack.next = GetParam().next;
    EXPECT_EQ(rk_chunk_ack_verdict(ack, GetParam().k, GetParam().chunks), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Indices, ChunkAck,
                         ::testing::Values(ChunkCase{0, 0, 3, rk_chunk_ack_e::not_taken},
                                           ChunkCase{1, 0, 3, rk_chunk_ack_e::stored},
                                           ChunkCase{3, 2, 3, rk_chunk_ack_e::finished},
                                           ChunkCase{2, 0, 3, rk_chunk_ack_e::unexpected},
                                           ChunkCase{0, 1, 3, rk_chunk_ack_e::unexpected},
                                           ChunkCase{1, 0, 1, rk_chunk_ack_e::finished}));

}  // namespace
