// Fuzzes the parsers of the camera's replies: the first byte picks the parser (and for the
// status record the command the host expects), the rest is the reply as it came off the wire.
// Each parser's result is checked against what the bytes say.
//
// fuzz-sources: src/rk_reply.cpp
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rk_reply.h"

namespace {

#define HARNESS_ONLY __attribute__((no_sanitize("coverage")))

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "reply parser invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(cond)               \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

HARNESS_ONLY void status(const uint8_t *d, size_t n, uint8_t code, uint8_t sub) {
    const rk_status_t st = rk_status_parse(d, n, code, sub);
    if (n != LL_STATUS_LEN) {
        CHECK(st.verdict == rk_status_e::bad_length);
        return;
    }
    CHECK(st.verdict != rk_status_e::bad_length);
    CHECK(st.code == d[1] && st.sub == d[2]);
    CHECK(memchr(st.text, 0, sizeof st.text) != nullptr);
    CHECK(strncmp(st.text, reinterpret_cast<const char *>(d + 3), LL_STATUS_TEXT_LEN) == 0);
    const bool ours = d[1] == code && d[2] == sub;
    CHECK((st.verdict == rk_status_e::other_command) == !ours);
    if (!ours) return;
    CHECK((st.verdict == rk_status_e::failed) == (d[0] == LL_ST_FAIL));
    CHECK((st.verdict == rk_status_e::busy) == (d[0] == LL_ST_BUSY));
}

HARNESS_ONLY void registers(const uint8_t *d, size_t n, size_t count) {
    uint32_t v[LL_REG_CHUNK + 1];
    for (auto &w : v) w = 0xA5A5A5A5u;
    const bool ok = rk_reg_reply_parse(d, n, v, count);
    CHECK(ok == (n == 4 * count));
    for (size_t i = 0; i < LL_REG_CHUNK + 1; ++i) {
        if (ok && i < count)
            CHECK(v[i] == le32(d + 4 * i));
        else
            CHECK(v[i] == 0xA5A5A5A5u);
    }
}

HARNESS_ONLY void parameter(const uint8_t *d, size_t n) {
    if (n < LL_DEV_ITEM_LEN) return;
    ravik_ll_param_t out{};
    const uint8_t claimed = rk_param_item_parse(d, &out);
    CHECK(claimed == d[1]);
    CHECK(out.id == d[0]);
    CHECK(out.len <= LL_PARAM_VAL_LEN);
    CHECK(out.len == (d[1] > LL_PARAM_VAL_LEN ? LL_PARAM_VAL_LEN : d[1]));
    CHECK(memcmp(out.val, d + 2, LL_PARAM_VAL_LEN) == 0);
}

HARNESS_ONLY void data_info(const uint8_t *d, size_t n) {
    al_data_info_t info{};
    info.size = 0x11223344u;
    const bool ok = rk_data_info_parse(d, n, &info);
    CHECK(ok == (n >= 1 && n <= sizeof(al_data_info_t)));
    if (!ok) return;
    CHECK(info.type == d[0]);
    if (n >= 8) CHECK(info.size == le32(d + 4));
    if (n <= 4) CHECK(info.size == 0x11223344u);
}

HARNESS_ONLY void acknowledgement(const uint8_t *d, size_t n, uint32_t k, uint32_t chunks) {
    al_act_ack_t ack{};
    const bool ok = rk_ack_parse(d, n, &ack);
    CHECK(ok == (n == sizeof(al_act_ack_t)));
    if (!ok) return;
    CHECK(ack.next == le32(d) && ack.status == d[4]);
    CHECK(rk_ack_start_accepted(ack) == (ack.next == 0 && ack.status == AL_ACK_READY));
    CHECK(rk_ack_download_ready(ack) == (ack.next == 0 && ack.status == AL_ACK_DOWNLOAD));
    const rk_chunk_ack_e v = rk_chunk_ack_verdict(ack, k, chunks);
    if (ack.next == k)
        CHECK(v == rk_chunk_ack_e::not_taken);
    else if (ack.next == k + 1)
        CHECK(v == (ack.next == chunks ? rk_chunk_ack_e::finished : rk_chunk_ack_e::stored));
    else
        CHECK(v == rk_chunk_ack_e::unexpected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint8_t pick = data[0];
    const uint8_t a = data[1], b = data[2], c = data[3];
    const uint8_t *reply = data + 4;
    const size_t n = size - 4;
    switch (pick % 5) {
        case 0:
            status(reply, n, a, b);
            break;
        case 1:
            registers(reply, n, a % (LL_REG_CHUNK + 1));
            break;
        case 2:
            parameter(reply, n);
            break;
        case 3:
            data_info(reply, n);
            break;
        case 4:
            // Small indices, so that the stored / finished cases are reached.
            acknowledgement(reply, n, b % 8, c % 8);
            break;
    }
    return 0;
}
