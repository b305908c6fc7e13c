// The fault classes of the soak: what each does to the virtual camera and how the library is
// expected to report it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

enum class Fault {
    stall,            // bulk endpoint halts
    timeout,          // the camera stops sending until the library gives up
    xfer_error,       // one bulk transfer ends in a protocol error, an overflow or "no device"
    pause,            // the camera stops sending for a moment shorter than the library's patience
    corrupt_header,   // one damaged byte in a stream header
    corrupt_payload,  // one damaged byte in a payload
    reshape,          // frames merged behind one header or split over several, at random
    stop_start,       // the application stops the capture and starts it again
    unplug,           // the camera leaves the bus during capture and comes back under a new address
    reset,            // USB interface reset (re-enumeration) between captures
    reset_live,       // USB interface reset during capture
    silence,          // a triggered camera: nothing for seconds, then frames again
    slow,             // a few seconds at a low frame rate (long integration, busy hub)
    byte_loss,        // the link loses 1 byte to 70 kB inside the stream
};

// How the library tells the application about a fault.
enum class Report {
    none,     // nothing to report; the stream goes on
    code,     // a negative capture error ends the capture
    loss,     // error code 3 (a frame discarded) or a gap in the frame indices
    content,  // nothing the library can see (payloads carry no checksum): the
              // application's own check of the frame
};

struct FaultInfo {
    Fault fault;
    const char *name;
    Report report;
    int32_t code;     // the expected error for Report::code
    bool on_default;  // part of the default set
};

const std::vector<FaultInfo> &fault_table();
const FaultInfo &info(Fault f);

// Parses "all", "none", "default" or a comma-separated list of names, each optionally
// prefixed by '-' to take it out ("default,-unplug"). False (with the bad name in *err) on an
// unknown name.
bool parse_fault_set(const std::string &names, std::vector<Fault> *out, std::string *err);

}  // namespace soak
