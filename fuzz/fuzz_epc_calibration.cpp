// EPC calibration files: the DRNU parameter file, the look-up tables, the distance images, the
// temperature file, the grayscale gain and offset file and the defect list, each written with
// contents from the input and loaded by its loader, and each followed by frame calculations
// with the corrections and filters the input switches on (see harness/epc_pipeline.h for the
// checks). The renewal of the look-up table, the frequency switch and the whole start-up load
// (configInit) are steps of their own.
//
// Every input runs twice, each time on a fresh pipeline, once on one thread and once on several:
// the calculations must give the same images both times (a difference is state that outlived
// its pipeline, or a result that depends on how the rows were shared out).
//
// Input: readout, detection, correction and filter settings; the calibration geometry; then
// records of [kind][length, 16 bits][bytes] until the input ends.
#include <string>
#include <vector>

#include "driver/epc/pipeline.h"
#include "harness/epc_pipeline.h"
#include "harness/scratch_dir.h"
#include "ravik/ravik_lib.h"

namespace {

using fuzz::Input;
using namespace fuzz_epc;

constexpr const char *kDefectFile = "image_correction.txt";
// Renewal on the full calibration grid takes seconds under the sanitizers (the search scores
// the table over 75 steps, and the table file it writes holds 2.3 million values that every later
// table load parses), so renewal runs on smaller grids only.
constexpr size_t kRenewMaxValues = 200000;

std::string lutName(int set) {
    char b[256];
    epc::calibrationGetLutName(b, sizeof b, set);
    return b;
}
std::string imagesName(int set) {
    char b[256];
    epc::calibrationGetDistanceImagesName(b, set);
    return b;
}
std::string paramName() {
    char b[256];
    epc::calibrationGetParamName(b, 1);
    return b;
}
std::string temperatureName() {
    char b[256];
    epc::calibrationGetTemperatureName(b, sizeof b, epc::pipe().chip.modulationFrequency);
    return b;
}
std::string grayscaleName() {
    char b[256];
    epc::calibrationGetGrayscaleName(b, sizeof b);
    return b;
}

// The grid of the chip's own calibration, or (mostly: the whole grid costs the loaders tens of
// milliseconds) a small one from the input.
void applyGeometry(Input &in) {
    const uint8_t g = in.u8();
    if ((g & 7) == 7) {
        const bool epc635 = epc::configGetPartType() == 4 || epc::configGetPartType() == 5;
        epc::calibrateSetWidth(epc635 ? 160 : 320);
        epc::calibrateSetHeight(epc635 ? 60 : 240);
        epc::calibrateSetNumDistances(30);
    } else {
        epc::calibrateSetWidth(in.range(0, 40));
        epc::calibrateSetHeight(in.range(0, 24));
        epc::calibrateSetNumDistances((g & 2) ? 30 : in.range(0, 50));
    }
}

void renew(const uint8_t *p, size_t n) {
    const uint8_t op = n > 0 ? p[0] : 0;
    const int step = n > 2 ? static_cast<int16_t>(p[1] | p[2] << 8) : 0;
    const size_t values = static_cast<size_t>(epc::calibrateGetNumDistances()) *
                          epc::calibrateGetWidth() * epc::calibrateGetHeight();
    if (values > kRenewMaxValues) return;
    switch (op % 4) {
        case 0:
            apiRenewDRNU(step);
            break;
        case 1:
            apiShowDRNU();
            break;
        case 2:
            epc::calibrationAutoRenew();
            break;
        default:
            epc::calibrationDRNU_FromFile(step);
            break;
    }
}

void runRecord(int kind, const uint8_t *p, size_t n) {
    switch (kind) {
        case 0:
            fuzz::writeFile(paramName().c_str(), p, n);
            epc::calibrationLoadDRNU_LUT();
            break;
        case 1:
        case 2:
            fuzz::writeFile(lutName(kind - 1).c_str(), p, n);
            epc::calibrationLoadDRNU_LUT();
            break;
        case 3:
        case 4:
            fuzz::writeFile(imagesName(kind - 3).c_str(), p, n);
            // A file too short for the loader never counts as there: the open fetches again.
            if (epc::calibrationLoadDistanceImages(kind - 3) != 0)
                FUZZ_CHECK(epc::calibrationDataFileCheck(kind - 3) != 0);
            break;
        case 5:
            fuzz::writeFile(temperatureName().c_str(), p, n);
            FUZZ_CHECK(apiLoadTemperatureDRNU() != nullptr);
            break;
        case 6:
            fuzz::writeFile(grayscaleName().c_str(), p, n);
            FUZZ_CHECK(epc::calculateLoadGrayscaleGainOffset() == 0);
            break;
        case 7: {
            fuzz::writeFile(kDefectFile, p, n);
            const int defects = epc::imageCorrectionLoad(kDefectFile);
            FUZZ_CHECK(defects >= 0 && defects <= 1024);
            apiEnableImageCorrection(1);
            break;
        }
        case 8:
            renew(p, n);
            break;
        case 9:
            // The start-up load of every file, as at attach; it sets the chip's own grid.
            epc::configInit(kAddr);
            break;
        case 10:
            apiSetModulationFrequency(n > 0 ? p[0] % 6 : 0, kAddr);
            break;
        default:
            fuzz::writeFile("config.txt", p, n);
            FUZZ_CHECK(epc::configLoadParameters() == 0);
            break;
    }
}

void runInput(const uint8_t *data, size_t size) {
    fuzz::inScratchDir([&] {
        const FreshPipeline fresh;
        Input in(data, size);
        applyReadout(in);
        applyDetection(in);
        applyCorrections(in);
        applyFilters(in);
        applyGeometry(in);
        runFrames(in);
        while (!in.empty()) {
            const int kind = in.u8() % 12;
            size_t n = in.u16();
            const uint8_t *p = in.take(n);
            runRecord(kind, p, n);
            runFrames(in);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::ScratchDir::instance().create(argc, argv);
    initPipeline();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint64_t> one, several;
    FUZZ_CHECK(ravik_calc_threads_cfg(1) == 1);
    g_digests = &one;
    runInput(data, size);
    FUZZ_CHECK(ravik_calc_threads_cfg(3) == 3);
    g_digests = &several;
    runInput(data, size);
    g_digests = nullptr;
    FUZZ_CHECK(one.size() == several.size());
    for (size_t i = 0; i < one.size(); ++i) {
        if (one[i] != several[i]) {
            fprintf(stderr, "calculation %zu of %zu differs between the runs\n", i, one.size());
            FUZZ_CHECK(one[i] == several[i]);
        }
    }
    return 0;
}
