// Several EPC cameras in one process, through the real libusb: each camera decodes with its own
// calibration, temperature, modulation frequency, settings and filter history, whatever the
// others do, on one thread or on several at once, and a camera that closes or reopens leaves the
// others as they were.
// Every case compares each camera's distances with its own rendered wall.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/epc/calc_workers.h"
#include "imgproc/rk_ray_table.h"
#include "ravik/ravik_epc_api.h"
#include "support/usb_fixture.h"

namespace usb_test {
namespace {

constexpr int kPixels = 320 * 240;
constexpr uint32_t kFrameBytes = kPixels * 8;
constexpr int kChipAddress = 32;

// One camera of a case: its chip, factory calibration (chip identity picks the files, the seed
// its pixel offsets), wall and chip temperature.
struct CamSetup {
    const char *chip_code;  // "E1" or "E2"
    uint16_t chip_id;
    uint32_t pixel_seed;
    double sensor_delay;
    double wall_m;
    int16_t temperature;
    bool calibrated;
};

// What one camera's decode must meet: a calibrated wall within half a millimetre on average and
// 1.5 mm at the 99th percentile; an uncalibrated one shows the drift of 10 temperature units.
struct Accuracy {
    size_t pixels = 0, markers = 0;
    double mean = 0, p99 = 0;
};

Accuracy accuracyOf(const std::vector<float> &d, const Camera &cam) {
    Accuracy a;
    std::vector<double> err;
    for (int p = 0; p < kPixels; ++p) {
        const float v = d[size_t(p)];
        if (!(v > 0.0f && v < 60.0f)) {
            ++a.markers;
            continue;
        }
        err.push_back(double(v) - cam.expected_distance(p % 320, p / 320));
    }
    a.pixels = err.size();
    if (err.empty()) return a;
    double s = 0;
    for (double e : err) s += e;
    a.mean = s / double(err.size());
    for (double &e : err) e = std::fabs(e);
    std::sort(err.begin(), err.end());
    a.p99 = err[size_t(0.99 * double(err.size() - 1))];
    return a;
}

void expectAccurate(const Accuracy &a, bool calibrated, const std::string &who) {
    EXPECT_EQ(a.markers, 0u) << who;
    if (calibrated) {
        EXPECT_LT(std::fabs(a.mean), 0.0006) << who;
        EXPECT_LT(a.p99, 0.0015) << who;
    } else {
        EXPECT_NEAR(a.mean, 0.017, 0.003) << who;  // 10 units of drift at 1.7 mm
    }
}

class EpcMulti : public UsbTest {
  protected:
    struct Open {
        CamSetup setup;
        Camera *cam = nullptr;
        ravik_dev_t dev{};
    };

    void TearDown() override {
        for (Open &o : opens_)
            if (o.dev.lldev) ravik_dev_close(&o.dev);
        UsbTest::TearDown();
    }

    static CameraConfig configFor(const CamSetup &s, int n) {
        CameraConfig cfg;
        cfg.bus = 1;
        cfg.port = 2 + n;
        cfg.addr = 10 + n;
        cfg.product = std::string("RVK-") + s.chip_code + "-0001";
        cfg.serial = {'S', 'N', 'M', '0', '0', uint8_t('0' + n)};
        cfg.chip_info = ChipInfo{3, s.chip_id, 7};
        cfg.stream.fps = 15;
        cfg.epc.pixel_offset_spread = 300;
        cfg.epc.pixel_seed = s.pixel_seed;
        cfg.epc.sensor_delay = s.sensor_delay;
        cfg.epc.calib_temperature = 361;
        cfg.epc.temperature = s.temperature;
        cfg.epc.calibration = s.calibrated;
        cfg.scene = Scene::plane(s.wall_m, 0.9);
        return cfg;
    }

    // Plugs every camera in, then opens them in order.
    void openAll(const std::vector<CamSetup> &setups) {
        opens_.resize(setups.size());
        for (size_t i = 0; i < setups.size(); ++i) {
            opens_[i].setup = setups[i];
            opens_[i].cam = &add_camera(configFor(setups[i], int(i)));
        }
        for (size_t i = 0; i < setups.size(); ++i) ASSERT_TRUE(open(i)) << "camera " << i;
    }

