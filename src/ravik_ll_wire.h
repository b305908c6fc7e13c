// What travels on endpoint 0: request types, command and sub-codes, the status reply and the
// 20-byte parameter item. No USB library in here, so that the reply parsers build without it.
#pragma once

#include <cstdint>

// Request types: host to device or device to host, class request, recipient endpoint.
#define LL_REQ_WRITE 0x22
#define LL_REQ_READ 0xA2

#define LL_CMD_STATUS 0xB0
#define LL_CMD_DEV 0xC0
#define LL_CMD_REG 0xC2
#define LL_CMD_DATA 0xCC

// Sub-codes of LL_CMD_STATUS, LL_CMD_DEV and LL_CMD_REG (those of LL_CMD_DATA are the data
// actions, ravik_data_wire.h).
#define LL_SUB_STATUS 0
#define LL_SUB_DEV_RESET 0
#define LL_SUB_PARAM_SET 3
#define LL_SUB_PARAM_GET 4
#define LL_SUB_REG_WRITE 0
#define LL_SUB_REG_READ 1
#define LL_SUB_CAP_START 4
#define LL_SUB_CAP_STOP 5

// First byte of the status reply; any other value means the command completed.
#define LL_ST_FAIL 0xFF
#define LL_ST_BUSY 0xFE

#define LL_STATUS_LEN 63
#define LL_STATUS_TEXT_LEN 60
#define LL_USB_TIMEOUT_MS 1000
#define LL_DEV_ITEM_LEN 20
#define LL_PARAM_VAL_LEN 18
#define LL_REG_HDR_LEN 7
#define LL_REG_CHUNK 16
#define LL_PARAM_CHUNK 3

// One parameter item as it travels to the camera.
struct ravik_ll_param_t {
    uint8_t id;
    uint8_t len;
    uint8_t val[LL_PARAM_VAL_LEN];
};
static_assert(sizeof(ravik_ll_param_t) == LL_DEV_ITEM_LEN, "device item is 20 bytes");
