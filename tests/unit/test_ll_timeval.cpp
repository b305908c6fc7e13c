// The waits the transport hands libusb: a struct timeval's microseconds stay below a second, so
// a wait of a second or more is not refused as invalid.
#include <gtest/gtest.h>

#include "ravik_ll.h"

TEST(LlTimeval, MillisecondsSplitIntoSecondsAndMicroseconds) {
    struct Case {
        int ms;
        long sec, usec;
    };
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 1000}, {999, 0, 999000}, {1000, 1, 0}, {2500, 2, 500000}};
    for (const Case &c : cases) {
        const timeval tv = rk_ll_timeval_ms(c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }
}
