#include "driver/epc/iterator.h"

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/pipeline.h"

namespace epc {

namespace {

void start(IteratorState &s, uint32_t sampleCount, uint16_t width, uint8_t height) {
    s.nHalves = static_cast<uint16_t>(pruGetNumberOfHalves());
    s.y = 0;
    s.x = 0;
    s.w = width;
    s.h = height;
    s.nPxDcs = sampleCount;
    s.index = 0;
    s.indexCal = 0;
}

}  // namespace

void iteratorDefaultInit(uint32_t sampleCount, uint16_t width, uint8_t height) {
    start(pipe().iterator.gDefault, sampleCount, width, height);
}

bool iteratorDefaultHasNext() {
    const IteratorState &s = pipe().iterator.gDefault;
    return s.index < s.nPxDcs;
}

void iteratorDefaultNext(IteratorValue *v) {
    IteratorState &s = pipe().iterator.gDefault;
    if (s.nHalves == 2) {
        if (s.x < s.w) {
            v->x = static_cast<uint16_t>(s.x);
            v->y = static_cast<uint8_t>(s.h / 2 - 1 - s.y);
        } else {
            v->x = static_cast<uint16_t>(s.x - s.w);
            v->y = static_cast<uint8_t>(s.h / 2 + s.y);
        }
    } else {
        v->x = static_cast<uint16_t>(s.x);
        v->y = static_cast<uint8_t>(s.h - 1 - s.y);
    }
    v->dst = v->x + static_cast<uint32_t>(v->y) * s.w;
    v->src = s.index;
    v->indexCal = 0;
    v->upperHalf = 0;
    if (s.x + 1 == static_cast<uint32_t>(s.nHalves) * s.w) {
        s.x = 0;
        ++s.y;
    } else {
        ++s.x;
    }
    ++s.index;
}

void iteratorMGXInit(uint32_t sampleCount, uint16_t width, uint8_t height) {
    start(pipe().iterator.gMGX, sampleCount, width, height);
}

bool iteratorMGXHasNext() {
    const IteratorState &s = pipe().iterator.gMGX;
    return s.index < s.nPxDcs;
}

void iteratorMGXNext(IteratorValue *v) {
    IteratorState &s = pipe().iterator.gMGX;
    if (s.nHalves == 2) {
        if (s.x < s.w) {
            v->x = static_cast<uint16_t>(s.x);
            v->y = static_cast<uint8_t>(s.h / 4 - 1 - s.y);
            v->upperHalf = 1;
        } else {
            v->x = static_cast<uint16_t>(s.x - s.w);
            v->y = static_cast<uint8_t>(s.h / 4 + s.y);
            v->upperHalf = 0;
        }
    } else {
        v->x = static_cast<uint16_t>(s.x);
        v->y = static_cast<uint8_t>(s.h / 2 - 1 - s.y);
        v->upperHalf = 1;
    }
    v->dst = v->x + static_cast<uint32_t>(v->y) * s.w;
    v->src = s.index;
    v->indexCal = s.indexCal;
    ++s.indexCal;
    const uint32_t line = static_cast<uint32_t>(s.nHalves) * s.w;
    if (s.x + 1 == line) {
        s.x = 0;
        ++s.y;
        s.index += 1 + line;
    } else {
        ++s.x;
        ++s.index;
    }
}

}  // namespace epc
