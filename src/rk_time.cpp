#include "rk_time.h"

#include <time.h>

int rk_gettimeofday(rk_timeval *tv, void * /*unused*/) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    lt.tm_isdst = -1;  // let the local-time conversion decide daylight saving
    tv->tv_sec = static_cast<int64_t>(mktime(&lt));
    // 1,234,567 ns is stored as 1000 microseconds.
    tv->tv_usec = static_cast<int64_t>(ts.tv_nsec / 1000000) * 1000;
    return 0;
}
