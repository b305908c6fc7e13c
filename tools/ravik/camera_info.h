// What the tool reads from an open camera beyond its identity: parameters, chip registers and
// the calibration files its driver uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ravik/ravik.h"

namespace ravik::tool {

// One parameter read; nullopt when the camera refuses it.
std::optional<ravik_param_item_t> read_param(ravik_dev_t *dev, uint32_t id);

struct ChipIds {
    uint16_t part_version = 0, chip_id = 0, wafer_id = 0;
};
std::optional<ChipIds> read_chip_ids(ravik_dev_t *dev);
std::vector<int16_t> read_temperatures(ravik_dev_t *dev);

// EPC clocks and integration times from the chip's registers (target 1).
struct EpcTiming {
    int modulation_khz = 0;
    double integration_3d_us = 0;
    double integration_hdr_us = 0;
};
std::optional<EpcTiming> read_epc_timing(ravik_dev_t *dev);
bool is_epc(const ravik_dev_t *dev);

// The calibration files the driver names for its use cases (deduplicated, non-empty names).
struct CalibrationName {
    std::string name;    // as the driver names it
    std::string path;    // where it lies: in the camera's calibration folder
    bool image = false;  // the distance-image file (else the parameter file)
};
std::vector<CalibrationName> calibration_names(ravik_dev_t *dev);

}  // namespace ravik::tool
