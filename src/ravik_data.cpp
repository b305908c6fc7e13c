// Download and upload of flash blocks through the camera's data actions (command 0xCC).
#include "ravik_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ravik/ravik_data.h"
#include "ravik_lib.h"
#include "ravik_ll.h"
#include "rk_dev_call.h"
#include "rk_le.h"
#include "rk_log.h"
#include "rk_reply.h"

namespace {

// Moves typed flash blocks between files and the camera; each exchange is a data command followed
// by a status check. A download loads the file into memory, compares versions, announces the
// block, waits for the flash erase and then sends chunks one at a time, each answered with the
// index the camera expects next. An upload asks for the block's size and fetches it piece by piece
// into a file. The exported calls at the end put the handle's busy flag around both, while the
// low-level functions leave that flag alone.
std::atomic<rk_data_sleep_fn> g_sleep_fn{nullptr};

constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr auto kReportStep = std::chrono::milliseconds(250);  // progress during the final wait

// The final waits of a download; a close of the device ends them early, since it waits for this
// call before it releases anything.
void data_sleep_ms(const ravik_ll_dev_t *dev, uint32_t ms, const rk_xfer_progress &progress) {
    if (!progress.report(RAVIK_XFER_RESET_WAIT, 0, ms)) return;
    rk_data_sleep_fn fn = g_sleep_fn.load();
    if (fn) {
        fn(ms);
        progress.report(RAVIK_XFER_RESET_WAIT, ms, ms);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    auto next_report = start + kReportStep;
    while (!dev->closing.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        if (now >= next_report) {
            next_report = now + kReportStep;
            const auto done = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            if (!progress.report(RAVIK_XFER_RESET_WAIT, uint64_t(done.count()), ms)) return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kWaitStep, end - now));
    }
    progress.report(RAVIK_XFER_RESET_WAIT, ms, ms);
}

bool has_usb_handle(ravik_ll_dev_t *dev) {
    return ravik_ll_is_connected(dev);
}

// To write an action: the write command and its status check.
bool write_action(ravik_ll_dev_t *dev, uint8_t action, const void *buf, int32_t len,
                  uint32_t timeout_ms) {
    return ravik_ll_command(dev, LL_CMD_DATA, action, buf, len, timeout_ms) == ll_cmd_e::ok;
}

// Closes the file on early returns but drops the result of fclose, which is why the upload closes
// its file by hand at the end.
struct file_closer {
    void operator()(FILE *f) const {
        if (f) {
            fclose(f);
        }
    }
};

// The image comes from malloc, so it must go back through free; the default deleter would use
// delete.
struct mem_free {
    void operator()(uint8_t *p) const { free(p); }
};

}  // namespace

void rk_data_set_sleep(rk_data_sleep_fn fn) {
    g_sleep_fn.store(fn);
}

