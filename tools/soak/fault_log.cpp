#include "fault_log.h"

#include <algorithm>

namespace soak {

namespace {

// "min / median / p99 / max" of a sample, or "-" when empty.
std::string spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) { return v[static_cast<size_t>(q * double(v.size() - 1))]; };
    char b[96];
    std::snprintf(b, sizeof b, "%.1f / %.1f / %.1f / %.1f", v.front(), at(0.5), at(0.99), v.back());
    return b;
}

}  // namespace

void FaultLog::injected(Fault f) {
    ++entries_[f].injected;
}

void FaultLog::reported(Fault f, double ms, const std::string &via) {
    Entry &e = entries_[f];
    e.report_ms.push_back(ms);
    ++e.via[via];
}

void FaultLog::unreported(Fault f) {
    ++entries_[f].unreported;
}

void FaultLog::unseen(Fault f) {
    ++entries_[f].unseen;
}

void FaultLog::recovered(Fault f, double ms) {
    entries_[f].recover_ms.push_back(ms);
}

uint64_t FaultLog::unreported_total() const {
    uint64_t n = 0;
    for (const auto &[f, e] : entries_) n += e.unreported;
    return n;
}

void FaultLog::print(FILE *out) const {
    std::fprintf(out, "  %-11s %8s %10s  %-34s %-34s %s\n", "fault", "injected", "unreported",
                 "ms to report: min/median/p99/max", "ms to recover: min/median/p99/max",
                 "reported through");
    for (const auto &[f, e] : entries_) {
        std::string via;
        for (const auto &[how, n] : e.via) via += how + " " + std::to_string(n) + "  ";
        if (e.unseen) via += "unseen " + std::to_string(e.unseen);
        std::fprintf(out, "  %-11s %8llu %10llu  %-34s %-34s %s\n", info(f).name,
                     static_cast<unsigned long long>(e.injected),
                     static_cast<unsigned long long>(e.unreported), spread(e.report_ms).c_str(),
                     spread(e.recover_ms).c_str(), via.c_str());
    }
}

}  // namespace soak