    bool open(size_t i) {
        ravik_dev_t list[8] = {};
        const int n = ravik_dev_list(list, 8);
        for (int k = 0; k < n; ++k) {
            if (list[k].usb_port != uint8_t(2 + i)) continue;
            opens_[i].dev = list[k];
            if (ravik_dev_open(&opens_[i].dev) != &opens_[i].dev) return false;
            ravik_cap_set_frame_buffer(&opens_[i].dev, nullptr, 4 * kFrameBytes);
            return ravik_cap_start(&opens_[i].dev);
        }
        return false;
    }

    void close(size_t i) { ravik_dev_close(&opens_[i].dev); }

    // Fetches one frame of camera i and decodes it.
    bool decode(size_t i, std::vector<float> &d) {
        std::vector<uint8_t> raw(kFrameBytes);
        ravik_frame_info_t info{};
        ravik_dev_t *dev = &opens_[i].dev;
        if (ravik_cap_get_frames(dev, 1, raw.data(), kFrameBytes, &info) != 1) return false;
        d.assign(kPixels, 0.0f);
        return ravik_frame_get_distance(dev, d.data(), kPixels, raw.data(), int(info.frame_size),
                                        &info) == kPixels;
    }

    // Fetches every camera's frames first, then decodes them in turn, `rounds` times; checks
    // each camera against its own wall.
    void checkInterleaved(int rounds) { checkInterleavedExcept(opens_.size(), rounds); }

    // The same for every camera but `closed`.
    void checkInterleavedExcept(size_t closed, int rounds = 2) {
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::vector<uint8_t>> raw(opens_.size(), std::vector<uint8_t>(kFrameBytes));
            std::vector<ravik_frame_info_t> info(opens_.size());
            for (size_t i = 0; i < opens_.size(); ++i) {
                if (i == closed) continue;
                ASSERT_EQ(
                    ravik_cap_get_frames(&opens_[i].dev, 1, raw[i].data(), kFrameBytes, &info[i]),
                    1);
            }
            for (size_t i = 0; i < opens_.size(); ++i) {
                if (i == closed) continue;
                std::vector<float> d(kPixels);
                ASSERT_EQ(ravik_frame_get_distance(&opens_[i].dev, d.data(), kPixels, raw[i].data(),
                                                   int(info[i].frame_size), &info[i]),
                          kPixels);
                expectAccurate(accuracyOf(d, *opens_[i].cam), opens_[i].setup.calibrated,
                               "camera " + std::to_string(i) + " round " + std::to_string(r));
            }
        }
    }

