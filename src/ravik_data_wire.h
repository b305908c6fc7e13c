// Records and constants of the camera's data actions (sub-codes of LL_CMD_DATA) as they
// travel. No USB library in here, so that the reply parsers build without it.
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the action records are laid out as they travel: little-endian");

// Sub-codes of LL_CMD_DATA.
#define AL_ACT_DATA_INFO 0
#define AL_ACT_START 1
#define AL_ACT_ACK 4
#define AL_ACT_ACK2 5
#define AL_ACT_CHUNK 6
#define AL_ACT_ERASE 7
#define AL_ACT_PAYLOAD 17

// Acknowledgement states.
#define AL_ACK_DOWNLOAD 1
#define AL_ACK_READY 3
#define AL_ACK_ERASING 4

#define AL_CHUNK_SIZE 1018
#define AL_PAYLOAD_MAX 450
#define AL_PAYLOAD_REQ_LEN 12
#define AL_ACK2_LEN 9
#define AL_SIZE_NONE 0xFFFFFFFFu

// Largest block the host moves in either direction. A download holds the whole image in memory
// and an upload takes the camera's word for the size, so both need a ceiling.
#define AL_BLOCK_MAX (256u * 1024u * 1024u)

#define AL_TIMEOUT_SHORT_MS 1000
#define AL_TIMEOUT_ACK_MS 5000
#define AL_TIMEOUT_LONG_MS 10000

// Board restart after types 0/1, settling time after types 2/3.
#define AL_WAIT_RESET_MS 20000
#define AL_WAIT_STORE_MS 7000

// How long a download keeps reading "erasing" acknowledgements before it gives up.
#define AL_ERASE_LIMIT_MS 300000

#pragma pack(push, 1)
struct al_data_info_t {
    uint8_t type;
    uint8_t reserved0;
    uint16_t version;
    uint32_t size;  // AL_SIZE_NONE: nothing stored
    uint32_t addr;
    uint32_t reserved1;
};

struct al_act_start_t {
    uint8_t type;
    uint8_t reserved0;
    uint16_t version;
    uint32_t size;
    uint32_t reserved1;
};

struct al_act_erase_t {
    uint8_t type;
    uint32_t size;
    uint32_t chunk_size;
    uint32_t zero;
};

struct al_act_ack_t {
    uint32_t next;
    uint8_t status;
    uint8_t unused[8];
};

// Header of a chunk; the data follows it on the wire.
struct al_act_chunk_t {
    uint16_t crc;
    uint32_t len;
};
#pragma pack(pop)

static_assert(sizeof(al_data_info_t) == 16);
static_assert(sizeof(al_act_start_t) == 12);
static_assert(sizeof(al_act_erase_t) == 13);
static_assert(sizeof(al_act_ack_t) == 13);
static_assert(sizeof(al_act_chunk_t) == 6);
