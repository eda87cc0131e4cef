/*
 * Unit tests for timeval arithmetic and for folding one duration into running longest, shortest
 * and total values. Values are built with Tv and checked for carry and borrow across the
 * microsecond boundary, millisecond truncation, strict ordering, and how FoldDuration treats a
 * shortest below one millisecond as unset. The last test compares FoldZeroDuration against
 * FoldDuration with a zero duration over a grid of edge states, so the two paths have to change
 * together.
 */
#include <gtest/gtest.h>

#include "base/timeval_math.h"

#include <vector>

namespace {
// Builds a timeval with no normalisation, so tests can pass negative seconds or microseconds near
// the limit exactly as written.
timeval Tv(long s, long us)
{
    return timeval{s, us};
}
} // namespace

TEST(Timeval, AddCarriesIntoSeconds)
{
    // Trace: 900000 + 200000 us is 1100000 us, carried to 1 s 100000 us; adding 2 s 899999 us then
    // gives 3 s 999999 us, one short of another carry.
    timeval acc = Tv(0, 900000);
    TimevalAdd(acc, Tv(0, 200000));
    EXPECT_EQ(acc.tv_sec, 1);
    EXPECT_EQ(acc.tv_usec, 100000);
    TimevalAdd(acc, Tv(2, 899999));
    EXPECT_EQ(acc.tv_sec, 3);
    EXPECT_EQ(acc.tv_usec, 999999);
}

TEST(Timeval, SubtractBorrowsASecond)
{
    // 5 s 100 us minus 3 s 200 us needs a borrow: 100 - 200 = -100 us becomes 999900 us, and
    // seconds become 5 - 3 - 1 = 1.
    timeval d = TimevalSub(Tv(5, 100), Tv(3, 200));
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 999900);
    d = TimevalSub(Tv(5, 300), Tv(5, 200));
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 100);
}

TEST(Timeval, ToMilliseconds)
{
    // Each timeval sits in a one-element array so cases[i] decays to the pointer
    // timeval_to_milliseconds takes. The expected values show truncation rather than rounding: 999
    // us gives 0 and 2 s 999999 us gives 2999.
    timeval cases[][1] = {{Tv(2, 999999)}, {Tv(1, 500000)}, {Tv(0, 999)}, {Tv(0, 0)}};
    int64_t expected[] = {2999, 1500, 0, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(timeval_to_milliseconds(cases[i]), expected[i]) << i;
    }
}

TEST(Timeval, Ordering)
{
    EXPECT_TRUE(TimevalGreater(Tv(1, 0), Tv(0, 999999)));
    EXPECT_TRUE(TimevalGreater(Tv(1, 2), Tv(1, 1)));
    // Equal values are not greater, so the comparison is strict.
    EXPECT_FALSE(TimevalGreater(Tv(1, 1), Tv(1, 1)));
    EXPECT_TRUE(TimevalLess(Tv(0, 5), Tv(0, 6)));
}

TEST(FoldDuration, FirstDurationSetsLongestAndShortest)
{
    // All three start at zero, and a zero shortest counts as unset, so the first duration becomes
    // longest, shortest and total at once.
    timeval longest{}, shortest{}, total{};
    FoldDuration(longest, shortest, total, Tv(0, 5000));
    EXPECT_EQ(timeval_to_milliseconds(&longest), 5);
    EXPECT_EQ(timeval_to_milliseconds(&shortest), 5);
    EXPECT_EQ(timeval_to_milliseconds(&total), 5);
}

TEST(FoldDuration, ShortestBelowOneMillisecondCountsAsUnset)
{
    // 400 us is below one millisecond, so it counts as unset and the longer 3000 us duration
    // replaces it; a shortest of 1200 us is set and keeps its place.
    timeval longest = Tv(0, 400), shortest = Tv(0, 400), total = Tv(0, 400);
    FoldDuration(longest, shortest, total, Tv(0, 3000));
    EXPECT_EQ(shortest.tv_usec, 3000);

    shortest = Tv(0, 1200);
    FoldDuration(longest, shortest, total, Tv(0, 3000));
    EXPECT_EQ(shortest.tv_usec, 1200);
}

TEST(FoldDuration, EqualLongestIsNotReplacedAndTotalsNormalise)
{
    timeval longest = Tv(0, 900000), shortest = Tv(0, 900000), total = Tv(0, 900000);
    // The total is 900000 + 900000 = 1800000 us, normalised to 1 s 800000 us, while the equal
    // longest stays as it was.
    FoldDuration(longest, shortest, total, Tv(0, 900000));
    EXPECT_EQ(longest.tv_sec, 0);
    EXPECT_EQ(longest.tv_usec, 900000);
    EXPECT_EQ(total.tv_sec, 1);
    EXPECT_EQ(total.tv_usec, 800000);
}

TEST(FoldDuration, ZeroFoldsLikeAnyOtherDuration)
{
    // The same outcome as the general rule: zero is below any shortest that
    // is set, counts as unset itself, and is above a negative shortest (a
    // clock stepped back).
    struct Case {
        timeval longest, shortest, total;
        timeval shortest_after;
    } cases[] = {
        {Tv(0, 0), Tv(0, 0), Tv(0, 0), Tv(0, 0)},
        {Tv(2, 0), Tv(0, 500), Tv(3, 0), Tv(0, 0)},
        {Tv(2, 0), Tv(1, 250000), Tv(3, 0), Tv(0, 0)},
        {Tv(2, 0), Tv(-1, 999000), Tv(3, 0), Tv(-1, 999000)},
    };
    for (const Case &c : cases) {
        timeval longest = c.longest, shortest = c.shortest, total = c.total;
        FoldDuration(longest, shortest, total, Tv(0, 0));
        EXPECT_EQ(longest.tv_sec, c.longest.tv_sec);
        EXPECT_EQ(longest.tv_usec, c.longest.tv_usec);
        EXPECT_EQ(total.tv_sec, c.total.tv_sec);
        EXPECT_EQ(total.tv_usec, c.total.tv_usec);
        EXPECT_EQ(shortest.tv_sec, c.shortest_after.tv_sec);
        EXPECT_EQ(shortest.tv_usec, c.shortest_after.tv_usec);
    }
}

TEST(FoldDuration, ZeroDurationPathMatchesTheGeneralFold)
{
    // Every state around the edges that matter: the millisecond below
    // which a shortest is unset, the microseconds' ends, negative seconds
    // of a clock stepped back.
    const long seconds[] = {-2, -1, 0, 1, 2};
    const long micros[] = {0, 1, 999, 1000, 1001, 999999};
    std::vector<timeval> values;
    for (long s : seconds) {
        for (long us : micros) {
            values.push_back(Tv(s, us));
        }
    }
    auto same = [](const timeval &a, const timeval &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; };
    for (const timeval &longest0 : values) {
        for (const timeval &shortest0 : values) {
            // The total starts at an odd 3 s 5 us so the check proves a zero duration leaves it
            // unchanged; FoldZeroDuration does not take the total at all.
            timeval longest = longest0, shortest = shortest0, total = Tv(3, 5);
            FoldDuration(longest, shortest, total, Tv(0, 0));
            timeval zero_longest = longest0, zero_shortest = shortest0;
            FoldZeroDuration(zero_longest, zero_shortest);
            EXPECT_TRUE(same(longest, zero_longest) && same(shortest, zero_shortest) && same(total, Tv(3, 5)))
                << longest0.tv_sec << "." << longest0.tv_usec << " " << shortest0.tv_sec << "." << shortest0.tv_usec;
        }
    }
}
