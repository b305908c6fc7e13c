/* Device listing, open, close, reset, register and parameter access, capture, filters. */
#ifndef RAVIK_DEV_H
#define RAVIK_DEV_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills dev_list with the cameras on the USB bus (location and loc_valid; the rest zero).
 * Returns: the cameras found, 0 to dev_list_num; 0 without a list or with dev_list_num <= 0.
 * Threads: any thread.
 * Pointers: dev_list is the caller's, dev_list_num records, all zero-filled first; nothing is
 *   kept after the call. */
RAVIK_API int ravik_dev_list(ravik_dev_t *dev_list, int dev_list_num);

/* Opens the camera the handle names (loc_valid), else the first camera found; reads its
 * identity, attaches its chip driver and, for an EPC camera without its calibration files,
 * fetches the camera's calibration package into the handle's path folder.
 * Returns: dev (or &the library's record), or NULL when no camera answers, its product names
 *   no known chip or a resource is missing (nothing is left open then).
 * Threads: any thread, not alongside another call on the same handle; no callback.
 * Pointers: dev NULL uses the library's own default record, which serves one open device at a
 *   time (a second NULL open fails until the first is closed). The handle record stays the
 *   caller's and must stay valid until ravik_dev_close; a handle with heap_owned set must come
 *   from malloc: the library frees it at the close or at a failed open.
 *
 * Example:
 *   ravik_dev_t list[4];
 *   int n = ravik_dev_list(list, 4);
 *   ravik_dev_t *dev = n > 0 ? ravik_dev_open(&list[0]) : NULL;
 *   if (dev) {
 *       printf("%s %s\n", dev->vendor, dev->product);
 *       ravik_dev_close(dev);
 *   }
 */
RAVIK_API ravik_dev_t *ravik_dev_open(ravik_dev_t *dev);
/* Not offered on this platform.
 * Returns: NULL always (an error is logged). Threads: any thread. Pointers: none. */
RAVIK_API ravik_dev_t *ravik_dev_open_by_fd(int fd);
/* Closes the device; safe while other threads are inside calls on the same handle. New calls
 * are refused from the start; a command or transfer in flight is cancelled, a waiting fetch or
 * wait returns, and each of those calls returns its failure (false, -1, or the frames it got).
 * Nothing is released while a call still runs; after 3 s the close logs "api wait timeout"
 * and goes on waiting only for a frame-ready callback that has not returned. Called from inside
 * a frame-ready or error callback of the same device, it logs an error and closes nothing (it
 * would wait for itself): close the device after the fetch or wait returns. For an EPC camera
 * the close ends its depth pipeline (settings, filter history, calibration in memory); other
 * cameras keep theirs, and the camera opened again starts from its calibration files.
 * Returns: nothing; a NULL or closed handle is left as it is.
 * Threads: any thread but a callback of the same device.
 * Pointers: the handle's lldev, path and use_case buffers are released (NULL afterwards); a
 *   heap_owned handle is freed and may not be touched after the call. */
RAVIK_API void ravik_dev_close(ravik_dev_t *dev);
/* Resets a part of the camera: target 0 restarts the board, 3 resets the USB interface (a
 * running capture is stopped first, then the library reconnects; calls on other threads that
 * were talking to the camera meanwhile fail), others as the camera defines them.
 * Returns: true when the camera confirmed; false when the device is not open or closing, the
 *   target is above 8 or the camera refused.
 * Threads: any thread. Pointers: none. */
RAVIK_API bool ravik_dev_reset(ravik_dev_t *dev, uint32_t target);

/* Whether the camera of an open handle has left the USB bus: a transfer to it could not be
 * submitted for want of the device, or the hot-plug watcher (ravik_hotplug_register) saw it go. The
 * library logs the loss once; from then on the handle's calls fail at once (a running capture's
 * fetch returns RAVIK_ERR_CAP_ERROR once, then -2) and nothing crashes; close the handle. A USB
 * interface reset (ravik_dev_reset, target 3) that finds the camera back clears it. Returns: true
 * once the camera left; false while it is attached, or for a handle not open. Threads: any thread.
 * Pointers: none. */
