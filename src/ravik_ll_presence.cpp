// Presence of cameras: the connections of this process, what each camera is, and cameras that
// left the bus (see ravik_ll.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ravik_ll.h"
#include "rk_log.h"

namespace {

std::mutex g_open_mu;
// Guards the list and every listed record's `ident` and location while it is listed.
std::mutex g_conn_mu;
std::vector<ravik_ll_dev_t *> g_connected;

bool at_place(const ravik_ll_usb_t &u, const rk_ll_place_t &at) {
    return u.usb_bus == at.bus && u.usb_port == at.port && u.usb_addr == at.addr;
}

// Vendor, product and serial as the open reads them (parameters 2, 3 and 5).
bool read_identity(ravik_ll_dev_t *dev, rk_ll_ident_t *out) {
    ravik_ll_param_t items[3] = {};
    items[0].id = RAVIK_PARAM_VENDOR;
    items[1].id = RAVIK_PARAM_PRODUCT;
    items[2].id = RAVIK_PARAM_SERIAL;
    if (!ravik_ll_param_get(dev, items, 3)) return false;
    memcpy(out->vendor, items[0].val, LL_PARAM_VAL_LEN);
    memcpy(out->product, items[1].val, LL_PARAM_VAL_LEN);
    memcpy(out->serial, items[2].val, std::min<size_t>(items[2].len, LL_PARAM_VAL_LEN));
    out->known = true;
    return true;
}

// A connection of its own to the camera, with the open lock held: quiet about failures, never
// listed, torn down before the lock is released.
bool probe(const rk_ll_place_t &at, rk_ll_ident_t *out) {
    auto *tmp = new (std::nothrow) ravik_ll_dev_t();
    if (!tmp) return false;
    tmp->usb.usb_bus = at.bus;
    tmp->usb.usb_port = at.port;
    tmp->usb.usb_addr = at.addr;
    tmp->usb.loc_valid = true;
    tmp->usb.quiet = true;
    bool ok = false;
    if (ravik_ll_connect(tmp)) {
        ok = read_identity(tmp, out);
        ravik_ll_teardown(tmp);
    }
    ravik_ll_dev_release_ctx(tmp);
    delete tmp;
    rk_log(RK_DBG, "[%s] camera @ %03d:%03d:%03d %s\n", "ravik_ll_identify", at.port, at.bus,
           at.addr, ok ? "identified" : "could not be identified");
    return ok;
}

}  // namespace

std::mutex &ravik_ll_open_mutex() {
    return g_open_mu;
}

void ravik_ll_list_connection(ravik_ll_dev_t *dev) {
    std::lock_guard<std::mutex> lk(g_conn_mu);
    g_connected.push_back(dev);
}

void ravik_ll_unlist_connection(ravik_ll_dev_t *dev) {
    std::lock_guard<std::mutex> lk(g_conn_mu);
    g_connected.erase(std::remove(g_connected.begin(), g_connected.end(), dev), g_connected.end());
}

void ravik_ll_note_identity(ravik_ll_dev_t *dev, const rk_ll_ident_t &id) {
    std::lock_guard<std::mutex> lk(g_conn_mu);
    dev->ident = id;
}

bool ravik_ll_identity_of_open(const rk_ll_place_t &at, rk_ll_ident_t *out) {
    *out = rk_ll_ident_t{};
    std::lock_guard<std::mutex> lk(g_conn_mu);
    for (const ravik_ll_dev_t *d : g_connected) {
        if (!at_place(d->usb, at)) continue;
        *out = d->ident;
        return out->known;
    }
    return false;
}

bool ravik_ll_identify(const rk_ll_place_t &at, rk_ll_ident_t *out) {
    std::lock_guard<std::mutex> lk(g_open_mu);
    {
        std::lock_guard<std::mutex> conn_lk(g_conn_mu);
        for (const ravik_ll_dev_t *d : g_connected) {
            if (!at_place(d->usb, at)) continue;
            // The camera is this process's: what its open read, if it got that far.
            *out = d->ident;
            return out->known;
        }
    }
    *out = rk_ll_ident_t{};
    return probe(at, out);
}

void ravik_ll_note_gone(ravik_ll_dev_t *dev, const char *fn) {
    if (!dev || dev->gone.exchange(true)) return;
    rk_log(RK_WRN,
           "[%s] camera gone from the bus (no device) @ %03d:%03d:%03d: calls on it fail until "
           "it is closed\n",
           fn, dev->usb.usb_port, dev->usb.usb_bus, dev->usb.usb_addr);
}

bool ravik_ll_is_gone(const ravik_ll_dev_t *dev) {
    return dev && dev->gone.load();
}

void ravik_ll_mark_gone_at(const rk_ll_place_t &at) {
    std::lock_guard<std::mutex> lk(g_conn_mu);
    for (ravik_ll_dev_t *d : g_connected)
        if (at_place(d->usb, at)) ravik_ll_note_gone(d, "ravik_ll_mark_gone_at");
}
