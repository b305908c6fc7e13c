// The parameter file "./config.txt" and everything that reads its values: the ambient-light
// factor, the temperature coefficients and the speed of light reach the ambient-light, DRNU,
// temperature and offset corrections. After the load the file is saved and loaded again (what
// the library writes must read back as the same file), then frames are calculated with a small
// distance-image calibration and the corrections the input picks (checks in
// harness/epc_pipeline.h). Each input runs twice, each time on a fresh pipeline with its own
// calibration files, and must give the same images both times.
//
// Input: eight control bytes, then the file's text.
#include <cstdio>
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

// Written into the input's scratch folder and loaded by each run, so that a run owes nothing to
// the inputs before it. Only the images' correction reads them, and their load (with the pair
// cache the first corrected frame then sets up) costs more than the rest of a run: a run that
// corrects otherwise goes without them.
void loadCalibration(bool images) {
    epc::calibrateSetWidth(kCalCols);
    epc::calibrateSetHeight(kCalRows);
    epc::calibrateSetNumDistances(kCalImages);
    writeCalibration();
    epc::calibrationLoadDRNU_LUT();  // parameters only: there are no table files
    if (!images) return;
    FUZZ_CHECK(epc::calibrationLoadDistanceImages(0) == 0);
    FUZZ_CHECK(epc::calibrationLoadDistanceImages(1) == 0);
}

// The eight control bytes, in the order the input holds them.
struct Controls {
    uint8_t part;
    int integrationTime;
    uint8_t corrections;  // modulation frequency, DRNU mode, temperature, ambient light, offset
    int8_t offset;
    int8_t temperature;  // of the frame header, from 300

    explicit Controls(const uint8_t *data) {
        Input ctrl(data, 8);
        part = ctrl.u8();
        integrationTime = ctrl.range(0, 4100);
        corrections = ctrl.u8();
        offset = static_cast<int8_t>(ctrl.u8());
        temperature = static_cast<int8_t>(ctrl.u8());
    }
    int drnuMode() const { return (corrections >> 3) % 3; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::ScratchDir::instance().create(argc, argv);
    initPipeline();
    return 0;
}

namespace {

void runInput(const uint8_t *data, size_t size) {
    fuzz::inScratchDir([&] {
        const FreshPipeline fresh;
        const Controls ctrl(data);
        selectPart((ctrl.part & 1) ? 4 : 2);
        // The window on the calibration grid, so that every pixel is calibrated.
        apiSetROI(4, 4 + kCalCols - 1, 6, 6 + kCalRows / 2 - 1, kAddr);
        loadCalibration(ctrl.drnuMode() == 2);

        fuzz::writeFile("config.txt", data + 8, size - 8);
        FUZZ_CHECK(epc::configLoadParameters() == 0);
        apiSetIntegrationTime3D(ctrl.integrationTime, kAddr);

        // What the library saves it must read back unchanged. It writes only a file of its own
        // making: the input's file goes first.
        std::remove("config.txt");
        FUZZ_CHECK(epc::configSaveParameters() == 0);
        const std::string saved = readFile("config.txt");
        FUZZ_CHECK(epc::configLoadParameters() == 0);
        FUZZ_CHECK(epc::configSaveParameters() == 0);
        const std::string again = readFile("config.txt");
        if (saved != again) {
            fprintf(stderr, "saved:\n%s\nread back and saved:\n%s\n", saved.c_str(), again.c_str());
            FUZZ_CHECK(saved == again);
        }

        const uint8_t b = ctrl.corrections;
        apiSetModulationFrequency(b % 6, kAddr);
        apiCorrectDRNU(ctrl.drnuMode());
        apiCorrectTemperature((b >> 5) & 1);
        apiCorrectAmbientLight((b >> 6) & 1);
        apiEnableDefaultOffset(!(b >> 7));
        apiSetOffset(ctrl.offset, kAddr);
        apiGetOffset(kAddr);
        uint8_t header[8] = {};
        const int16_t t = static_cast<int16_t>(300 + ctrl.temperature);
        for (int i = 0; i < 4; ++i) {
            header[2 * i] = static_cast<uint8_t>(t);
            header[2 * i + 1] = static_cast<uint8_t>(t >> 8);
        }
        epc::temperatureSetTemperatureByFrameHeader(header);
        memcpy(g_bus.temperature, header, sizeof header);
        g_bus.temperatureLen = 8;

        Input frames(data + 5, 3);
        runFrames(frames);
    });
}

}  // namespace

// Each input runs twice on fresh pipelines: the same images both times, or state outside the
// pipeline carried over.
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
