// Data actions of the camera's flash: records, CRC, download and upload of typed blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravik/ravik_data.h"
#include "ravik_data_wire.h"
#include "rk_ll_dev.h"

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

// Where a transfer reports its progress (ravik_xfer_progress_cb); a null callback reports nothing.
struct rk_xfer_progress {
    ravik_xfer_progress_cb cb = nullptr;
    void *user = nullptr;
    // False when the callback asks to cancel.
    bool report(ravik_xfer_stage_e stage, uint64_t done, uint64_t total) const {
        return !cb || cb(user, stage, done, total);
    }
};

// Download of a file into a flash block; 1 stored, -1 otherwise (also when cancelled).
int ravik_bin_data_write(ravik_ll_dev_t *dev, uint8_t type, uint16_t version, uint32_t unused,
                         const char *file_name, const rk_xfer_progress &progress = {});
// Upload of a flash block into a file ("calib.bin" when none is named); 1 written, -1 otherwise.
int ravik_bin_data_read(ravik_ll_dev_t *dev, uint8_t type, const char *file_name,
                        const rk_xfer_progress &progress = {});

// The final waits of a download go through this; tests replace it to keep their runs short.
// nullptr restores the real sleep.
using rk_data_sleep_fn = void (*)(uint32_t ms);
void rk_data_set_sleep(rk_data_sleep_fn fn);
