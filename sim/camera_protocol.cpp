// Command protocol of the camera: control transfers, the last-command status record, and the
// device (0xC0) and register (0xC2) commands.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "camera_state.h"

namespace ravik::sim {

namespace {

// Turns each control transfer into a logged command, an optional fault, an action and a reply.
// Anything but a status read is routed by its code to the device, register or data handlers, and
// its result is kept as the status record. The host learns of success or failure by reading that
// record afterwards, since a failed command still completes as a transfer. Handlers return plain
// results, and control() alone fits them to the requested length and applies the reply faults. The
// bus events they raise go to the caller through the events list.
constexpr size_t kLogLimit = 200000;  // a runaway host must not exhaust memory

std::string fmt(const char *f, unsigned a, unsigned b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

}  // namespace

Camera::State::State(const CameraConfig &c, Faults &f, ChipKind k)
    : cfg(c), faults(f), chip(k), rng(c.scene ? c.scene->seed : 1) {
    stream = cfg.stream;
    scene = cfg.scene ? *cfg.scene : Scene::plane(1.5);
    calib_pkg = cfg.calibration_package;
    // The order matters at the end: init_epc overwrites the temperatures from init_params, and it
    // looks at calib_pkg to decide whether a package has to be generated.
    init_params();
    init_registers();
    init_flash();
    init_epc();
}

// Each busy answer uses up one count, first from the global fault and then from busy_owed, and
// leaves the real status alone. With busy_owed = 2 the host sees busy twice and then the true
// result.
std::vector<uint8_t> Camera::State::status_reply() {
    std::vector<uint8_t> r(kStatusReplyLen, 0);
    ++stats.status_queries;
    uint8_t st = status;
    if (faults.busy_replies.load() > 0) {
        faults.busy_replies.fetch_sub(1);
        st = kStatusBusy;
    } else if (busy_owed > 0) {
        --busy_owed;
        st = kStatusBusy;
    }
    if (st == kStatusBusy) ++stats.busy_answers;
    r[0] = st;
    r[1] = last_code;
    r[2] = last_sub;
    // Waits for a reply that is not busy, so a host that keeps polling still meets the mismatch,
    // once.
    if (mismatch_pending && st != kStatusBusy) {
        r[1] = mismatch_code;
        r[2] = mismatch_sub;
        mismatch_pending = false;
    }
    if (st == kStatusFail) {
        // A text of 60 or more characters fills the field without a terminating NUL.
        std::memcpy(&r[3], status_text.data(), std::min(status_text.size(), kStatusTextLen));
    }
    return r;
}

ControlReply Camera::State::control(const uint8_t setup[8], const uint8_t *payload, size_t len,
                                    std::vector<BusEvent> *events) {
    const uint8_t rt = setup[0];
    const uint8_t code = setup[1];
    const uint16_t sub = get16(setup + 2);
    const uint16_t wlen = get16(setup + 6);
    // Bit 7 of the USB request type marks a transfer from device to host.
    const bool write = !(rt & 0x80);
    if (write) len = std::min<size_t>(len, wlen);

    // Logged before any fault is applied, so commands that hang or stall show up too. Past the
    // limit, commands still run but are no longer recorded.
    if (log.size() < kLogLimit) {
        Command c;
        c.write = write;
        c.request_type = rt;
        c.code = code;
        c.sub = sub;
        c.index = get16(setup + 4);
        c.length = wlen;
        if (write && payload) c.payload.assign(payload, payload + len);
        log.push_back(std::move(c));
    }

    ControlReply rep;
    // Comes before the rule match, so a transfer swallowed here does not use up a rule's skip or
    // count.
    if (faults.hang_commands.load() > 0) {
        faults.hang_commands.fetch_sub(1);
        rep.outcome = XferOutcome::hang;
        return rep;
    }
    // Matching advances the counters of the rule, so it must happen exactly once per transfer.
    const CommandFault *f = match_rule(write, code, sub);
    if (f) {
        // These kinds end the transfer before it runs: the command has no effect and the status
        // record still describes the one before it. The other kinds act further down.
        switch (f->kind) {
            case CommandFault::Kind::hang:
                rep.outcome = XferOutcome::hang;
                return rep;
            case CommandFault::Kind::stall:
                rep.outcome = XferOutcome::stall;
                return rep;
            case CommandFault::Kind::error:
                rep.outcome = XferOutcome::error;
                return rep;
            case CommandFault::Kind::gone:
                rep.outcome = XferOutcome::gone;
                return rep;
            default:
                break;
        }
    }

    std::vector<uint8_t> data;
    if (code == kCmdStatus && !write) {
        data = status_reply();
        // Faults matched on the status read itself alter this one reply and leave the stored
        // record as it is.
        if (f && f->kind == CommandFault::Kind::mismatch) {
            data[1] = f->other_code;
            data[2] = f->other_sub;
        } else if (f && f->kind == CommandFault::Kind::fail) {
            data[0] = kStatusFail;
            std::fill(data.begin() + 3, data.end(), 0);
            std::memcpy(&data[3], f->text.data(), std::min(f->text.size(), kStatusTextLen));
        } else if (f && f->kind == CommandFault::Kind::busy) {
            data[0] = kStatusBusy;
        }
        // The restart is raised once the host has received a status that is not busy, so a busy
        // answer puts it off.
        if (restart_pending && data[0] != kStatusBusy) {
            restart_pending = false;
            events->push_back(BusEvent::board_restart);
        }
    } else {
        last_code = code;
        // The record has one byte for the sub-code, so 0x0111 is reported as 0x11.
        last_sub = uint8_t(sub);
        // Leftovers of the previous command are cleared before execute() runs, because a board
        // reset sets restart_pending in there and clearing it later would lose the restart.
        restart_pending = false;
        busy_owed = 0;
        mismatch_pending = false;
        CmdResult res;
        // The handler is skipped, so a command failed by a rule changes no camera state.
        if (f && f->kind == CommandFault::Kind::fail) {
            res = cmd_fail(f->text);
        } else if (rt != kReqWrite && rt != kReqRead) {
            res = cmd_fail(fmt("unsupported request type 0x%02X", rt));
        } else {
            // Reads pass a length of 0, so the payload checks in the handlers concern writes.
            res = execute(write, code, sub, payload, write ? len : 0, wlen, events);
        }
        status = res.ok ? kStatusDone : kStatusFail;
        status_text = res.ok ? std::string() : res.text;
        // Set after the command has run: it has already taken effect while the status still says
        // busy. A delta of 3 makes the next three status reads busy.
        if (f && f->kind == CommandFault::Kind::busy) busy_owed = std::max(0, f->delta);
        if (f && f->kind == CommandFault::Kind::mismatch) {
            mismatch_pending = true;
            mismatch_code = f->other_code;
            mismatch_sub = f->other_sub;
        }
        data = std::move(res.data);
    }

    if (write) {
        rep.actual_length = int(len);
    } else {
        // A read returns exactly wlen bytes. A 16-byte info record read with wlen 8 is cut to 8,
        // and with wlen 20 it gains four zeros.
        data.resize(wlen, 0);
        rep.data = std::move(data);
        rep.actual_length = int(rep.data.size());
    }
    // A delta of 4 on a 16-byte read leaves 12 bytes and a count of 12. The long reply raises the
    // count alone and adds no data.
    if (f && f->kind == CommandFault::Kind::short_reply) {
        const int d = std::max(0, f->delta);
        rep.actual_length = std::max(0, rep.actual_length - d);
        if (!write) rep.data.resize(size_t(rep.actual_length));
    } else if (f && f->kind == CommandFault::Kind::long_reply) {
        rep.actual_length = int(wlen) + std::max(0, f->delta);
    } else if (f && f->kind == CommandFault::Kind::overflow) {
        rep.outcome = XferOutcome::overflow;
        rep.actual_length = wlen;
        if (!write) rep.data.resize(wlen, 0);
    }
    return rep;
}

CmdResult Camera::State::execute(bool write, uint8_t code, uint16_t sub, const uint8_t *p, size_t n,
                                 uint16_t wlen, std::vector<BusEvent> *events) {
    switch (code) {
        case kCmdDev:
            return cmd_dev(write, sub, p, n, wlen, events);
        case kCmdReg:
            return cmd_reg(write, sub, p, n, wlen);
        case kCmdData:
            return data_action(write, sub, p, n, wlen);
        case kCmdStatus:
            return cmd_fail("status is a read command");
        default:
            return cmd_fail(fmt("unknown command 0x%02X", code));
    }
}

CmdResult Camera::State::cmd_dev(bool write, uint16_t sub, const uint8_t *p, size_t n,
                                 uint16_t wlen, std::vector<BusEvent> *events) {
    switch (sub) {
        case 0: {
            if (!write) return cmd_fail("reset is a write command");
            if (n != 4) return cmd_fail(fmt("reset: payload of %u bytes, want 4", unsigned(n)));
            const uint32_t target = get32(p);
            // The target indexes target_resets below, so this check has to come first.
            if (target > 8) return cmd_fail(fmt("reset: unknown target %u", target));
            ++stats.target_resets[target];
            // A USB reset is signalled at once, while the board restart waits for the status read
            // in control(). Target 1 reloads the registers, and the remaining targets are just
            // counted.
            if (target == 3) {
                ++stats.usb_resets;
                stop_capture();
                events->push_back(BusEvent::usb_reset);
            } else if (target == 0) {
                ++stats.board_restarts;
                // The board restarts after it answered this command; the status record survives so
                // the host's status check sees the reset confirmed.
                stop_capture();
                // Flash blocks and stored parameters are kept, but a download in progress is lost
                // and has to begin again with a start record.
                mode = kDevModeNormal;
                dl = Download{};
                restart_pending = true;
            } else if (target == 1) {
                init_registers();  // chip software reset
            }
            return {};
        }
        case 3:
            if (!write) return cmd_fail("parameter set is a write command");
            return param_set(p, n);
        case 4:
            // The write names the ids and the read that follows collects their values.
            if (write) return param_request_ids(p, n);
            return param_read(wlen);
        default:
            return cmd_fail(fmt("device command: unknown sub-code %u", sub));
    }
}

CmdResult Camera::State::cmd_reg(bool write, uint16_t sub, const uint8_t *p, size_t n,
                                 uint16_t wlen) {
    switch (sub) {
        case 0: {
            if (!write) return cmd_fail("register write is a write command");
            if (n < 7) return cmd_fail("register write: short block header");
            const uint8_t target = p[0];
            const uint32_t first = get32(p + 1);
            const uint32_t bytes = get16(p + 5);
            // The header is one byte of target, four of first register and two of byte count. The
            // check for at least 7 bytes keeps n - 7 from wrapping.
            if (bytes != n - 7 || bytes % 4 != 0)
                return cmd_fail(fmt("register write: %u value bytes announced, %u sent", bytes,
                                    unsigned(n - 7)));
            const uint32_t count = bytes / 4;
            // Testing first by itself matters: 0xFFFFFFFF plus a count of 1 wraps to 0 and would
            // pass the sum test.
            if (target == 1 && (first > 255 || first + count > 256))
                return cmd_fail(fmt("register write: registers %u+%u out of range", first, count));
            std::string err;
            // Stops at the first register that is refused; the ones before it keep their new
            // values.
            for (uint32_t i = 0; i < count; ++i)
                if (!reg_write(target, first + i, get32(p + 7 + 4 * i), &err)) return cmd_fail(err);
            return {};
        }
        case 1: {
            if (write) {
                if (n != 7) return cmd_fail("register read: block header must be 7 bytes");
                const uint8_t target = p[0];
                const uint32_t first = get32(p + 1);
                const uint32_t bytes = get16(p + 5);
                const uint32_t count = bytes / 4;
                // Dropped before the checks, so a rejected request cannot be followed by a read of
                // the earlier range.
                reg_read_valid = false;
                if (bytes % 4 != 0 || count == 0) return cmd_fail("register read: bad byte count");
                if (count > 16)
                    return cmd_fail(fmt("register read: %u registers, at most 16", count));
                if (target == 1 && first + count > 256)
                    return cmd_fail(
                        fmt("register read: registers %u+%u out of range", first, count));
                reg_read_valid = true;
                reg_read_target = target;
                reg_read_first = first;
                reg_read_count = count;
                return {};
            }
            if (!reg_read_valid) return cmd_fail("register read: no request");
            CmdResult r;
            // Reads no more registers than the host has room for: 16 requested with wlen 8 reads
            // two. The rest stay zero and control() cuts them off.
            const uint32_t count = std::min<uint32_t>(reg_read_count, wlen / 4);
            r.data.resize(size_t(4) * reg_read_count, 0);
            for (uint32_t i = 0; i < count; ++i)
                put32(&r.data[4 * i], reg_read(reg_read_target, reg_read_first + i));
            // A request serves one read; the next one needs a new block header.
            reg_read_valid = false;
            return r;
        }
        case 4: {
            if (!write) return cmd_fail("capture start is a write command");
            if (n != 4) return cmd_fail("capture start: payload must be 4 bytes");
            start_capture(get32(p), Clock::now());
            return {};
        }
        case 5: {
            if (!write) return cmd_fail("capture stop is a write command");
            if (n != 1 || p[0] != 0xC2)
                return cmd_fail("capture stop: payload must be the byte 0xC2");
            stop_capture();
            return {};
        }
        default:
            return cmd_fail(fmt("register command: unknown sub-code %u", sub));
    }
}

// Clears what lives for one power cycle: the mode, the status record, half-made read requests and
// the download. The first status read afterwards reports done for code 0. Flash blocks, parameters
// and registers are not reset here, so a type erased by an unfinished download stays without a
// block.
void Camera::State::power_on_reset() {
    stop_capture();
    mode = kDevModeNormal;
    status = kStatusDone;
    status_text.clear();
    last_code = 0;
    last_sub = 0;
    busy_owed = 0;
    mismatch_pending = false;
    param_request_valid = false;
    reg_read_valid = false;
    dl = Download{};
    halted = false;
}

}  // namespace ravik::sim
