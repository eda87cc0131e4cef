/*
 * Exercises ParseWatchItem, DumpWatchCounts and CarriedCallCount on JSON items keyed by
 * "function_name" and on arrays of WatchItem. Each parse case feeds one JSON text through cJSON
 * and checks acceptance, then the name and flag bits read from the members generate_signal,
 * wait_for_response and include_backtrace. The count tests build kHookSlotCount-long arrays,
 * zeroed except for the slots they set, and compare the printed JSON that DumpWatchCounts adds, or
 * the count CarriedCallCount finds by exact name.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <string>

#include "rasp/watch_item.h"

namespace {

// One parse case: the JSON text, whether it must be accepted, and the name and flags expected,
// which are checked only when accepted.
struct ParseCase {
    const char *item;
    bool accepted;
    const char *name;
    uint32_t flags;
};

class ParseItem : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseItem, ReadsTheNameAndFlags)
{
    const ParseCase &c = GetParam();
    cJSON *item = cJSON_Parse(c.item);
    ASSERT_NE(item, nullptr) << c.item;
    // Prefilled with a null name and 0xff flags so a case expecting zero flags fails if the parser
    // never writes them.
    WatchRequest request = {nullptr, 0xff};
    EXPECT_EQ(ParseWatchItem(item, &request), c.accepted) << c.item;
    if (c.accepted) {
        EXPECT_STREQ(request.name, c.name);
        EXPECT_EQ(request.flags, c.flags) << c.item;
    }
    cJSON_Delete(item);
}

// Here an empty name is refused along with non-string names, a differently cased key and any item
// that is not an object.
INSTANTIATE_TEST_SUITE_P(
    WatchItem, ParseItem,
    testing::Values(
        // Every member absent but the name: counted only.
        ParseCase{R"({"function_name":"bin2hex"})", true, "bin2hex", 0},
        ParseCase{R"({"function_name":"bin2hex","generate_signal":true})", true, "bin2hex", kWatchSignal},
        ParseCase{R"({"function_name":"f","generate_signal":true,"wait_for_response":true,"include_backtrace":true})",
                  true, "f", kWatchSignal | kWatchWait | kWatchBacktrace},
        ParseCase{R"({"function_name":"f","wait_for_response":true})", true, "f", kWatchWait},
        ParseCase{R"({"function_name":"f","include_backtrace":true,"generate_signal":false})", true, "f",
                  kWatchBacktrace},
        // Only the JSON literal true sets a flag.
        ParseCase{R"({"function_name":"f","generate_signal":1,"wait_for_response":"true","include_backtrace":[true]})",
                  true, "f", 0},
        // Names are taken as sent; the function table decides.
        ParseCase{R"({"function_name":"STR_REPEAT"})", true, "STR_REPEAT", 0},
        ParseCase{R"({"function_name":""})", false, nullptr, 0},
        ParseCase{R"({"function_name":7})", false, nullptr, 0},
        ParseCase{R"({"function_name":null})", false, nullptr, 0},
        ParseCase{R"({"Function_Name":"f"})", false, nullptr, 0},
        ParseCase{R"({"generate_signal":true})", false, nullptr, 0},
        ParseCase{R"("bin2hex")", false, nullptr, 0},
        ParseCase{R"(["bin2hex"])", false, nullptr, 0},
        ParseCase{R"(null)", false, nullptr, 0},
        ParseCase{R"(3)", false, nullptr, 0}));

// Starts from an empty object so the printed text shows exactly what DumpWatchCounts added, then
// frees both the printed buffer and the tree.
std::string DumpCounts(const WatchItem *items, int count)
{
    cJSON *stats = cJSON_CreateObject();
    DumpWatchCounts(items, count, stats);
    char *printed = cJSON_PrintUnformatted(stats);
    std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(stats);
    return text;
}

char kBin2hex[] = "bin2hex";
char kUcfirst[] = "ucfirst";
char kStrRepeat[] = "str_repeat";

} // namespace

// str_repeat has flags but no calls and is left out; 4000000000 exceeds a signed 32-bit range yet
// prints whole, and members follow array order.
TEST(WatchCounts, OnlyFunctionsCalledAtLeastOnceInListOrder)
{
    WatchItem items[kHookSlotCount] = {};
    items[0] = {kUcfirst, nullptr, 0, 3};
    items[1] = {kStrRepeat, nullptr, kWatchSignal, 0};
    items[2] = {kBin2hex, nullptr, 0, 4000000000u};
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), R"({"agent_supplied_calls":{"ucfirst":3,"bin2hex":4000000000}})");
}

// With no calls anywhere, not even an empty "agent_supplied_calls" member is written.
TEST(WatchCounts, NoMemberWithoutCalls)
{
    WatchItem items[kHookSlotCount] = {};
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), "{}");
    items[0] = {kUcfirst, nullptr, 0, 0};
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), "{}");
}

// old[1] stays zeroed with a null name, so the bin2hex lookup must step past it; matching is
// case-sensitive and an absent name yields 0.
TEST(WatchCounts, CountCarriedOnlyForTheSameName)
{
    WatchItem old[kHookSlotCount] = {};
    old[0] = {kUcfirst, nullptr, 0, 3};
    old[2] = {kBin2hex, nullptr, 0, 5};
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "ucfirst"), 3u);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "bin2hex"), 5u) << "free slots are skipped";
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "str_repeat"), 0u);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "UCFIRST"), 0u);
}
