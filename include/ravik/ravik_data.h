/* Data blocks to and from the camera's flash, and firmware upgrade. */
#ifndef RAVIK_DATA_H
#define RAVIK_DATA_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the file into the camera's flash block of the given type. The new version must be
 * greater than the stored one. Types 0 and 1 restart the board afterwards (about 20 s), types 2
 * and 3 wait 7 s for the camera to store the block. addr is not used. 1 when stored, -1 otherwise.
 */
RAVIK_API int ravik_data_download(ravik_dev_t *dev, const char *file_name, uint8_t type,
                                  uint16_t version, uint32_t addr);

/* A firmware image is a download of its block type; same result as ravik_data_download. */
RAVIK_API int ravik_firmware_upgrade(ravik_dev_t *dev, uint8_t type, uint16_t version,
                                     const char *file_name);

/* Reads the camera's flash block of the given type into a file, "calib.bin" when file_name is
 * NULL. 1 when the file was written, -1 otherwise. */
RAVIK_API int ravik_data_upload(ravik_dev_t *dev, uint8_t type, const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
