// usbfs ioctl emulation for the camera models. umockdev runs the ioctl handler on its own
// thread; bulk URBs are filled from the glue's worker thread, one at a time and outside mu_;
// everything shared is guarded by mu_ (std::mutex: GLib's mutex is invisible to ThreadSanitizer).
#include "usbfs_glue.h"

#include <errno.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ravik::sim {

namespace {

// Presents camera models as USB devices in a umockdev testbed and plays the kernel's part for the
// usbfs ioctls sent to their nodes. An ioctl reaches handle through on_ioctl; submit answers
// control URBs at once and queues bulk IN URBs, which worker fills from the camera. Ended URBs go
// through finish into the node's done list, from where a reap request hands them back. Bus events
// raised by a camera become entries in timers_, which worker turns into remove and plug calls.
// Where both locks are needed, tb_mu_ is taken before mu_.
std::string hex(const std::vector<uint8_t> &v) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Device and configuration descriptors: one configuration, interface 0 with bulk IN 0x81 and
// bulk OUT 0x02, interface 1 without endpoints.
std::vector<uint8_t> descriptors(int speed_mbps) {
    const uint16_t mps = speed_mbps >= 480 ? 512 : 64;
    // The thresholds are tested from the highest down: 480 gives 0x0200 with 512-byte bulk
    // packets, and 12 gives 0x0110 with 64-byte packets.
    const uint16_t bcd = speed_mbps >= 5000 ? 0x0300 : speed_mbps >= 480 ? 0x0200 : 0x0110;
    // Device descriptor, 18 bytes as its first byte says. 16-bit fields are stored low byte first,
    // so the bytes 0x00, 0x01 after the product ID are release 0x0100, which plug repeats as 100
    // in PRODUCT.
    std::vector<uint8_t> d = {18,
                              1,
                              uint8_t(bcd),
                              uint8_t(bcd >> 8),
                              0,
                              0,
                              0,
                              64,
                              uint8_t(kVendorId),
                              uint8_t(kVendorId >> 8),
                              uint8_t(kProductId),
                              uint8_t(kProductId >> 8),
                              0x00,
                              0x01,
                              1,
                              2,
                              3,
                              1};
    // The third byte is the total length of this block, 9 + 9 + 7 + 7 + 9 = 41. It has to follow
    // when a descriptor is added or removed, or a parser stops at the wrong place.
    const std::vector<uint8_t> cfg = {
        9,
        2,
        41,
        0,
        2,
        1,
        0,
        0xC0,
        50,  // configuration
        9,
        4,
        0,
        0,
        2,
        0xFF,
        0,
        0,
        0,  // interface 0
        7,
        5,
        kBulkInEp,
        2,
        uint8_t(mps),
        uint8_t(mps >> 8),
        0,  // bulk IN
        7,
        5,
        0x02,
        2,
        uint8_t(mps),
        uint8_t(mps >> 8),
        0,  // bulk OUT
        9,
        4,
        1,
        0,
        0,
        0xFF,
        0,
        0,
        0,  // interface 1
    };
    d.insert(d.end(), cfg.begin(), cfg.end());
    return d;
}

// Bus 1, address 5 gives /dev/bus/usb/001/005. free_addr and plug compare nodes by this string, so
// two addresses must not format alike.
std::string devnode_of(int bus, int addr) {
    char b[64];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", bus, addr);
    return b;
}

// Bus 1, port 2 gives /devices/usb1/1-2. The result has no /sys prefix, as the P: line in plug
// wants it; code that needs the full path prepends it.
std::string syspath_of(int bus, int port) {
    char b[64];
    std::snprintf(b, sizeof b, "/devices/usb%d/%d-%d", bus, bus, port);
    return b;
}

// Every ioctl data object the glue resolves, counted until it is finalized: resolve() hands
// over a reference that the glue must release, and one that is kept alive by mistake holds a
// copy of its transfer buffer for good (memory that stays reachable, so no sanitizer sees it).
std::atomic<long> g_live_data{0};

void on_data_finalized(gpointer, GObject *) {
    g_live_data.fetch_sub(1, std::memory_order_relaxed);
}

// The caller owns the reference returned.
UMockdevIoctlData *resolve(UMockdevIoctlData *d, size_t offset, size_t len) {
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, offset, len, nullptr);
    if (r) {
        g_live_data.fetch_add(1, std::memory_order_relaxed);
        g_object_weak_ref(G_OBJECT(r), on_data_finalized, nullptr);
    }
    return r;
}