// Builds the message in a local buffer, with length and timeout chosen per action, and passes it
// to write_action. The record arrives as void and is copied by the size of the action's own type,
// so it must really be of that type. data is used for AL_ACT_CHUNK alone.
int al_data_send_action_info(ravik_ll_dev_t *dev, uint8_t action, const void *record,
                             const uint8_t *data) {
    static const char *const fn = "al_data_send_action_info";
    if (!has_usb_handle(dev)) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return -1;
    }
    if (!record) {
        return -1;
    }

    // Room for the largest message: a 6-byte chunk header plus 1018 data bytes, 1024 in all.
    uint8_t buf[sizeof(al_act_chunk_t) + AL_CHUNK_SIZE] = {};
    int32_t len = 0;
    uint32_t timeout_ms = AL_TIMEOUT_SHORT_MS;
    switch (action) {
        case AL_ACT_START: {
            al_act_start_t start;
            memcpy(&start, record, sizeof(start));
            rk_log(RK_INF, "[%s] type = %hu, version = %hu, size = %d\n", fn,
                   static_cast<unsigned short>(start.type), start.version,
                   static_cast<int>(start.size));
            memcpy(buf, &start, sizeof(start));
            len = sizeof(start);
            timeout_ms = AL_TIMEOUT_LONG_MS;
            break;
        }
        case AL_ACT_ERASE:
            memcpy(buf, record, sizeof(al_act_erase_t));
            len = sizeof(al_act_erase_t);
            timeout_ms = AL_TIMEOUT_LONG_MS;
            break;
        case AL_ACT_ACK:
            memcpy(buf, record, sizeof(al_act_ack_t));
            len = sizeof(al_act_ack_t);
            timeout_ms = AL_TIMEOUT_ACK_MS;
            break;
        case AL_ACT_CHUNK: {
            al_act_chunk_t hdr;
            memcpy(&hdr, record, sizeof(hdr));
            // Must precede the copy, since hdr.len decides how much goes into buf: 1018 fills it
            // exactly, 1019 would run past its end.
            if (hdr.len == 0 || hdr.len > AL_CHUNK_SIZE || !data) {
                return -1;
            }
            memcpy(buf, &hdr, sizeof(hdr));
            memcpy(buf + sizeof(hdr), data, hdr.len);
            // Just the bytes in use travel: a last chunk of 464 bytes gives a length of 470.
            len = static_cast<int32_t>(sizeof(hdr) + hdr.len);
            timeout_ms = AL_TIMEOUT_SHORT_MS;
            break;
        }
        default:
            return -1;
    }
    return write_action(dev, action, buf, len, timeout_ms) ? 1 : -1;
}

int al_data_read_action_info(ravik_ll_dev_t *dev, uint8_t action, void *record) {
    static const char *const fn = "al_data_read_action_info";
    if (!has_usb_handle(dev)) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return 0;
    }
    int32_t len;
    if (action == AL_ACT_ACK) {
        len = sizeof(al_act_ack_t);
    } else if (action == AL_ACT_ACK2) {
        len = AL_ACK2_LEN;
    } else {
        return 1;
    }
    if (!record) {
        return 0;
    }

    // The request's content is not used by the camera.
    const uint8_t request[sizeof(al_act_ack_t)] = {};
    uint8_t reply[sizeof(al_act_ack_t)] = {};
    const ll_query_e q =
        ravik_ll_query(dev, LL_CMD_DATA, action, request, len, reply, len, AL_TIMEOUT_ACK_MS);
    if (ll_query_write_failed(q)) {
        rk_log(RK_ERR, "[%s] Write phase failed\n", fn);
        return 0;
    }
    if (q != ll_query_e::ok) {
        rk_log(RK_ERR, "[%s] Read phase failed\n", fn);
        return -1;
    }
    if (action == AL_ACT_ACK)
        rk_ack_parse(reply, static_cast<size_t>(len), static_cast<al_act_ack_t *>(record));
    else
        memcpy(record, reply, static_cast<size_t>(len));
    return 1;
}

bool al_get_data_info(ravik_ll_dev_t *dev, uint16_t sub, al_data_info_t *info, int32_t len) {
    static const char *const fn = "al_get_data_info";
    if (!info || len <= 0 || len > static_cast<int32_t>(sizeof(al_data_info_t))) {
        return false;
    }
    uint8_t request[sizeof(al_data_info_t)] = {};
    memcpy(request, info, static_cast<size_t>(len));
    uint8_t reply[sizeof(al_data_info_t)] = {};
    const ll_query_e q =
        ravik_ll_query(dev, LL_CMD_DATA, sub, request, len, reply, len, AL_TIMEOUT_SHORT_MS);
    if (q != ll_query_e::ok) {
        rk_log(RK_ERR, "[%s] %s phase failed\n", fn, ll_query_write_failed(q) ? "write" : "read");
        return false;
    }
    return rk_data_info_parse(reply, static_cast<size_t>(len), info);
}

