// Targeted command faults: rules matched against each control transfer in order.
#include "camera_state.h"

namespace ravik::sim {

const CommandFault *Camera::State::match_rule(bool write, uint8_t code, uint16_t sub) {
    for (auto &slot : rules) {
        const CommandFault &f = slot.rule;
        if (f.code >= 0 && f.code != code) continue;
        if (f.sub >= 0 && f.sub != sub) continue;
        if (f.direction == 0 && !write) continue;
        if (f.direction == 1 && write) continue;
        if (f.count >= 0 && slot.applied >= f.count) continue;
        if (slot.matched++ < f.skip) continue;
        ++slot.applied;
        return &slot.rule;
    }
    return nullptr;
}

}  // namespace ravik::sim
