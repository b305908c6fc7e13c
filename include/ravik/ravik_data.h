/* Data blocks to and from the camera's flash, and firmware upgrade. */
#ifndef RAVIK_DATA_H
#define RAVIK_DATA_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the file into the camera's flash block of the given type. The new version must be
 * greater than the stored one. Types 0 and 1 restart the board afterwards (about 20 s), types 2
 * and 3 wait 7 s for the camera to store the block. addr is not used.
 * Returns: 1 when stored; -1 when the device is not open or closing, the file cannot be read,
 *   the version is not newer or the camera failed.
 * Threads: any thread; the call runs on the calling thread until the block is stored.
 * Pointers: file_name is read during the call only. */
RAVIK_API int ravik_data_download(ravik_dev_t *dev, const char *file_name, uint8_t type,
                                  uint16_t version, uint32_t addr);

/* A firmware image is a download of its block type; results, threads and pointers as
 * ravik_data_download. */
RAVIK_API int ravik_firmware_upgrade(ravik_dev_t *dev, uint8_t type, uint16_t version,
                                     const char *file_name);

/* Reads the camera's flash block of the given type into a file, "calib.bin" when file_name is
 * NULL.
 * Returns: 1 when the file was written; -1 when the device is not open or closing, no block is
 *   stored or a transfer or the file failed.
 * Threads: any thread. Pointers: file_name is read during the call only. */
RAVIK_API int ravik_data_upload(ravik_dev_t *dev, uint8_t type, const char *file_name);

/* What the camera stores in its flash block of the given type: the block's version and its size
 * in bytes (RAVIK_DATA_NONE: nothing stored). Block type 0 is the firmware, so its version is the
 * firmware version a download must exceed. 1 when the camera answered, -1 otherwise. */
#define RAVIK_DATA_NONE 0xFFFFFFFFu
RAVIK_API int ravik_data_block_info(ravik_dev_t *dev, uint8_t type, uint16_t *version,
                                    uint32_t *size);

/* Stages of a transfer, in the order a download passes them. */
typedef enum ravik_xfer_stage_e {
    RAVIK_XFER_VERSION_CHECK = 0, /* reading the stored block's information; done/total 0/1, 1/1 */
    RAVIK_XFER_ERASE = 1,         /* the camera erases its flash; done/total 0/0 (no measure)
                                     while it works, then 1/1 */
    RAVIK_XFER_TRANSFER = 2,      /* bytes acknowledged (download) or read (upload) of total */
    RAVIK_XFER_FINISH = 3,        /* the camera took the whole block (the file was written) */
    RAVIK_XFER_RESET_WAIT = 4,    /* restart or storing wait after a download: ms of total */
} ravik_xfer_stage_e;

/* Progress of a transfer, called on the thread that runs the transfer, between its commands.
 * Return true to go on; false cancels: the call ends with -1 (before the final wait; chunks
 * already sent stay in the camera as after any failed download, and an upload's file keeps the
 * pieces written so far). During the final wait (RAVIK_XFER_RESET_WAIT) the block is stored
 * already: false only ends the wait early and the result stays 1. */
typedef bool (*ravik_xfer_progress_cb)(void *user, ravik_xfer_stage_e stage, uint64_t done,
                                       uint64_t total);

/* ravik_data_download, ravik_firmware_upgrade and ravik_data_upload with a progress callback
 * (NULL: none; then they behave exactly as the calls without it).
 * Returns: as the calls without progress. Threads: cb runs on the calling thread, inside the
 *   call. Pointers: user is handed to cb untouched; the library keeps neither after the call.
 *
 * Example (file scope):
 *   static bool report(void *user, ravik_xfer_stage_e stage, uint64_t done, uint64_t total) {
 *       (void)user;
 *       printf("stage %d: %llu of %llu\n", (int)stage, (unsigned long long)done,
 *              (unsigned long long)total);
 *       return true;
 *   }
 *   int uploaded(ravik_dev_t *dev) {
 *       return ravik_data_upload_progress(dev, 5, "block5.bin", report, NULL);
 *   }
 */
RAVIK_API int ravik_data_download_progress(ravik_dev_t *dev, const char *file_name, uint8_t type,
                                           uint16_t version, ravik_xfer_progress_cb cb, void *user);
RAVIK_API int ravik_firmware_upgrade_progress(ravik_dev_t *dev, uint8_t type, uint16_t version,
                                              const char *file_name, ravik_xfer_progress_cb cb,
                                              void *user);
RAVIK_API int ravik_data_upload_progress(ravik_dev_t *dev, uint8_t type, const char *file_name,
                                         ravik_xfer_progress_cb cb, void *user);

#ifdef __cplusplus
}
#endif

#endif
