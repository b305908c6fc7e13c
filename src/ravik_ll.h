// USB transport: discovery, open/close/reset, the command protocol and the event thread.
//
// Lifecycle of a connection. ravik_ll_dev_open makes one (context, handle, claimed interface,
// event thread); ravik_ll_dev_close takes it down again, and is the one teardown used by a
// failed open, a close and a USB interface reset. Every transfer on a connection, command or
// capture, is submitted through the device's transfer gate (ravik_ll_submit) and leaves it in
// its completion handler (ravik_ll_xfer_done). The teardown first shuts the gate: new
// submissions are refused, every transfer in flight is cancelled and its completion reaped
// while the event thread still runs; only then is the thread stopped and joined, the
// interface released and the handle and context closed. So no transfer ever outlives the
// handle it was submitted on, whichever thread started it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <mutex>

#include "ravik_ll_wire.h"
#include "rk_ll_dev.h"

// Reset target of the USB interface (the others go to the camera as a command).
constexpr uint32_t kResetTargetUsbIf = 3;

// A wait of ms milliseconds as libusb takes it: microseconds stay below a second.
inline timeval rk_ll_timeval_ms(int ms) {
    return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

bool ravik_ll_init();
void ravik_ll_uninit();
// libusb's own log level (0 none ... 4 debug) for the contexts the transport creates from now on.
void ravik_ll_set_debug(int32_t level);
extern uint32_t usb_debug_level;  // the level set last; 0 until set

int ravik_ll_dev_list(ravik_ll_usb_t *records, int max);
bool ravik_ll_dev_open(ravik_ll_dev_t *dev);
void ravik_ll_dev_close(ravik_ll_dev_t *dev);
// Releases a context that a failed open left in the record (no device handle).
void ravik_ll_dev_release_ctx(ravik_ll_dev_t *dev);
// Target 3 tears the connection down and opens the camera again; a device whose `closing` is
// set is not opened again.
bool ravik_ll_dev_reset(ravik_ll_dev_t *dev, uint32_t target);

// Like ravik_ll_dev_list, but -1 when the bus could not be read at all (so that a caller
// comparing lists does not take a failed look for every camera gone).
int ravik_ll_dev_scan(ravik_ll_usb_t *records, int max);

// Presence (ravik_ll_presence.cpp): the connections of this process, what their cameras are,
// and cameras that left the bus.
//
// The identity of the camera at that bus, port and address: from a connection of this
// process to it when there is one, else read over a short connection of its own (opens of this
// process wait for it meanwhile). False when neither gave it (another program holds the
// camera, it left, it did not answer); out->known tells the same.
bool ravik_ll_identify(const rk_ll_place_t &at, rk_ll_ident_t *out);
// The same, from a connection of this process only (never connects).
bool ravik_ll_identity_of_open(const rk_ll_place_t &at, rk_ll_ident_t *out);
// Stores what the open read of the camera.
void ravik_ll_note_identity(ravik_ll_dev_t *dev, const rk_ll_ident_t &id);
// The camera of this connection left the bus; logged once per connection, from fn.
void ravik_ll_note_gone(ravik_ll_dev_t *dev, const char *fn);
bool ravik_ll_is_gone(const ravik_ll_dev_t *dev);
// Every connection of this process to the camera at that place learns that it left.
void ravik_ll_mark_gone_at(const rk_ll_place_t &at);
// Transport internals: a connection joins / leaves the list (the open and the teardown); opens
// and identity probes take this lock for their whole run.
void ravik_ll_list_connection(ravik_ll_dev_t *dev);
void ravik_ll_unlist_connection(ravik_ll_dev_t *dev);
std::mutex &ravik_ll_open_mutex();
// Transport internals: a connection made without the open lock and the list (a probe's), and
// the one teardown of every connection.
bool ravik_ll_connect(ravik_ll_dev_t *dev);
void ravik_ll_teardown(ravik_ll_dev_t *dev);

// Transfer gate. Quiesce: refuse new submissions, cancel every transfer in flight and wait
// until their completions are delivered. Resume: accept submissions again on the same
// connection (a close sends its capture stop after the quiesce). Both are no-ops without a
// connection.
void ravik_ll_dev_quiesce(ravik_ll_dev_t *dev);
void ravik_ll_dev_resume(ravik_ll_dev_t *dev);
// True while the device has a connection (a USB interface reset leaves it without one for a
// while).
bool ravik_ll_is_connected(ravik_ll_dev_t *dev);
// Clears a halt on an endpoint of the connection; false without a connection.
bool ravik_ll_clear_halt(ravik_ll_dev_t *dev, uint8_t ep);

// Submits t on the device's handle (t->dev_handle is set here): LL_SUBMIT_REFUSED when the gate
// is shut or there is no connection, else libusb_submit_transfer's result.
#define LL_SUBMIT_REFUSED 1
int ravik_ll_submit(ravik_ll_dev_t *dev, libusb_transfer *t);
// Called by every completion handler before the transfer may be freed or reused: t is no
// longer in flight.
void ravik_ll_xfer_done(ravik_ll_dev_t *dev, libusb_transfer *t);
// Cancels t when it is still in flight; false when it is not.
bool ravik_ll_cancel(ravik_ll_dev_t *dev, libusb_transfer *t);
// Frees a transfer that went through ravik_ll_submit without freeing itself (the ring's).
void ravik_ll_free_transfer(ravik_ll_dev_t *dev, libusb_transfer *t);
// Lets this thread deliver completions for up to wait_ms when the event thread has ended.
void ravik_ll_reap_events(ravik_ll_dev_t *dev, int wait_ms);

// Transport internals (ravik_ll_gate.cpp): shut the gate and reap; wait until no freed-later
// transfer holds the connection's device; open the gate; publish the handle.
void ravik_ll_gate_drain(ravik_ll_dev_t *dev);
void ravik_ll_gate_wait_released(ravik_ll_dev_t *dev);
void ravik_ll_gate_open(ravik_ll_dev_t *dev);
void ravik_ll_gate_set_handle(ravik_ll_dev_t *dev, libusb_device_handle *h);

bool ravik_ll_exe_cmd(ravik_ll_dev_t *dev, bool write, uint8_t code, uint16_t sub, void *buf,
                      int32_t len, uint32_t timeout_ms);
bool ravik_ll_check_last_cmd(ravik_ll_dev_t *dev, uint8_t code, uint8_t sub);
// How long a status check keeps querying a camera that answers busy (default 30 s).
void ravik_ll_set_busy_limit_ms(int ms);

// "Send a command, check its status": a write command, then the status check for the same
// code and sub-code. The status check logs its own failures.
enum class ll_cmd_e { ok, not_sent, status_failed };
ll_cmd_e ravik_ll_command(ravik_ll_dev_t *dev, uint8_t code, uint16_t sub, const void *payload,
                          int32_t len, uint32_t timeout_ms);
// "Write a query, check, read the reply, check": the request is written and its status
// checked, then reply_len bytes are read with the same code and sub-code and the status is
// checked again. The reply must have exactly reply_len bytes.
enum class ll_query_e { ok, request_not_sent, request_failed, reply_not_read, reply_failed };
ll_query_e ravik_ll_query(ravik_ll_dev_t *dev, uint8_t code, uint16_t sub, const void *request,
                          int32_t request_len, void *reply, int32_t reply_len, uint32_t timeout_ms);
// The query's result as the phase that failed: "write" for the request, "read" for the reply.
inline bool ll_query_write_failed(ll_query_e r) {
    return r == ll_query_e::request_not_sent || r == ll_query_e::request_failed;
}

bool ravik_ll_cap_start(ravik_ll_dev_t *dev, uint32_t frames);
bool ravik_ll_cap_stop(ravik_ll_dev_t *dev);
bool ravik_ll_reg_write(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, const uint32_t *values,
                        uint16_t count);
bool ravik_ll_reg_read(ravik_ll_dev_t *dev, uint8_t target, uint32_t first, uint32_t *values,
                       uint16_t count);
bool ravik_ll_param_set(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n);
bool ravik_ll_param_get(ravik_ll_dev_t *dev, ravik_ll_param_t *items, int n);

// Event thread body (argument: the ravik_ll_dev_t) and the command completion handler.
void *_ravik_ll_evt_thread(void *arg);
void LIBUSB_CALL _ravik_ll_on_cmd_finish(libusb_transfer *t);

int ravik_ll_event_loop(ravik_ll_dev_t *dev, int period_ms, std::atomic<uint32_t> *stop);
int ravik_ll_firmware_upgrade(ravik_ll_dev_t *dev, uint8_t type, uint16_t version,
                              const char *file_name);
