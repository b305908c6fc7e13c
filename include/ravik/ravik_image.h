/* Frame decoding, point clouds, colour mapping and frame files. */
#ifndef RAVIK_IMAGE_H
#define RAVIK_IMAGE_H

#include "ravik_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value formats of frame files. Distance files take F32, U32 and U16 (the integer formats hold
 * millimetres); gray files take U16 and U8. */
#define RAVIK_FRAME_SAVE_F32 0
#define RAVIK_FRAME_SAVE_U32 1
#define RAVIK_FRAME_SAVE_U16 2
#define RAVIK_FRAME_SAVE_U8 3

/* Output pixel formats of ravik_cmap_float. */
#define RAVIK_CMAP_FMT_RGB 0   /* 3 bytes: red, green, blue */
#define RAVIK_CMAP_FMT_RGB32 1 /* one little-endian word: red, green, blue, 0 */
#define RAVIK_CMAP_FMT_BGR 2   /* 3 bytes: blue, green, red */

/* Decode a raw frame into a distance image (metres) or a gray image. dst_len counts floats,
 * src_len bytes; finfo NULL takes the record of the last frame fetched from the device.
 * Returns: the number of floats written (never more than dst_len); 0 when the device is not
 *   open or closing, an argument is missing, src_len is below the frame's size or the driver
 *   cannot decode the frame.
 * Threads: any thread; the decodes and filter calls of one camera run one at a time, those of
 *   different cameras side by side.
 * Pointers: dst, src and finfo are the caller's, used during the call only. */
RAVIK_API int ravik_frame_get_distance(ravik_dev_t *dev, float *dst, int dst_len,
                                       const uint8_t *src, int src_len,
                                       const ravik_frame_info_t *finfo);
RAVIK_API int ravik_frame_get_gray(ravik_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                   int src_len, const ravik_frame_info_t *finfo);
/* The same on the device opened last, with that device's last frame record.
 * Returns: as ravik_frame_get_distance; 0 when no device is open. Threads and pointers: as
 *   ravik_frame_get_distance. */
RAVIK_API int ravik_raw2dist(float *dst, int dst_len, const uint8_t *src, int src_len);
RAVIK_API int ravik_raw2gray(float *dst, int dst_len, const uint8_t *src, int src_len);

/* Point clouds from a distance image of img_w x img_h values (dist_len must cover them). A
 * value is the length of the pixel's line of sight (radial distance, metres after scale); its
 * point lies that far along the pixel's ray, in metres: x to the right, y down, z along the
 * optical axis. cam NULL takes the device's lens for this image size (ravik_frame_get_intrinsics:
 * the ray of a pixel is then the pinhole ray of its undistorted position); a caller's cam is an
 * ideal pinhole. Points (x, y, z) or (x, y, z, d) are packed for valid pixels (0 < d < 60) in
 * scan order; pcl_len counts floats.
 * Returns: the point count (as many as pcl_len holds); 0 when dev is NULL, the image does not
 *   fit dist_len, or cam is NULL and the device is not open, closing or has no lens for this
 *   size.
 * Threads: any thread.
 * Pointers: pcl, dist and cam are the caller's, used during the call only. */
RAVIK_API int ravik_frame_get_pcl(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                  int dist_len, int img_w, int img_h,
                                  const ravik_camera_param_t *cam);
/* pseudo_color nonzero stores the packed colour of the distance (the shared colour map, over
 * the range the last ravik_cmap_float set) as the fourth value. Returns, threads and pointers
 * as ravik_frame_get_pcl. */
RAVIK_API int ravik_frame_get_pcl_xyzd(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                       int dist_len, int img_w, int img_h, uint8_t pseudo_color,
                                       const ravik_camera_param_t *cam);
/* Device-free variant through the pinhole cam; rows before cols. Reads rows x cols values of
 * dist (the caller's image must hold them) and ignores cam->scale.
 * Returns: the point count; 0 without cam, pcl or dist, with rows or cols <= 0, or with a focal
 *   length of 0.
 * Threads: any thread. Pointers: the caller's, used during the call only. */