bool al_get_data_payload(ravik_ll_dev_t *dev, uint8_t *buf, int32_t len) {
    static const char *const fn = "al_get_data_payload";
    if (!buf || len <= 0 || len > AL_PAYLOAD_MAX) {
        return false;
    }
    // The request goes out from its own 12 bytes, so a short read needs only len bytes of room.
    uint8_t req[AL_PAYLOAD_REQ_LEN] = {};
    rk_store_le32(req + 4, static_cast<uint32_t>(len));
    const ll_query_e q = ravik_ll_query(dev, LL_CMD_DATA, AL_ACT_PAYLOAD, req, sizeof(req), buf,
                                        len, AL_TIMEOUT_SHORT_MS);
    if (q != ll_query_e::ok) {
        rk_log(RK_ERR, "[%s] %s phase failed\n", fn, ll_query_write_failed(q) ? "write" : "read");
        return false;
    }
    return true;
}

namespace {

const char *const kWriteFn = "ravik_bin_data_write";

// How a stage of a download ended. A refusal has said why already and ends the download
// without more; a failure and a cancel add "data upgrade failed!".
enum class stage_e { ok, refused, failed, cancelled };

int download_result(stage_e s) {
    if (s == stage_e::refused) return -1;
    if (s == stage_e::cancelled)
        rk_log(RK_WRN, "[%s] cancelled by the progress callback\n", kWriteFn);
    rk_log(RK_ERR, "[%s] data upgrade failed!\n", kWriteFn);
    return -1;
}

// The file to download, whole in memory.
struct download_image {
    std::unique_ptr<uint8_t, mem_free> bytes;
    uint32_t size = 0;
};

stage_e load_image(const char *file_name, download_image &img) {
    const char *const fn = kWriteFn;
    std::unique_ptr<FILE, file_closer> file(file_name ? fopen(file_name, "rb") : nullptr);
    struct stat st;
    if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        rk_log(RK_INF, "[%s] File open failed\n", fn);
        return stage_e::refused;
    }
    rk_log(RK_INF, "[%s] File size:%d\n", fn, static_cast<int>(st.st_size));
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > AL_BLOCK_MAX) return stage_e::failed;
    img.size = static_cast<uint32_t>(st.st_size);
    img.bytes.reset(static_cast<uint8_t *>(malloc(img.size)));
    if (!img.bytes) return stage_e::failed;
    const size_t got = fread(img.bytes.get(), 1, img.size, file.get());
    rk_log(RK_INF, "[%s] File read ok,%d\n", fn, static_cast<int>(got));
    if (got < img.size) {
        rk_log(RK_INF, "[%s] Firmware image file loading failed.\n", fn);
        return stage_e::refused;
    }
    rk_log(RK_INF, "[%s] Firmware image file loaded.\n", fn);
    return stage_e::ok;
}

// RAVIK_XFER_VERSION_CHECK: the new version must be newer than the stored one, and the camera
// must accept the start record.
stage_e check_version(ravik_ll_dev_t *dev, uint8_t type, uint16_t version, uint32_t size,
                      const rk_xfer_progress &progress) {
    const char *const fn = kWriteFn;
    // The version rule compares against block type 0, whatever type is being written.
    rk_log(RK_DBG, "[%s] Get info\n", fn);
    if (!progress.report(RAVIK_XFER_VERSION_CHECK, 0, 1)) return stage_e::cancelled;
    al_data_info_t info = {};
    info.type = 0;
    if (!al_get_data_info(dev, AL_ACT_DATA_INFO, &info, sizeof(info))) return stage_e::failed;
    rk_log(RK_INF, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
           static_cast<unsigned short>(info.type), info.addr, static_cast<int>(info.size));
    if (info.version >= version) {
        rk_log(RK_ERR, "[%s] Wrong version(Target:%d,Now:%d)\n", fn, info.version, version);
        return stage_e::refused;
    }

    rk_log(RK_INF, "[%s] send action info\n", fn);
    al_act_start_t start = {};
    start.type = type;
    start.version = version;
    start.size = size;
    if (al_data_send_action_info(dev, AL_ACT_START, &start, nullptr) != 1) return stage_e::failed;
    al_act_ack_t ack = {};
    if (al_data_read_action_info(dev, AL_ACT_ACK, &ack) != 1) return stage_e::failed;
    rk_log(RK_INF, "[%s] read ack: next=%d, status=%d\n", fn, static_cast<int>(ack.next),
           ack.status);
    if (!rk_ack_start_accepted(ack)) {
        rk_log(RK_ERR, "[%s] Wrong version(Target:%d,Now:%d)\n", fn, static_cast<int>(ack.next),
               version);
        return stage_e::failed;
    }
    if (!progress.report(RAVIK_XFER_VERSION_CHECK, 1, 1)) return stage_e::cancelled;
    rk_log(RK_INF, "[%s] INFO ack ok\n", fn);
    return stage_e::ok;
}

