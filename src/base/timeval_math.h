// Arithmetic on the module's time accumulators. Every accumulator is kept
// normalised (0 <= tv_usec <= 999999), so one carry or one borrow suffices.
// Inline: request start and end use them on every request.
#pragma once

#include <cstdint>
#include <sys/time.h>

inline void TimevalAdd(timeval &acc, const timeval &d)
{
    acc.tv_sec += d.tv_sec;
    acc.tv_usec += d.tv_usec;
    if (acc.tv_usec > 999999) {
        acc.tv_sec += 1;
        acc.tv_usec -= 1000000;
    }
}

inline timeval TimevalSub(const timeval &later, const timeval &earlier)
{
    timeval d;
    d.tv_sec = later.tv_sec - earlier.tv_sec;
    d.tv_usec = later.tv_usec - earlier.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

inline bool TimevalGreater(const timeval &a, const timeval &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

inline bool TimevalLess(const timeval &a, const timeval &b)
{
    return TimevalGreater(b, a);
}

inline int64_t timeval_to_milliseconds(const timeval *tv)
{
    return static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
}

// Folds one duration into a longest/shortest/sum triple. A shortest value
// below one millisecond counts as not yet set (for a normalised value: no
// whole second and under 1000 microseconds).
inline void FoldDuration(timeval &longest, timeval &shortest, timeval &total, const timeval &d)
{
    if (TimevalGreater(d, longest)) {
        longest = d;
    }
    bool shortest_unset = shortest.tv_sec == 0 && shortest.tv_usec < 1000;
    if (shortest_unset || TimevalLess(d, shortest)) {
        shortest = d;
    }
    TimevalAdd(total, d);
}

// FoldDuration() of a zero duration, for the durations that are zero in
// most requests (the module's own time): nothing to add, and only a value
// below zero is shorter.
inline void FoldZeroDuration(timeval &longest, timeval &shortest)
{
    const timeval zero{0, 0};
    if (longest.tv_sec < 0) {
        longest = zero;
    }
    if (TimevalGreater(shortest, zero)) {
        shortest = zero;
    }
}
