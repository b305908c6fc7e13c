#include "recording.h"

#include <sys/stat.h>

#include <cstring>

#include "little_endian.h"
#include "tool.h"

namespace ravik::tool {

namespace {

constexpr char kMagic[8] = {'R', 'A', 'V', 'I', 'K', 'R', 'E', 'C'};
// Version 2 adds each frame's metadata; version 1 files (without it) are still read.
constexpr uint16_t kFormatVersion = 2;
constexpr uint16_t kOldestVersion = 1;
constexpr uint32_t kMaxHeaderBytes = 256u << 20;
constexpr uint32_t kMaxCalibBytes = 64u << 20;
constexpr size_t kMaxParams = 32;
constexpr size_t kMaxCalibFiles = 16;
constexpr size_t kParamItemBytes = 20;
constexpr size_t kFrameInfoBytes = 28;
// Version 2: metadata length and flags after the frame information, then the metadata.
constexpr size_t kMetaPrefixBytes = 4;
constexpr size_t kMetaBytes = 84;       // the fields this version writes
constexpr size_t kMetaBytesMax = 4096;  // a later writer may append fields; they are skipped
constexpr uint16_t kMetaKnown = 1;      // flags bit 0: the library knew the frame's metadata

class Bytes {
  public:
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void raw(const void *p, size_t n) {
        const auto *c = static_cast<const uint8_t *>(p);
        b_.insert(b_.end(), c, c + n);
    }
    void text(const std::string &s, size_t width) {
        std::string t = s.substr(0, width);
        t.resize(width, '\0');
        raw(t.data(), width);
    }
    const std::vector<uint8_t> &data() const { return b_; }

