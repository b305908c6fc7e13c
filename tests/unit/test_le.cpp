// Little-endian loads and stores of the wire code: low byte first at any address.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rk_le.h"

namespace {

struct Case {
    int width;
    uint64_t value;
    std::vector<uint8_t> bytes;
};

const Case kCases[] = {
    {2, 0x0201, {0x01, 0x02}},
    {2, 0xFF80, {0x80, 0xFF}},  // a high byte with its top bit set stays unsigned
    {4, 0x04030201u, {0x01, 0x02, 0x03, 0x04}},
    {4, 0x80FFFFFEu, {0xFE, 0xFF, 0xFF, 0x80}},
    {8, 0x0807060504030201ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {8, 0xF0000000000000FFull, {0xFF, 0, 0, 0, 0, 0, 0, 0xF0}},
};

uint64_t load(int width, const uint8_t *p) {
    return width == 2 ? rk_load_le16(p) : width == 4 ? rk_load_le32(p) : rk_load_le64(p);
}

void store(int width, uint8_t *p, uint64_t v) {
    if (width == 2) rk_store_le16(p, static_cast<uint16_t>(v));
    if (width == 4) rk_store_le32(p, static_cast<uint32_t>(v));
    if (width == 8) rk_store_le64(p, v);
}

}  // namespace

TEST(LittleEndian, LoadsAndStoresLowByteFirstAtAnyOffset) {
    for (const Case &c : kCases) {
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<uint8_t> buf(offset + c.bytes.size() + 1, 0xA5);
            std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + offset);
            EXPECT_EQ(load(c.width, buf.data() + offset), c.value) << c.width << " " << offset;

            std::vector<uint8_t> out(buf.size(), 0xA5);
            store(c.width, out.data() + offset, c.value);
            EXPECT_EQ(out, buf) << c.width << " " << offset;  // nothing beside it touched
        }
    }
}
