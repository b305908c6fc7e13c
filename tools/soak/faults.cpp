#include "faults.h"

#include <algorithm>
#include <sstream>

#include "ravik/ravik_types.h"

namespace soak {

const std::vector<FaultInfo> &fault_table() {
    static const std::vector<FaultInfo> table = {
        {Fault::stall, "stall", Report::code, RAVIK_ERR_CAP_STALL, true},
        {Fault::timeout, "timeout", Report::code, RAVIK_ERR_CAP_TIMEOUT, true},
        {Fault::xfer_error, "xfer-error", Report::code, RAVIK_ERR_CAP_ERROR, true},
        {Fault::pause, "pause", Report::none, 0, true},
        {Fault::corrupt_header, "corrupt-header", Report::loss, RAVIK_ERR_CAP_FRAME_DISCARD, true},
        {Fault::corrupt_payload, "corrupt-payload", Report::content, 0, true},
        {Fault::reshape, "reshape", Report::none, 0, true},
        {Fault::stop_start, "stop-start", Report::none, 0, true},
        {Fault::unplug, "unplug", Report::code, RAVIK_ERR_CAP_ERROR, true},
        {Fault::reset, "reset", Report::none, 0, true},
        {Fault::reset_live, "reset-live", Report::none, 0, true},
        {Fault::silence, "silence", Report::none, 0, true},
        {Fault::slow, "slow", Report::none, 0, true},
        {Fault::byte_loss, "byte-loss", Report::loss, RAVIK_ERR_CAP_FRAME_DISCARD, true},
    };
    return table;
}

const FaultInfo &info(Fault f) {
    for (const auto &i : fault_table())
        if (i.fault == f) return i;
    return fault_table().front();
}

namespace {

void add(std::vector<Fault> *set, Fault f) {
    if (std::find(set->begin(), set->end(), f) == set->end()) set->push_back(f);
}

void take_out(std::vector<Fault> *set, Fault f) {
    set->erase(std::remove(set->begin(), set->end(), f), set->end());
}

}  // namespace

bool parse_fault_set(const std::string &names, std::vector<Fault> *out, std::string *err) {
    std::vector<Fault> set;
    std::stringstream ss(names);
    std::string word;
    while (std::getline(ss, word, ',')) {
        if (word.empty()) continue;
        const bool remove = word[0] == '-';
        const std::string name = remove ? word.substr(1) : word;
        std::vector<Fault> named;
        for (const auto &i : fault_table()) {
            const bool group = name == "all" || (name == "default" && i.on_default);
            if (group || name == i.name) named.push_back(i.fault);
        }
        if (named.empty() && name != "none") {
            *err = name;
            return false;
        }
        for (Fault f : named) remove ? take_out(&set, f) : add(&set, f);
    }
    *out = set;
    return true;
}

}  // namespace soak
