// Data actions of the camera's flash: records, CRC, download and upload of typed blocks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "rk_ll_dev.h"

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

// CRC-16/XMODEM over at most 65535 bytes.
uint16_t al_data_calc_crc(const void *data, uint16_t len);

// Writes action 1 (record al_act_start_t), 4 (13 bytes), 6 (al_act_chunk_t + data) or
// 7 (al_act_erase_t) and checks its status. 1 when accepted, -1 otherwise.
int al_data_send_action_info(ravik_ll_dev_t *dev, uint8_t action, const void *record,
                             const uint8_t *data);
// Reads action 4 (13 bytes) or 5 (9 bytes) into record. 1 read, 0 request phase failed,
// -1 reading phase failed; other actions give 1 without any exchange.
int al_data_read_action_info(ravik_ll_dev_t *dev, uint8_t action, void *record);
// Information of the stored block whose type is in info->type; len is at most 16.
bool al_get_data_info(ravik_ll_dev_t *dev, uint16_t sub, al_data_info_t *info, int32_t len);
// Next len (1..450) bytes of the block into buf, which needs room for len bytes only.
bool al_get_data_payload(ravik_ll_dev_t *dev, uint8_t *buf, int32_t len);

// Download of a file into a flash block; 1 stored, -1 otherwise.
int ravik_bin_data_write(ravik_ll_dev_t *dev, uint8_t type, uint16_t version, uint32_t unused,
                         const char *file_name);
// Upload of a flash block into a file ("calib.bin" when none is named); 1 written, -1 otherwise.
int ravik_bin_data_read(ravik_ll_dev_t *dev, uint8_t type, const char *file_name);

// The final waits of a download go through this; tests replace it to keep their runs short.
// nullptr restores the real sleep.
using rk_data_sleep_fn = void (*)(uint32_t ms);
void rk_data_set_sleep(rk_data_sleep_fn fn);
