// Parsing of the camera's replies (see rk_reply.h).
#include "rk_reply.h"

#include <cstring>

#include "rk_le.h"

rk_status_t rk_status_parse(const uint8_t *reply, size_t len, uint8_t code, uint8_t sub) {
    rk_status_t st{};
    if (!reply || len != LL_STATUS_LEN) {
        st.verdict = rk_status_e::bad_length;
        return st;
    }
    st.code = reply[1];
    st.sub = reply[2];
    // The camera's text need not be terminated within its 60 bytes.
    memcpy(st.text, reply + 3, LL_STATUS_TEXT_LEN);
    st.text[LL_STATUS_TEXT_LEN] = '\0';
    if (st.code != code || st.sub != sub)
        st.verdict = rk_status_e::other_command;
    else if (reply[0] == LL_ST_FAIL)
        st.verdict = rk_status_e::failed;
    else if (reply[0] == LL_ST_BUSY)
        st.verdict = rk_status_e::busy;
    else
        st.verdict = rk_status_e::done;
    return st;
}

bool rk_reg_reply_parse(const uint8_t *reply, size_t len, uint32_t *values, size_t count) {
    if (!reply || !values || count > len / 4 || len != 4 * count) return false;
    for (size_t i = 0; i < count; ++i) values[i] = rk_load_le32(reply + 4 * i);
    return true;
}

uint8_t rk_param_item_parse(const uint8_t *item, ravik_ll_param_t *out) {
    out->id = item[0];
    const uint8_t claimed = item[1];
    out->len = claimed > LL_PARAM_VAL_LEN ? LL_PARAM_VAL_LEN : claimed;
    memcpy(out->val, item + 2, LL_PARAM_VAL_LEN);
    return claimed;
}

bool rk_data_info_parse(const uint8_t *reply, size_t len, al_data_info_t *info) {
    if (!reply || !info || len == 0 || len > sizeof(al_data_info_t)) return false;
    uint8_t raw[sizeof(al_data_info_t)];
    raw[0] = info->type;
    raw[1] = info->reserved0;
    memcpy(raw + 2, &info->version, 2);
    memcpy(raw + 4, &info->size, 4);
    memcpy(raw + 8, &info->addr, 4);
    memcpy(raw + 12, &info->reserved1, 4);
    memcpy(raw, reply, len);
    info->type = raw[0];
    info->reserved0 = raw[1];
    info->version = rk_load_le16(raw + 2);
    info->size = rk_load_le32(raw + 4);
    info->addr = rk_load_le32(raw + 8);
    info->reserved1 = rk_load_le32(raw + 12);
    return true;
}

bool rk_ack_parse(const uint8_t *reply, size_t len, al_act_ack_t *ack) {
    if (!reply || !ack || len != sizeof(al_act_ack_t)) return false;
    ack->next = rk_load_le32(reply);
    ack->status = reply[4];
    memcpy(ack->unused, reply + 5, sizeof ack->unused);
    return true;
}

bool rk_ack_start_accepted(const al_act_ack_t &ack) {
    return ack.next == 0 && ack.status == AL_ACK_READY;
}

bool rk_ack_erasing(const al_act_ack_t &ack) {
    return ack.status == AL_ACK_ERASING;
}

bool rk_ack_download_ready(const al_act_ack_t &ack) {
    return ack.next == 0 && ack.status == AL_ACK_DOWNLOAD;
}

rk_chunk_ack_e rk_chunk_ack_verdict(const al_act_ack_t &ack, uint32_t k, uint32_t chunks) {
    if (ack.next == k) return rk_chunk_ack_e::not_taken;
    if (ack.next != k + 1) return rk_chunk_ack_e::unexpected;
    return ack.next == chunks ? rk_chunk_ack_e::finished : rk_chunk_ack_e::stored;
}
