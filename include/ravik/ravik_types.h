/* Records, constants and callback types shared by the whole public interface. */
#ifndef RAVIK_TYPES_H
#define RAVIK_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(RAVIK_BUILDING_LIBRARY)
#define RAVIK_API __attribute__((visibility("default")))
#else
#define RAVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define RAVIK_NAME "RAVIK"
#define RAVIK_VERSION_TEXT "v2.100"

#define RAVIK_USB_VID 0x111B
#define RAVIK_USB_PID 0x1238

/* Bytes per frame by which the frame buffer size is counted, whatever a frame's real size
 * (ravik_cap_set_frame_buffer). Kept at this value for compatibility. */
#define RAVIK_FRAME_BUF_UNIT 307200u

/* Capture error codes, reported to the error callback and returned by fetch calls. */
enum ravik_cap_err_e {
    RAVIK_ERR_CAP_OK = 0,
    RAVIK_ERR_CAP_TIMEOUT = -5,
    RAVIK_ERR_CAP_STALL = -7,
    RAVIK_ERR_CAP_ERROR = -8,
    RAVIK_ERR_CAP_UNKNOWN = -10,
    RAVIK_ERR_CAP_FRAME_DISCARD = 3,
};

/* Parameter ids the library uses; other ids pass through unchanged (low 8 bits travel). */
typedef enum ravik_dev_param_e {
    RAVIK_PARAM_DEV_MODE = 0,
    RAVIK_PARAM_VENDOR = 2,
    RAVIK_PARAM_PRODUCT = 3,
    RAVIK_PARAM_SERIAL = 5,
    RAVIK_PARAM_CHIP_INFO = 7,
    RAVIK_PARAM_CALIB_INFO = 8,
    RAVIK_PARAM_FRAME_MODE = 10,
    RAVIK_PARAM_INTG_TIME = 13,
    RAVIK_PARAM_TEMPERATURE = 15,
} ravik_dev_param_e;

#define RAVIK_DEV_MODE_NORMAL 0
#define RAVIK_DEV_MODE_DATA_UP 9

#define RAVIK_PARAM_VAL_MAX 18
#define RAVIK_NAME_BUF_LEN 256

/* Register target of the time-of-flight chip's register bus. */
#define RAVIK_REG_TARGET_CHIP 1

typedef struct ravik_ll_dev ravik_ll_dev_t;

/* Calibration file names of one use case; both buffers hold RAVIK_NAME_BUF_LEN chars. */
typedef struct ravik_use_case_info {
    char *img_file;
    char *param_file;
} ravik_use_case_info_t;

/* Public device handle. The application owns the record (zero-filled, or filled by
 * ravik_dev_list) and keeps it valid from ravik_dev_open to ravik_dev_close; the library owns
 * what lldev, path and the use_case names point to, from the open to the close. With
 * heap_owned set the record must come from malloc: the close (or a failed open) frees it. */
typedef struct ravik_dev {
    ravik_ll_dev_t *lldev;
    uint8_t usb_bus;
    uint8_t usb_port;
    uint8_t usb_addr;
    uint8_t usb_speed;
    char product[32];
    char vendor[32];
    uint8_t serial[32];
    char *path; /* RAVIK_NAME_BUF_LEN chars while open */
    ravik_use_case_info_t use_case[2];
    bool loc_valid;
    bool heap_owned;
    bool busy; /* a public call on this handle is in progress */
} ravik_dev_t;

typedef struct ravik_param_item {
    uint32_t param_id;
    uint8_t param_val_len;
    uint8_t param_val[RAVIK_PARAM_VAL_MAX];
} ravik_param_item_t;

typedef struct ravik_frame_info {
    uint32_t frame_size;
    uint16_t frame_format;
    uint16_t frame_idx;
    uint32_t width;
    uint32_t height;
    uint8_t pixel_bytes;
    uint8_t reserved0;
    uint16_t reserved1;
} ravik_frame_info_t;