// RAVIK_XFER_ERASE: the erase record, then acknowledgements while the camera erases, until it
// is ready for the first chunk.
stage_e erase_flash(ravik_ll_dev_t *dev, uint8_t type, uint32_t size,
                    const rk_xfer_progress &progress) {
    const char *const fn = kWriteFn;
    rk_log(RK_INF, "[%s] Wait flash erase.....\n", fn);
    if (!progress.report(RAVIK_XFER_ERASE, 0, 0)) return stage_e::cancelled;
    al_act_erase_t erase = {};
    erase.type = type;
    erase.size = size;
    erase.chunk_size = AL_CHUNK_SIZE;
    if (al_data_send_action_info(dev, AL_ACT_ERASE, &erase, nullptr) != 1) return stage_e::failed;
    // A camera that never finishes erasing must not hold the caller forever.
    const auto erase_deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(AL_ERASE_LIMIT_MS);
    al_act_ack_t ack = {};
    do {
        if (al_data_read_action_info(dev, AL_ACT_ACK, &ack) != 1) {
            rk_log(RK_ERR, "[%s] DATA ACK failed\n", fn);
            return stage_e::failed;
        }
        if (rk_ack_erasing(ack) && !progress.report(RAVIK_XFER_ERASE, 0, 0))
            return stage_e::cancelled;
        if (rk_ack_erasing(ack) && std::chrono::steady_clock::now() > erase_deadline) {
            rk_log(RK_ERR, "[%s] flash erase did not finish in %d s\n", fn,
                   AL_ERASE_LIMIT_MS / 1000);
            return stage_e::failed;
        }
    } while (rk_ack_erasing(ack));

    rk_log(RK_INF, "[%s] Download.....\n", fn);
    if (!rk_ack_download_ready(ack)) return stage_e::failed;
    if (!progress.report(RAVIK_XFER_ERASE, 1, 1)) return stage_e::cancelled;
    return stage_e::ok;
}

// RAVIK_XFER_TRANSFER: chunk by chunk, each sent only after the camera took the one before.
stage_e send_chunks(ravik_ll_dev_t *dev, const download_image &img,
                    const rk_xfer_progress &progress) {
    const char *const fn = kWriteFn;
    const uint32_t size = img.size;
    if (!progress.report(RAVIK_XFER_TRANSFER, 0, size)) return stage_e::cancelled;
    const uint32_t chunks = size / AL_CHUNK_SIZE + (size % AL_CHUNK_SIZE ? 1 : 0);
    uint32_t k = 0;
    for (;;) {
        const uint32_t off = k * AL_CHUNK_SIZE;
        const uint32_t n = std::min<uint32_t>(AL_CHUNK_SIZE, size - off);
        al_act_chunk_t hdr = {};
        hdr.crc = al_data_calc_crc(img.bytes.get() + off, static_cast<uint16_t>(n));
        hdr.len = n;
        if (al_data_send_action_info(dev, AL_ACT_CHUNK, &hdr, img.bytes.get() + off) != 1) {
            rk_log(RK_INF, "[%s] Data transfer failed D.\n", fn);
            return stage_e::failed;
        }
        al_act_ack_t ack = {};
        if (al_data_read_action_info(dev, AL_ACT_ACK, &ack) != 1) {
            rk_log(RK_INF, "[%s] Data transfer failed C.\n", fn);
            return stage_e::failed;
        }
        switch (rk_chunk_ack_verdict(ack, k, chunks)) {
            case rk_chunk_ack_e::not_taken:
                rk_log(RK_INF, "[%s] Data transfer failed A.indx%d, %d\n", fn, static_cast<int>(k),
                       static_cast<int>(k));
                return stage_e::failed;
            case rk_chunk_ack_e::unexpected:
                rk_log(RK_INF, "[%s] Data transfer failed B.\n", fn);
                return stage_e::failed;
            case rk_chunk_ack_e::finished:
                rk_log(RK_INF, "[%s] Data transfer finished.\n", fn);
                return stage_e::ok;
            case rk_chunk_ack_e::stored:
                break;
        }
        k = ack.next;
        if (!progress.report(RAVIK_XFER_TRANSFER, uint64_t(k) * AL_CHUNK_SIZE, size))
            return stage_e::cancelled;
    }
}

