#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ravik::gst {

namespace {

// The library's marker codes lie above this (65.3 m ...); 0 is an empty pixel.
constexpr float kMaxValidDistance = 60.0f;
// The largest image the library decodes (the EPC660's full array, with room to spare).
constexpr size_t kMaxPixels = size_t{1} << 24;

bool valid_distance(float d) {
    return d > 0.0f && d < kMaxValidDistance;
}

// A pinhole of 70 degrees across, on the image centre: for cameras whose driver knows no lens.
ravik_lens_param_t nominal_lens(int w, int h) {
    ravik_lens_param_t l{};
    l.cx = (w - 1) / 2.0;
    l.cy = (h - 1) / 2.0;
    l.fx = l.fy = w / 1.4;
    l.width = w;
    l.height = h;
    return l;
}

uint16_t millimetres(float metres) {
    return uint16_t(std::min(65535L, std::lround(metres * 1000.0f)));
}

void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) {
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}

}  // namespace

size_t frame_pixels(const ravik_frame_info_t &info) {
    const size_t px = size_t(info.width) * size_t(info.height);
    return px > kMaxPixels ? 0 : px;
}

bool FrameConverter::decode_distance(ravik_dev_t *dev, const uint8_t *raw,
                                     const ravik_frame_info_t &info) {
    const size_t px = frame_pixels(info);
    if (px == 0) return false;
    values_.assign(px, 0.0f);
    return ravik_frame_get_distance(dev, values_.data(), int(px), raw, int(info.frame_size),
                                    &info) > 0;
}

bool FrameConverter::z_depth_mm(ravik_dev_t *dev, const uint8_t *raw,
                                const ravik_frame_info_t &info, uint16_t *out, bool *lens_known) {
    if (!decode_distance(dev, raw, info)) return false;
    const int w = int(info.width), h = int(info.height);
    ravik_lens_param_t lens{};
    *lens_known = ravik_frame_get_intrinsics(dev, w, h, &lens);
    if (!*lens_known) lens = nominal_lens(w, h);
    const size_t px = values_.size();
    xyz_.resize(px * 3 + 3);
    const int n =
        ravik_depth_to_pcl_lens(xyz_.data(), int(xyz_.size()), values_.data(), h, w, &lens);
    // The k-th point belongs to the k-th valid pixel in scan order.
    size_t k = 0;
    for (size_t i = 0; i < px; ++i) {
        uint16_t mm = 0;
        if (valid_distance(values_[i]) && k < size_t(n)) {
            const float z = xyz_[3 * k + 2];
            if (z > 0) mm = millimetres(z);
            ++k;
        }
        out[i] = mm;
    }
    return true;
}

bool FrameConverter::amplitude(ravik_dev_t *dev, const uint8_t *raw, const ravik_frame_info_t &info,
                               uint16_t *out) {
    const size_t px = frame_pixels(info);
    if (px == 0) return false;
    values_.assign(px, 0.0f);
    if (ravik_frame_get_gray(dev, values_.data(), int(px), raw, int(info.frame_size), &info) <= 0)
        return false;
    for (size_t i = 0; i < px; ++i) {
        const float g = values_[i];
        out[i] = std::isfinite(g) ? uint16_t(std::clamp(std::lround(g), 0L, 65535L)) : 0;
    }
    return true;
}

size_t raw_buffer_bytes(const ravik_frame_info_t &info) {
    return kRawRecordBytes + info.frame_size;
}

void pack_raw(const ravik_frame_info_t &info, const uint8_t *raw, uint8_t *out) {
    static_assert(sizeof(ravik_frame_info_t) == 20, "the record's layout of the public header");
    put_le32(out, info.frame_size);
    put_le16(out + 4, info.frame_format);
    put_le16(out + 6, info.frame_idx);
    put_le32(out + 8, info.width);
    put_le32(out + 12, info.height);
    out[16] = info.pixel_bytes;
    out[17] = info.reserved0;
    put_le16(out + 18, info.reserved1);
    std::memcpy(out + kRawRecordBytes, raw, info.frame_size);
}

}  // namespace ravik::gst
