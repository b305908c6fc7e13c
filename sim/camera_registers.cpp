// Register targets. Target 1 is the time-of-flight chip's byte-wide register bus (256
// registers; the low byte of each written word is kept). Other targets keep 32-bit words.
//
// EPC behaviour behind the chip registers:
//  - 0, 1: identification bytes;
//  - 17 / 18: information memory port: a write to 17 selects the address, each read of 18
//    returns the byte there and advances;
//  - 129 / 130 / 133: PLL and modulation clock (96 MHz system clock, 12 MHz modulation);
//  - 164: writing 1 runs one delay-locked loop measurement: lock status in 112, codes in
//    116-121;
//  - 0xE8-0xEF: temperature trim bytes.
#include <cstdio>

#include "camera_state.h"

namespace ravik::sim {

namespace {

constexpr uint8_t kRegInfoAddr = 17;
constexpr uint8_t kRegInfoData = 18;
constexpr uint8_t kRegDllStatus = 112;
constexpr uint8_t kRegDllMeasure = 116;
constexpr uint8_t kRegDllStart = 164;

}  // namespace

void Camera::State::init_registers() {
    chip_regs.fill(0);
    if (chip == ChipKind::opt8241) return;
    const bool is635 = chip == ChipKind::epc635;
    const auto ci = param_value(kParamChipInfo);
    const uint16_t part_version = ci.size() >= 2 ? get16(&ci[0]) : 0;
    const uint16_t chip_id = ci.size() >= 4 ? get16(&ci[2]) : 0;
    const uint16_t wafer_id = ci.size() >= 6 ? get16(&ci[4]) : 0;

    chip_regs[0] = is635 ? 0x35 : 0x60;  // identification
    chip_regs[1] = uint8_t(part_version);
    chip_regs[2] = 0x30;  // 4 DCS
    chip_regs[129] = 0;   // PLL post-divider exponent 0
    chip_regs[130] = 23;  // PLL multiplier 24: 96 MHz system clock
    chip_regs[133] = 1;   // modulation divider 2: 12 MHz
    chip_regs[139] = 2;
    chip_regs[174] = 1;  // loop bypassed
    chip_regs[150] = 0;
    chip_regs[151] = 4;
    chip_regs[152] = is635 ? 0 : 1;
    chip_regs[153] = is635 ? 163 : 67;  // 323 = 0x143
    chip_regs[154] = 6;
    chip_regs[155] = is635 ? 65 : 125;
    for (int i = 0xE8; i <= 0xEF; ++i) chip_regs[size_t(i)] = 127;  // neutral trims

    // Information memory read from 245 on: part type, wafer id (high byte first), chip id
    // (high byte first), part version, sequencer version.
    info_mem.fill(0);
    const uint8_t part_type = is635 ? 4 : 2;
    info_mem[245] = part_type;
    info_mem[246] = uint8_t(wafer_id >> 8);
    info_mem[247] = uint8_t(wafer_id);
    info_mem[248] = uint8_t(chip_id >> 8);
    info_mem[249] = uint8_t(chip_id);
    info_mem[250] = uint8_t(part_version);
    info_mem[251] = 9;
    info_addr = 0;
    dll_lock = 3;
    dll_codes = {0x00, 0x3F, 0x00, 0x0F, 0x01, 0x05};
}

bool Camera::State::reg_write(uint8_t target, uint32_t n, uint32_t v, std::string *err) {
    if (target != 1) {
        other_regs[{target, n}] = v;
        return true;
    }
    if (n > 255) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "register %u out of range", n);
        *err = buf;
        return false;
    }
    const uint8_t b = uint8_t(v);
    chip_regs[n] = b;
    if (chip == ChipKind::opt8241) return true;
    if (n == kRegInfoAddr) info_addr = b;
    if (n == kRegDllStart && b == 1) {
        chip_regs[kRegDllStatus] = dll_lock;
        for (size_t i = 0; i < dll_codes.size(); ++i) chip_regs[kRegDllMeasure + i] = dll_codes[i];
        chip_regs[kRegDllStart] = 0;  // measurement done
    }
    return true;
}

uint32_t Camera::State::reg_read(uint8_t target, uint32_t n) {
    if (target != 1) {
        auto it = other_regs.find({target, n});
        return it == other_regs.end() ? 0 : it->second;
    }
    if (n > 255) return 0;
    if (chip != ChipKind::opt8241 && n == kRegInfoData) return info_mem[info_addr++];
    return chip_regs[n];
}

}  // namespace ravik::sim
