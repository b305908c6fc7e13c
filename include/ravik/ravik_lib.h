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