RAVIK_API bool ravik_dev_is_gone(ravik_dev_t *dev);

/* The calibration folder the camera took at its open (ravik_calib_dir_cfg and
 * ravik_calib_dir_per_camera_cfg then): its EPC calibration files, named by the driver's use
 * cases (ravik_dev_t.use_case), and "config.txt" lie there. "" is the working folder.
 * Returns: the folder's length in bytes, when it fits with its NUL into len bytes at dir;
 *   -1 when the device is not open or closing, dir is NULL or len too small (nothing written).
 * Threads: any thread. Pointers: dir is the caller's, len bytes, written during the call.
 *
 * Example:
 *   char dir[256];
 *   if (ravik_dev_calib_dir(dev, dir, (int)sizeof dir) > 0) printf("calibration in %s\n", dir);
 */
RAVIK_API int ravik_dev_calib_dir(ravik_dev_t *dev, char *dir, int len);

/* Calls cb for every camera that arrives on the USB bus or leaves it from now on (cameras
 * attached at the call are not reported; list them after registering to miss none). Through
 * libusb's hot-plug events where the platform has them, with a look at the bus every second
 * besides (every 250 ms without them, or once events were seen to be missed). An arriving
 * camera is opened briefly to read its vendor, product and serial, unless this process has it
 * open already (an open of this process waits for that meanwhile); a camera another program
 * holds arrives without them. A departure carries what its arrival carried (or what this
 * process's open read), and a handle of this process open on that camera reports it
 * (ravik_dev_is_gone).
 * Returns: a handle id > 0 for ravik_hotplug_deregister; -1 when cb is NULL, the watcher
 *   thread cannot be started, or the call comes from a callback while the watcher is ending.
 * Threads: any thread. Every callback runs on the library's watcher thread (one for all
 *   registrations, never an application thread nor a device's USB event thread), one event at
 *   a time, each registration in the order they were made. A callback may call any library
 *   function (list, open, close a device, register, deregister, even its own registration)
 *   except ravik_uninit; it holds up the events after it while it runs.
 * Pointers: user is handed to cb unchanged; the library keeps it until the deregistration.
 *
 * Example (file scope):
 *   static void on_change(const ravik_dev_t *d, int event, void *user) {
 *       (void)user;
 *       printf("%s %d:%d %s\n", event == RAVIK_HOTPLUG_ARRIVED ? "arrived" : "left",
 *              d->usb_bus, d->usb_port, (const char *)d->serial);
 *   }
 *   static void watch_until_enter(void) {
 *       int h = ravik_hotplug_register(on_change, NULL);
 *       if (h > 0) {
 *           getchar();
 *           ravik_hotplug_deregister(h);
 *       }
 *   }
 */
RAVIK_API int ravik_hotplug_register(ravik_hotplug_cb cb, void *user);
/* Ends a registration: no call of its callback starts after this returns. From another thread
 * it also waits for a call of that callback in progress; from inside a callback it does not
 * wait (the running call may be its own). The last registration ended from outside a callback
 * stops and joins the watcher thread; ravik_uninit ends all of them.
 * Returns: true; false for an id that is not registered (never was, or already ended).
 * Threads: any thread, callbacks included. Pointers: none. */
RAVIK_API bool ravik_hotplug_deregister(int handle);

/* Writes / reads reg_num 32-bit registers from reg_base on the register bus target
 * (RAVIK_REG_TARGET_CHIP: the time-of-flight chip, whose registers hold one byte each).
 * Returns: true when the camera confirmed every chunk; false when the device is not open or
 *   closing, or a transfer or the camera failed (a read's buffer may then be partly filled).
 * Threads: any thread; calls on one handle run one at a time.
 * Pointers: reg_val holds reg_num words, the caller's, used only during the call. */
