// Per fault class: how often it was injected, how it was reported and how long the library
// took to report it (injection to error callback, fetch result or the delivered frame that
// shows the loss) and the application to recover.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "faults.h"

namespace soak {

class FaultLog {
  public:
    void injected(Fault f);
    void reported(Fault f, double ms, const std::string &via);
    void unreported(Fault f);  // the expected report never came
    void unseen(Fault f);      // damage the application could not see (its frame was dropped)
    void recovered(Fault f, double ms);
    uint64_t unreported_total() const;
    void print(FILE *out) const;

  private:
    struct Entry {
        uint64_t injected = 0;
        uint64_t unreported = 0;
        uint64_t unseen = 0;
        std::vector<double> report_ms;
        std::vector<double> recover_ms;
        std::map<std::string, uint64_t> via;
    };
    std::map<Fault, Entry> entries_;
};

}  // namespace soak