RAVIK_API int ravik_depth_to_pcl(float *pcl, int pcl_len, const float *dist, int rows, int cols,
                                 const ravik_camera_param_t *cam);

/* The same through a lens with its distortion (a record from ravik_frame_get_intrinsics, or
 * one saved from it): each pixel's ray is the pinhole ray of its undistorted position. 0
 * without lens, pcl or dist, with rows or cols <= 0, or with a focal length of 0. */
RAVIK_API int ravik_depth_to_pcl_lens(float *pcl, int pcl_len, const float *dist, int rows,
                                      int cols, const ravik_lens_param_t *lens);

/* The lens through which the device's distance and gray images of img_w x img_h pixels are
 * seen, as OpenCV, ROS and Open3D take it: the camera matrix [[fx, 0, cx], [0, fy, cy],
 * [0, 0, 1]] in pixels of that size (pixel centres at whole numbers) and the Brown-Conrady
 * distortion k1, k2, p1, p2, k3 (OpenCV's order and model); width and height are the size.
 * With the driver's lens undistortion on (EPC filter 0), the images it undistorts (320 x 240)
 * are those of an ideal pinhole: the matrix is the corrected image's and the distortion is 0.
 * The answer follows the settings at the time of the call, as the next decoded frame does.
 * Returns true when lens was filled; false, leaving lens untouched, without an open device,
 * when the camera's driver knows no lens (OPT8241 cameras) or the size does not fit the lens. */
RAVIK_API bool ravik_frame_get_intrinsics(ravik_dev_t *dev, int img_w, int img_h,
                                          ravik_lens_param_t *lens);

/* False colours of a distance image (metres) over [range_min, range_max]; dst_len counts bytes.
 * The colour map and its range are library-wide: each call sets the range for every user of
 * the map, so calls with different ranges must not overlap (serialise them).
 * Returns: the number of pixels written (as many as dst_len holds); 0 with a missing or empty
 *   buffer, an unknown format, or before ravik_init.
 * Threads: any thread, after ravik_init (which builds the shared map) and before ravik_uninit.
 * Pointers: dst and src are the caller's, used during the call only.
 *
 * Example:
 *   static float dist[320 * 240];
 *   static uint8_t rgb[320 * 240 * 3];
 *   int pixels = ravik_cmap_float(rgb, (int)sizeof rgb, dist, 320 * 240, RAVIK_CMAP_FMT_RGB,
 *                                 0.5f, 4.0f);
 */
RAVIK_API int ravik_cmap_float(uint8_t *dst, int dst_len, const float *src, int src_len, int format,
                               float range_min, float range_max);

/* Frame files on a descriptor the caller opened. A header line is written (or read) only when
 * the descriptor stands at the start of the file; otherwise frames are appended (or the next
 * frame is read).
 * Returns: true when the frame was written; false with a wrong format, size or descriptor, or a
 *   failed write.
 * Threads: any thread; a descriptor is the caller's to share.
 * Pointers: the caller's, used during the call only; fd stays open. */
RAVIK_API bool ravik_frame_save_distance(int fd, int format, const float *dist, int dist_len,
                                         int img_w, int img_h);
RAVIK_API bool ravik_frame_save_gray(int fd, int format, const float *src, int src_len, int img_w,
                                     int img_h);
/* Reads the next frame of a distance / gray frame file.
 * Returns: the number of values stored in dst (at most dst_len); 0 at the end of the file or
 *   on a damaged frame.
 * Threads: the header last read (size, format) is library-wide, one copy per kind of file, and
 *   describes the file whose header was read last: read one file of a kind at a time.
 * Pointers: dst is the caller's; w_out and h_out may be NULL; fd stays open. */
RAVIK_API int ravik_frame_load_distance(int fd, float *dst, int dst_len, int *w_out, int *h_out);
RAVIK_API int ravik_frame_load_gray(int fd, float *dst, int dst_len, int *w_out, int *h_out);

#ifdef __cplusplus
}
#endif

#endif