RAVIK_API bool ravik_reg_batch_write(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                     const uint32_t *reg_val, uint16_t reg_num);
/* reg_val must have room for reg_num 32-bit words, so reading 8 registers needs 32 bytes. */
RAVIK_API bool ravik_reg_batch_read(ravik_dev_t *dev, uint8_t target, uint32_t reg_base,
                                    uint32_t *reg_val, uint16_t reg_num);
/* Sets / reads count parameters (ids in ravik_dev_param_e; the low 8 bits travel).
 * Returns: true when the camera took (or answered) them all; false when the device is not
 *   open or closing, or the camera refused. A count of 0 or less reads nothing: true.
 * Threads: any thread; calls on one handle run one at a time.
 * Pointers: items holds count records, the caller's, used only during the call; a read fills
 *   each record's param_val_len and param_val. */
RAVIK_API bool ravik_param_batch_set(ravik_dev_t *dev, const ravik_param_item_t *items, int count);
/* Unlike the set call, items is writable here, as the values read come back in the caller's array. */
RAVIK_API bool ravik_param_batch_get(ravik_dev_t *dev, ravik_param_item_t *items, int count);

/* The sensor chip a product string names by its middle field ("vendor-CODE-model"), as the
 * library chooses its driver by it: "OPT8241", "EPC660" or "EPC635".
 * Returns: that name; NULL for NULL or a product the library has no driver for.
 * Threads: any thread, with or without an open device.
 * Pointers: product is read during the call, up to its terminating NUL or the size of the
 *   handle's product field (32), so a handle's field may be passed as it is; the result is a
 *   static string of the library's.
 *
 * Example:
 *   const char *chip = ravik_dev_chip_name("RVK-E1-0001");
 *   printf("%s\n", chip ? chip : "unknown");
 */
RAVIK_API const char *ravik_dev_chip_name(const char *product);

/* Frames the library keeps ready: size / RAVIK_FRAME_BUF_UNIT (307200 bytes a frame, whatever
 * the camera's frame size); a capture needs at least 2. Their bytes are capped too, at 4 x size
 * (the newest frame is always kept); the oldest frames are dropped beyond either limit.
 * Returns: true; false when the device is not open, closing or capturing.
 * Threads: any thread, while no capture runs.
 * Pointers: buf is not used (the library keeps its own frames); pass NULL. */
RAVIK_API bool ravik_cap_set_frame_buffer(ravik_dev_t *dev, void *buf, uint32_t size);
/* Returns: true with *size_out = the frames kept x RAVIK_FRAME_BUF_UNIT and *buf_out = NULL;
 *   false when the device is not open or closing (*buf_out is NULL then as well).
 * Threads: any thread. Pointers: buf_out and size_out may be NULL. */
RAVIK_API bool ravik_cap_get_frame_buffer(ravik_dev_t *dev, void **buf_out, uint32_t *size_out);
/* Sets (or with NULL clears) the frame-ready / error callback; ignored when the device is not
 * open. Takes effect at the next frame or error handed out.
 * Returns: nothing.
 * Threads: any thread. The callbacks run on the application thread inside ravik_cap_get_frames,
 *   ravik_cap_get_frame, ravik_cap_snapshot and ravik_cap_wait of this device, never on the USB
 *   event thread; they must not call the fetch, wait or close calls of the same device.
 * Pointers: see ravik_cap_frdy_cb and ravik_cap_err_cb (ravik_types.h). */
RAVIK_API void ravik_cap_set_callback_on_frame_ready(ravik_dev_t *dev, ravik_cap_frdy_cb cb);
RAVIK_API void ravik_cap_set_callback_on_error(ravik_dev_t *dev, ravik_cap_err_cb cb);
/* Returns: true while a capture runs (started and neither stopped nor ended by an error that
 *   was handed out); false otherwise or when the device is not open.
 * Threads: any thread. Pointers: none. */
