/* Library start-up, logging configuration, paths and error names. */
#ifndef RAVIK_LIB_H
#define RAVIK_LIB_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts logging (console and log_fname, or a dated file when NULL) and the shared colour map. */
RAVIK_API void ravik_init(const char *log_fname);
RAVIK_API void ravik_uninit(void);
/* Levels 0 trace .. 4 error, 5 nothing. */
RAVIK_API void ravik_log_cfg(int console_level, int file_level, int usb_level);
/* Folder for the unpacked calibration package; 0 when it exists or was made, -1 otherwise. */
RAVIK_API int ravik_path_cfg(ravik_dev_t *dev, const char *path);
/* Calibration folder for the cameras opened from now on (an open camera keeps the folder it was
   opened with): the EPC calibration files are read there, the calibration package the camera
   stores is unpacked there when they are missing, and "config.txt" is read and written there.
   NULL, "" or "." is the working folder (the default). The folder and its parents are made at
   open when missing; a folder that cannot be written is reported once in the log. The library
   never replaces or deletes a file there that it did not create in that open. Returns 0, or -1
   (nothing changed) for a name of 176 bytes or more. */
RAVIK_API int ravik_calib_dir_cfg(const char *dir);
/* With on, each camera opened gets a folder of its own below the calibration folder, named
   "<product>-<serial>" (characters other than letters, digits, '.', '_' and '-' become '_').
   Off by default. */
RAVIK_API void ravik_calib_dir_per_camera_cfg(bool on);
RAVIK_API const char *ravik_error_name(int32_t code);
/* Threads that decoding one frame may use, the calling thread included: 1 (the default) to 16;
   0 changes nothing. The extra threads start with the first frame that needs them, wait between
   frames and are joined by ravik_dev_close and ravik_uninit. Results do not depend on the count.
   Returns the count in force, or -1 (nothing changed) for a count outside 0 ... 16. */
RAVIK_API int ravik_calc_threads_cfg(int threads);

#ifdef __cplusplus
}
#endif

#endif