// RAVIK_XFER_RESET_WAIT: the block is stored; the camera's own work after it, by block type.
void wait_after_download(ravik_ll_dev_t *dev, uint8_t type, const rk_xfer_progress &progress) {
    const char *const fn = kWriteFn;
    if (type > 3) return;
    if (type <= 1) {
        ravik_ll_dev_reset(dev, 0);
        rk_log(RK_WRN, "[%s]  * Wait board to reset...\n", fn);
    }
    rk_log(RK_WRN, "[%s] ----------------------------------------------------------\n", fn);
    rk_log(RK_WRN, "[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n", fn);
    rk_log(RK_WRN, "[%s] ----------------------------------------------------------\n", fn);
    data_sleep_ms(dev, type <= 1 ? AL_WAIT_RESET_MS : AL_WAIT_STORE_MS, progress);
}

}  // namespace

int ravik_bin_data_write(ravik_ll_dev_t *dev, uint8_t type, uint16_t version, uint32_t unused,
                         const char *file_name, const rk_xfer_progress &progress) {
    (void)unused;
    if (!has_usb_handle(dev)) {
        rk_log(RK_ERR, "[%s]  Device handler Is NULL!\r\n", kWriteFn);
        return -1;
    }
    rk_log(RK_INF, "[%s] name:%s, type:%hu, version:%hu\n", kWriteFn,
           file_name ? file_name : "(null)", static_cast<unsigned short>(type), version);
    download_image img;
    stage_e s = load_image(file_name, img);
    if (s == stage_e::ok) s = check_version(dev, type, version, img.size, progress);
    if (s == stage_e::ok) s = erase_flash(dev, type, img.size, progress);
    if (s == stage_e::ok) s = send_chunks(dev, img, progress);
    if (s != stage_e::ok) return download_result(s);
    img.bytes.reset();
    // RAVIK_XFER_FINISH: the block is stored now; what follows is the camera's own work.
    progress.report(RAVIK_XFER_TRANSFER, img.size, img.size);
    progress.report(RAVIK_XFER_FINISH, 1, 1);
    wait_after_download(dev, type, progress);
    return 1;
}

