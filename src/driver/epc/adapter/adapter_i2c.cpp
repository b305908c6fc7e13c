// Register bridge: the pipeline's single-byte chip-register accesses become register batch calls
// on the attached device (target 1, one 32-bit value per register).
#include <cstdio>

#include <atomic>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/pipeline.h"
#include "ravik/ravik_dev.h"

namespace epc {

namespace {

// Detached (no device): every call fails as the device would refuse it.
bool devRegRead(ravik_dev_t *dev, uint8_t target, uint32_t base, uint32_t *val, uint16_t n) {
    return dev && ravik_reg_batch_read(dev, target, base, val, n);
}
bool devRegWrite(ravik_dev_t *dev, uint8_t target, uint32_t base, const uint32_t *val, uint16_t n) {
    return dev && ravik_reg_batch_write(dev, target, base, val, n);
}
bool devReset(ravik_dev_t *dev, uint32_t target) {
    return dev && ravik_dev_reset(dev, target);
}
bool devParamSet(ravik_dev_t *dev, const ravik_param_item_t *items, int count) {
    return dev && ravik_param_batch_set(dev, items, count);
}
bool devParamGet(ravik_dev_t *dev, ravik_param_item_t *items, int count) {
    return dev && ravik_param_batch_get(dev, items, count);
}

const BridgeTransport kDeviceTransport = {devRegRead, devRegWrite, devReset, devParamSet,
                                          devParamGet};

// A test seam shared by every camera: installed from the test's thread, read by the calls of
// every camera, hence atomic.
std::atomic<const BridgeTransport *> g_transport{&kDeviceTransport};

}  // namespace

void i2cSetTransport(const BridgeTransport *transport) {
    g_transport.store(transport ? transport : &kDeviceTransport, std::memory_order_release);
}

const BridgeTransport &i2cTransport() {
    return *g_transport.load(std::memory_order_acquire);
}

int i2c(int deviceAddress, char op, int registerAddress, int count, unsigned char **data) {
    if (deviceAddress < 0 || deviceAddress > 127) {
        printf("Device address is out of range.\n");
        return -1;
    }
    if (registerAddress < 0 || registerAddress > 255) {
        printf("Register address is out of range.\n");
        return -1;
    }
    if (count > 257) {
        printf("rw much data: %d", count);
        fflush(stdout);
    }
    const bool needs_buffer = op == 'd' || op == 'r' || op == 'w';
    BridgeState &b = pipe().bridge;
    const BridgeTransport &t = i2cTransport();
    if (needs_buffer && (!data || !*data)) return -1;
    if ((op == 'r' || op == 'w') && (count < 0 || count > kI2cMaxCount)) return -1;

    switch (op) {
        case 'd':
            (*data)[0] = 0x20;
            (*data)[1] = 0xFF;
            return 0;
        case 'r': {
            if (count == 0) return 0;
            if (!t.reg_read(b.dev, RAVIK_REG_TARGET_CHIP, static_cast<uint32_t>(registerAddress),
                            b.g_staging, static_cast<uint16_t>(count))) {
                printf("reg read faild!\n");
                return -1;
            }
            for (int i = 0; i < count; ++i) (*data)[i] = static_cast<uint8_t>(b.g_staging[i]);
            return 0;
        }
        case 'w': {
            if (count == 0) return 0;
            for (int i = 0; i < count; ++i) b.g_staging[i] = (*data)[i];
            if (!t.reg_write(b.dev, RAVIK_REG_TARGET_CHIP, static_cast<uint32_t>(registerAddress),
                             b.g_staging, static_cast<uint16_t>(count))) {
                printf("reg write fail!\n");
                return -1;
            }
            return 0;
        }
        case 's':
            if (!t.reset(b.dev, RAVIK_REG_TARGET_CHIP)) {
                printf("reset tfc device failed!\n");
                return -1;
            }
            return 0;
        case 'l':
            printf("uncompleted function : %s!\n", "<i2c device reload>");
            return 0;
        default:
            printf(
                "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
                "reset) are allowed.\n");
            return -1;
    }
}

int i2cReadReg(int deviceAddress, int reg, uint8_t *value) {
    return i2c(deviceAddress, 'r', reg, 1, &value);
}

// The by-value parameter doubles as a one-byte buffer; its address stays valid because i2c copies
// the byte into the staging area before it returns.
int i2cWriteReg(int deviceAddress, int reg, uint8_t value) {
    uint8_t *p = &value;
    return i2c(deviceAddress, 'w', reg, 1, &p);
}

int i2cReadBlock(int deviceAddress, int reg, int count, uint8_t *values) {
    return i2c(deviceAddress, 'r', reg, count, &values);
}

int i2cWriteBlock(int deviceAddress, int reg, int count, const uint8_t *values) {
    uint8_t *p = const_cast<uint8_t *>(values);  // 'w' only reads the buffer
    return i2c(deviceAddress, 'w', reg, count, &p);
}

int i2cModifyReg(int deviceAddress, int reg, uint8_t mask, uint8_t value) {
    // Without the register's bits the write would clear every bit outside the mask.
    uint8_t v = 0;
    if (i2cReadReg(deviceAddress, reg, &v) != 0) return -1;
    v = static_cast<uint8_t>((v & ~mask) | (value & mask));
    return i2cWriteReg(deviceAddress, reg, v);
}

bool paramSet(const ravik_param_item_t *items, int count) {
    return i2cTransport().param_set(pipe().bridge.dev, items, count);
}

bool paramGet(ravik_param_item_t *items, int count) {
    return i2cTransport().param_get(pipe().bridge.dev, items, count);
}

}  // namespace epc
