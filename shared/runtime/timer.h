// Wall-clock seconds as every program prints them.
#pragma once
#include <sys/time.h>

inline timeval wallClock()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

// Elapsed seconds between two readings: formed in double, printed from a float.
inline float secondsBetween(const timeval& start, const timeval& end)
{
    double a = start.tv_usec / 1e6 + start.tv_sec;
    double b = end.tv_usec / 1e6 + end.tv_sec;
    return static_cast<float>(b - a);
}

inline float secondsSince(const timeval& start) { return secondsBetween(start, wallClock()); }
