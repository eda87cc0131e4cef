/*
 * Exercises the agent's watch items: ParseWatchItem on JSON keyed by "name", the call counts and
 * full listing written into cJSON objects, and lists split into fixed slots plus a heap block. A
 * WatchList keeps kWatchSlots items inline in slots, puts any further items in rest, and counts
 * bound items in bound; WatchListItem indexes across both parts. OwnedList builds such lists with
 * strdup'd names so FreeWatchList can release them, and CopyWatchList must produce an independent
 * list with its own names and rest block, every count zeroed. CarriedCallCount takes a count only
 * from a bound item of the same name.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/watch_items.h"

namespace {

// One parse case; name and flags are compared only for accepted cases.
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
    // Prefilled so an unwritten field cannot match a case that expects a null name or zero flags.
    WatchRequest request = {nullptr, 0xff};
    EXPECT_EQ(ParseWatchItem(item, &request), c.accepted) << c.item;
    if (c.accepted) {
        EXPECT_STREQ(request.name, c.name);
        EXPECT_EQ(request.flags, c.flags) << c.item;
    }
    cJSON_Delete(item);
}

// Unlike the rasp parser, an empty name is accepted, unknown members are skipped, and
// "function_name" or "include_backtrace" carry no meaning, so only "name" and "generate_backtrace"
// count.
INSTANTIATE_TEST_SUITE_P(
    WatchItem, ParseItem,
    testing::Values(
        // Every member absent but the name: counted only.
        ParseCase{R"({"name":"bin2hex"})", true, "bin2hex", 0},
        ParseCase{R"({"name":"bin2hex","generate_signal":true})", true, "bin2hex", kWatchSignal},
        ParseCase{R"({"name":"f","generate_signal":true,"wait_for_response":true,"generate_backtrace":true})", true,
                  "f", kWatchSignal | kWatchWait | kWatchBacktrace},
        ParseCase{R"({"name":"f","wait_for_response":true})", true, "f", kWatchWait},
        ParseCase{R"({"name":"f","generate_backtrace":true,"generate_signal":false})", true, "f", kWatchBacktrace},
        // Only the JSON literal true sets a flag.
        ParseCase{R"({"name":"f","generate_signal":1,"wait_for_response":"true","generate_backtrace":[true]})", true,
                  "f", 0},
        // Other members are ignored.
        ParseCase{R"({"generate_signal":true,"name":"f","why":"audit","count":3})", true, "f", kWatchSignal},
        // Names are taken as sent; the function table decides, and finds
        // none for an empty one.
        ParseCase{R"({"name":"STR_REPEAT"})", true, "STR_REPEAT", 0},
        ParseCase{R"({"name":""})", true, "", 0},
        ParseCase{R"({"name":7})", false, nullptr, 0},
        ParseCase{R"({"name":null})", false, nullptr, 0},
        ParseCase{R"({"name":["f"]})", false, nullptr, 0},
        ParseCase{R"({"Name":"f"})", false, nullptr, 0},
        ParseCase{R"({"generate_signal":true})", false, nullptr, 0},
        ParseCase{R"("bin2hex")", false, nullptr, 0},
        ParseCase{R"(["bin2hex"])", false, nullptr, 0},
        ParseCase{R"(null)", false, nullptr, 0},
        ParseCase{R"(3)", false, nullptr, 0},
        // Members under other names mean nothing: "function_name" names
        // no function, "include_backtrace" asks for no call stack.
        ParseCase{R"({"function_name":"bin2hex"})", false, nullptr, 0},
        ParseCase{R"({"function_name":"bin2hex","generate_signal":true})", false, nullptr, 0},
        ParseCase{R"({"name":"f","function_name":"g"})", true, "f", 0},
        ParseCase{R"({"name":"f","generate_signal":true,"include_backtrace":true})", true, "f", kWatchSignal}));

// Takes ownership of the object: it is deleted once printed.
std::string Print(cJSON *object)
{
    char *printed = cJSON_PrintUnformatted(object);
    std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(object);
    return text;
}

std::string DumpCounts(const WatchItem *items, int count)
{
    cJSON *stats = cJSON_CreateObject();
    DumpWatchCounts(items, count, stats);
    return Print(stats);
}

// The listing call's result is checked, but the text is compared either way.
std::string DumpListing(const WatchList &list)
{
    cJSON *event = cJSON_CreateObject();
    EXPECT_TRUE(DumpWatchListing(list, event));
    return Print(event);
}

char kBin2hex[] = "bin2hex";
char kUcfirst[] = "ucfirst";
char kStrRepeat[] = "str_repeat";

// A list whose items own their names, as the module's do: items[k] is item
// k, a null name an item without one.
struct OwnedList {
    // Zeroed: length 0, rest null, bound 0, every slot name null.
    WatchList list = {};

    // The first kWatchSlots items go into slots and only the surplus gets a calloc'd rest block,
    // so an index at or past kWatchSlots lands in rest.
    explicit OwnedList(const std::vector<WatchItem> &items)
    {
        list.length = static_cast<uint32_t>(items.size());
        if (list.length > kWatchSlots) {
            list.rest = static_cast<WatchItem *>(std::calloc(list.length - kWatchSlots, sizeof(WatchItem)));
        }
        for (uint32_t k = 0; k < list.length; k++) {
            // Reached only after rest exists, since indexes past the slots refer into it.
            WatchItem &item = WatchListItem(list, k);
            item = items[k];
            // The copy of items[k] brought the caller's pointer; a strdup'd name is what
            // FreeWatchList in the destructor may free.
            item.name = items[k].name ? strdup(items[k].name) : nullptr;
            // Sums the items' bound values, one per bound item as Bound and Unbound build them.
            list.bound += item.bound;
        }
    }
    // Copies are deleted, since two lists would free the same names and rest block.
    OwnedList(const OwnedList &) = delete;
    OwnedList &operator=(const OwnedList &) = delete;
    ~OwnedList() { FreeWatchList(&list); }
};

// A function's record, as the copy must keep it.
const GateRecord kBin2hexGate = {kBin2hex, nullptr, 7};

// A bound item with no flags and the given call count.
WatchItem Bound(char *name, uint32_t calls)
{
    return {name, nullptr, 0, calls, 1};
}

// An unbound item: no flags, no calls.
WatchItem Unbound(char *name)
{
    return {name, nullptr, 0, 0, 0};
}

} // namespace

// The nameless unbound item in slot 2 and the bound str_repeat with zero calls both leave no
// member.
TEST(WatchCounts, OnlyFunctionsCalledAtLeastOnceInListOrder)
{
    WatchItem items[kHookSlotCount] = {};
    items[0] = Bound(kUcfirst, 3);
    items[1] = {kStrRepeat, nullptr, kWatchSignal, 0, 1};
    items[2] = Unbound(nullptr);
    items[3] = Bound(kBin2hex, 4000000000u);
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), R"({"agent_supplied_calls":{"ucfirst":3,"bin2hex":4000000000}})");
}

// Neither a bound item with zero calls nor an unbound one produces a member.
TEST(WatchCounts, NoMemberWithoutCalls)
{
    WatchItem items[kHookSlotCount] = {};
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), "{}");
    items[0] = Bound(kUcfirst, 0);
    items[1] = Unbound(kBin2hex);
    EXPECT_EQ(DumpCounts(items, kHookSlotCount), "{}");
}

// str_repeat is present but unbound, so nothing carries over from it.
TEST(WatchCounts, CountCarriedOnlyForTheSameNameBound)
{
    WatchItem old[kHookSlotCount] = {};
    old[0] = Bound(kUcfirst, 3);
    old[2] = Bound(kBin2hex, 5);
    old[3] = Unbound(kStrRepeat);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "ucfirst"), 3u);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "bin2hex"), 5u) << "empty slots are skipped";
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "str_repeat"), 0u);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "UCFIRST"), 0u);
}

// The first item with the name is unbound; the search goes on and takes 7 from the bound one after
// it.
TEST(WatchCounts, CountCarriedFromTheBoundItemOfARepeatedName)
{
    WatchItem old[kHookSlotCount] = {};
    old[0] = Unbound(kBin2hex);
    old[1] = Bound(kBin2hex, 7);
    EXPECT_EQ(CarriedCallCount(old, kHookSlotCount, "bin2hex"), 7u);
}

// Unlike the counts, the listing holds every item: unbound ones with count 0, a nameless one as an
// object with only "count", and a repeated name once per item.
TEST(WatchListing, EveryItemInOrderBoundOrNot)
{
    struct Case {
        const char *what;
        std::vector<WatchItem> items;
        const char *listing;
    };
    const Case cases[] = {
        {"an empty list", {}, R"({"agent_supplied_functions":[]})"},
        {"bound, unbound and nameless items",
         {Bound(kUcfirst, 3), Unbound(kStrRepeat), Unbound(nullptr), Bound(kBin2hex, 4000000000u)},
         R"({"agent_supplied_functions":[{"name":"ucfirst","count":3},{"name":"str_repeat","count":0},)"
         R"({"count":0},{"name":"bin2hex","count":4000000000}]})"},
        {"a name repeated", {Bound(kBin2hex, 2), Unbound(kBin2hex)},
         R"({"agent_supplied_functions":[{"name":"bin2hex","count":2},{"name":"bin2hex","count":0}]})"},
    };
    for (const Case &c : cases) {
        OwnedList owned(c.items);
        EXPECT_EQ(DumpListing(owned.list), c.listing) << c.what;
    }
}

// 25 items, the first 20 bound with k calls and the last five unbound; item 3 is made nameless to
// show a gap inside the slots.
TEST(WatchListing, ItemsPastTheSlotsFollowTheSlots)
{
    std::vector<WatchItem> items;
    std::vector<std::string> names;
    // All names exist before any data() pointer is taken, so growing the vector cannot move
    // strings that items already point to.
    for (int k = 0; k < 25; k++) {
        names.push_back("f" + std::to_string(k));
    }
    for (int k = 0; k < 25; k++) {
        items.push_back(k < 20 ? Bound(names[k].data(), k) : Unbound(names[k].data()));
    }
    items[3] = Unbound(nullptr);
    OwnedList owned(items);
    std::string expected = R"({"agent_supplied_functions":[)";
    for (int k = 0; k < 25; k++) {
        expected += k == 0 ? "" : ",";
        // Item 3 lists only {"count":0}; the others list their name with k calls below index 20
        // and 0 after.
        expected += k == 3 ? R"({"count":0})"
                           : R"({"name":")" + names[k] + R"(","count":)" + std::to_string(k < 20 ? k : 0) + "}";
    }
    EXPECT_EQ(DumpListing(owned.list), expected + "]}");
}

// 23 items, odd indexes named ucfirst and even ones nameless, with one bound, gated and flagged
// item at the front holding 9 calls.
TEST(WatchListCopy, TheWholeListWithNamesOfItsOwnAndNoCounts)
{
    std::vector<WatchItem> items;
    for (int k = 0; k < 23; k++) {
        items.push_back(Unbound(k % 2 ? kUcfirst : nullptr));
    }
    items[0] = {kBin2hex, &kBin2hexGate, kWatchSignal | kWatchWait, 9, 1};
    items[22] = Unbound(kStrRepeat);
    OwnedList owned(items);
    WatchList copy = {};
    CopyWatchList(owned.list, &copy);
    ASSERT_EQ(copy.length, 23u);
    EXPECT_EQ(copy.bound, 1);
    ASSERT_NE(copy.rest, nullptr);
    // The copy has a rest block of its own, not the source's.
    EXPECT_NE(copy.rest, owned.list.rest);
    for (uint32_t k = 0; k < copy.length; k++) {
        const WatchItem &from = WatchListItem(owned.list, k);
        const WatchItem &to = WatchListItem(copy, k);
        if (from.name) {
            ASSERT_NE(to.name, nullptr) << k;
            // A different pointer with equal text: the copy owns its names.
            EXPECT_NE(to.name, from.name) << k;
            EXPECT_STREQ(to.name, from.name) << k;
        } else {
            EXPECT_EQ(to.name, nullptr) << k;
        }
        EXPECT_EQ(to.calls, 0u) << k;
        EXPECT_EQ(to.flags, from.flags) << k;
        EXPECT_EQ(to.bound, from.bound) << k;
        EXPECT_EQ(to.gate, from.gate) << k;
    }
    // Freeing leaves the copy as an empty list, with no rest block and no names.
    FreeWatchList(&copy);
    EXPECT_EQ(copy.length, 0u);
    EXPECT_EQ(copy.rest, nullptr);
    EXPECT_EQ(copy.bound, 0);
    EXPECT_EQ(copy.slots[0].name, nullptr);
}

// Copying an empty list allocates nothing, lists as an empty array, and can still be freed.
TEST(WatchListCopy, AnEmptyListStaysEmpty)
{
    WatchList empty = {};
    WatchList copy = {};
    CopyWatchList(empty, &copy);
    EXPECT_EQ(copy.length, 0u);
    EXPECT_EQ(copy.rest, nullptr);
    EXPECT_EQ(DumpListing(copy), R"({"agent_supplied_functions":[]})");
    FreeWatchList(&copy);
}