RAVIK_API bool ravik_cap_is_ongoing(ravik_dev_t *dev);
/* Starts a capture: the framer restarts (frames left from before are dropped), the bulk
 * transfers go out, then the start command.
 * Returns: true when the camera started; false when the device is not open, a capture runs,
 *   the frame buffer holds fewer than 2 frames, no transfer could be submitted or the camera
 *   refused. Threads: any thread. Pointers: none. */
RAVIK_API bool ravik_cap_start(ravik_dev_t *dev);
/* Stops a capture: transfers cancelled, waiting fetch and wait calls woken, stop command sent.
 * Returns: true when the camera confirmed, or no capture ran (a capture an error ended whose
 *   camera did not confirm is asked again); false when the device is not open or the camera
 *   did not confirm.
 * Threads: any thread, also while another thread waits in a fetch or wait on the handle (the
 *   one pair of calls allowed to overlap on a handle). Pointers: none. */
RAVIK_API bool ravik_cap_stop(ravik_dev_t *dev);
/* How long the camera may send nothing before a running capture ends with
 * RAVIK_ERR_CAP_TIMEOUT: silence_ms milliseconds (30000 until set; 0: never). Transfer
 * time-outs alone end no capture; any byte from the camera restarts the count. Takes effect at
 * once, also during a capture.
 * Returns: true; false when the device is not open.
 * Threads: any thread. Pointers: none. */
RAVIK_API bool ravik_cap_set_timeout(ravik_dev_t *dev, uint32_t silence_ms);
/* Takes up to frame_num frames, waiting up to 100 ms per frame plus 2 s for them.
 * Returns: frames taken (0..frame_num), or a negative code: -1 wrong arguments or a device not
 *   open, -2 not capturing (a stopped capture hands out no frame; what was left is dropped at
 *   the next start), or a capture error (RAVIK_ERR_CAP_*). A capture error is returned once,
 *   after the frames that arrived before it have been taken (with an error callback, the
 *   callback gets it as well). Handing it out stops the capture: ravik_cap_is_ongoing turns
 *   false, later fetches return -2 until the next start, and ravik_cap_stop asks the camera
 *   again if it did not confirm.
 * Threads: one fetch or wait per handle at a time, on any application thread; the callbacks
 *   run on this thread inside the call.
 * Pointers: buf (buf_len bytes, may be NULL) receives the frames back to back; a frame that
 *   does not fit in what is left is counted but not stored. finfo (may be NULL) receives the
 *   first frame's record. Both are the caller's and used only during the call.
 *
 * Example:
 *   static uint8_t raw[320 * 240 * 4];
 *   static float dist[320 * 240];
 *   ravik_frame_info_t info;
 *   ravik_cap_set_frame_buffer(dev, NULL, 10 * RAVIK_FRAME_BUF_UNIT);
 *   if (ravik_cap_start(dev)) {
 *       if (ravik_cap_get_frames(dev, 1, raw, sizeof raw, &info) == 1)
 *           ravik_frame_get_distance(dev, dist, 320 * 240, raw, (int)info.frame_size, &info);
 *       ravik_cap_stop(dev);
 *   }
 */
RAVIK_API int ravik_cap_get_frames(ravik_dev_t *dev, uint32_t frame_num, uint8_t *buf,
                                   uint32_t buf_len, ravik_frame_info_t *finfo);
/* ravik_cap_get_frames for one frame that never waits.
 * Returns: 1 when a frame was ready, 0 when none was, or -1, -2 and the capture errors as
 *   ravik_cap_get_frames. Threads and pointers as ravik_cap_get_frames. */