struct Unref {
    void operator()(UMockdevIoctlData *d) const { g_object_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, Unref>;

// An argument the client's memory does not hold.
bool fault(UMockdevIoctlClient *client) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
}

// Gives a view into the data object and not a copy, so it is valid as long as a reference to that
// object is held.
usbdevfs_urb *urb_of(UMockdevIoctlData *d) {
    return reinterpret_cast<usbdevfs_urb *>(d->data);
}

// Turns a camera outcome into the negative errno that the kernel would put in urb->status. submit
// parks a hung control transfer before it asks for a status, so the hang case does not end such a
// URB.
int status_of(XferOutcome o) {
    switch (o) {
        case XferOutcome::ok:
            return 0;
        case XferOutcome::stall:
            return -EPIPE;
        case XferOutcome::error:
            return -EPROTO;
        case XferOutcome::gone:
            return -ENODEV;
        case XferOutcome::overflow:
            return -EOVERFLOW;
        case XferOutcome::hang:
            return 0;
    }
    return -EPROTO;
}

}  // namespace

UsbfsGlue::UsbfsGlue() {
    if (!in_umockdev()) throw std::runtime_error("the virtual camera needs umockdev-wrapper");
    tb_ = umockdev_testbed_new();
    if (libusb_init(&monitor_keeper_) != 0) monitor_keeper_ = nullptr;
    thread_ = std::thread([this] { worker(); });
}

UsbfsGlue::~UsbfsGlue() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> tl(tb_mu_);
    for (auto &s : slots_) {
        if (s->present) leave_bus(s->syspath);
    }
    for (auto &n : nodes_) {
        if (n->attached) umockdev_testbed_detach_ioctl(tb_, n->devnode.c_str(), nullptr);
        std::lock_guard<std::mutex> lk(mu_);
        for (auto &u : n->bulk) g_object_unref(u.data);
        for (auto &u : n->hung) g_object_unref(u.data);
        for (auto &u : n->done) g_object_unref(u.data);
        n->bulk.clear();
        n->hung.clear();
        n->done.clear();
    }
    for (auto &n : nodes_) {
        set_owner(n.get(), nullptr);
        g_object_unref(n->handler);
    }
    if (monitor_keeper_) libusb_exit(monitor_keeper_);
    g_object_unref(tb_);
}

std::vector<uint8_t> UsbfsGlue::free_serial() const {
    for (int n = 1;; ++n) {
        const std::vector<uint8_t> candidate = serial_number(n);
        bool used = false;
        for (const auto &s : slots_)
            if (s->cam->config().serial == candidate) used = true;
        if (!used) return candidate;
    }
}

// Searches upwards from the given address and wraps from 127 to 1: starting at 126 it tries 126,
// 127, 1, 2 and so on. The start must be at least 1. If all 127 are taken, the start is returned
// although it is in use.
int UsbfsGlue::free_addr(int bus, int from) const {
    for (int i = 0; i < 127; ++i) {
        const int a = (from - 1 + i) % 127 + 1;
        bool used = false;
        for (const auto &s : slots_)
            if (s->bus == bus && s->addr == a && s->present) used = true;
        // A node that is not gone holds its address even before its slot is marked present, which
        // covers the time plug spends in testbed calls.
        for (const auto &n : nodes_)
            if (!n->gone && n->devnode == devnode_of(bus, a)) used = true;
        if (!used) return a;
    }
    return from;
}

