// The floors of a virtual EPC660's public decodes (320 x 240, four DCS, after open: minimum
// amplitude 0, 12 MHz): the gray image, and the calibrated distance image in metres (the
// calculation's codes, DRNU mode 2 with temperature and the box offset, the conversion), with
// the calibration read from the camera's files in the working folder. The scalar floors, or with
// `vector` the vector ones (floor_epc_vec.h, floor_epc_drnu_vec.h; where
// epc_floor::hasVectorFloor()).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "camera.h"
#include "floor_epc.h"
#include "floor_epc_drnu.h"
#include "floor_epc_drnu_vec.h"
#include "floor_epc_vec.h"

namespace epc_floor {

// The camera's calibration as its files hold it.
struct CameraCalibration {
    static constexpr int kW = 320, kH = 240, kImages = 30;
    DrnuImages images;
    DrnuPlanes planes;  // the same images laid out for the vector floor
    DrnuSettings drnu;
    bool ok = false;

    // `chipTemperature`: the temperature the camera reports in its frame headers; `folder`: where
    // the camera's files are (ending in '/', or empty for the working folder).
    CameraCalibration(const ravik::sim::Camera &cam, int chipTemperature,
                      const std::string &folder = {}) {
        std::ifstream param(folder + cam.epc_param_file(), std::ios::binary);
        int32_t offsetAndTemp[2] = {};
        double step = 0;
        param.read(reinterpret_cast<char *>(offsetAndTemp), sizeof offsetAndTemp);
        param.read(reinterpret_cast<char *>(&step), sizeof step);
        std::vector<uint16_t> file(size_t{kImages} * kW * kH);
        std::ifstream img(folder + cam.epc_image_file(), std::ios::binary);
        img.read(reinterpret_cast<char *>(file.data()), std::streamsize(file.size() * 2));
        ok = param.good() && img.good();
        images = DrnuImages::of(file.data(), kW, kH, kImages);
        planes = DrnuPlanes::of(images);
        drnu.stepMM = step;
        drnu.temperatureDiff = chipTemperature - offsetAndTemp[1];
    }
};

// Both floors with their buffers; run(kind) leaves the image in `out`.
struct CameraFloors {
    static constexpr int kW = CameraCalibration::kW, kH = CameraCalibration::kH;
    static constexpr int kPixels = kW * kH;
    Settings settings = Settings::ofCameraAfterOpen();
    const CameraCalibration *cal = nullptr;
    bool vector = false;
    std::vector<uint8_t> verdicts = std::vector<uint8_t>(kPixels);
    std::vector<uint16_t> codes = std::vector<uint16_t>(kPixels);
    std::vector<float> out = std::vector<float>(kPixels);

    // kind 0: calibrated distance; 1: gray.
    void run(int kind, const uint8_t *raw) {
        const auto *samples = reinterpret_cast<const uint16_t *>(raw);
        if (kind == 1 && vector) {
            amplitudeCodesVec(settings, Frame{samples, kW, kH}, codes.data());
            for (int i = 0; i < kPixels; ++i) out[i] = static_cast<float>(codes[i]);
            return;
        }
        if (kind == 1) {
            gray(settings, samples, kW, kH, out.data());
            return;
        }
        // The driver clears the verdicts as it applies the minimum amplitude before each decode.
        std::memset(verdicts.data(), 0, verdicts.size());
        const Frame f{samples, kW, kH};
        if (vector) {
            distanceCodesVec(settings, f, verdicts.data(), codes.data(), nullptr);
            drnuCorrectVec(cal->planes, cal->drnu, cal->drnu.boxOffset(), codes.data(), kW, kH);
        } else {
            distanceCodes(settings, f, verdicts.data(), codes.data(), nullptr);
            drnuCorrect(cal->images, cal->drnu, cal->drnu.boxOffset(), codes.data(), kW, kH);
        }
        codesToMetres(settings, codes.data(), kPixels, out.data());
    }
    bool same(const float *library) const {
        return std::memcmp(library, out.data(), sizeof(float) * kPixels) == 0;
    }
};

}  // namespace epc_floor
