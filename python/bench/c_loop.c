/* The C loop the Python benchmark measures itself against: fetch one frame, decode its
 * distance image, frame after frame, on a camera the Python side opened and started. */
#include <ravik/ravik.h>
#include <stdlib.h>
#include <time.h>

/* Frames fetched and decoded (fewer when a fetch or decode failed); seconds of the loop. */
int bench_c_loop(ravik_dev_t *dev, int frames, double *seconds) {
    enum { kRawBytes = 6220800, kMaxPixels = 1 << 20 };
    uint8_t *raw = malloc(kRawBytes);
    float *dist = malloc(sizeof(float) * kMaxPixels);
    int done = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (raw && dist && done < frames) {
        ravik_frame_info_t info;
        if (ravik_cap_get_frames(dev, 1, raw, kRawBytes, &info) != 1) break;
        const int pixels = (int)(info.width * info.height);
        if (pixels <= 0 || pixels > kMaxPixels ||
            ravik_frame_get_distance(dev, dist, pixels, raw, (int)info.frame_size, &info) <= 0)
            break;
        ++done;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    free(dist);
    free(raw);
    return done;
}

/* The same loop keeping its frames: each of the `frames` raw frames and distance images in a
 * buffer of its own, as a program does that keeps a batch for later. The buffers are the
 * caller's (made once, `frames` of each), so that a second batch reuses the first's pages. */
int bench_c_loop_keep(ravik_dev_t *dev, int frames, uint8_t **raw, float **dist, int raw_bytes,
                      int max_pixels, double *seconds) {
    int done = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (done < frames) {
        ravik_frame_info_t info;
        if (ravik_cap_get_frames(dev, 1, raw[done], (uint32_t)raw_bytes, &info) != 1) break;
        const int pixels = (int)(info.width * info.height);
        if (pixels <= 0 || pixels > max_pixels ||
            ravik_frame_get_distance(dev, dist[done], pixels, raw[done], (int)info.frame_size,
                                     &info) <= 0)
            break;
        ++done;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    return done;
}
