// Flash blocks and the data actions of command 0xCC: information, start, erase,
// acknowledgements, chunks and payload reads.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

// Holds the stored flash blocks and the single download in progress, and answers the data actions
// against them. A download runs through the phases of dl: a start record is checked, an erase
// removes the old block, acknowledgement reads count the erase down and open the receiving phase,
// and chunks fill a buffer that becomes the new block after the last one. Reading back is a
// separate path in which an info write picks the block and rewinds a cursor, a payload write sets
// the piece size, and each payload read moves the cursor on. Malformed requests fail the command,
// while a refused start or a damaged chunk is accepted and shows up in the next acknowledgement.
constexpr uint32_t kFlashBlockMax = 16u << 20;  // largest block the flash takes
constexpr uint32_t kFlashBase = 0x00100000;
constexpr uint32_t kFlashBlockSpan = 0x01000000;
constexpr uint8_t kAckNone = 0;

enum Action : uint16_t {
    kInfo = 0,
    kStart = 1,
    kAck = 4,
    kProgress = 5,
    kChunk = 6,
    kErase = 7,
    kPayload = 17,
};

// The second argument may go unused by the format; text beyond 95 characters is cut.
std::string fmt(const char *f, unsigned a, unsigned b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

}  // namespace

// Block 0 exists from the start, so a download of type 0 must bring a higher version than the
// configured firmware. The bytes wrap at 256: index 36 gives 255, index 37 gives 6.
void Camera::State::init_flash() {
    FlashBlock fw;
    fw.version = cfg.firmware_version;
    fw.addr = kFlashBase;
    fw.data.resize(4096);
    for (size_t i = 0; i < fw.data.size(); ++i) fw.data[i] = uint8_t(i * 7 + 3);
    flash[0] = std::move(fw);
}

// Reading an acknowledgement changes state: it counts the erase down, uses up last_chunk and
// clears one-shot faults. Call it once per host read. Bytes 0 to 3 hold the next chunk index, byte
// 4 the status, and the rest stay zero.
std::vector<uint8_t> Camera::State::ack_record() {
    using Phase = Download::Phase;
    std::vector<uint8_t> a(13, 0);
    uint32_t next = 0;
    uint8_t st = kAckNone;
    switch (dl.phase) {
        case Phase::idle:
            break;
        case Phase::refused:
            st = kAckRefused;
            break;
        case Phase::ready:
            st = kAckReady;
            break;
        case Phase::erasing:
            // With erase_acks = 2, two reads answer erasing and the third opens the receiving
            // phase. Chunks sent before that third read fail, because nothing else leaves the
            // erasing phase.
            if (erase_acks_left > 0) {
                --erase_acks_left;
                st = kAckErasing;
            } else {
                dl.phase = Phase::receiving;
                st = kAckDownload;
            }
            break;
        case Phase::receiving:
        case Phase::done:
            next = dl.next;
            st = kAckDownload;
            break;
    }
    // Index faults apply to the first acknowledgement after the chunk they name. For chunk 5 the
    // repeat fault reports 5 and the skip fault reports 7 instead of 6. Clearing the repeat fault
    // here lets the resent chunk be stored.
    if (last_chunk >= 0) {
        if (faults.ack_repeat_at.load() == last_chunk) {
            faults.ack_repeat_at = -1;
            next = uint32_t(last_chunk);
        } else if (faults.ack_skip_at.load() == last_chunk) {
            faults.ack_skip_at = -1;
            next = uint32_t(last_chunk) + 2;
        }
        last_chunk = -1;
    }
    const int bad = faults.ack_bad_status.exchange(-1);
    if (bad >= 0) st = uint8_t(bad);
    put32(&a[0], next);
    a[4] = st;
    return a;
}

