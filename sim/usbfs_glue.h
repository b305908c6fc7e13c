// usbfs glue: binds camera models to device nodes of a umockdev testbed and answers the
// usbfs ioctls of libusb's Linux backend. Internal to the sim library; tests use Testbed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "testbed.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct libusb_context libusb_context;

namespace ravik::sim {

bool in_umockdev();  // the umockdev preload library is active in this process

class UsbfsGlue {
  public:
    UsbfsGlue();
    ~UsbfsGlue();

    Camera &add(CameraConfig cfg);
    size_t count() const;
    Camera &camera(size_t i);
    void unplug(const Camera &cam);
    void replug(const Camera &cam, int addr);
    UsbLocation location(const Camera &cam) const;
    UsbStats stats(const Camera &cam) const;
    bool wait_present(const Camera &cam, bool present, std::chrono::milliseconds timeout);
    // Ioctl data objects (URBs, their buffers, other arguments) resolved by any glue of this
    // process and not yet finalized.
    static long live_ioctl_data();

  private:
    using Clock = std::chrono::steady_clock;
    struct Slot;
    struct Node;
    struct Urb {
        UMockdevIoctlData *data = nullptr;
        size_t filled = 0;
    };
    struct Node {
        UsbfsGlue *glue = nullptr;
        Slot *slot = nullptr;
        std::string devnode;
        UMockdevIoctlBase *handler = nullptr;
        bool attached = false;
        bool gone = false;
        int claimed = 0;
        std::deque<Urb> bulk;  // bulk IN URBs waiting for stream bytes
        // The first of them while the worker fills it without mu_ (it is off `bulk` then); a
        // discard or an unplug meanwhile is applied when the fill returns.
        std::optional<Urb> filling;
        bool filling_discarded = false;
        bool filling_orphaned = false;  // its program went away: the URB is dropped when filled
        // The program (usbfs client, referenced) holding the claimed interfaces: a camera serves
        // one at a time, as usbfs does; the others get EBUSY until it releases them or is gone.
        UMockdevIoctlClient *owner = nullptr;
        std::vector<Urb> hung;  // control URBs the camera never completes
        std::deque<Urb> done;   // completed, waiting to be reaped
    };
    struct Slot {
        std::unique_ptr<Camera> cam;
        int bus = 0, port = 0, addr = 0;
        bool present = false;
        std::string syspath;  // /devices/usbB/B-P
        Node *node = nullptr;
        UsbStats stats;
    };
    struct Timed {
        Clock::time_point at;
        enum class What { remove, add } what;
        Slot *slot;
    };

    static int on_ioctl(UMockdevIoctlBase *h, UMockdevIoctlClient *client, void *user);
    // mu_ held: whether the client may use the node (claiming it when it is free and `claim`).
    bool admits(Node *n, UMockdevIoctlClient *client, bool claim);
    void set_owner(Node *n, UMockdevIoctlClient *client);  // mu_ held
    void drop_owner(Node *n);                              // mu_ held: its URBs go too
    bool handle(Node *n, UMockdevIoctlClient *client);
    void submit(Node *n, UMockdevIoctlClient *client);
    void bus_event(Slot *s, BusEvent e);
    void plug(Slot *s);    // attach a node and add the device (no mu_ held)
    void remove(Slot *s);  // remove the device; pending URBs end -ENODEV (no mu_ held)
    void leave_bus(const std::string &syspath);  // tb_mu_ held: uevent, then the files go
    void pace_uevent();  // tb_mu_ held: before each event a listener must read
    void finish(Node *n, Urb u, int status, int actual);  // mu_ held
    void fail_bulk(Node *n);                              // mu_ held: waiting URBs end -ENODEV
    void worker();
    bool fill_first(std::unique_lock<std::mutex> &lk, Node *n, Clock::time_point now);
    Slot *find(const Camera &cam) const;       // mu_ held
    int free_addr(int bus, int from) const;    // mu_ held
    std::vector<uint8_t> free_serial() const;  // mu_ held: one no camera on the testbed has

    UMockdevTestbed *tb_ = nullptr;
    // Held for the testbed's life so that libusb's udev monitor, which lives while any libusb
    // context of the process does, never closes while the bus changes: umockdev aborts the
    // process when a uevent meets a monitor socket that has just been closed.
    libusb_context *monitor_keeper_ = nullptr;
    mutable std::mutex mu_;            // slots, nodes, URB lists, timers
    std::mutex tb_mu_;                 // serialises testbed operations (never taken inside mu_)
    Clock::time_point last_uevent_{};  // tb_mu_
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Timed> timers_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ravik::sim