Camera &UsbfsGlue::add(CameraConfig cfg) {
    Slot *s;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto slot = std::make_unique<Slot>();
        slot->bus = std::clamp(cfg.bus, 1, 255);
        int port = std::clamp(cfg.port, 1, 31);
        for (int tries = 0;; ++tries) {
            bool clash = false;
            for (const auto &o : slots_)
                if (o->bus == slot->bus && o->port == port) clash = true;
            if (!clash) break;
            if (tries == 31)
                throw std::runtime_error("bus " + std::to_string(slot->bus) +
                                         " has no free port (31 cameras)");
            port = port % 31 + 1;
        }
        slot->port = port;
        slot->addr = free_addr(slot->bus, std::clamp(cfg.addr, 1, 127));
        if (cfg.serial.empty()) cfg.serial = free_serial();
        cfg.bus = slot->bus;
        cfg.port = slot->port;
        cfg.addr = slot->addr;
        slot->syspath = syspath_of(slot->bus, slot->port);
        slot->cam = std::make_unique<Camera>(std::move(cfg));
        s = slot.get();
        slots_.push_back(std::move(slot));
    }
    s->cam->set_bus_listener([this, s](BusEvent e) { bus_event(s, e); });
    plug(s);
    return *s->cam;
}

size_t UsbfsGlue::count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return slots_.size();
}

// An index past the end throws std::out_of_range. The reference outlasts the lock because slots
// are not erased before the glue is destroyed.
Camera &UsbfsGlue::camera(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return *slots_.at(i)->cam;
}

// Compares the object's address and not its contents, so a copy of a camera would not be found.
UsbfsGlue::Slot *UsbfsGlue::find(const Camera &cam) const {
    for (const auto &s : slots_)
        if (s->cam.get() == &cam) return s.get();
    throw std::invalid_argument("camera does not belong to this testbed");
}

