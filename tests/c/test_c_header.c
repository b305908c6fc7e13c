/* The public header must compile as C and its functions link against libravik.so. */
#include <ravik/ravik.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    ravik_dev_t devs[2];
    ravik_frame_info_t info;
    if (sizeof info != 20) return 1;
    if (strcmp(ravik_error_name(RAVIK_ERR_CAP_TIMEOUT), "RAVIK_ERR_CAP_TIMEOUT") != 0) return 2;
    ravik_log_cfg(5, 5, 5);
    memset(devs, 0, sizeof devs);
    if (ravik_path_cfg(&devs[0], "x") != -1) return 3; /* not open: no path buffer */
    {
        /* The device-free point cloud: rows before cols, no image length. */
        const float dist[2] = {1.0f, 0.0f};
        float pcl[6];
        ravik_camera_param_t cam = {0.5f, 0.0f, 100.0f, 100.0f, 1.0f};
        if (ravik_depth_to_pcl(pcl, 6, dist, 1, 2, &cam) != 1) return 4;
    }
    {
        /* The metadata record's layout is part of the interface. */
        ravik_frame_meta_t meta;
        memset(&meta, 0, sizeof meta);
        memset(&info, 0, sizeof info);
        meta.struct_size = sizeof meta;
        if (sizeof meta != 96 || offsetof(ravik_frame_meta_t, frame_counter) != 8 ||
            offsetof(ravik_frame_meta_t, dropped_before) != 48 ||
            offsetof(ravik_frame_meta_t, temp_raw) != 58 ||
            offsetof(ravik_frame_meta_t, temp_c) != 68 ||
            offsetof(ravik_frame_meta_t, modulation_khz) != 88)
            return 5;
        if (ravik_frame_get_meta(NULL, &info, &meta)) return 6; /* no device */
    }
    puts("ok");
    return 0;
}