CmdResult Camera::State::data_action(bool write, uint16_t sub, const uint8_t *p, size_t n,
                                     uint16_t wlen) {
    switch (sub) {
        case kInfo: {
            if (write) {
                if (n != 16) return cmd_fail("data info: request must be 16 bytes");
                info_type = p[0];
                upload_cursor = 0;
                return {};
            }
            CmdResult r;
            r.data.assign(16, 0);
            r.data[0] = info_type;
            auto it = flash.find(info_type);
            if (it == flash.end()) {
                // An empty slot is reported by this size, with version and address left at zero.
                put32(&r.data[4], 0xFFFFFFFFu);
            } else {
                put16(&r.data[2], it->second.version);
                put32(&r.data[4], uint32_t(it->second.data.size()));
                put32(&r.data[8], it->second.addr);
            }
            // Changes the reported size alone; payload reads still follow the real block.
            if (int64_t size = faults.info_size_override.load(); size >= 0)
                put32(&r.data[4], uint32_t(size));
            return r;
        }
        case kStart: {
            if (!write) return cmd_fail("data start is a write command");
            if (n != 12) return cmd_fail("data start: record must be 12 bytes");
            const uint8_t type = p[0];
            const uint16_t version = get16(p + 2);
            const uint32_t size = get32(p + 4);
            // The earlier download is dropped before the checks, so even a refused start ends it.
            dl = Download{};
            last_chunk = -1;
            auto it = flash.find(type);
            // An equal version counts as older: with version 5 stored, 5 is refused and 6 is
            // taken.
            const bool older = it != flash.end() && it->second.version >= version;
            if (faults.refuse_start.load() || older || size == 0 || size > kFlashBlockMax) {
                // Refused: the acknowledgement says so; nothing is erased.
                dl.phase = Download::Phase::refused;
                return {};
            }
            dl.phase = Download::Phase::ready;
            dl.type = type;
            dl.version = version;
            dl.size = size;
            // Rounds up, so one byte more than a full chunk makes two chunks.
            dl.chunks = (size + kChunkSize - 1) / kChunkSize;
            return {};
        }
        case kErase: {
            if (!write) return cmd_fail("erase is a write command");
            if (n != 13) return cmd_fail("erase: record must be 13 bytes");
            if (dl.phase != Download::Phase::ready) return cmd_fail("erase: no download started");
            if (faults.refuse_erase.load()) return cmd_fail("erase failed");
            if (p[0] != dl.type || get32(p + 1) != dl.size)
                return cmd_fail("erase: type or size differ from the start record");
            if (get32(p + 5) != kChunkSize)
                return cmd_fail(fmt("erase: chunk size %u, want %u", get32(p + 5), kChunkSize));
            // From here the type has no stored block until the last chunk arrives; a download
            // broken off in between leaves the slot empty.
            flash.erase(dl.type);
            dl.data.assign(dl.size, 0xFF);
            erase_acks_left = std::max(0, cfg.erase_acks);
            dl.phase = Download::Phase::erasing;
            return {};
        }
        case kAck: {
            if (write) return n == 13 ? CmdResult{} : cmd_fail("ack request must be 13 bytes");
            CmdResult r;
            r.data = ack_record();
            return r;
        }
        case kProgress: {
            if (write) return n == 9 ? CmdResult{} : cmd_fail("progress request must be 9 bytes");
            CmdResult r;
            r.data.assign(9, 0);
            put32(&r.data[0], dl.next);
            r.data[4] = uint8_t(dl.phase);
            return r;
        }
        case kChunk: {
            if (!write) return cmd_fail("chunk is a write command");
            if (faults.refuse_chunks.load()) return cmd_fail("chunk refused");
            if (dl.phase != Download::Phase::receiving)
                return cmd_fail("chunk: download not ready");
            if (n < 7) return cmd_fail("chunk: too short");
            const uint16_t crc = get16(p);
            const uint32_t len = get32(p + 2);
            // The six header bytes are the CRC and the length. The check for at least 7 bytes
            // above keeps n - 6 from wrapping.
            if (len == 0 || len > kChunkSize || len != n - 6)
                return cmd_fail(fmt("chunk: length %u with %u data bytes", len, unsigned(n - 6)));
            // A chunk carries no index, so its place follows from dl.next alone. The 64-bit offset
            // keeps the sum with len from wrapping past the size check.
            const uint64_t off = uint64_t(dl.next) * kChunkSize;
            if (off + len > dl.size) return cmd_fail("chunk: beyond the announced size");
            ++stats.chunks_received;
            // Set before the CRC and fault checks, so that the acknowledgement of a dropped chunk
            // is also tied to its index.
            last_chunk = int(dl.next);
            if (crc16_xmodem(p + 6, len) != crc) return {};  // not taken: the ack repeats the index
            if (faults.ack_repeat_at.load() == int(dl.next)) return {};  // "lost" chunk
            std::memcpy(dl.data.data() + off, p + 6, len);
            ++dl.next;
            if (off + len == dl.size || dl.next == dl.chunks) {
                FlashBlock b;
                b.version = dl.version;
                // Type 2 lands at 0x02100000. The span equals kFlashBlockMax, so neighbouring
                // blocks cannot overlap, and type 255 still fits in 32 bits.
                b.addr = kFlashBase + uint32_t(dl.type) * kFlashBlockSpan;
                b.data = std::move(dl.data);
                flash[dl.type] = std::move(b);
                dl.phase = Download::Phase::done;
            }
            return {};
        }
        case kPayload: {
            if (write) {
                if (n != 12) return cmd_fail("payload request must be 12 bytes");
                const uint32_t want = get32(p + 4);
                if (want > kPayloadPieceMax)
                    return cmd_fail(
                        fmt("payload request of %u bytes, at most %u", want, kPayloadPieceMax));
                upload_request = want;
                return {};
            }
            auto it = flash.find(info_type);
            if (it == flash.end()) return cmd_fail("payload: no block stored");
            const auto &d = it->second.data;
            const uint32_t left =
                uint32_t(d.size()) - std::min<uint32_t>(upload_cursor, uint32_t(d.size()));
            // With 4000 of 4096 bytes read, 96 are left, and the host must both request and read
            // 96 bytes. A longer read fails below.
            const uint32_t take = std::min({left, upload_request, uint32_t(wlen)});
            CmdResult r;
            r.data.assign(d.begin() + upload_cursor, d.begin() + upload_cursor + take);
            upload_cursor += take;
            if (take < wlen) return cmd_fail("payload: end of block");
            return r;
        }
        default:
            return cmd_fail(fmt("data command: unknown action %u", sub));
    }
}

}  // namespace ravik::sim