typedef struct ravik_frame {
    ravik_frame_info_t info;
    uint8_t *frame_data;
} ravik_frame_t;

/* What the library saw of a delivered frame (ravik_frame_get_meta). Times are the host's, read
 * once per completed USB transfer: a byte's time is that of the transfer that brought it. */
typedef struct ravik_frame_meta {
    uint32_t struct_size; /* caller sets sizeof(ravik_frame_meta_t); the library sets the bytes
                             it filled (versioning: an older library fills fewer) */
    uint16_t frame_format;
    uint16_t frame_idx;         /* the info record's 16-bit index */
    uint64_t frame_counter;     /* the camera's counter widened across its 16-bit wrap (see
                                   ravik_frame_get_meta) */
    int64_t first_byte_mono_ns; /* CLOCK_MONOTONIC, host time the frame's first byte arrived */
    int64_t last_byte_mono_ns;  /* ... last byte */
    int64_t first_byte_wall_ns; /* CLOCK_REALTIME (Unix epoch, ns) */
    int64_t last_byte_wall_ns;
    uint32_t dropped_before;   /* frames dropped (lost on the link) since the previous delivered
                                  frame */
    uint32_t discarded_before; /* frames discarded by the library since the previous delivered
                                  frame */
    uint8_t temp_count;        /* temperature words in the frame header, 0..4 */
    uint8_t temp_in_celsius;   /* 1: temp_c[] holds degrees Celsius; 0: only temp_raw[] is known */
    uint16_t temp_raw[4];
    float temp_c[4];
    uint32_t integration_time_us; /* EPC cameras: in force for this frame; 0 = unknown */
    uint32_t modulation_khz;      /* EPC cameras: in force for this frame; 0 = unknown */
} ravik_frame_meta_t;

/* Frame-ready callback: runs on the application thread inside the fetch, snapshot or wait call
 * that takes the frame, once per frame. frame and frame->frame_data (frame->info.frame_size
 * bytes: the caller's fetch buffer, or a buffer of the library's) are valid only until the
 * callback returns; copy what is to be kept. */
typedef void (*ravik_cap_frdy_cb)(ravik_dev_t *dev, ravik_frame_t *frame);
/* Error callback: runs on the application thread inside the fetch, snapshot or wait call that
 * finds the error, before any frame of that pass; err_code is a RAVIK_ERR_CAP_* code
 * (RAVIK_ERR_CAP_FRAME_DISCARD with the total discarded as err_arg). Returning false asks the
 * library to stop delivering frames. */
typedef bool (*ravik_cap_err_cb)(ravik_dev_t *dev, int32_t err_code, int32_t err_arg);

/* Hot-plug events (ravik_hotplug_cb). */
#define RAVIK_HOTPLUG_ARRIVED 1
#define RAVIK_HOTPLUG_LEFT 2

/* Hot-plug callback: a camera arrived on the USB bus (RAVIK_HOTPLUG_ARRIVED) or left it
 * (RAVIK_HOTPLUG_LEFT). dev holds what ravik_dev_list fills (usb_bus, usb_port, usb_addr,
 * usb_speed, loc_valid) and, where they could be had, vendor, product and serial; lldev, path
 * and the use_case names are NULL. dev is valid only during the call: a copy of it opens that
 * camera with ravik_dev_open. user is the pointer given to ravik_hotplug_register. */
typedef void (*ravik_hotplug_cb)(const ravik_dev_t *dev, int event, void *user);

/* Lens parameters a driver reports for one image size. */
typedef struct ravik_lens_param {
    double cx;
    double cy;
    double fx;
    double fy;
    double k1;
    double k2;
    double p1;
    double p2;
    double k3;
    int32_t width;
    int32_t height;
} ravik_lens_param_t;

/* Camera supplied by the caller for point clouds; scale turns one image value into metres. */
typedef struct ravik_camera_param {
    float cx;
    float cy;
    float fx;
    float fy;
    float scale;
} ravik_camera_param_t;

#ifdef __cplusplus
}
#endif

#endif
