// Parsing of the replies the camera sends: the status record, register and parameter replies,
// the data information and the data-action acknowledgements. Pure functions on bytes, with no
// USB in them, so that every reply can be checked (and fuzzed) on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravik_data_wire.h"
#include "ravik_ll_wire.h"

// What a status reply says about the command the host expected it to report on.
enum class rk_status_e {
    done,           // the command completed
    busy,           // still running: ask again
    failed,         // the camera refused it; `text` says why
    other_command,  // the reply is about another command (`code`, `sub`)
    bad_length,     // not a status reply (other than 63 bytes): the query failed
};

struct rk_status_t {
    rk_status_e verdict;
    uint8_t code;                       // command the reply is about
    uint8_t sub;                        // low byte of its sub-code
    char text[LL_STATUS_TEXT_LEN + 1];  // the camera's text, always NUL-terminated
};

// A status reply of len bytes, read after command (code, sub).
rk_status_t rk_status_parse(const uint8_t *reply, size_t len, uint8_t code, uint8_t sub);

// A register reply: count little-endian words. False, with values untouched, unless len is
// exactly 4 * count.
bool rk_reg_reply_parse(const uint8_t *reply, size_t len, uint32_t *values, size_t count);

// One 20-byte item of a parameter reply into out; a value never holds more than its 18 bytes,
// whatever length the camera claims. Returns the length the camera claimed.
uint8_t rk_param_item_parse(const uint8_t *item, ravik_ll_param_t *out);

// A data information reply: its len bytes (1 to 16) replace the first len bytes of *info.
bool rk_data_info_parse(const uint8_t *reply, size_t len, al_data_info_t *info);

// An acknowledgement of 13 bytes.
bool rk_ack_parse(const uint8_t *reply, size_t len, al_act_ack_t *ack);
// The start record was accepted / the erase still runs / the camera waits for chunk 0.
bool rk_ack_start_accepted(const al_act_ack_t &ack);
bool rk_ack_erasing(const al_act_ack_t &ack);
bool rk_ack_download_ready(const al_act_ack_t &ack);

// What the acknowledgement after chunk k of `chunks` says.
enum class rk_chunk_ack_e {
    not_taken,   // next = k: the camera did not store the chunk
    stored,      // next = k + 1, more chunks to go
    finished,    // next = k + 1 = chunks
    unexpected,  // any other index
};
rk_chunk_ack_e rk_chunk_ack_verdict(const al_act_ack_t &ack, uint32_t k, uint32_t chunks);