RAVIK_API int ravik_cap_get_frame(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo);
/* One frame: taken from the running capture, or from a capture started and stopped for it;
 * waits up to 2100 ms.
 * Returns: true when exactly one frame was taken; false when the device is not open, the start
 *   failed or no frame came in time.
 * Threads and pointers as ravik_cap_get_frames. */
RAVIK_API bool ravik_cap_snapshot(ravik_dev_t *dev, uint8_t *buf, uint32_t buf_len,
                                  ravik_frame_info_t *finfo);
/* Hands every frame that arrives to the frame-ready callback (or drops it without one) until
 * the capture stops, or until timeout_msec milliseconds pass (0: no limit).
 * Returns: true when the capture stopped (ravik_cap_stop, a close, an error, an error callback
 *   that returned false); false on the time limit, or when the device is not open or not
 *   capturing. Threads: as ravik_cap_get_frames; a close on another thread ends the wait.
 * Pointers: none. */
RAVIK_API bool ravik_cap_wait(ravik_dev_t *dev, int32_t timeout_msec);

/* Metadata of a frame delivered on dev (by a fetch, snapshot or frame callback), found by
 * info->frame_idx among the last 64 frames delivered; they are forgotten at the next
 * ravik_cap_start. frame_counter grows with every step of the camera's 16-bit index (mod
 * 65536), so its low 16 bits are frame_idx; it restarts at each ravik_cap_start from the first
 * frame's index, and a step of 0 or above 32768 counts as the camera restarting its count, not
 * as lost frames. dropped_before counts the counter values skipped since the previous
 * delivered frame that never reached the library; discarded_before the frames the library
 * threw away meanwhile (incomplete, refused, dropped from a full frame buffer, or taken with
 * nowhere to go). Temperatures: an EPC660's four header words and an EPC635's one, which count
 * tenths of a degree Celsius (temp_c in degrees); other chips' four words raw. integration_time_us
 * and modulation_khz are the EPC pipeline's settings when the library took the frame. Returns: true
 * with meta filled; false (meta untouched) when dev is not open, an argument is NULL,
 * meta->struct_size is below 16 (the fields through frame_counter) or the frame is no longer
 * remembered. With a smaller struct_size only the whole fields that fit are filled and struct_size
 * is set to the bytes filled. Threads: any thread, also inside a frame-ready callback. Pointers:
 * info and meta are the caller's, used during the call only.
 *
 * Example:
 *   static uint8_t raw[320 * 240 * 8];
 *   ravik_frame_info_t info;
 *   ravik_frame_meta_t meta = {.struct_size = sizeof meta};
 *   if (ravik_cap_get_frames(dev, 1, raw, sizeof raw, &info) == 1 &&
 *       ravik_frame_get_meta(dev, &info, &meta))
 *       printf("frame %llu, %u lost\n", (unsigned long long)meta.frame_counter,
 *              meta.dropped_before + meta.discarded_before);
 */
RAVIK_API bool ravik_frame_get_meta(ravik_dev_t *dev, const ravik_frame_info_t *info,
                                    ravik_frame_meta_t *meta);

/* Switches a filter of the chip driver on or off. EPC: 0 lens undistortion of 320 x 240
 * distance images; 1 pixel calibration, arg one byte (2 reloads the calibration files); 4 the
 * minimum amplitude, arg a uint32_t in amplitude counts; other ids are taken and do nothing.
 * OPT8241: no filters.
 * Returns: 1 when the driver took it, 0 when it refused or has no filters, -1 when the device
 *   is not open or closing, or its product names no known chip.
 * Threads: any thread; filters, decodes and facade calls of one camera run one at a time.
 * Pointers: arg (arg_size bytes, may be NULL) is read during the call only. */
RAVIK_API int ravik_filter_enable(ravik_dev_t *dev, uint32_t filter_id, void *arg,
                                  uint32_t arg_size);
RAVIK_API int ravik_filter_disable(ravik_dev_t *dev, uint32_t filter_id);

#ifdef __cplusplus
}
#endif

#endif
