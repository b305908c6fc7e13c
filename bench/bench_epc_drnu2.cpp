// DRNU mode 2 with temperature compensation and the phase offset, as a decode runs them (one
// stage over the sorted image of each frame), on the drifting scene's ring of frames, against
// the oracle floors of floor_drnu2.cpp: told each pixel's pair, they only check it, interpolate
// and add the offset (single and double precision). Library and floors run on the same frame in
// turn, frame after frame, with memcpy of the raw frame (the yardstick); the codes of all three
// are checked equal to the rule's on the whole ring first. Prints medians (us).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "driver/epc/calibration.h"
#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "driver/epc/temperature.h"
#include "epc_bench_support.h"
#include "floor_drnu2.h"
#include "yardstick.h"

namespace {

using epc_bench::Geometry;
constexpr int kImages = 30;
constexpr int kPasses = 8;  // over the ring

// Distance images of a flat target, 700 codes apart, with a fixed per-pixel pattern and noise
// (as bench_epc_calib), loaded as the camera's calibration.
void loadCalibration(const Geometry &g) {
    epc::calibrateSetWidth(g.calCols);
    epc::calibrateSetHeight(g.calRows);
    epc::calibrateSetNumDistances(kImages);
    const int pixels = g.calCols * g.calRows;
    std::mt19937 rng(99);
    std::vector<uint16_t> images(static_cast<size_t>(kImages) * pixels);
    for (int p = 0; p < pixels; ++p) {
        const int pattern = (p * 37) % 200;
        for (int k = 0; k < kImages; ++k) {
            images[static_cast<size_t>(k) * pixels + p] =
                static_cast<uint16_t>(1000 + 700 * k + pattern + rng() % 21);
        }
    }
    const std::filesystem::path old = std::filesystem::current_path();
    char tmpl[] = "/tmp/bench-epc-drnu2-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    std::filesystem::current_path(tmpl);
    char name[256];
    epc::calibrationGetDistanceImagesName(name, 1);
    if (FILE *f = fopen(name, "wb")) {
        fwrite(images.data(), 2, images.size(), f);
        fclose(f);
    }
    epc::calibrationLoadDistanceImages(1);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

void setUpCamera(const Geometry &g) {
    epc_bench::setUpPipeline(g, 4, 1);
    loadCalibration(g);
    epc::pipe().calibration.gStepCalMM = 298.2;
    epc::pipe().calibration.gTempCal = 300;
    const uint8_t header[8] = {0x32, 0x01, 0x32, 0x01, 0x32, 0x01, 0x32, 0x01};  // 306
    epc::temperatureSetTemperatureByFrameHeader(header);
}

void setCalibrated(bool on) {
    epc::calculationSetEnableDRNU(on ? 2 : 0);
    epc::calculationSetEnableTemperature(on ? 1 : 0);
    epc::calibrationEnableDefaultOffset(1);
}

}  // namespace

int main() {
    const Geometry &g = epc_bench::kGeometries[epc_bench::kGeo320];
    setUpCamera(g);
    epc_bench::FrameSet &frames = epc_bench::frameSet(g, 4, true);
    const int pixels = epc_bench::pixelsOf(g);
    // The sorted phase images of the ring.
    setCalibrated(false);
    epc::calibrationSetOffsetPhase(0);
    epc::calibrationEnableDefaultOffset(0);
    std::vector<std::vector<uint16_t>> phases;
    for (const auto &f : frames.frames) {
        epc_bench::registerFrame(f);
        uint16_t *sorted = nullptr;
        epc::calcDefPiDelayGetDataSorted(epc::kOutDistance, &sorted);
        phases.emplace_back(sorted, sorted + pixels);
    }
    setCalibrated(true);
    epc::CorrectionPlan plan;
    epc::correctionsPrepare(plan, 2);
    if (plan.step != epc::kStepDrnuImages) {
        std::printf("DRNU mode 2 does not run\n");
        return 1;
    }
    const int set = epc::calibrationCurrentSet();
    const epc::CalibrationState &cal = epc::pipe().calibration;
    const floors::Drnu2Frame rule{cal.distImagesDRNU[set],
                                  cal.distImagesDRNUMin[set],
                                  cal.distImagesDRNUMax[set],
                                  kImages,
                                  pixels,
                                  plan.drnu2.s,
                                  plan.drnu2.tk,
                                  plan.add};
    // The rule's codes and each frame's oracle; the library and the floors checked against them.
    std::vector<floors::Drnu2Oracle> oracles(phases.size());
    std::vector<uint16_t> want(pixels), lib(pixels), single(pixels), twice(pixels);
    size_t singleOff = 0;
    for (size_t t = 0; t < phases.size(); ++t) {
        floors::drnu2Rule(rule, phases[t].data(), want.data(), &oracles[t]);
        lib = phases[t];
        epc::CorrectionPlan p;
        epc::correctionsPrepare(p, 2);
        epc::correctionsApplyRows(p, lib.data(), 0, g.rowsPerHalf * 2);
        const int m1 = floors::drnu2FloorSingle(rule, oracles[t], phases[t].data(), single.data());
        const int m2 = floors::drnu2FloorDouble(rule, oracles[t], phases[t].data(), twice.data());
        if (m1 < 0 || m2 < 0) {
            std::printf("no AVX2: no floor\n");
            return 1;
        }
        if (lib != want || twice != want || m1 != 0 || m2 != 0) {
            std::printf(
                "frame %zu: the library's or the double-precision floor's codes differ "
                "from the rule's\n",
                t);
            return 1;
        }
        for (int i = 0; i < pixels; ++i) singleOff += single[i] != want[i];
    }
    size_t t = 0;
    yardstick::Interleaved run;
    run.add("library", [&] {
        lib = phases[t];  // in place, as a decode corrects its sorted image
        epc::CorrectionPlan p;
        epc::correctionsPrepare(p, 2);
        epc::correctionsApplyRows(p, lib.data(), 0, g.rowsPerHalf * 2);
    });
    run.add("memcpy raw frame", yardstick::frameCopy(frames.frames[0].size() * 2));
    run.add("oracle floor, single",
            [&] { floors::drnu2FloorSingle(rule, oracles[t], phases[t].data(), single.data()); });
    run.add("oracle floor, double", [&] {
        floors::drnu2FloorDouble(rule, oracles[t], phases[t].data(), twice.data());
        t = (t + 1) % phases.size();  // the next round takes the next frame
    });
    run.rounds(kPasses * static_cast<int>(phases.size()));
    const double l = run.median(0), c = run.median(1), s = run.median(2), d = run.median(3);
    yardstick::printProcessor();
    std::printf("320 x 240, %zu frames of a drifting scene, %d passes, medians (us)\n",
                phases.size(), kPasses);
    std::printf(
        "the single-precision floor's codes differ from the rule's at %zu of %zu pixels\n\n",
        singleOff, phases.size() * static_cast<size_t>(pixels));
    std::printf(
        "| library (DRNU 2 + temperature + offset) | memcpy raw frame | oracle floor, single | "
        "x single | oracle floor, double | x double |\n|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %.1f | %.1f | %.1f | %.2f | %.1f | %.2f |\n", l, c, s, l / s, d, l / d);
    return 0;
}