int ravik_bin_data_read(ravik_ll_dev_t *dev, uint8_t type, const char *file_name,
                        const rk_xfer_progress &progress) {
    static const char *const fn = "ravik_bin_data_read";
    rk_log(RK_DBG, "[%s] Get info\n", fn);
    auto cancelled = [&]() {
        rk_log(RK_WRN, "[%s] cancelled by the progress callback\n", fn);
        return -1;
    };
    if (!progress.report(RAVIK_XFER_VERSION_CHECK, 0, 1)) return cancelled();
    al_data_info_t info = {};
    info.type = type;
    if (!al_get_data_info(dev, AL_ACT_DATA_INFO, &info, sizeof(info))) {
        return -1;
    }
    rk_log(RK_INF, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
           static_cast<unsigned short>(info.type), info.addr, static_cast<int>(info.size));
    // No camera stores a block beyond the ceiling; such a size is garbage, not a block to read.
    if (info.size == AL_SIZE_NONE || info.size > AL_BLOCK_MAX) {
        rk_log(RK_ERR, "[%s] No valid data to read, please check\n", fn);
        return -1;
    }
    if (!progress.report(RAVIK_XFER_VERSION_CHECK, 1, 1)) return cancelled();

    const char *name = file_name ? file_name : "calib.bin";
    std::unique_ptr<FILE, file_closer> file(fopen(name, "wb"));
    if (!file) {
        rk_log(RK_ERR, "[%s] File open failed\n", fn);
        return -1;
    }
    uint8_t piece[AL_PAYLOAD_MAX];
    uint32_t remaining = info.size;
    while (remaining > 0) {
        const uint32_t n = std::min<uint32_t>(AL_PAYLOAD_MAX, remaining);
        if (!al_get_data_payload(dev, piece, static_cast<int32_t>(n))) {
            return -1;
        }
        if (fwrite(piece, 1, n, file.get()) != n) {
            rk_log(RK_ERR, "[%s] File write failed\n", fn);
            return -1;
        }
        remaining -= n;
        if (!progress.report(RAVIK_XFER_TRANSFER, info.size - remaining, info.size))
            return cancelled();
    }
    if (fclose(file.release()) != 0) {
        rk_log(RK_ERR, "[%s] File write failed\n", fn);
        return -1;
    }
    progress.report(RAVIK_XFER_FINISH, 1, 1);
    return 1;
}

int ravik_ll_firmware_upgrade(ravik_ll_dev_t *dev, uint8_t type, uint16_t version,
                              const char *file_name) {
    return ravik_bin_data_write(dev, type, version, 0, file_name);
}

int ravik_data_download(ravik_dev_t *dev, const char *file_name, uint8_t type, uint16_t version,
                        uint32_t addr) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_data_download");
        return -1;
    }
    return ravik_bin_data_write(call.ll(), type, version, addr, file_name);
}

int ravik_firmware_upgrade(ravik_dev_t *dev, uint8_t type, uint16_t version,
                           const char *file_name) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_firmware_upgrade");
        return -1;
    }
    return ravik_bin_data_write(call.ll(), type, version, 0, file_name);
}

int ravik_data_upload(ravik_dev_t *dev, uint8_t type, const char *file_name) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_data_upload");
        return -1;
    }
    return ravik_bin_data_read(call.ll(), type, file_name);
}

int ravik_data_download_progress(ravik_dev_t *dev, const char *file_name, uint8_t type,
                                 uint16_t version, ravik_xfer_progress_cb cb, void *user) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_data_download_progress");
        return -1;
    }
    return ravik_bin_data_write(call.ll(), type, version, 0, file_name, {cb, user});
}

int ravik_firmware_upgrade_progress(ravik_dev_t *dev, uint8_t type, uint16_t version,
                                    const char *file_name, ravik_xfer_progress_cb cb, void *user) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_firmware_upgrade_progress");
        return -1;
    }
    return ravik_bin_data_write(call.ll(), type, version, 0, file_name, {cb, user});
}

int ravik_data_upload_progress(ravik_dev_t *dev, uint8_t type, const char *file_name,
                               ravik_xfer_progress_cb cb, void *user) {
    rk_dev_call call(dev);
    if (!call) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_data_upload_progress");
        return -1;
    }
    return ravik_bin_data_read(call.ll(), type, file_name, {cb, user});
}

int ravik_data_block_info(ravik_dev_t *dev, uint8_t type, uint16_t *version, uint32_t *size) {
    rk_dev_call call(dev);
    if (!call || !version || !size) {
        rk_log(RK_DBG, "[%s] Wrong params\n", "ravik_data_block_info");
        return -1;
    }
    al_data_info_t info = {};
    info.type = type;
    if (!al_get_data_info(call.ll(), AL_ACT_DATA_INFO, &info, sizeof(info))) return -1;
    *version = info.version;
    *size = info.size;
    return 1;
}
