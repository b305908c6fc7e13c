// The parameter file "./config.txt" and everything that reads its values: the ambient-light
// factor, the temperature coefficients and the speed of light reach the ambient-light, DRNU,
// temperature and offset corrections. After the load the file is saved and loaded again (what
// the library writes must read back as the same file), then frames are calculated with a small
// distance-image calibration and the corrections the input picks (checks in
// harness/epc_pipeline.h). Each input runs twice and must give the same images both times.
//
// Input: eight control bytes, then the file's text.
#include <string>
#include <vector>

#include "harness/epc_pipeline.h"
#include "harness/scratch_dir.h"

namespace {

using fuzz::Input;
using namespace fuzz_epc;

constexpr int kCalCols = 32;
constexpr int kCalRows = 8;  // two halves of four rows
constexpr int kCalImages = 30;

std::string readFile(const char *name) {
    std::string s;
    if (FILE *f = fopen(name, "rb")) {
        char b[512];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        fclose(f);
    }
    return s;
}

// Distance images of a flat target at 30 steps with a little noise per pixel, and the DRNU
// parameter file; both sets.
void writeCalibration() {
    static const std::vector<uint16_t> images = [] {
        std::vector<uint16_t> v(static_cast<size_t>(kCalImages) * kCalCols * kCalRows);
        fuzz::Rng rng(7);
        for (int k = 0; k < kCalImages; ++k) {
            for (int p = 0; p < kCalCols * kCalRows; ++p) {
                v[static_cast<size_t>(k) * kCalCols * kCalRows + p] =
                    static_cast<uint16_t>(300 + 750 * k + rng.next() % 41);
            }
        }
        return v;
    }();
    char name[256];
    for (int set = 0; set < 2; ++set) {
        epc::calibrationGetDistanceImagesName(name, set);
        fuzz::writeFile(name, images.data(), images.size() * 2);
    }
    const int32_t offset = 1200, temp = 300;
    const double step = 298.2;
    uint8_t param[16];
    memcpy(param, &offset, 4);
    memcpy(param + 4, &temp, 4);
    memcpy(param + 8, &step, 8);
    epc::calibrationGetParamName(name, 1);
    fuzz::writeFile(name, param, sizeof param);
}

// The images are loaded once for all inputs; the parameters, which the reset clears, for each.
void loadCalibration(bool images) {
    epc::calibrateSetWidth(kCalCols);
    epc::calibrateSetHeight(kCalRows);
    epc::calibrateSetNumDistances(kCalImages);
    writeCalibration();
    epc::calibrationLoadDRNU_LUT();  // parameters only: there are no table files
    if (!images) return;
    FUZZ_CHECK(epc::calibrationLoadDistanceImages(0) == 0);
    FUZZ_CHECK(epc::calibrationLoadDistanceImages(1) == 0);
    g_reach.keepCalibration = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::ScratchDir::instance().create(argc, argv);
    initPipeline();
    fuzz::inScratchDir([] { loadCalibration(true); });
    return 0;
}

namespace {

void runInput(const uint8_t *data, size_t size) {
    fuzz::inScratchDir([&] {
        resetPipeline();
        Input ctrl(data, 8);
        const uint8_t a = ctrl.u8();
        selectPart((a & 1) ? 4 : 2);
        // The window on the calibration grid, so that every pixel is calibrated.
        apiSetROI(4, 4 + kCalCols - 1, 6, 6 + kCalRows / 2 - 1, kAddr);
        loadCalibration(false);

        fuzz::writeFile("config.txt", data + 8, size - 8);
        FUZZ_CHECK(epc::configLoadParameters() == 0);
        apiSetIntegrationTime3D(ctrl.range(0, 4100), kAddr);

        // What the library saves it must read back unchanged.
        FUZZ_CHECK(epc::configSaveParameters() == 0);
        const std::string saved = readFile("config.txt");
        FUZZ_CHECK(epc::configLoadParameters() == 0);
        FUZZ_CHECK(epc::configSaveParameters() == 0);
        const std::string again = readFile("config.txt");
        if (saved != again) {
            fprintf(stderr, "saved:\n%s\nread back and saved:\n%s\n", saved.c_str(), again.c_str());
            FUZZ_CHECK(saved == again);
        }

        const uint8_t b = ctrl.u8();
        apiSetModulationFrequency(b % 6, kAddr);
        apiCorrectDRNU((b >> 3) % 3);
        apiCorrectTemperature((b >> 5) & 1);
        apiCorrectAmbientLight((b >> 6) & 1);
        apiEnableDefaultOffset(!(b >> 7));
        apiSetOffset(static_cast<int8_t>(ctrl.u8()), kAddr);
        apiGetOffset(kAddr);
        uint8_t header[8] = {};
        const int16_t t = static_cast<int16_t>(300 + static_cast<int8_t>(ctrl.u8()));
        for (int i = 0; i < 4; ++i) {
            header[2 * i] = static_cast<uint8_t>(t);
            header[2 * i + 1] = static_cast<uint8_t>(t >> 8);
        }
        epc::temperatureSetTemperatureByFrameHeader(header);
        memcpy(g_bus.temperature, header, sizeof header);
        g_bus.temperatureLen = 8;

        Input frames(data + 5, 3);
        runFrames(frames);
        g_reach.note();
    });
}

}  // namespace

// Each input runs twice from the reset: the same images both times, or state survived it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    std::vector<uint64_t> first, second;
    g_digests = &first;
    runInput(data, size);
    g_digests = &second;
    runInput(data, size);
    g_digests = nullptr;
    FUZZ_CHECK(first == second);
    return 0;
}
