// Attach and detach of the pipeline to an open device: the chip model learns which chip it
// serves, is initialised (configInit) and gets the camera's working defaults.
//
// The stand-alone path (opening a camera from inside the pipeline when no device is given) is
// not offered: it would start and stop the whole library from within a driver call. Without a
// device the attach fails and changes nothing.
#include <cstdio>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/pipeline.h"
#include "ravik/ravik_epc_api.h"
#include "rk_le.h"

namespace epc {

namespace {

// Working defaults of the camera, applied after every attach.
constexpr int kDefaultPhaseOffset = -6600;
constexpr int kModulationIndex = 1;  // 12 MHz
constexpr int kMinAmplitude = 30;
constexpr int kHysteresis = 20;
// Region of interest: columns 4 ... 323, rows 6 ... 125 of each half (320 x 120 per half).
constexpr int kRoiLeft = 4, kRoiRight = 323, kRoiTop = 6, kRoiBottom = 125;
// The library serves every EPC camera as an EPC660 unless its chip says it is an EPC635.
constexpr int kAttachPartType = 2;
// An EPC635 (part types 4 and 5) is served as part type 4, with its own region of interest:
// columns 4 ... 163, rows 6 ... 65 of its one half (160 x 60).
constexpr int kEpc635PartType = 4;
constexpr int kRoi635Right = 163, kRoi635Bottom = 65;

// The part type in the chip's information memory (chipInfoGetInfo's third field; 0 when it
// cannot be read). Without it an EPC635's frames (160 x 60, one half) met an EPC660's geometry
// and decoded to nothing.
int chipPartType() {
    uint16_t info[8] = {};
    chipInfoGetInfo(kChipAddress, info);
    return info[2];
}

void applyWorkingDefaults(bool epc635) {
    calibrationSetDefaultOffsetPhase(kDefaultPhaseOffset);
    apiEnableDefaultOffset(1);
    apiEnableABS(1, kChipAddress);
    apiEnableAdcOverflow(1);
    apiSetModulationFrequency(kModulationIndex, kChipAddress);
    apiSetMinAmplitude(kMinAmplitude);
    if (epc635)
        apiSetROI(kRoiLeft, kRoi635Right, kRoiTop, kRoi635Bottom, kChipAddress);
    else
        apiSetROI(kRoiLeft, kRoiRight, kRoiTop, kRoiBottom, kChipAddress);
    apiSetHysteresis(kHysteresis);
}

}  // namespace

bool epc_adapter_init(ravik_dev_t *dev) {
    if (!dev) return false;
    BridgeState &bridge = pipe().bridge;
    bridge.dev = dev;
    configSetPartType(kAttachPartType);

    ravik_param_item_t info{};
    info.param_id = RAVIK_PARAM_CHIP_INFO;
    if (!paramGet(&info, 1)) {
        printf("Get chip info failed\n");
        bridge.dev = nullptr;
        return false;
    }
    // Version, chip id and wafer id as three little-endian 16-bit words.
    const uint16_t version = rk_load_le16(&info.param_val[0]);
    configSetPartVersion(version);
    configSetIcVersion(version);
    configSetWaferID(rk_load_le16(&info.param_val[4]));
    configSetChipID(rk_load_le16(&info.param_val[2]));
    configSetDeviceAddress(kChipAddress);
    const int part = chipPartType();
    const bool epc635 = part == 4 || part == 5;
    if (epc635) configSetPartType(kEpc635PartType);

    configInit(kChipAddress);
    applyWorkingDefaults(epc635);
    return true;
}

void epc_adapter_uninit() {
    pipe().bridge.dev = nullptr;
}

}  // namespace epc