  private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t> b_;
};

// Checked reads from a header held in memory.
class Cursor {
  public:
    Cursor(const std::vector<uint8_t> &b, const std::string &path) : b_(b), path_(path) {}
    const uint8_t *take(size_t n) {
        if (n > b_.size() - pos_) bad("header ends early");
        const uint8_t *p = b_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint64_t num(int n) { return load_le(take(size_t(n)), n); }
    std::string text(size_t width) {
        const char *p = reinterpret_cast<const char *>(take(width));
        return std::string(p, strnlen(p, width));
    }
    bool done() const { return pos_ == b_.size(); }
    [[noreturn]] void bad(const std::string &why) const {
        throw Error(kExitUsage, path_ + " is not a valid ravik recording: " + why);
    }

  private:
    const std::vector<uint8_t> &b_;
    const std::string &path_;
    size_t pos_ = 0;
};

// Bytes from the read position to the end of the file (0 when unknown).
uint64_t bytes_left(FILE *f) {
    struct stat st {};
    const off_t at = ftello(f);
    if (fstat(fileno(f), &st) != 0 || at < 0 || st.st_size < at) return 0;
    return uint64_t(st.st_size - at);
}

float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The metadata block of a version 2 record (docs/recording-format.md).
void put_meta(Bytes &b, const ravik_frame_meta_t &m) {
    b.u64(m.frame_counter);
    b.u64(uint64_t(m.first_byte_mono_ns));
    b.u64(uint64_t(m.last_byte_mono_ns));
    b.u64(uint64_t(m.first_byte_wall_ns));
    b.u64(uint64_t(m.last_byte_wall_ns));
    b.u32(m.dropped_before);
    b.u32(m.discarded_before);
    b.u32(m.integration_time_us);
    b.u32(m.modulation_khz);
    b.u8(m.temp_count);
    b.u8(m.temp_in_celsius);
    b.u16(0);
    for (uint16_t w : m.temp_raw) b.u16(w);
    for (float c : m.temp_c) b.u32(bits_of(c));
}

ravik_frame_meta_t get_meta(const uint8_t *p) {
    ravik_frame_meta_t m{};
    m.struct_size = sizeof m;
    m.frame_counter = load_le(p, 8);
    m.first_byte_mono_ns = int64_t(load_le(p + 8, 8));
    m.last_byte_mono_ns = int64_t(load_le(p + 16, 8));
    m.first_byte_wall_ns = int64_t(load_le(p + 24, 8));
    m.last_byte_wall_ns = int64_t(load_le(p + 32, 8));
    m.dropped_before = uint32_t(load_le(p + 40, 4));
    m.discarded_before = uint32_t(load_le(p + 44, 4));
    m.integration_time_us = uint32_t(load_le(p + 48, 4));
    m.modulation_khz = uint32_t(load_le(p + 52, 4));
    m.temp_count = std::min<uint8_t>(p[56], 4);
    m.temp_in_celsius = p[57] ? 1 : 0;
    for (int i = 0; i < 4; ++i) m.temp_raw[i] = uint16_t(load_le(p + 60 + 2 * i, 2));
    for (int i = 0; i < 4; ++i) m.temp_c[i] = float_of(uint32_t(load_le(p + 68 + 4 * i, 4)));
    return m;
}

// A version 2 record's metadata, `left` bytes of the record being after the frame information;
// returns the bytes it took.
uint32_t read_meta(FILE *f, uint32_t left, const Cursor &bad, RecordedFrame *out) {
    uint8_t pre[kMetaPrefixBytes];
    if (left < kMetaPrefixBytes || fread(pre, 1, sizeof pre, f) != sizeof pre)
        bad.bad("frame record cut short");
    const uint32_t n = uint32_t(load_le(pre, 2));
    if (n < kMetaBytes || n > kMetaBytesMax || n > left - kMetaPrefixBytes)
        bad.bad("frame metadata length " + std::to_string(n));
    uint8_t m[kMetaBytesMax];
    if (fread(m, 1, n, f) != n) bad.bad("frame record cut short");
    out->has_meta = (load_le(pre + 2, 2) & kMetaKnown) != 0;
    if (out->has_meta) out->meta = get_meta(m);
    return uint32_t(kMetaPrefixBytes + n);
}

}  // namespace

const ravik_param_item_t *RecordingHeader::param(uint32_t id) const {
    for (const auto &p : params)
        if (p.param_id == id) return &p;
    return nullptr;
}

RecordingWriter::RecordingWriter(const std::string &path, const RecordingHeader &h) : out_(path) {
    out_.unbuffered();
    Bytes b;
    b.text(h.vendor, 32);
    b.text(h.product, 32);
    const size_t sn = std::min<size_t>(h.serial.size(), RAVIK_PARAM_VAL_MAX);
    b.u8(uint8_t(sn));
    uint8_t serial[RAVIK_PARAM_VAL_MAX] = {};
    std::memcpy(serial, h.serial.data(), sn);
    b.raw(serial, sizeof serial);
    b.u8(h.usb_speed);
    const size_t np = std::min(h.params.size(), kMaxParams);
    b.u8(uint8_t(np));
    for (size_t i = 0; i < np; ++i) {
        b.u8(uint8_t(h.params[i].param_id));
        b.u8(h.params[i].param_val_len);
        b.raw(h.params[i].param_val, RAVIK_PARAM_VAL_MAX);
    }
    const size_t nc = std::min(h.calibration.size(), kMaxCalibFiles);
    b.u16(uint16_t(nc));
    for (size_t i = 0; i < nc; ++i) {
        const auto &c = h.calibration[i];
        b.u8(c.role);
        b.u16(uint16_t(c.name.size()));
        b.raw(c.name.data(), c.name.size());
        b.u32(uint32_t(c.data.size()));
        b.raw(c.data.data(), c.data.size());
    }
    Bytes pro;
    pro.raw(kMagic, sizeof kMagic);
    pro.u16(kFormatVersion);
    pro.u16(0);
    pro.u32(uint32_t(b.data().size()));
    out_.write(pro.data().data(), pro.data().size());
    out_.write(b.data().data(), b.data().size());
    bytes_ = pro.data().size() + b.data().size();
}

void RecordingWriter::add(const ravik_frame_info_t &info, const uint8_t *data, uint64_t time_us,
                          const ravik_frame_meta_t *meta) {
    Bytes r;
    r.u32(uint32_t(kFrameInfoBytes + kMetaPrefixBytes + kMetaBytes + info.frame_size));
    r.u32(info.frame_size);
    r.u16(info.frame_format);
    r.u16(info.frame_idx);
    r.u32(info.width);
    r.u32(info.height);
    r.u8(info.pixel_bytes);
    r.u8(0);
    r.u16(0);
    r.u64(time_us);
    r.u16(uint16_t(kMetaBytes));
    r.u16(meta ? kMetaKnown : 0);
    put_meta(r, meta ? *meta : ravik_frame_meta_t{});
    try {
        out_.write(r.data().data(), r.data().size());
        out_.write(data, info.frame_size);
    } catch (const Error &) {
        if (!out_.cut_back(bytes_)) frames_ = 0;  // a recording that ends mid-record: dropped
        throw;
    }
    ++frames_;
    bytes_ += r.data().size() + info.frame_size;
}

bool RecordingReader::sniff(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // opening may block
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char m[8] = {};
    const bool ok = fread(m, 1, 8, f) == 8 && std::memcmp(m, kMagic, 8) == 0;
    fclose(f);
    return ok;
}

RecordingReader::RecordingReader(const std::string &path) : path_(path) {
    require_input_file(path);
    f_ = fopen(path.c_str(), "rb");
    if (!f_) throw Error(kExitUsage, "cannot open " + path + ": " + std::strerror(errno));
    uint8_t pro[16];
    std::vector<uint8_t> empty;
    Cursor pc(empty, path_);
    if (fread(pro, 1, sizeof pro, f_) != sizeof pro || std::memcmp(pro, kMagic, 8) != 0)
        pc.bad("no recording header");
    version_ = uint16_t(load_le(pro + 8, 2));
    if (version_ < kOldestVersion || version_ > kFormatVersion)
        pc.bad("format version " + std::to_string(version_) +
               " is not supported (this ravik reads versions " + std::to_string(kOldestVersion) +
               " to " + std::to_string(kFormatVersion) + ")");
    const uint32_t hlen = uint32_t(load_le(pro + 12, 4));
    if (hlen > kMaxHeaderBytes) pc.bad("header length " + std::to_string(hlen) + " too large");
    if (hlen > bytes_left(f_)) pc.bad("header length " + std::to_string(hlen) + " beyond the file");
    std::vector<uint8_t> hb(hlen);
    if (fread(hb.data(), 1, hlen, f_) != hlen) pc.bad("header ends early");
    Cursor c(hb, path_);
    header_.vendor = c.text(32);
    header_.product = c.text(32);
    const size_t sn = c.num(1);
    if (sn > RAVIK_PARAM_VAL_MAX) c.bad("serial length " + std::to_string(sn));
    const uint8_t *serial = c.take(RAVIK_PARAM_VAL_MAX);
    header_.serial.assign(serial, serial + sn);
    header_.usb_speed = uint8_t(c.num(1));
    const size_t np = c.num(1);
    if (np > kMaxParams) c.bad("too many parameters");
    for (size_t i = 0; i < np; ++i) {
        const uint8_t *p = c.take(kParamItemBytes);
        ravik_param_item_t it{};
        it.param_id = p[0];
        it.param_val_len = p[1];
        if (it.param_val_len > RAVIK_PARAM_VAL_MAX) c.bad("parameter value length");
        std::memcpy(it.param_val, p + 2, RAVIK_PARAM_VAL_MAX);
        header_.params.push_back(it);
    }
    const size_t nc = c.num(2);
    if (nc > kMaxCalibFiles) c.bad("too many calibration files");
    for (size_t i = 0; i < nc; ++i) {
        CalibrationFile cf;
        cf.role = uint8_t(c.num(1));
        if (cf.role > CalibrationFile::kImageFile) c.bad("calibration file role");
        const size_t nl = c.num(2);
        if (nl == 0 || nl > 255) c.bad("calibration file name length");
        const char *name = reinterpret_cast<const char *>(c.take(nl));
        cf.name.assign(name, nl);
        if (cf.name.find('/') != std::string::npos || cf.name.find('\0') != std::string::npos ||
            cf.name == "." || cf.name == "..")
            c.bad("calibration file name '" + cf.name + "'");
        const uint32_t dl = uint32_t(c.num(4));
        if (dl > kMaxCalibBytes) c.bad("calibration file too large");
        const uint8_t *d = c.take(dl);
        cf.data.assign(d, d + dl);
        header_.calibration.push_back(std::move(cf));
    }
    if (!c.done()) c.bad("header length does not match its contents");
    frames_start_ = ftell(f_);
}

RecordingReader::~RecordingReader() {
    if (f_) fclose(f_);
}

void RecordingReader::rewind() {
    fseek(f_, frames_start_, SEEK_SET);
}

bool RecordingReader::next(RecordedFrame *out) {
    uint8_t len[4];
    const size_t got = fread(len, 1, 4, f_);
    std::vector<uint8_t> empty;
    Cursor bad(empty, path_);
    if (got == 0 && feof(f_)) return false;
    if (got != 4) bad.bad("frame record cut short");
    const uint32_t rlen = uint32_t(load_le(len, 4));
    uint8_t h[kFrameInfoBytes];
    if (rlen < kFrameInfoBytes || fread(h, 1, sizeof h, f_) != sizeof h)
        bad.bad("frame record cut short");
    ravik_frame_info_t &i = out->info;
    i = {};
    i.frame_size = uint32_t(load_le(h, 4));
    i.frame_format = uint16_t(load_le(h + 4, 2));
    i.frame_idx = uint16_t(load_le(h + 6, 2));
    i.width = uint32_t(load_le(h + 8, 4));
    i.height = uint32_t(load_le(h + 12, 4));
    i.pixel_bytes = h[16];
    out->time_us = load_le(h + 20, 8);
    out->has_meta = false;
    out->meta = ravik_frame_meta_t{};
    const uint32_t meta_len = version_ >= 2 ? read_meta(f_, rlen - kFrameInfoBytes, bad, out) : 0;
    if (i.frame_size == 0 || i.frame_size > kMaxFrameBytes ||
        rlen != kFrameInfoBytes + meta_len + i.frame_size)
        bad.bad("frame record length " + std::to_string(rlen));
    if (i.frame_size > bytes_left(f_)) bad.bad("frame record cut short");
    if (i.width == 0 || i.height == 0 || uint64_t(i.width) * i.height > kMaxFrameBytes)
        bad.bad("frame size " + std::to_string(i.width) + "x" + std::to_string(i.height));
    out->data.resize(i.frame_size);
    if (fread(out->data.data(), 1, i.frame_size, f_) != i.frame_size)
        bad.bad("frame record cut short");
    return true;
}

}  // namespace ravik::tool
