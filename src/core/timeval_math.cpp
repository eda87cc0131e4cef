/*
 * Adds, subtracts and compares normalised timevals. FoldDuration builds on those helpers to update
 * longest, shortest and total accumulators with one duration.
 */
#include "core/timeval_math.h"

void TimevalAdd(timeval &acc, const timeval &d)
{
    acc.tv_sec += d.tv_sec;
    acc.tv_usec += d.tv_usec;
    // Two normalised parts sum to at most 1999998 µs, so one carry suffices: 700000 + 600000 =
    // 1300000 becomes one more second and 300000 µs.
    if (acc.tv_usec > 999999) {
        acc.tv_sec += 1;
        acc.tv_usec -= 1000000;
    }
}

timeval TimevalSub(const timeval &later, const timeval &earlier)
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

bool TimevalGreater(const timeval &a, const timeval &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

bool TimevalLess(const timeval &a, const timeval &b)
{
    return TimevalGreater(b, a);
}

int64_t timeval_to_milliseconds(const timeval *tv)
{
    // Sub-millisecond remainders are dropped: 1 s 2999 µs gives 1002.
    return static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
}

void FoldDuration(timeval &longest, timeval &shortest, timeval &total, const timeval &d)
{
    if (TimevalGreater(d, longest)) {
        longest = d;
    }
    if (TimevalLess(d, shortest) || timeval_to_milliseconds(&shortest) == 0) {
        shortest = d;
    }
    TimevalAdd(total, d);
}
