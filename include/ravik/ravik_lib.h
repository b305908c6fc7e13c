/* Library start-up, logging configuration, paths and error names. */
#ifndef RAVIK_LIB_H
#define RAVIK_LIB_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts logging (console at warning level; the file log_fname, or "ravik_YYYYMMDD.log" when
 * NULL, at debug level) and builds the shared colour map.
 * Returns: nothing. Threads: any thread, while no other library call runs (library-wide).
 * Pointers: log_fname is read during the call only.
 *
 * Example:
 *   ravik_init(NULL);
 *   ravik_log_cfg(3, 1, 4);
 *   printf("%s\n", ravik_error_name(RAVIK_ERR_CAP_TIMEOUT));
 *   ravik_uninit();
 */
RAVIK_API void ravik_init(const char *log_fname);
/* Ends every hot-plug registration (joining the watcher thread), joins the depth pipeline's
 * worker threads, ends logging and releases the colour map; close the devices first.
 * Returns: nothing. Threads: any thread but a hot-plug callback, while no other library call
 *   runs. Pointers: none. */
RAVIK_API void ravik_uninit(void);
/* Levels 0 trace .. 4 error, 5 nothing (a USB level outside 0 ... 5 turns libusb's log off).
 * The USB level is handed to libusb contexts created afterwards (an open device keeps its level).
 * Returns: nothing. Threads: any thread, while no device is active (library-wide).
 * Pointers: none. */
RAVIK_API void ravik_log_cfg(int console_level, int file_level, int usb_level);
/* A folder of this handle's, made with every folder of its path ("/" and "\" both separate).
 * The calibration files follow ravik_calib_dir_cfg instead.
 * Returns: 0 when the folder exists or was made; -1 when it could not be made, path is NULL
 *   or empty, or the handle has no path buffer (not open) or is being closed.
 * Threads: any thread. Pointers: path is copied (at most 255 chars) into the handle's buffer. */
RAVIK_API int ravik_path_cfg(ravik_dev_t *dev, const char *path);
/* Calibration folder for the cameras opened from now on (an open camera keeps the folder it was
 * opened with): the EPC calibration files are read there, the calibration package the camera
 * stores is unpacked there when they are missing, and "config.txt" is read there (and written
 * only when the library created it). NULL, "" or "." is the working folder (the default). The
 * folder and its parents are made at open when missing; a folder that cannot be written is
 * reported once in the log. The library never replaces or deletes a file there that it did not
 * create in that open.
 * Returns: 0, or -1 (nothing changed) for a name of 176 bytes or more.
 * Threads: any thread; cameras being opened meanwhile take the old or the new folder.
 * Pointers: dir is copied. */
RAVIK_API int ravik_calib_dir_cfg(const char *dir);
/* With on, each camera opened gets a folder of its own below the calibration folder, named
 * "<product>-<serial>" (characters other than letters, digits, '.', '_' and '-' become '_').
 * Off by default.
 * Threads: any thread. Pointers: none. */
RAVIK_API void ravik_calib_dir_per_camera_cfg(bool on);
/* Returns: the name of a RAVIK_ERR_CAP_* code ("OK" for 0), "**UNKNOWN**" for any other code.
 * Threads: any thread. Pointers: a constant string of the library's, valid forever. */
RAVIK_API const char *ravik_error_name(int32_t code);
/* Threads that decoding one frame may use, the calling thread included: 1 (the default) to 16;
   0 changes nothing. The extra threads start with the first frame that needs them, wait between
   frames and are joined by ravik_dev_close and ravik_uninit. Results do not depend on the count.
   Returns: the count in force, or -1 (nothing changed) for a count outside 0 ... 16.
   Threads: any thread; it is library-wide, for every EPC camera. Pointers: none. */
RAVIK_API int ravik_calc_threads_cfg(int threads);

#ifdef __cplusplus
}
#endif

#endif
