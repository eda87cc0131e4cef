/*
 * Checks that DumpStatsToJson writes a VelkorStats record into a cJSON object as a fixed-order run
 * of members, and checks the two cJSON helpers that such writing uses. Zero counters are left out,
 * and timeval totals become whole milliseconds. Dump turns each record into one unformatted
 * string, so every test compares exact text. That makes the order of members part of what is
 * checked, not just their presence.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <string>

#include "agent/report_stats.h"
#include "base/globals.h"
#include "report/json_helpers.h"

namespace {

// Prints the object unformatted and copies the text into a std::string. The printed buffer is
// released with cJSON_free and the object with cJSON_Delete, so nothing cJSON allocated outlives
// the call.
std::string Dump(const VelkorStats &stats)
{
    cJSON *object = cJSON_CreateObject();
    DumpStatsToJson(stats, object);
    char *printed = cJSON_PrintUnformatted(object);
    std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(object);
    return text;
}

} // namespace

TEST(ReportStats, FreshStatisticsHoldOnlyTheStart)
{
    VelkorStats stats{};
    stats.start = 1700000000;
    // intercept_tally is set to 1 but is absent from the expected text, so it is not among the
    // dumped members; only start appears.
    stats.intercept_tally = 1;
    EXPECT_EQ(Dump(stats), R"({"start":1700000000})");
}

TEST(ReportStats, NonZeroMembersInReportOrderWithTimesInMilliseconds)
{
    VelkorStats stats{};
    stats.start = 5;
    stats.total_agent_requests = 3;
    stats.total_wait_for_response_module = 2;
    stats.total_timeout_wfa_signal = 1;
    // {1, 500000} is 1 s plus 500000 µs, which is 1500 ms. {0, 999} is under one millisecond and
    // becomes 0, so the signal total is dropped like any other zero.
    stats.total_time_wait_for_agent_module_ms = {1, 500000};
    stats.total_time_wait_for_agent_signal_ms = {0, 999};
    stats.total_requests[2] = 4;
    // Index 2 is written with the suffix "other" and index 0 with "get". The 7000 µs longest time
    // prints as 7 ms.
    stats.longest_request_ms[2] = {0, 7000};
    stats.total_requests[0] = 1;
    stats.f[13] = 9;
    stats.f[0] = 2;
    // The expected order differs from the order of assignment. The f entries come out by index (f0
    // before f13), whatever order they were set in.
    EXPECT_EQ(Dump(stats), R"({"start":5,"total_wait_for_response_module":2,"total_timeout_wfa_signal":1,)"
                           R"("total_agent_requests":3,"total_time_wait_for_agent_module_ms":1500,)"
                           R"("total_requests_get":1,"total_requests_other":4,"longest_request_other_ms":7,)"
                           R"("f0":2,"f13":9})");
}

// refused_agent_answers precedes refused_agent_peers in the output even though peers is assigned
// first, and both come before the per-kind totals.
TEST(ReportStats, RefusedAnswersThenRefusedPeersBeforeThePerKindMembers)
{
    VelkorStats stats{};
    stats.start = 5;
    stats.refused_agent_peers = 2;
    stats.refused_agent_answers = 1;
    stats.total_requests[0] = 3;
    EXPECT_EQ(Dump(stats), R"({"start":5,"refused_agent_answers":1,"refused_agent_peers":2,"total_requests_get":3})");
}

TEST(ReportStats, PerKindMembersFollowTheirOrder)
{
    VelkorStats stats{};
    // Each value is 1000 µs, so every time member prints as 1 ms. Index 1 takes the suffix "post".
    timeval one = {0, 1000};
    stats.total_requests[1] = 1;
    stats.longest_request_ms[1] = one;
    stats.shortest_request_ms[1] = one;
    stats.total_request_time_ms[1] = one;
    stats.longest_divovuz_request_ms[1] = one;
    stats.shortest_divovuz_request_ms[1] = one;
    stats.total_divovuz_request_time_ms[1] = one;
    // start is written even when it is 0, unlike the other members. The per-kind order is total,
    // longest, shortest, the two divovuz extremes, then both time totals.
    EXPECT_EQ(Dump(stats), R"({"start":0,"total_requests_post":1,"longest_request_post_ms":1,)"
                           R"("shortest_request_post_ms":1,"longest_divovuz_request_post_ms":1,)"
                           R"("shortest_divovuz_request_post_ms":1,"total_request_time_post_ms":1,)"
                           R"("total_divovuz_request_time_post_ms":1})");
}

// A zero value adds no member at all, so only "one" survives.
TEST(JsonHelpers, NonZeroNumbersOnly)
{
    cJSON *object = cJSON_CreateObject();
    cJSON_AddNumberNonZeroToObject(object, "zero", 0);
    cJSON_AddNumberNonZeroToObject(object, "one", 1);
    char *printed = cJSON_PrintUnformatted(object);
    EXPECT_STREQ(printed, R"({"one":1})");
    cJSON_free(printed);
    cJSON_Delete(object);
}

// An object gets the named member. An array ignores the name and appends. A number target is left
// as it was and still prints "1".
TEST(JsonHelpers, AddToObjectOrArray)
{
    cJSON *object = cJSON_CreateObject();
    cJSON *array = cJSON_CreateArray();
    cJSON *number = cJSON_CreateNumber(1);
    cJSON_AddItemToObjectOrArray(object, "a", cJSON_CreateString("x"));
    cJSON_AddItemToObjectOrArray(array, "ignored", cJSON_CreateString("y"));
    cJSON_AddItemToObjectOrArray(number, "lost", cJSON_CreateString("z"));
    char *o = cJSON_PrintUnformatted(object);
    char *a = cJSON_PrintUnformatted(array);
    char *n = cJSON_PrintUnformatted(number);
    EXPECT_STREQ(o, R"({"a":"x"})");
    EXPECT_STREQ(a, R"(["y"])");
    EXPECT_STREQ(n, "1");
    for (char *p : {o, a, n}) {
        cJSON_free(p);
    }
    // Deleting each root also frees the items that were attached to it.
    for (cJSON *item : {object, array, number}) {
        cJSON_Delete(item);
    }
}
