// USB transport: discovery, open/close/reset, the command protocol and the event thread.
#pragma once

#include <cstdint>

#include "rk_ll_dev.h"

#define LL_CMD_STATUS 0xB0
#define LL_CMD_DEV 0xC0
#define LL_CMD_REG 0xC2
#define LL_CMD_DATA 0xCC

#define LL_ST_FAIL 0xFF
#define LL_ST_BUSY 0xFE

#define LL_STATUS_LEN 63
#define LL_USB_TIMEOUT_MS 1000
#define LL_DEV_ITEM_LEN 20

// One parameter item as it travels to the camera.
struct ravik_ll_param_t {
    uint8_t id;
    uint8_t len;
    uint8_t val[18];
};
static_assert(sizeof(ravik_ll_param_t) == LL_DEV_ITEM_LEN, "device item is 20 bytes");

bool ravik_ll_init();
void ravik_ll_uninit();
void ravik_ll_set_debug(int32_t level);

int ravik_ll_dev_list(ravik_ll_usb_t *records, int max);
bool ravik_ll_dev_open(ravik_ll_dev_t *dev);
void ravik_ll_dev_close(ravik_ll_dev_t *dev);
// Releases a context that a failed open left in the record (no device handle).
void ravik_ll_dev_release_ctx(ravik_ll_dev_t *dev);
bool ravik_ll_dev_reset(ravik_ll_dev_t *dev, uint32_t target);

bool ravik_ll_exe_cmd(ravik_ll_dev_t *dev, bool write, uint8_t code, uint16_t sub, void *buf,
                      int32_t len, uint32_t timeout_ms);
bool ravik_ll_check_last_cmd(ravik_ll_dev_t *dev, uint8_t code, uint8_t sub);
// How long a status check keeps querying a camera that answers busy (default 30 s).
void ravik_ll_set_busy_limit_ms(int ms);

bool ravik_ll_cap_start(ravik_ll_dev_t *dev, uint32_t frames);
bool ravik_ll_cap_stop(ravik_ll_dev_t *dev);
bool ravik_ll_reg_write(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, const uint32_t *values,
                        uint16_t count);
bool ravik_ll_reg_read(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, uint32_t *values,
                       uint16_t count);
bool ravik_ll_param_set(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n);
bool ravik_ll_param_get(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n);

// Event thread body (argument: the ravik_ll_dev_t) and the command completion handler.
void *_ravik_ll_evt_thread(void *arg);
void LIBUSB_CALL _ravik_ll_on_cmd_finish(libusb_transfer *t);

int ravik_ll_event_loop(ravik_ll_dev_t *dev, int period_ms, std::atomic<uint32_t> *stop);
int ravik_ll_firmware_upgrade(ravik_ll_dev_t *dev, uint8_t type, uint16_t version,
                              const char *file_name);
