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
 * Returns the number of floats written (never more than dst_len), 0 on failure. */
RAVIK_API int ravik_frame_get_distance(ravik_dev_t *dev, float *dst, int dst_len,
                                       const uint8_t *src, int src_len,
                                       const ravik_frame_info_t *finfo);
RAVIK_API int ravik_frame_get_gray(ravik_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                   int src_len, const ravik_frame_info_t *finfo);
/* The same on the device opened last, with that device's last frame record. */
RAVIK_API int ravik_raw2dist(float *dst, int dst_len, const uint8_t *src, int src_len);
RAVIK_API int ravik_raw2gray(float *dst, int dst_len, const uint8_t *src, int src_len);

/* Point clouds from a distance image of img_w x img_h values (dist_len must cover them). A
 * value is the length of the pixel's line of sight (radial distance, metres after scale); its
 * point lies that far along the pixel's ray, in metres: x to the right, y down, z along the
 * optical axis. cam NULL takes the device's lens for this image size (ravik_frame_get_intrinsics:
 * the ray of a pixel is then the pinhole ray of its undistorted position); a caller's cam is an
 * ideal pinhole. Points (x, y, z) or (x, y, z, d) are packed for valid pixels (0 < d < 60) in
 * scan order; pcl_len counts floats. Returns the point count. */
RAVIK_API int ravik_frame_get_pcl(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                  int dist_len, int img_w, int img_h,
                                  const ravik_camera_param_t *cam);
/* pseudo_color nonzero stores the packed colour of the distance as the fourth value. */
RAVIK_API int ravik_frame_get_pcl_xyzd(ravik_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                                       int dist_len, int img_w, int img_h, uint8_t pseudo_color,
                                       const ravik_camera_param_t *cam);
/* Device-free variant through the pinhole cam; rows before cols. Reads rows x cols values of
 * dist (the caller's image must hold them) and ignores cam->scale. 0 without cam, pcl or dist,
 * with rows or cols <= 0, or with a focal length of 0. */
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
 * Returns the number of pixels written. Needs ravik_init (the shared colour map). */
RAVIK_API int ravik_cmap_float(uint8_t *dst, int dst_len, const float *src, int src_len, int format,
                               float range_min, float range_max);

/* Frame files on a descriptor the caller opened. A header line is written (or read) only when
 * the descriptor stands at the start of the file; otherwise frames are appended (or the next
 * frame is read). */
RAVIK_API bool ravik_frame_save_distance(int fd, int format, const float *dist, int dist_len,
                                         int img_w, int img_h);
RAVIK_API bool ravik_frame_save_gray(int fd, int format, const float *src, int src_len, int img_w,
                                     int img_h);
/* Return the number of values stored in dst; w_out and h_out may be NULL. */
RAVIK_API int ravik_frame_load_distance(int fd, float *dst, int dst_len, int *w_out, int *h_out);
RAVIK_API int ravik_frame_load_gray(int fd, float *dst, int dst_len, int *w_out, int *h_out);

#ifdef __cplusplus
}
#endif

#endif
