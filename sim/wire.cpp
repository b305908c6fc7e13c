// Checksums, stream header encoding and ZIP writer shared by model, glue and tests.
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "camera.h"

namespace ravik::sim {

namespace {

// Builds and checks the byte layouts used by the simulation, storing integers low byte first
// through small put and get helpers. StreamHeader's encode and decode mirror each other field by
// field and are tied together by a Fletcher checksum. The ZIP writer relies on the CRC-32, and the
// calibration package wraps a finished archive behind a header with a CRC-16. The scenes are pairs
// of functions that give distance and reflectivity for a pixel.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// Both sums run modulo 255, with s2 adding up the successive values of s1. The bytes 1, 2 give s1
// = 3 and s2 = 1 + 3 = 4, so the result is 0x0403; empty input gives 0.
uint16_t fletcher16(const uint8_t *data, size_t len) {
    unsigned s1 = 0, s2 = 0;
    for (size_t i = 0; i < len; ++i) {
        s1 = (s1 + data[i]) % 255;
        s2 = (s2 + s1) % 255;
    }
    return uint16_t((s2 << 8) | s1);
}

// Works from the top bit down, starting at 0 and without a final inversion, so empty input gives
// 0.
uint16_t crc16_xmodem(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint16_t(data[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint32_t crc32_ieee(const uint8_t *data, size_t len) {
    static uint32_t table[256];
    // A function-local static is initialised once even if several threads arrive together, so the
    // table is complete before its first use.
    static const bool init = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)init;
    // Starts from all ones and inverts at the end, as ZIP expects; for empty input the two cancel
    // out to 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::array<uint8_t, kStreamHdrLen> StreamHeader::encode() const {
    std::array<uint8_t, kStreamHdrLen> h{};
    put16(&h[0], kStreamSync);
    put16(&h[2], idx);
    put32(&h[4], len);
    put32(&h[8], frame_size);
    put16(&h[12], fr_idx);
    put16(&h[14], frame_format);
    put16(&h[16], width);
    put16(&h[18], height);
    for (int i = 0; i < 4; ++i) put16(&h[20 + 2 * i], sensor[i]);
    put32(&h[28], reserved);
    put16(&h[32], flags);
    // Written last because it covers the 34 bytes before it.
    put16(&h[34], fletcher16(h.data(), 34));
    return h;
}

// The caller must supply kStreamHdrLen readable bytes, as no length is passed. A wrong sync word
// or checksum returns false and leaves out untouched; a null out just validates.
bool StreamHeader::decode(const uint8_t *p, StreamHeader *out) {
    if (get16(p) != kStreamSync || get16(p + 34) != fletcher16(p, 34)) return false;
    StreamHeader h;
    h.idx = get16(p + 2);
    h.len = get32(p + 4);
    h.frame_size = get32(p + 8);
    h.fr_idx = get16(p + 12);
    h.frame_format = get16(p + 14);
    h.width = get16(p + 16);
    h.height = get16(p + 18);
    for (int i = 0; i < 4; ++i) h.sensor[i] = get16(p + 20 + 2 * i);
    h.reserved = get32(p + 28);
    h.flags = get16(p + 32);
    if (out) *out = h;
    return true;
}

namespace {

// Raw deflate (no zlib header), as ZIP's method 8 stores it.
std::vector<uint8_t> deflate_raw(const std::vector<uint8_t> &in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<uint8_t> out(deflateBound(&zs, uLong(in.size())));
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int r = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return r == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

}  // namespace

std::vector<uint8_t> make_zip(const std::vector<ZipEntry> &entries) {
    std::vector<uint8_t> out, central;
    auto w16 = [](std::vector<uint8_t> &v, uint16_t x) {
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
    };
    auto w32 = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    const uint16_t dos_time = (12 << 11) | (0 << 5);  // 12:00:00
    const uint16_t dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1;
    for (const auto &e : entries) {
        const uint32_t off = uint32_t(out.size());
        const uint32_t crc = crc32_ieee(e.data.data(), e.data.size());
        const uint32_t n = uint32_t(e.data.size());
        const bool dir = !e.name.empty() && e.name.back() == '/';
        const std::vector<uint8_t> packed = e.deflate ? deflate_raw(e.data) : e.data;
        const uint32_t packed_n = uint32_t(packed.size());
        const uint16_t method = e.deflate ? 8 : 0;
        const uint16_t needed = e.deflate ? 20 : 10;
        const uint32_t mode = e.unix_mode ? e.unix_mode : dir ? 040755u : 0100644u;
        w32(out, 0x04034b50);
        w16(out, needed);
        w16(out, 0);  // flags
        w16(out, method);
        w16(out, dos_time);
        w16(out, dos_date);
        w32(out, crc);
        w32(out, packed_n);
        w32(out, n);
        w16(out, uint16_t(e.name.size()));
        w16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), packed.begin(), packed.end());

        w32(central, 0x02014b50);
        w16(central, 0x031E);  // made by: unix, 3.0
        w16(central, needed);
        w16(central, 0);
        w16(central, method);
        w16(central, dos_time);
        w16(central, dos_date);
        w32(central, crc);
        w32(central, packed_n);
        w32(central, n);
        w16(central, uint16_t(e.name.size()));
        w16(central, 0);  // extra
        w16(central, 0);  // comment
        w16(central, 0);  // disk
        w16(central, 0);  // internal attributes
        w32(central, (mode << 16) | (dir ? 0x10 : 0));
        w32(central, off);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    const uint32_t cd_off = uint32_t(out.size());
    out.insert(out.end(), central.begin(), central.end());
    w32(out, 0x06054b50);
    w16(out, 0);
    w16(out, 0);
    w16(out, uint16_t(entries.size()));
    w16(out, uint16_t(entries.size()));
    w32(out, uint32_t(central.size()));
    w32(out, cd_off);
    w16(out, 0);
    return out;
}

// The header takes 3 + 4 + 4 + 4 + 2 = 17 bytes. For a 100-byte archive the total field holds 117
// and the next one 100. The CRC covers the archive alone, not the header.
std::vector<uint8_t> make_calibration_package(const std::vector<uint8_t> &zip, uint32_t version) {
    std::vector<uint8_t> p(17 + zip.size());
    p[0] = 1;
    p[1] = 0;
    p[2] = 1;  // ZIP archive
    put32(&p[3], version);
    put32(&p[7], uint32_t(p.size()));
    put32(&p[11], uint32_t(zip.size()));
    put16(&p[15], crc16_xmodem(zip.data(), zip.size()));
    std::memcpy(p.data() + 17, zip.data(), zip.size());
    return p;
}

std::optional<ChipKind> chip_from_product(const std::string &product) {
    const auto a = product.find('-');
    if (a == std::string::npos) return std::nullopt;
    const auto b = product.find('-', a + 1);
    if (b == std::string::npos) return std::nullopt;
    const std::string mid = product.substr(a + 1, b - a - 1);
    if (mid == "T0") return ChipKind::opt8241;
    if (mid == "E1") return ChipKind::epc660;
    // "E2" cameras stream the EPC660's frames too; an EPC635 is asked for by CameraConfig::chip.
    if (mid == "E2") return ChipKind::epc660;
    return std::nullopt;
}

}  // namespace ravik::sim
