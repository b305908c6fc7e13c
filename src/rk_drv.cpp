// Driver registry and the public filter calls that reach the chip driver.
#include "rk_drv.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "driver/rk_drv_epc.h"
#include "ravik/ravik_dev.h"
#include "rk_dev_call.h"
#include "rk_ll_dev.h"
#include "rk_log.h"

// The one table of chip codes: the tool and the bindings learn the chip through
// ravik_dev_chip_name.
ravik_drv_t g_ravik_drivers[RK_DRV_COUNT] = {
    {"TI OP8241 chip driver", "T0", &g_ravik_driver_op_ti, nullptr, nullptr, "OPT8241"},
    {"EPC chip driver", "E1", &g_ravik_driver_op_epc, nullptr, nullptr, "EPC660"},
    {"EPC chip driver", "E2", &g_ravik_driver_op_epc, nullptr, nullptr, "EPC635"},
};

namespace {

// A product string as a terminated text: the handle is the application's record, so its field
// (and a string the application passes) is read only up to the field's size.
struct product_text {
    char s[sizeof ravik_dev_t::product + 1];
    explicit product_text(const char *product) {
        const size_t n = strnlen(product, sizeof ravik_dev_t::product);
        memcpy(s, product, n);
        s[n] = '\0';
    }
};

// The registry row of the product's middle field ("vendor-CODE-model"), or none.
ravik_drv_t *registry_row(const char *product) {
    char vendor_part[17], chip[17], model[17];
    if (sscanf(product, "%16[^-]-%16[^-]-%16[^-]", vendor_part, chip, model) != 3) return nullptr;
    for (ravik_drv_t &drv : g_ravik_drivers) {
        if (strcmp(chip, drv.chip_code) == 0) return &drv;
    }
    return nullptr;
}

}  // namespace

ravik_drv_t *ravik_drv_find(ravik_dev_t *dev) {
    if (!dev) return nullptr;
    const product_text product(dev->product);
    ravik_drv_t *drv = registry_row(product.s);
    if (drv) {
        rk_log(RK_DBG, "[%s]  find driver for device %s : %s\n", "ravik_drv_find", product.s,
               drv->name);
    }
    return drv;
}

ravik_drv_t *rk_drv_bind(ravik_ll_dev_t *ll, const ravik_drv_t *found) {
    ll->driver_rec.reset(new (std::nothrow) ravik_drv_t(*found));
    ll->driver = ll->driver_rec.get();
    if (ll->driver) {
        ll->driver->dev = nullptr;
        ll->driver->priv = nullptr;
    }
    return ll->driver;
}

void rk_drv_rec_free::operator()(ravik_drv_t *drv) const {
    delete drv;
}

namespace {

// Each driver kind's operation table once, in registry order (a table serves several codes).
template <typename Fn>
void for_each_driver_kind(Fn fn) {
    for (size_t i = 0; i < RK_DRV_COUNT; ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j)
            seen = seen || g_ravik_drivers[j].op == g_ravik_drivers[i].op;
        if (!seen && g_ravik_drivers[i].op) fn(*g_ravik_drivers[i].op);
    }
}

}  // namespace

void rk_drv_lib_end() {
    for_each_driver_kind([](const ravik_drv_op_t &op) {
        if (op.lib_end) op.lib_end();
    });
}

int rk_drv_threads_cfg(int threads) {
    int in_force = 1;
    for_each_driver_kind([&](const ravik_drv_op_t &op) {
        if (!op.threads_cfg || in_force < 0) return;
        in_force = op.threads_cfg(threads);
    });
    return in_force;
}

namespace {

// The open device's own driver record, looked up and kept on first use; none when the call was
// refused (the handle is not open or is closing) or its product names no known chip (logged).
ravik_drv_t *driver_of(const rk_dev_call &call, ravik_dev_t *dev, const char *fn) {
    if (!call) return nullptr;
    ravik_ll_dev_t *ll = call.ll();
    if (!ll->driver) {
        const ravik_drv_t *found = ravik_drv_find(dev);
        if (!found) {
            const product_text product(dev->product);
            rk_log(RK_ERR, "[%s] cannot find driver for device: product=%s\n", fn, product.s);
            return nullptr;
        }
        if (!rk_drv_bind(ll, found)) rk_log(RK_ERR, "[%s] malloc failed\n", fn);
    }
    return ll->driver;
}

}  // namespace

extern "C" {

RAVIK_API const char *ravik_dev_chip_name(const char *product) {
    if (!product) return nullptr;
    const product_text text(product);
    const ravik_drv_t *drv = registry_row(text.s);
    return drv ? drv->chip_name : nullptr;
}

RAVIK_API int ravik_filter_enable(ravik_dev_t *dev, uint32_t filter_id, void *arg,
                                  uint32_t arg_size) {
    const rk_dev_call call(dev);
    ravik_drv_t *drv = driver_of(call, dev, "ravik_filter_enable");
    if (!drv) return -1;
    if (!drv->op || !drv->op->filter_enable) return 0;
    return drv->op->filter_enable(drv, filter_id, arg, arg_size) ? 1 : 0;
}

RAVIK_API int ravik_filter_disable(ravik_dev_t *dev, uint32_t filter_id) {
    const rk_dev_call call(dev);
    ravik_drv_t *drv = driver_of(call, dev, "ravik_filter_disable");
    if (!drv) return -1;
    if (!drv->op || !drv->op->filter_disable) return 0;
    return drv->op->filter_disable(drv, filter_id) ? 1 : 0;
}

RAVIK_API int ravik_epc_select(ravik_dev_t *dev) {
    const rk_dev_call call(dev);
    ravik_drv_t *drv = driver_of(call, dev, "ravik_epc_select");
    return drv && epc_select(drv) ? 0 : -1;
}

}  // extern "C"