    std::vector<Open> opens_;
};

// Different factory calibrations, walls and temperatures; E1 and E2 products.
const CamSetup kA{"E1", 101, 7, 6600, 1.0, 371, true};
const CamSetup kB{"E1", 102, 99, 5200, 2.5, 351, true};
const CamSetup kC{"E2", 103, 1234, 7400, 4.0, 381, true};
const CamSetup kD{"E2", 104, 555, 6000, 0.6, 361, true};
const CamSetup kUncalibrated{"E1", 105, 31, 6600, 1.8, 371, false};

struct MultiCase {
    const char *name;
    std::vector<CamSetup> cams;
};

// Names the case in test listings.
std::ostream &operator<<(std::ostream &os, const MultiCase &c) {
    return os << c.name;
}

class EpcMultiCases : public EpcMulti, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(EpcMultiCases, EachCameraDecodesWithItsOwnCalibration) {
    openAll(GetParam().cams);
    checkInterleaved(2);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, EpcMultiCases,
    ::testing::Values(MultiCase{"two_e1", {kA, kB}}, MultiCase{"e1_and_e2", {kA, kC}},
                      MultiCase{"calibrated_then_uncalibrated", {kA, kUncalibrated}},
                      MultiCase{"uncalibrated_then_calibrated", {kUncalibrated, kA}},
                      MultiCase{"four", {kA, kB, kC, kD}}),
    [](const auto &info) { return std::string(info.param.name); });

// A's filter settings and history, given through the facade aimed at A.
void filterCameraA() {
    EXPECT_GE(apiSetImageProcessing(1), 0);
    EXPECT_GE(apiEnableKalman(1), 0);
}

TEST_F(EpcMulti, FilterHistoryAndSettingsStayWithTheirCamera) {
    // A alone: the outputs of its first frames with its filters (the wall is still and without
    // noise, so every frame is the same and the outputs follow the filters' history alone).
    openAll({kA, kB});
    close(1);
    ASSERT_EQ(ravik_epc_select(&opens_[0].dev), 0);
    filterCameraA();
    std::vector<std::vector<float>> alone(4);
    for (auto &d : alone) ASSERT_TRUE(decode(0, d));
    close(0);

    // A again beside B, frames interleaved; B with other filters and its driver's minimum
    // amplitude: A's outputs are those it had alone.
    ASSERT_TRUE(open(0));
    ASSERT_TRUE(open(1));
    ASSERT_EQ(ravik_epc_select(&opens_[0].dev), 0);
    filterCameraA();
    ASSERT_EQ(ravik_epc_select(&opens_[1].dev), 0);
    EXPECT_GE(apiEnableKalman(2), 0);
    uint32_t dark = 100000;
    ASSERT_EQ(ravik_filter_enable(&opens_[1].dev, 4, &dark, sizeof dark), 1);
    std::vector<float> d;
    for (size_t r = 0; r < alone.size(); ++r) {
        ASSERT_TRUE(decode(0, d));
        EXPECT_EQ(d, alone[r]) << "frame " << r;
        ASSERT_TRUE(decode(1, d));
        EXPECT_EQ(accuracyOf(d, *opens_[1].cam).markers, size_t(kPixels));  // all too dark
    }
    EXPECT_GE(apiEnableKalman(0), 0);
    uint32_t none = 0;
    ASSERT_EQ(ravik_filter_enable(&opens_[1].dev, 4, &none, sizeof none), 1);
    ASSERT_TRUE(decode(1, d));
    expectAccurate(accuracyOf(d, *opens_[1].cam), true, "camera B");
}

TEST_F(EpcMulti, FacadeSettingsReachTheSelectedCamera) {
    openAll({kA, kB});
    auto divider = [&](size_t i) {
        uint32_t v = 0;
        EXPECT_TRUE(ravik_reg_batch_read(&opens_[i].dev, 1, 133, &v, 1));
        return v;
    };
    // Without a selection the facade acts on the camera opened last.
    EXPECT_EQ(apiSetModulationFrequency(2, kChipAddress), 0);
    EXPECT_EQ(divider(1), 3u);
    EXPECT_EQ(divider(0), 1u);
    ASSERT_EQ(ravik_epc_select(&opens_[0].dev), 0);
    EXPECT_EQ(apiSetModulationFrequency(0, kChipAddress), 0);
    EXPECT_EQ(divider(0), 0u);
    EXPECT_EQ(divider(1), 3u);
    // The selection holds until that camera closes.
    close(0);
    EXPECT_EQ(apiSetModulationFrequency(1, kChipAddress), 0);
    EXPECT_EQ(divider(1), 1u);
    EXPECT_EQ(ravik_epc_select(&opens_[0].dev), -1);  // closed
    ravik_dev_t never{};
    EXPECT_EQ(ravik_epc_select(&never), -1);
    EXPECT_EQ(ravik_epc_select(nullptr), -1);
}

TEST_F(EpcMulti, ClosingOneLeavesTheOthersAndAReopenStartsFromItsFiles) {
    openAll({kA, kB, kC});
    // Lens undistortion on A: its images have no distance (0) where no source pixel maps.
    ASSERT_EQ(ravik_filter_enable(&opens_[0].dev, 0, nullptr, 0), 1);
    auto undistorted = [](const std::vector<float> &d) {
        return std::count(d.begin(), d.end(), 0.0f) > 0;
    };
    close(1);
    std::vector<float> d;
    ASSERT_TRUE(decode(0, d));
    EXPECT_TRUE(undistorted(d));
    ASSERT_TRUE(decode(2, d));
    EXPECT_FALSE(undistorted(d));
    expectAccurate(accuracyOf(d, *opens_[2].cam), true, "camera C after B closed");
    // B opened again starts from its own files and the start values (no undistortion).
    ASSERT_TRUE(open(1));
    ASSERT_TRUE(decode(1, d));
    EXPECT_FALSE(undistorted(d));
    expectAccurate(accuracyOf(d, *opens_[1].cam), true, "camera B reopened");
    ASSERT_TRUE(decode(0, d));
    EXPECT_TRUE(undistorted(d));
}

// One camera at 12 MHz, the other switched to 24 MHz: each decodes with its own frequency's scale,
// offsets and calibration set, within the accuracy it has alone and to the very image it gives
// alone, interleaved and on two threads at once. A frequency that leaked from one camera into
// the other would show as a wall at half or twice its distance.
TEST_F(EpcMulti, CamerasAtDifferentFrequenciesEachDecodeAtTheirOwn) {
    openAll({kA, kB});
    // B's capture stops for the switch, so that every frame it delivers afterwards is taken at
    // 24 MHz.
    auto switchBTo24MHz = [&] {
        ravik_cap_stop(&opens_[1].dev);
        ASSERT_EQ(ravik_epc_select(&opens_[1].dev), 0);
        ASSERT_EQ(apiSetModulationFrequency(0, kChipAddress), 0);
        ASSERT_TRUE(ravik_cap_start(&opens_[1].dev));
    };
    // Each alone (the still, noiseless walls give the same frame every time).
    std::vector<std::vector<float>> alone(2);
    close(0);
    switchBTo24MHz();
    ASSERT_TRUE(decode(1, alone[1]));
    close(1);
    ASSERT_TRUE(open(0));
    ASSERT_TRUE(decode(0, alone[0]));
    for (size_t i = 0; i < 2; ++i)
        expectAccurate(accuracyOf(alone[i], *opens_[i].cam), true, "alone " + std::to_string(i));

    // Side by side: B opens again at 12 MHz and is switched again.
    ASSERT_TRUE(open(1));
    switchBTo24MHz();
    uint32_t divider = 9;
    ASSERT_TRUE(ravik_reg_batch_read(&opens_[0].dev, 1, 133, &divider, 1));
    EXPECT_EQ(divider, 1u);  // A stays at 12 MHz
    std::vector<std::vector<uint8_t>> raw(2, std::vector<uint8_t>(kFrameBytes));
    std::vector<ravik_frame_info_t> info(2);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 2; ++i)
            ASSERT_EQ(ravik_cap_get_frames(&opens_[i].dev, 1, raw[i].data(), kFrameBytes, &info[i]),
                      1);
        for (size_t i = 0; i < 2; ++i) {
            std::vector<float> d(kPixels);
            ASSERT_EQ(ravik_frame_get_distance(&opens_[i].dev, d.data(), kPixels, raw[i].data(),
                                               int(info[i].frame_size), &info[i]),
                      kPixels);
            EXPECT_EQ(d, alone[i]) << "camera " << i << " round " << round;
        }
    }
    // Both on two threads at once.
    std::atomic<int> wrong[2] = {0, 0};
    auto decodeMany = [&](size_t i) {
        std::vector<float> d(kPixels);
        for (int n = 0; n < 30; ++n) {
            const int got =
                ravik_frame_get_distance(&opens_[i].dev, d.data(), kPixels, raw[i].data(),
                                         int(info[i].frame_size), &info[i]);
            if (got != kPixels || d != alone[i]) ++wrong[i];
        }
    };
    std::thread t0(decodeMany, 0), t1(decodeMany, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(wrong[0].load(), 0);
    EXPECT_EQ(wrong[1].load(), 0);
}

