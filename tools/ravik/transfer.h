// Data and firmware transfers with progress feedback and a plain statement of the outcome.
#pragma once

#include <cstdint>
#include <string>

#include "ravik/ravik.h"

namespace ravik::tool {

struct TransferResult {
    bool ok = false;
    uint64_t bytes = 0;
    std::string stage;    // the last stage reached
    std::string message;  // what failed, when !ok
};

TransferResult download_block(ravik_dev_t *dev, const std::string &file, uint8_t type,
                              uint16_t version, bool firmware);
// Writes through a temporary name: the file appears only when the whole block was read.
TransferResult upload_block(ravik_dev_t *dev, uint8_t type, const std::string &file);

}  // namespace ravik::tool
