#include "camera_info.h"

#include <cstring>

#include "little_endian.h"

namespace ravik::tool {

namespace {

// Chip registers 129/130 (PLL), 133 (modulation clock divider), 158..163 (integration).
constexpr uint32_t kRegPll = 129;
constexpr uint16_t kRegCount = 35;  // 129 .. 163

}  // namespace

std::optional<ravik_param_item_t> read_param(ravik_dev_t *dev, uint32_t id) {
    ravik_param_item_t it{};
    it.param_id = id;
    it.param_val_len = RAVIK_PARAM_VAL_MAX;
    if (!ravik_param_batch_get(dev, &it, 1)) return std::nullopt;
    if (it.param_val_len > RAVIK_PARAM_VAL_MAX) it.param_val_len = RAVIK_PARAM_VAL_MAX;
    return it;
}

std::optional<ChipIds> read_chip_ids(ravik_dev_t *dev) {
    const auto p = read_param(dev, RAVIK_PARAM_CHIP_INFO);
    if (!p || p->param_val_len < 6) return std::nullopt;
    return ChipIds{uint16_t(load_le(p->param_val, 2)), uint16_t(load_le(p->param_val + 2, 2)),
                   uint16_t(load_le(p->param_val + 4, 2))};
}

std::vector<int16_t> read_temperatures(ravik_dev_t *dev) {
    std::vector<int16_t> t;
    const auto p = read_param(dev, RAVIK_PARAM_TEMPERATURE);
    if (!p) return t;
    for (int i = 0; i + 1 < p->param_val_len; i += 2)
        t.push_back(int16_t(load_le(p->param_val + i, 2)));
    return t;
}

bool is_epc(const ravik_dev_t *dev) {
    const char *chip = ravik_dev_chip_name(dev->product);
    return chip && (std::strcmp(chip, "EPC660") == 0 || std::strcmp(chip, "EPC635") == 0);
}

std::optional<EpcTiming> read_epc_timing(ravik_dev_t *dev) {
    if (!is_epc(dev)) return std::nullopt;
    uint32_t r[kRegCount] = {};
    if (!ravik_reg_batch_read(dev, RAVIK_REG_TARGET_CHIP, kRegPll, r, kRegCount))
        return std::nullopt;
    auto reg = [&](uint32_t n) { return r[n - kRegPll] & 0xFF; };
    const int m = int(reg(130) & 0x1F) + 1;
    const int p = int(reg(129) >> 4) & 3;
    const int sys_khz = (m * 4000) >> p;
    const int div = int(reg(133) & 0x1F) + 1;
    EpcTiming t;
    t.modulation_khz = sys_khz / (4 * div);
    if (sys_khz <= 0) return t;
    // An integration time is (length + 1) x multiplier modulation clock periods.
    const double period_ns = 1e6 / (double(sys_khz) / div);
    const double mult = double((reg(160) << 8) | reg(161));
    const double len3d = double((reg(162) << 8) | reg(163));
    const double len_hdr = double((reg(158) << 8) | reg(159));
    if (mult == 0) return t;  // not programmed yet (the chip is in gray mode)
    t.integration_3d_us = (len3d + 1) * mult * period_ns / 1000.0;
    t.integration_hdr_us = (len_hdr + 1) * mult * period_ns / 1000.0;
    return t;
}

std::vector<CalibrationName> calibration_names(ravik_dev_t *dev) {
    std::vector<CalibrationName> out;
    char dir[512] = "";
    const bool in_folder = ravik_dev_calib_dir(dev, dir, int(sizeof dir)) > 0;
    auto add = [&](const char *n, bool image) {
        if (!n || !*n) return;
        for (const auto &c : out)
            if (c.name == n) return;
        out.push_back({n, in_folder ? std::string(dir) + "/" + n : std::string(n), image});
    };
    for (const auto &uc : dev->use_case) {
        add(uc.param_file, false);
        add(uc.img_file, true);
    }
    return out;
}

}  // namespace ravik::tool