// Two cameras decoded on two threads at once give what they give one after the other, with one
// and with four calculation threads (the workers serve one camera's frame at a time; the other
// runs its bands on its own thread meanwhile).
TEST_F(EpcMulti, CamerasDecodedOnTwoThreadsMatchTheirDecodesOneAfterTheOther) {
    openAll({kA, kB});
    std::vector<std::vector<uint8_t>> raw(2, std::vector<uint8_t>(kFrameBytes));
    std::vector<ravik_frame_info_t> info(2);
    std::vector<std::vector<float>> reference(2, std::vector<float>(kPixels));
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(ravik_cap_get_frames(&opens_[i].dev, 1, raw[i].data(), kFrameBytes, &info[i]), 1);
        ASSERT_EQ(ravik_frame_get_distance(&opens_[i].dev, reference[i].data(), kPixels,
                                           raw[i].data(), int(info[i].frame_size), &info[i]),
                  kPixels);
    }
    for (int threads : {1, 4}) {
        ASSERT_EQ(ravik_calc_threads_cfg(threads), threads);
        std::atomic<int> wrong[2] = {0, 0};
        auto decodeMany = [&](size_t i) {
            std::vector<float> d(kPixels);
            for (int n = 0; n < 60; ++n) {
                const int got =
                    ravik_frame_get_distance(&opens_[i].dev, d.data(), kPixels, raw[i].data(),
                                             int(info[i].frame_size), &info[i]);
                if (got != kPixels ||
                    std::memcmp(d.data(), reference[i].data(), d.size() * sizeof(float)) != 0)
                    ++wrong[i];
            }
        };
        std::thread t0(decodeMany, 0), t1(decodeMany, 1);
        t0.join();
        t1.join();
        EXPECT_EQ(wrong[0].load(), 0) << threads << " threads";
        EXPECT_EQ(wrong[1].load(), 0) << threads << " threads";
    }
    ravik_calc_threads_cfg(1);
}

