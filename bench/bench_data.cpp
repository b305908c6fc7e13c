// Throughput of flash downloads and uploads against the virtual camera, through the real libusb.
//
// Every command of the transport waits for its completion by polling with a 10 ms sleep, and a
// download chunk of 1018 bytes costs four commands (the chunk, its status check, the
// acknowledgement's two phases with their checks), so the polling alone bounds a download at
// 1018 bytes per 40 ms. The benchmark reports the measured rate beside that bound, and at the
// end a download interleaved with memcpy of its file and the host side's floor (the chunk
// records with their CRCs), with the processor it ran on.
//
// Runs under umockdev-wrapper (re-executes itself there when started without it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "floor_data.h"
#include "ravik/ravik_data.h"
#include "ravik_data.h"
#include "ravik_ll.h"
#include "rk_log.h"
#include "testbed.h"
#include "yardstick.h"

namespace {

namespace fs = std::filesystem;
using namespace ravik::sim;

// Only feeds the poll_floor counters and must follow the transport's sleep time by hand.
constexpr double kPollMs = 10.0;
constexpr double kCommandsPerChunk = 4.0;

struct Rig {
    std::unique_ptr<Testbed> tb;
    Camera *cam = nullptr;
    ravik_ll_dev_t *ll = nullptr;
    ravik_dev_t dev{};
    fs::path dir;
    // Goes up with each download, so successive downloads carry different versions.
    uint16_t version = 2;

    bool open() {
        tb = std::make_unique<Testbed>();
        CameraConfig cfg;
        cfg.firmware_version = 1;
        cam = &tb->add_camera(cfg);
        ll = new ravik_ll_dev_t{};
        if (!ravik_ll_dev_open(ll)) return false;
        ll->is_open = true;
        dev.lldev = ll;
        char tmpl[] = "/tmp/ravik_bench_data_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        return true;
    }

    // libusb wants the handle closed before its context is freed, and both go before the testbed
    // that provides the device.
    ~Rig() {
        if (ll) {
            if (ll->usb.usb_handle) ravik_ll_dev_close(ll);
            if (ll->usb.usb_ctx) libusb_exit(ll->usb.usb_ctx);
            delete ll;
        }
        tb.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    std::string write_file(size_t n) {
        std::vector<char> data(n);
        // i * 131 alone repeats every 256 bytes; the shifted term adds one per 512 bytes, so byte
        // 0 is 0 and byte 512 is 1.
        for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 131 + (i >> 9));
        const fs::path p = dir / "block.bin";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
        return p.string();
    }
};

// Benchmark functions receive only their state, so main passes the rig through this pointer.
Rig *g_rig = nullptr;

double kb_per_s(int64_t bytes, std::chrono::steady_clock::time_point t0) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s > 0 ? static_cast<double>(bytes) / 1000.0 / s : 0.0;
}

void BM_Download(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string file = g_rig->write_file(size);
    const uint64_t urbs_before = g_rig->tb->usb_stats(*g_rig->cam).control_urbs;
    int64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int r = ravik_data_download(&g_rig->dev, file.c_str(), 5, g_rig->version++, 0);
        if (r != 1) {
            state.SkipWithError("download failed");
            break;
        }
        bytes += static_cast<int64_t>(size);
    }
    // Rounds up: 1048576 bytes in chunks of 1018 make 1031 chunks, the last one holding 36 bytes.
    const double chunks = static_cast<double>((size + AL_CHUNK_SIZE - 1) / AL_CHUNK_SIZE);
    const double urbs =
        static_cast<double>(g_rig->tb->usb_stats(*g_rig->cam).control_urbs - urbs_before);
    state.SetBytesProcessed(bytes);
    state.counters["kB/s"] = kb_per_s(bytes, t0);
    // Bytes per millisecond equal kB/s, so no factor is needed: 1018 / (4 * 10) = 25.45.
    state.counters["poll_floor_kB/s"] = AL_CHUNK_SIZE / (kCommandsPerChunk * kPollMs);
    state.counters["transfers/chunk"] =
        state.iterations() ? urbs / (chunks * static_cast<double>(state.iterations())) : 0;
}
// At 40 ms per chunk one pass takes over 41 s, hence the single iteration. Real time is used
// because sleeping costs no CPU time.
BENCHMARK(BM_Download)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Upload(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 7);
    // Puts the block straight into the virtual camera, so the upload does not depend on an earlier
    // download.
    g_rig->cam->set_flash_block(9, FlashBlock{.version = 1, .addr = 0, .data = data});
    const std::string out = (g_rig->dir / "up.bin").string();
    int64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (ravik_data_upload(&g_rig->dev, 9, out.c_str()) != 1) {
            state.SkipWithError("upload failed");
            break;
        }
        bytes += static_cast<int64_t>(size);
    }
    state.SetBytesProcessed(bytes);
    state.counters["kB/s"] = kb_per_s(bytes, t0);
    state.counters["poll_floor_kB/s"] = AL_PAYLOAD_MAX / (kCommandsPerChunk * kPollMs);
}
BENCHMARK(BM_Upload)->Arg(64 << 10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The yardstick table: a download of 64 KiB interleaved with memcpy of the file and the host
// side's floor (bench/floor_data.cpp: chunk records with their CRCs, each CRC checked against
// the library's), one of each per round.
void printYardsticks(Rig &rig) {
    yardstick::printProcessor();
    constexpr size_t kSize = 64 << 10;
    const std::string file = rig.write_file(kSize);
    std::vector<uint8_t> bytes(kSize), records;
    for (size_t i = 0; i < kSize; i++) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    bool same = true;
    for (size_t at = 0; at < kSize; at += floors::kChunkBytes) {
        const size_t n = std::min(floors::kChunkBytes, kSize - at);
        same = same && floors::crc16Xmodem(bytes.data() + at, n) ==
                           al_data_calc_crc(bytes.data() + at, static_cast<uint16_t>(n));
    }
    yardstick::Interleaved r;
    r.add("download", [&] { ravik_data_download(&rig.dev, file.c_str(), 5, rig.version++, 0); });
    r.add("memcpy", yardstick::frameCopy(kSize));
    r.add("floor", [&] { floors::packChunks(bytes, records); });
    r.rounds(3);
    std::printf(
        "\n| figure | us | memcpy file us | x memcpy | floor us | x floor | floor's CRCs = "
        "library's |\n|---|---:|---:|---:|---:|---:|---|\n| download of 64 KiB | %.0f | %.1f | "
        "%.0f | %.1f | %.0f | %s |\n",
        r.median(0), r.median(1), r.median(0) / r.median(1), r.median(2), r.median(0) / r.median(2),
        same ? "yes" : "NO");
}

}  // namespace

int main(int argc, char **argv) {
    if (!Testbed::available() && !reexec_under_umockdev(argc, argv)) {
        fprintf(stderr, "bench_data needs umockdev-wrapper\n");
        return 1;
    }
    rk_log_enable(rk::LOG_TARGET_CONSOLE, rk::LOG_ERR, nullptr);
    yardstick::processor();  // before the test bed takes over /sys
    benchmark::Initialize(&argc, argv);
    Rig rig;
    if (!rig.open()) {
        fprintf(stderr, "cannot open the virtual camera\n");
        return 1;
    }
    g_rig = &rig;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printYardsticks(rig);
    g_rig = nullptr;
    return 0;
}
