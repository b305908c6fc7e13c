// Time-of-day with millisecond resolution, for deadlines and time stamps.
#pragma once

#include <cstdint>

struct rk_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};

// Local calendar time turned back into seconds since the epoch; microseconds = ms * 1000.
int rk_gettimeofday(rk_timeval *tv, void *unused);