// Frames decoded as they arrive (the workers woken by each frame's arrival, their spin learnt
// from the decodes) give, with every thread count, the images one thread gives of the same
// frames, distance and gray.
TEST_F(EpcMulti, FramesDecodedAsTheyArriveGiveTheImagesOfOneThread) {
    openAll({kA});
    ravik_dev_t *dev = &opens_[0].dev;
    for (int threads : {2, 4}) {
        ASSERT_EQ(ravik_calc_threads_cfg(threads), threads);
        std::vector<std::vector<uint8_t>> raw;
        std::vector<ravik_frame_info_t> info;
        std::vector<std::vector<float>> dist, gray;
        for (int f = 0; f < 6; ++f) {
            raw.emplace_back(kFrameBytes);
            info.emplace_back();
            ASSERT_EQ(ravik_cap_get_frames(dev, 1, raw.back().data(), kFrameBytes, &info.back()),
                      1);
            dist.emplace_back(kPixels);
            gray.emplace_back(kPixels);
            const int size = int(info.back().frame_size);
            ASSERT_EQ(ravik_frame_get_distance(dev, dist.back().data(), kPixels, raw.back().data(),
                                               size, &info.back()),
                      kPixels);
            ASSERT_EQ(ravik_frame_get_gray(dev, gray.back().data(), kPixels, raw.back().data(),
                                           size, &info.back()),
                      kPixels);
        }
        ASSERT_EQ(ravik_calc_threads_cfg(1), 1);
        for (size_t f = 0; f < raw.size(); ++f) {
            std::vector<float> d(kPixels), g(kPixels);
            const int size = int(info[f].frame_size);
            ravik_frame_get_distance(dev, d.data(), kPixels, raw[f].data(), size, &info[f]);
            ravik_frame_get_gray(dev, g.data(), kPixels, raw[f].data(), size, &info[f]);
            EXPECT_EQ(std::memcmp(d.data(), dist[f].data(), sizeof(float) * kPixels), 0)
                << threads << " threads, frame " << f;
            EXPECT_EQ(std::memcmp(g.data(), gray[f].data(), sizeof(float) * kPixels), 0)
                << threads << " threads, frame " << f;
        }
    }
}

// The ray tables of the point clouds and the calculation's workers serve every camera: they
// stay while one camera is open and go with the last.
TEST_F(EpcMulti, TheLastCameraToCloseReturnsTheSharedTablesAndThreads) {
    openAll({kA, kB});
    ASSERT_EQ(ravik_calc_threads_cfg(4), 4);
    for (size_t i = 0; i < 2; ++i) {
        std::vector<float> d;
        ASSERT_TRUE(decode(i, d));
        std::vector<float> pcl(size_t(kPixels) * 3);
        EXPECT_GT(ravik_frame_get_pcl(&opens_[i].dev, pcl.data(), int(pcl.size()), d.data(),
                                      kPixels, 320, 240, nullptr),
                  0);
    }
    EXPECT_GT(rk_ray_table_kept(), 0);
    EXPECT_TRUE(epc::calcWorkersStarted());
    close(0);
    EXPECT_GT(rk_ray_table_kept(), 0);
    EXPECT_TRUE(epc::calcWorkersStarted());
    close(1);
    EXPECT_EQ(rk_ray_table_kept(), 0);
    EXPECT_FALSE(epc::calcWorkersStarted());
    ravik_calc_threads_cfg(1);
}

}  // namespace
}  // namespace usb_test