void UsbfsGlue::plug(Slot *s) {
    std::lock_guard<std::mutex> tl(tb_mu_);
    Node *n;
    std::string devnode;
    bool detach = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (s->present) return;
        devnode = devnode_of(s->bus, s->addr);
        // An earlier node at this path (the address came round again) makes way.
        for (auto &old : nodes_) {
            if (old->attached && old->devnode == devnode) {
                old->attached = false;
                old->gone = true;
                detach = true;
            }
        }
        auto node = std::make_unique<Node>();
        node->glue = this;
        node->slot = s;
        node->devnode = devnode;
        node->handler = umockdev_ioctl_base_new();
        n = node.get();
        nodes_.push_back(std::move(node));
    }
    if (detach) umockdev_testbed_detach_ioctl(tb_, devnode.c_str(), nullptr);
    g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(&UsbfsGlue::on_ioctl), n);
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb_, devnode.c_str(), n->handler, &err)) {
        std::fprintf(stderr, "sim: attach_ioctl %s failed: %s\n", devnode.c_str(),
                     err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    const auto cfg = s->cam->config();
    char bus3[8], addr3[8];
    std::snprintf(bus3, sizeof bus3, "%03d", s->bus);
    std::snprintf(addr3, sizeof addr3, "%03d", s->addr);
    std::string desc =
        "P: " + s->syspath + "\nN: bus/usb/" + bus3 + "/" + addr3 +
        "\nE: SUBSYSTEM=usb\nE: DRIVER=usb\nE: BUSNUM=" + bus3 + "\nE: DEVNUM=" + addr3 +
        "\nE: DEVNAME=" + devnode + "\nE: DEVTYPE=usb_device\nE: PRODUCT=111b/1238/100" +
        "\nA: bConfigurationValue=1\\n\nA: bNumInterfaces= 2\\n\nA: busnum=" +
        std::to_string(s->bus) + "\\n\nA: devnum=" + std::to_string(s->addr) +
        "\\n\nA: speed=" + std::to_string(cfg.speed_mbps) + "\\n\nA: idVendor=111b\\n\n" +
        "A: idProduct=1238\\n\nH: descriptors=" + hex(descriptors(cfg.speed_mbps)) + "\n";
    pace_uevent();
    if (!umockdev_testbed_add_from_string(tb_, desc.c_str(), &err)) {
        std::fprintf(stderr, "sim: adding %s failed: %s\n", s->syspath.c_str(),
                     err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    n->attached = true;
    s->node = n;
    s->present = true;
    ++s->stats.enumerations;
    cv_.notify_all();
}

void UsbfsGlue::remove(Slot *s) {
    std::lock_guard<std::mutex> tl(tb_mu_);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!s->present) return;
        s->present = false;
        Node *n = s->node;
        if (n) {
            n->gone = true;
            // URBs end in order: while the first is being filled, the others wait for it.
            if (!n->filling) fail_bulk(n);
            for (auto &u : n->hung) finish(n, u, -ENODEV, 0);
            n->hung.clear();
        }
        s->node = nullptr;
    }
    leave_bus(s->syspath);
    cv_.notify_all();
}

void UsbfsGlue::leave_bus(const std::string &syspath) {
    const std::string path = "/sys" + syspath;
    // As the kernel does: the "remove" event first, so that hot-plug listeners (libusb's)
    // learn of the departure, then the device's files go.
    pace_uevent();
    umockdev_testbed_uevent(tb_, path.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, path.c_str());
}

// umockdev hands each event to every listener's datagram socket, which queues only a few (ten
// by default), and aborts the process when one is full. libusb's monitor thread reads them one
// by one; on a loaded machine (a sanitizer build on two cores) a burst of plugs outruns it, so
// events leave at most one per few milliseconds.
void UsbfsGlue::pace_uevent() {
    constexpr auto kGap = std::chrono::milliseconds(5);
    const Clock::time_point now = Clock::now();
    if (now < last_uevent_ + kGap) std::this_thread::sleep_until(last_uevent_ + kGap);
    last_uevent_ = Clock::now();
}

// Removes the device before resetting the model, as pulling the cable also cuts the power. mu_
// covers just the lookup because remove takes tb_mu_ and then mu_ itself.
void UsbfsGlue::unplug(const Camera &cam) {
    Slot *s;
    {
        std::lock_guard<std::mutex> lk(mu_);
        s = find(cam);
    }
    remove(s);
    s->cam->power_on_reset();
}

void UsbfsGlue::replug(const Camera &cam, int addr) {
    Slot *s;
    {
        std::lock_guard<std::mutex> lk(mu_);
        s = find(cam);
        if (s->present) return;
        // A positive address is clamped and used without a check for a clash. Zero or less picks
        // the next free one, as a kernel would: after 5 the search starts at 6, after 127 at 1.
        s->addr = addr > 0 ? std::clamp(addr, 1, 127) : free_addr(s->bus, s->addr % 127 + 1);
    }
    plug(s);
}

// For an unplugged camera, address and paths are those it last had, so look at present before
// using them.
UsbLocation UsbfsGlue::location(const Camera &cam) const {
    std::lock_guard<std::mutex> lk(mu_);
    const Slot *s = find(cam);
    UsbLocation l;
    l.bus = s->bus;
    l.port = s->port;
    l.addr = s->addr;
    l.present = s->present;
    l.devnode = devnode_of(s->bus, s->addr);
    l.syspath = "/sys" + s->syspath;
    return l;
}

UsbStats UsbfsGlue::stats(const Camera &cam) const {
    std::lock_guard<std::mutex> lk(mu_);
    const Slot *s = find(cam);
    UsbStats st = s->stats;
    st.pending_urbs = 0;
    st.claimed_mask = 0;
    if (s->node) {
        st.pending_urbs =
            int(s->node->bulk.size() + s->node->hung.size() + (s->node->filling ? 1 : 0));
        st.claimed_mask = s->node->claimed;
    }
    return st;
}

// Returns at once if the state already matches, and false on timeout. It shares cv_ with worker,
// so plug and remove must use notify_all: a single notification could wake worker and leave this
// caller asleep.
bool UsbfsGlue::wait_present(const Camera &cam, bool present, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    const Slot *s = find(cam);
    return cv_.wait_for(lk, timeout, [&] { return s->present == present; });
}

// Just queues the work and leaves it to worker. Doing it here would run testbed calls, and a reset
// of the camera, from inside the camera's own callback.
void UsbfsGlue::bus_event(Slot *s, BusEvent e) {
    (void)e;
    const auto &cfg = s->cam->config();
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    // Leave the bus at once (the answer to the command is already on its way) and come back
    // after the configured delay, unless re-enumeration is switched off.
    timers_.push_back({now + std::chrono::milliseconds(2), Timed::What::remove, s});
    if (!s->cam->faults().reenum_fail.load()) {
        // Counted from the event and not from the removal, with negative settings taken as 0: a
        // delay of 300 plus an extra 200 brings the camera back 500 ms after the event.
        const int delay = std::max(0, cfg.reenum_delay_ms) +
                          std::max(0, s->cam->faults().reenum_extra_delay_ms.load());
        timers_.push_back({now + std::chrono::milliseconds(delay), Timed::What::add, s});
    }
    cv_.notify_all();
}

void UsbfsGlue::fail_bulk(Node *n) {
    while (!n->bulk.empty()) {
        Urb u = n->bulk.front();
        n->bulk.pop_front();
        finish(n, u, -ENODEV, int(u.filled));
    }
}

// Takes over the reference that u carries. The caller must have taken the URB off its old list, or
// do so before it releases mu_, or the reference would be dropped twice.
void UsbfsGlue::finish(Node *n, Urb u, int status, int actual) {
    usbdevfs_urb *urb = urb_of(u.data);
    urb->status = status;
    urb->actual_length = actual;
    n->done.push_back(u);
}

// Static because GLib calls it as a plain C function; user is the Node that plug passed to
// g_signal_connect. TRUE tells umockdev that the request has been answered.
int UsbfsGlue::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *user) {
    Node *n = static_cast<Node *>(user);
    return n->glue->handle(n, client) ? TRUE : FALSE;
}

bool UsbfsGlue::admits(Node *n, UMockdevIoctlClient *client, bool claim) {
    // A program that ended without releasing the camera (killed, crashed) leaves it to the next.
    if (n->owner && n->owner != client && !umockdev_ioctl_client_get_connected(n->owner))
        drop_owner(n);
    if (!n->owner && claim) set_owner(n, client);
    return !n->owner || n->owner == client;
}

void UsbfsGlue::set_owner(Node *n, UMockdevIoctlClient *client) {
    if (n->owner) g_object_unref(n->owner);
    n->owner = client ? static_cast<UMockdevIoctlClient *>(g_object_ref(client)) : nullptr;
}

void UsbfsGlue::drop_owner(Node *n) {
    set_owner(n, nullptr);
    n->claimed = 0;
    for (auto &u : n->bulk) g_object_unref(u.data);
    for (auto &u : n->hung) g_object_unref(u.data);
    for (auto &u : n->done) g_object_unref(u.data);
    n->bulk.clear();
    n->hung.clear();
    n->done.clear();
    if (n->filling) n->filling_orphaned = true;
}

long UsbfsGlue::live_ioctl_data() {
    return g_live_data.load(std::memory_order_relaxed);
}

void UsbfsGlue::submit(Node *n, UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Our reference to the URB travels with it until it is reaped (or the glue ends).
    DataRef u(resolve(arg, 0, sizeof(usbdevfs_urb)));
    if (!u) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb *urb = urb_of(u.get());
    if (urb->buffer_length < 0 || (urb->buffer_length > 0 && !urb->buffer)) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    // The URB keeps its resolved buffer (and hands it back to the client at the reap); the
    // reference resolve() returns for it is not needed.
    if (urb->buffer_length > 0 && !DataRef(resolve(u.get(), G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                   size_t(urb->buffer_length)))) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Camera *cam;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (n->gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        cam = n->slot->cam.get();
        if (urb->type == USBDEVFS_URB_TYPE_BULK && cam->faults().bulk_submit_nomem.load() > 0) {
            cam->faults().bulk_submit_nomem.fetch_sub(1);
            umockdev_ioctl_client_complete(client, -1, ENOMEM);
            return;
        }
        ++n->slot->stats.urbs_submitted;
    }
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->buffer_length < 8) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        uint8_t *buf = static_cast<uint8_t *>(urb->buffer);
        const size_t wlen = size_t(buf[6] | (buf[7] << 8));
        const size_t room = size_t(urb->buffer_length) - 8;
        const bool in = (buf[0] & 0x80) != 0;
        ControlReply r = cam->control(buf, buf + 8, in ? 0 : std::min(wlen, room));
        std::lock_guard<std::mutex> lk(mu_);
        ++n->slot->stats.control_urbs;
        Urb item{u.release(), 0};
        if (r.outcome == XferOutcome::hang) {
            n->hung.push_back(item);
        } else {
            if (in && !r.data.empty())
                std::memcpy(buf + 8, r.data.data(), std::min(r.data.size(), room));
            finish(n, item, status_of(r.outcome),
                   r.outcome == XferOutcome::ok || r.outcome == XferOutcome::overflow
                       ? r.actual_length
                       : 0);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kBulkInEp) {
        std::lock_guard<std::mutex> lk(mu_);
        ++n->slot->stats.bulk_urbs;
        n->bulk.push_back(Urb{u.release(), 0});
        umockdev_ioctl_client_complete(client, 0, 0);
        cv_.notify_all();
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

bool UsbfsGlue::handle(Node *n, UMockdevIoctlClient *client) {
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    {
        // URBs and claims are the owner's: another program's reap must never see them.
        std::lock_guard<std::mutex> lk(mu_);
        const bool claim = req == USBDEVFS_CLAIMINTERFACE || req == USBDEVFS_DISCONNECT_CLAIM;
        const bool shared = req == USBDEVFS_GET_CAPABILITIES;
        if (!shared && !admits(n, client, claim)) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return true;
        }
    }

    if (req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY) {
        Urb u;
        bool have = false, gone;
        {
            std::lock_guard<std::mutex> lk(mu_);
            gone = n->gone;
            if (!n->done.empty()) {
                u = n->done.front();
                n->done.pop_front();
                have = true;
                if (n->slot) ++n->slot->stats.reaps;
            } else if (n->slot) {
                ++n->slot->stats.reap_polls;
            }
        }
        if (!have) {
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
            return true;
        }
        // The reaped URB goes to the client through the pointer argument, which takes its own
        // reference; both of ours end here.
        DataRef held(u.data);
        DataRef p(resolve(arg, 0, sizeof(void *)));
        if (!p) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        umockdev_ioctl_data_set_ptr(p.get(), 0, u.data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    if (req == USBDEVFS_DISCARDURB) {
        const gulong addr = gulong(*reinterpret_cast<void **>(arg->data));
        std::lock_guard<std::mutex> lk(mu_);
        if (n->filling && n->filling->data->client_addr == addr) {
            n->filling_discarded = true;  // ends -ENOENT when its fill returns
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        for (auto it = n->bulk.begin(); it != n->bulk.end(); ++it) {
            if (it->data->client_addr == addr) {
                Urb u = *it;
                n->bulk.erase(it);
                finish(n, u, -ENOENT, int(u.filled));
                if (n->slot) ++n->slot->stats.urbs_discarded;
                umockdev_ioctl_client_complete(client, 0, 0);
                return true;
            }
        }
        for (auto it = n->hung.begin(); it != n->hung.end(); ++it) {
            if (it->data->client_addr == addr) {
                Urb u = *it;
                n->hung.erase(it);
                finish(n, u, -ENOENT, 0);
                if (n->slot) ++n->slot->stats.urbs_discarded;
                umockdev_ioctl_client_complete(client, 0, 0);
                return true;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }

    Camera *cam = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (n->gone || !n->slot) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return true;
        }
        cam = n->slot->cam.get();
    }

    switch (req) {
        case USBDEVFS_GET_CAPABILITIES: {
            DataRef d(resolve(arg, 0, sizeof(uint32_t)));
            if (!d) return fault(client);
            // Scatter-gather: libusb hands each transfer over as one URB.
            const uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SETCONFIGURATION: {
            DataRef d(resolve(arg, 0, sizeof(int)));
            if (!d) return fault(client);
            int v;
            std::memcpy(&v, d->data, sizeof v);
            umockdev_ioctl_client_complete(client, v == 1 || v == -1 ? 0 : -1,
                                           v == 1 || v == -1 ? 0 : EINVAL);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            const size_t sz = req == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned)
                                                             : sizeof(usbdevfs_disconnect_claim);
            DataRef d(resolve(arg, 0, sz));
            if (!d) return fault(client);
            unsigned iface;
            std::memcpy(&iface, d->data, sizeof iface);
            if (iface > 1) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
            } else if (iface == 0 && cam->faults().interface0_busy.load()) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
            } else {
                std::lock_guard<std::mutex> lk(mu_);
                n->claimed |= 1 << iface;
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return true;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            DataRef d(resolve(arg, 0, sizeof(unsigned)));
            if (!d) return fault(client);
            unsigned iface;
            std::memcpy(&iface, d->data, sizeof iface);
            std::lock_guard<std::mutex> lk(mu_);
            const bool held = iface <= 1 && (n->claimed & (1 << iface));
            if (held) n->claimed &= ~(1 << iface);
            if (n->claimed == 0 && n->bulk.empty() && n->done.empty() && n->hung.empty() &&
                !n->filling)
                set_owner(n, nullptr);
            umockdev_ioctl_client_complete(client, held ? 0 : -1, held ? 0 : EINVAL);
            return true;
        }
        case USBDEVFS_CLEAR_HALT: {
            DataRef d(resolve(arg, 0, sizeof(unsigned)));
            if (!d) return fault(client);
            unsigned ep;
            std::memcpy(&ep, d->data, sizeof ep);
            cam->clear_halt(uint8_t(ep));
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_RESET:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        case USBDEVFS_SUBMITURB:
            submit(n, client);
            return true;
        default:
            std::fprintf(stderr, "sim: unhandled usbfs ioctl 0x%lx\n", req);
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

// Fills the node's first bulk URB from its camera, mu_ held on entry and on return. The camera
// may render a frame meanwhile, so mu_ is released: command completions, reaps and submissions
// do not wait behind the stream. True when the URB ended (complete, failed or discarded).
bool UsbfsGlue::fill_first(std::unique_lock<std::mutex> &lk, Node *n, Clock::time_point now) {
    n->filling = n->bulk.front();
    n->bulk.pop_front();
    n->filling_discarded = false;
    Camera *cam = n->slot->cam.get();
    usbdevfs_urb *urb = urb_of(n->filling->data);
    const size_t filled = n->filling->filled;
    lk.unlock();
    const BulkRead r = cam->bulk_in(urb->endpoint, static_cast<uint8_t *>(urb->buffer),
                                    size_t(urb->buffer_length), filled, now);
    lk.lock();
    Urb u = *n->filling;
    n->filling.reset();
    if (n->filling_orphaned) {
        n->filling_orphaned = false;
        g_object_unref(u.data);
        return true;
    }
    if (r.outcome == XferOutcome::ok) {
        u.filled += r.bytes;
        n->slot->stats.bulk_bytes += r.bytes;
    }
    // A URB that ended while its discard waited completes as it ended, as in the kernel.
    int status;
    if (n->gone) {
        status = -ENODEV;
    } else if (r.outcome != XferOutcome::ok) {
        status = status_of(r.outcome);
    } else if (r.complete) {
        status = 0;
    } else if (n->filling_discarded) {
        status = -ENOENT;
        ++n->slot->stats.urbs_discarded;
    } else {
        n->bulk.push_front(u);
        return false;
    }
    finish(n, u, status, int(u.filled));
    if (n->gone) fail_bulk(n);
    return true;
}

void UsbfsGlue::worker() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
        auto now = Clock::now();
        auto wake = now + std::chrono::milliseconds(10);

        // Bus events that are due run without mu_ (they talk to the testbed).
        std::vector<Timed> due;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->at <= now) {
                due.push_back(*it);
                it = timers_.erase(it);
            } else {
                wake = std::min(wake, it->at);
                ++it;
            }
        }
        if (!due.empty()) {
            lk.unlock();
            for (const auto &t : due) {
                if (t.what == Timed::What::remove) {
                    remove(t.slot);
                    t.slot->cam->power_on_reset();
                } else {
                    {
                        std::lock_guard<std::mutex> l2(mu_);
                        const int next = t.slot->cam->config().reenum_addr;
                        t.slot->addr =
                            next > 0 ? next : free_addr(t.slot->bus, t.slot->addr % 127 + 1);
                    }
                    plug(t.slot);
                }
            }
            lk.lock();
            continue;
        }

        // Each camera fills the URBs that were waiting when its turn came, until one waits
        // for data: a paced camera keeps its rate beside an unpaced one, and one that is fed
        // new URBs as fast as it fills them still lets the others and the bus events run.
        // slots_ may grow while mu_ is released, hence the index.
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot *s = slots_[i].get();
            Node *n = s->node;
            if (!n || n->gone || n->bulk.empty()) continue;
            for (size_t turn = n->bulk.size(); turn > 0 && !n->gone && !n->bulk.empty(); --turn)
                if (!fill_first(lk, n, now)) break;
            if (s->node == n && !n->gone && !n->bulk.empty())
                wake = std::min(wake, s->cam->next_data_time(now));
        }
        if (wake > Clock::now()) cv_.wait_until(lk, wake);
    }
}

}  // namespace ravik::sim
