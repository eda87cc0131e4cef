/*
 * Checks the per-thread IP tracking table kept in VelkorGlobals. It is a chained hash table keyed
 * by the 128-bit value of a parsed IPv4 or IPv6 address, bucketed by that value modulo the bucket
 * count, with new entries put at the head of their chain. initialize_ip_hash_table,
 * ResizeIpHashTable and free_ip_hash_table manage the bucket array; insert_or_update_ip_hash_table
 * adds or refreshes entries under an entry limit; truncate_ip_hash_table removes entries older
 * than the lifetime. ip_hash_dump_table_to_json lists entries in bucket order under an entry limit
 * and a byte budget. The counters in g->stats are checked against an independent walk of the
 * chains.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "iptrack/ip_table.h"

namespace {

// SIZE_MAX as the budget leaves the dump bounded only by its entry limit.
constexpr std::size_t kNoBudgetLimit = SIZE_MAX;
// A fixed current time that Record uses by default, so every stored and printed timestamp is
// exact.
constexpr time_t kNow = 1700000000;

// Numbers are written as exact integer text; read them back from it.
double NumberOf(const cJSON *item)
{
    // A member left out of the dump reads as 0, as omitted zero counters do.
    if (item == nullptr) {
        return 0;
    }
    return cJSON_IsRaw(item) ? std::strtod(item->valuestring, nullptr) : item->valuedouble;
}

std::string Print(const cJSON *item)
{
    // The unformatted print gives the exact bytes the dump's budget is measured in; a failed print
    // becomes the empty text.
    char *printed = cJSON_PrintUnformatted(item);
    std::string text = printed != nullptr ? printed : "";
    cJSON_free(printed);
    return text;
}

// A fresh thread record with the start-up table and the values a settings
// document without IP keys gives.
class IpTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // calloc zeroes every field. The table pointer and all counters therefore start at zero
        // before the three limits are set.
        g = static_cast<VelkorGlobals *>(calloc(1, sizeof(VelkorGlobals)));
        ASSERT_NE(g, nullptr);
        g->track_ip_requests_hash_limit = 1000;
        g->track_ip_requests_limit = 1000;
        g->track_ip_requests_lifetime_sec = 600;
        // initialize reads track_ip_requests_hash_limit for its bucket count, so the limits must
        // be set before this call.
        initialize_ip_hash_table(*g);
    }

    void TearDown() override
    {
        if (g != nullptr) {
            // Runs on whatever state the test left, including a freed table or zero buckets.
            free_ip_hash_table(*g);
            free(g);
        }
    }

    // Passes ip through unchanged, nullptr included, so a missing address can be recorded.
    void Record(const char *ip, time_t now = kNow) { insert_or_update_ip_hash_table(*g, ip, now); }

    std::string Dump(uint32_t limit, std::size_t budget = kNoBudgetLimit)
    {
        cJSON *object = cJSON_CreateObject();
        ip_hash_dump_table_to_json(*g, object, limit, budget);
        std::string text = Print(object);
        cJSON_Delete(object);
        return text;
    }

    // Nodes actually held, walked independently of the counters.
    uint32_t CountNodes(uint32_t first_buckets = UINT32_MAX) const
    {
        uint32_t count = 0;
        // Stops at first_buckets, so a caller can count just the first buckets of the array.
        for (uint32_t i = 0; i < g->ip_hash_buckets && i < first_buckets; ++i) {
            for (const ip_hash_node *node = g->ip_hash_table[i]; node != nullptr; node = node->next) {
                ++count;
            }
        }
        return count;
    }

    // Texts of one bucket's chain, head first.
    std::vector<std::string> Chain(uint32_t bucket) const
    {
        std::vector<std::string> texts;
        for (const ip_hash_node *node = g->ip_hash_table[bucket]; node != nullptr; node = node->next) {
            texts.emplace_back(node->ip);
        }
        return texts;
    }

    // Allocated with calloc rather than new, so the record is plain zeroed memory that the table
    // functions fill in.
    VelkorGlobals *g = nullptr;
};

struct KeyCase {
    const char *ip;
    uint64_t low;
    uint64_t high;
    uint32_t bucket; // of 1000
};

const KeyCase kKeyCases[] = {
    {"1.2.3.4", 67305985u, 0, 985},
    {"127.0.0.1", 0x0100007fu, 0, 343},
    {"255.255.255.255", 0xffffffffu, 0, 295},
    {"0.0.0.0", 0, 0, 0},
    {"", 0, 0, 0},
    {"localhost", 0, 0, 0},
    {"1.2.3.4, 5.6.7.8", 0, 0, 0},
    {"1.2.3", 0, 0, 0},
    {"1.2.3.4 ", 0, 0, 0},
    {"1:2", 0, 0, 0},
    {"::", 0, 0, 0},
    {"::1", 0, uint64_t{1} << 56, 576},
    {"2001:db8::1", 0xb80d0120u, uint64_t{1} << 56, 576},
    {"::ffff:1.2.3.4", 0, 0x04030201ffff0000u, 120},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", UINT64_MAX, UINT64_MAX, 455},
};

TEST(IpKey, AddressBytesReadLittleEndianAndBucketTakenOnAll128Bits)
{
    for (const KeyCase &c : kKeyCases) {
        SCOPED_TRACE(c.ip);
        IpKey key = get_ip_hash_index(c.ip);
        EXPECT_EQ(key.low, c.low);
        EXPECT_EQ(key.high, c.high);
        EXPECT_EQ(BucketOf(key, 1000), c.bucket);
    }
}

TEST(IpKey, NullTextHasKeyZero)
{
    IpKey key = get_ip_hash_index(nullptr);
    EXPECT_EQ(key.low, 0u);
    EXPECT_EQ(key.high, 0u);
}

TEST(IpKey, BucketOfUsesTheHighHalfAndNeverIndexesWithoutBuckets)
{
    // The bucket is (high · 2^64 + low) mod buckets. {0, 1} gives 2^64 mod 1000 = 616, and {5, 1}
    // adds 5 for 621. With UINT32_MAX buckets 2^32 ≡ 1, so 2^128 − 1 ≡ 0. Zero buckets return 0
    // instead of dividing.
    struct {
        IpKey key;
        uint32_t buckets;
        uint32_t bucket;
    } const cases[] = {
        {{0, 1}, 1000, 616},                   // 2^64 mod 1000
        {{5, 1}, 1000, 621},
        {{UINT64_MAX, UINT64_MAX}, 7, 3},      // (2^128 - 1) mod 7
        {{UINT64_MAX, UINT64_MAX}, UINT32_MAX, 0},
        {{12345, 678}, 1, 0},
        {{12345, 678}, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BucketOf(c.key, c.buckets), c.bucket) << c.key.low << " " << c.key.high << " % " << c.buckets;
    }
}

TEST_F(IpTable, StartsEmptyWithTheConfiguredBuckets)
{
    ASSERT_NE(g->ip_hash_table, nullptr);
    EXPECT_EQ(g->ip_hash_buckets, 1000u);
    EXPECT_EQ(g->stats.total_ip_entries, 0u);
    EXPECT_EQ(CountNodes(), 0u);
    // Lookup on an empty table finds nothing.
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4"), nullptr);
}

TEST_F(IpTable, NewAddressIsStoredInItsBucketWithACopyOfItsText)
{
    // The caller's buffer is changed after recording, so the node must hold its own copy of the
    // text: the old text is still found and the new one is not.
    char text[] = "1.2.3.4";
    Record(text, kNow);
    text[0] = '9';
    ASSERT_EQ(Chain(985), std::vector<std::string>{"1.2.3.4"});
    const ip_hash_node *node = g->ip_hash_table[985];
    EXPECT_EQ(node->key_low, 67305985u);
    EXPECT_EQ(node->key_high, 0u);
    EXPECT_EQ(node->timestamp, static_cast<int32_t>(kNow));
    EXPECT_EQ(node->action, 0u);
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4"), node);
    EXPECT_EQ(get_ip_hash_node(*g, "9.2.3.4"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
}

TEST_F(IpTable, SecondSightingRefreshesTheTimestampOnly)
{
    Record("1.2.3.4", kNow);
    Record("1.2.3.4", kNow + 30);
    EXPECT_EQ(CountNodes(), 1u);
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4")->timestamp, static_cast<int32_t>(kNow + 30));
    EXPECT_EQ(Dump(1000), R"({"ip_hash_table":[{"ip":"1.2.3.4","timestamp":1700000030,"action":0}],)"
                          R"("total_ip_entries":1})");
}

TEST_F(IpTable, TimeIsTruncatedTo32Bits)
{
    // Only the low 32 bits of the time are kept, as an int32_t. 2^32 + 7 keeps 7, and 0xffffffff
    // reads back as -1.
    Record("1.2.3.4", (time_t{1} << 32) + 7);
    Record("5.6.7.8", time_t{0xffffffff});
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4")->timestamp, 7);
    EXPECT_EQ(get_ip_hash_node(*g, "5.6.7.8")->timestamp, -1);
}

TEST_F(IpTable, UnparseableAddressesShareOneEntryKeepingTheFirstText)
{
    Record("unknown", kNow);
    Record("localhost", kNow + 1);
    Record("", kNow + 2);
    Record(nullptr, kNow + 3);
    Record("0.0.0.0", kNow + 4);
    EXPECT_EQ(Chain(0), std::vector<std::string>{"unknown"});
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
    const ip_hash_node *node = get_ip_hash_node(*g, "not an address");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->timestamp, static_cast<int32_t>(kNow + 4));
    EXPECT_EQ(get_ip_hash_node(*g, nullptr), node);
}

TEST_F(IpTable, MissingAddressIsRecordedAsEmptyText)
{
    // A null address is stored as the empty text.
    Record(nullptr, kNow);
    EXPECT_EQ(Chain(0), std::vector<std::string>{""});
}

TEST_F(IpTable, EqualBucketsDoNotMakeEqualEntries)
{
    // ::1 and 2001:db8::1 share the high half 1 << 56. The low half of 2001:db8::1, 0xb80d0120 =
    // 3087860000, is a multiple of 1000, so both land in bucket 576. Lookup compares the parsed
    // key, not the text, so "0:0::1" and "2001:DB8:0::1" find the stored entries.
    Record("::1", kNow);
    Record("2001:db8::1", kNow + 1);
    Record("1.2.3.4", kNow + 2);
    Record("::ffff:1.2.3.4", kNow + 3);
    EXPECT_EQ(g->stats.total_ip_entries, 4u);
    // Newest first within a bucket.
    EXPECT_EQ(Chain(576), (std::vector<std::string>{"2001:db8::1", "::1"}));
    EXPECT_EQ(Chain(985), std::vector<std::string>{"1.2.3.4"});
    EXPECT_EQ(Chain(120), std::vector<std::string>{"::ffff:1.2.3.4"});
    EXPECT_STREQ(get_ip_hash_node(*g, "::1")->ip, "::1");
    EXPECT_STREQ(get_ip_hash_node(*g, "0:0::1")->ip, "::1");
    EXPECT_STREQ(get_ip_hash_node(*g, "2001:DB8:0::1")->ip, "2001:db8::1");
    EXPECT_STREQ(get_ip_hash_node(*g, "1.2.3.4")->ip, "1.2.3.4");
    EXPECT_STREQ(get_ip_hash_node(*g, "::ffff:1.2.3.4")->ip, "::ffff:1.2.3.4");
}

TEST_F(IpTable, FullTableDropsNewAddressesButRefreshesKnownOnes)
{
    g->track_ip_requests_limit = 2;
    Record("1.1.1.1", kNow);
    Record("2.2.2.2", kNow + 1);
    Record("3.3.3.3", kNow + 2);
    EXPECT_EQ(g->stats.total_ip_entries, 2u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 1u);
    EXPECT_EQ(get_ip_hash_node(*g, "3.3.3.3"), nullptr);
    Record("1.1.1.1", kNow + 3);
    EXPECT_EQ(g->stats.dropped_ip_entries, 1u);
    EXPECT_EQ(get_ip_hash_node(*g, "1.1.1.1")->timestamp, static_cast<int32_t>(kNow + 3));
    Record("3.3.3.3", kNow + 4);
    Record("4.4.4.4", kNow + 5);
    EXPECT_EQ(g->stats.dropped_ip_entries, 3u);
    EXPECT_EQ(CountNodes(), 2u);
}

TEST_F(IpTable, EntryLimitZeroStoresNothing)
{
    // A limit of zero makes even the first address a drop.
    g->track_ip_requests_limit = 0;
    Record("1.2.3.4");
    EXPECT_EQ(CountNodes(), 0u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 1u);
}

TEST_F(IpTable, DumpListsBucketsInOrderAndNewestFirstWithinABucket)
{
    Record("203.0.113.9", kNow);
    Record("203.0.113.9", kNow + 5);
    Record("garbage", kNow + 1);
    EXPECT_EQ(Dump(1000), R"({"ip_hash_table":[{"ip":"garbage","timestamp":1700000001,"action":0},)"
                          R"({"ip":"203.0.113.9","timestamp":1700000005,"action":0}],"total_ip_entries":2})");

    Record("::1", kNow + 2);
    Record("2001:db8::1", kNow + 3);
    // dropped_ip_entries appears only once it is non-zero. The new entries in bucket 576 fall
    // between buckets 0 and 715, newest first.
    g->stats.dropped_ip_entries = 4;
    EXPECT_EQ(Dump(1000), R"({"ip_hash_table":[{"ip":"garbage","timestamp":1700000001,"action":0},)"
                          R"({"ip":"2001:db8::1","timestamp":1700000003,"action":0},)"
                          R"({"ip":"::1","timestamp":1700000002,"action":0},)"
                          R"({"ip":"203.0.113.9","timestamp":1700000005,"action":0}],)"
                          R"("total_ip_entries":4,"dropped_ip_entries":4})");
}

TEST_F(IpTable, DumpLimitZeroAddsNothingAtAll)
{
    Record("1.2.3.4");
    g->stats.dropped_ip_entries = 3;
    // A zero limit adds no member at all: no array, no totals and no omitted count.
    EXPECT_EQ(Dump(0), "{}");
    EXPECT_EQ(Dump(0, 0), "{}");
}

TEST_F(IpTable, EmptyTableAddsNoArrayAndNoZeroCounters)
{
    // Zero counters and an empty array are left out entirely.
    EXPECT_EQ(Dump(1000), "{}");
    g->stats.dropped_ip_entries = 2;
    EXPECT_EQ(Dump(1000), R"({"dropped_ip_entries":2})");
}

TEST_F(IpTable, DumpLimitBoundsTheListedEntriesAndTheRestIsOmitted)
{
    // Keys 0, 1000 and 2000 share bucket 0; 5 lands in 5, 9 in 9, 10 in 10;
    // 1.2.3.4 in bucket 985, far past a limit of 10 (the table has 1,000
    // buckets): every entry is listed or counted as omitted.
    const char *const ips[] = {"0.0.0.0", "232.3.0.0", "208.7.0.0", "5.0.0.0", "9.0.0.0", "10.0.0.0", "1.2.3.4"};
    for (const char *ip : ips) {
        Record(ip);
    }
    const std::string all = R"({"ip":"208.7.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"232.3.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"0.0.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"5.0.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"9.0.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"10.0.0.0","timestamp":1700000000,"action":0},)"
                            R"({"ip":"1.2.3.4","timestamp":1700000000,"action":0})";
    // The limit counts entries, not buckets: a limit of 10 still reaches bucket 985. A limit of 5
    // lists the first five in bucket order and counts the other two as omitted.
    EXPECT_EQ(Dump(10), R"({"ip_hash_table":[)" + all + R"(],"total_ip_entries":7})");
    EXPECT_EQ(Dump(7), R"({"ip_hash_table":[)" + all + R"(],"total_ip_entries":7})");
    EXPECT_EQ(Dump(1), R"({"ip_hash_table":[{"ip":"208.7.0.0","timestamp":1700000000,"action":0}],)"
                       R"("total_ip_entries":7,"omitted_ip_entries":6})");
    EXPECT_EQ(Dump(5), R"({"ip_hash_table":[)" + all.substr(0, all.find(R"(,{"ip":"10.0.0.0")")) +
                           R"(],"total_ip_entries":7,"omitted_ip_entries":2})");
}

TEST_F(IpTable, DumpLimitAboveTheBucketCountStopsAtTheLastBucket)
{
    ResizeIpHashTable(*g, 4);
    Record("3.0.0.0");
    Record("1.2.3.4"); // 67305985 % 4 = 1
    EXPECT_EQ(Dump(UINT32_MAX), R"({"ip_hash_table":[{"ip":"1.2.3.4","timestamp":1700000000,"action":0},)"
                                R"({"ip":"3.0.0.0","timestamp":1700000000,"action":0}],"total_ip_entries":2})");
}

TEST_F(IpTable, NegativeTimestampsAreReportedSigned)
{
    // 0x80000000 kept in 32 bits is the most negative int32_t, and it is printed with its sign.
    Record("1.2.3.4", time_t{0x80000000});
    EXPECT_EQ(Dump(1000), R"({"ip_hash_table":[{"ip":"1.2.3.4","timestamp":-2147483648,"action":0}],)"
                          R"("total_ip_entries":1})");
}

TEST_F(IpTable, ResizeEmptiesTheTableAndKeepsTheDroppedCount)
{
    g->track_ip_requests_limit = 1;
    Record("1.2.3.4");
    Record("5.6.7.8");
    ASSERT_EQ(g->stats.dropped_ip_entries, 1u);

    // A new bucket count drops every entry, updates the setting to match and keeps the dropped
    // counter.
    ResizeIpHashTable(*g, 500);
    EXPECT_EQ(g->track_ip_requests_hash_limit, 500u);
    EXPECT_EQ(g->ip_hash_buckets, 500u);
    EXPECT_EQ(g->stats.total_ip_entries, 0u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 1u);
    EXPECT_EQ(CountNodes(), 0u);
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4"), nullptr);

    // New entries are indexed with the new count: 67305985 % 500 = 485.
    Record("1.2.3.4");
    EXPECT_EQ(Chain(485), std::vector<std::string>{"1.2.3.4"});
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
}

TEST_F(IpTable, ResizeToTheSameCountKeepsTheEntries)
{
    Record("1.2.3.4");
    // An unchanged count keeps the same array, so its address must not change.
    ip_hash_node **table = g->ip_hash_table;
    ResizeIpHashTable(*g, 1000);
    EXPECT_EQ(g->ip_hash_table, table);
    EXPECT_NE(get_ip_hash_node(*g, "1.2.3.4"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
}

TEST_F(IpTable, ResizeRebuildsWhenTheSettingNoLongerMatchesTheArray)
{
    // The setting was changed behind the table's back; the array still has
    // 1000 buckets, so asking for the stored value must still rebuild.
    g->track_ip_requests_hash_limit = 7;
    ResizeIpHashTable(*g, 7);
    EXPECT_EQ(g->ip_hash_buckets, 7u);
    Record("1.2.3.4"); // 67305985 % 7 = 5
    EXPECT_EQ(Chain(5), std::vector<std::string>{"1.2.3.4"});
}

TEST_F(IpTable, ZeroBucketsStoreNothingAndReportOnlyTheCounters)
{
    Record("1.2.3.4");
    g->stats.dropped_ip_entries = 3;
    // Zero buckets release the array. Afterwards recording, lookup and truncation do nothing,
    // dropped stays at 3, and the dump shows only that counter.
    ResizeIpHashTable(*g, 0);
    EXPECT_EQ(g->ip_hash_table, nullptr);
    EXPECT_EQ(g->ip_hash_buckets, 0u);
    EXPECT_EQ(g->track_ip_requests_hash_limit, 0u);

    Record("1.2.3.4");
    Record("garbage");
    EXPECT_EQ(g->stats.total_ip_entries, 0u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 3u);
    EXPECT_EQ(get_ip_hash_node(*g, "1.2.3.4"), nullptr);
    EXPECT_EQ(get_ip_hash_node(*g, "garbage"), nullptr);
    EXPECT_EQ(Dump(1000), R"({"dropped_ip_entries":3})");
    truncate_ip_hash_table(*g, kNow);
    EXPECT_EQ(g->stats.total_ip_entries, 0u);

    // Growing again from zero builds a working array with the usual bucketing.
    ResizeIpHashTable(*g, 1000);
    Record("1.2.3.4");
    EXPECT_EQ(Chain(985), std::vector<std::string>{"1.2.3.4"});
}

TEST_F(IpTable, InitializeWithZeroBucketsAllocatesNothing)
{
    free_ip_hash_table(*g);
    g->track_ip_requests_hash_limit = 0;
    initialize_ip_hash_table(*g);
    EXPECT_EQ(g->ip_hash_table, nullptr);
    EXPECT_EQ(g->ip_hash_buckets, 0u);
}

TEST_F(IpTable, InitializeReplacesATableStillHeld)
{
    Record("1.2.3.4");
    g->track_ip_requests_hash_limit = 3;
    initialize_ip_hash_table(*g); // the old nodes must not leak
    EXPECT_EQ(g->ip_hash_buckets, 3u);
    EXPECT_EQ(g->stats.total_ip_entries, 0u);
    // The entry counter restarts with the new array.
    EXPECT_EQ(CountNodes(), 0u);
}

TEST_F(IpTable, FreeReleasesEverythingAndKeepsTheDroppedCount)
{
    Record("1.2.3.4");
    Record("::1");
    g->stats.dropped_ip_entries = 9;
    free_ip_hash_table(*g);
    EXPECT_EQ(g->ip_hash_table, nullptr);
    EXPECT_EQ(g->ip_hash_buckets, 0u);
    EXPECT_EQ(g->stats.total_ip_entries, 0u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 9u);
    free_ip_hash_table(*g); // twice is harmless
    EXPECT_EQ(g->ip_hash_table, nullptr);
}

TEST_F(IpTable, TruncateRemovesOnlyEntriesOlderThanTheLifetime)
{
    // Three entries share bucket 0 so removal from the head, the middle and
    // the tail of a chain is exercised.
    Record("0.0.0.0", kNow - 601);   // tail, expired
    Record("232.3.0.0", kNow - 600); // middle, exactly the lifetime: kept
    Record("208.7.0.0", kNow - 700); // head, expired
    Record("1.2.3.4", kNow - 10);
    Record("::1", kNow - 5000);
    Record("5.6.7.8", kNow + 50);    // from the future: a huge unsigned age
    ASSERT_EQ(g->stats.total_ip_entries, 6u);

    // Age is the current time minus the stored time, and only ages above the 600-second lifetime
    // are removed. Bucket 0 loses both its head and its tail and keeps the middle entry, so the
    // chain is relinked correctly.
    truncate_ip_hash_table(*g, kNow);
    EXPECT_EQ(Chain(0), std::vector<std::string>{"232.3.0.0"});
    EXPECT_NE(get_ip_hash_node(*g, "1.2.3.4"), nullptr);
    EXPECT_EQ(get_ip_hash_node(*g, "::1"), nullptr);
    EXPECT_EQ(get_ip_hash_node(*g, "5.6.7.8"), nullptr);
    EXPECT_EQ(CountNodes(), 2u);
    EXPECT_EQ(g->stats.total_ip_entries, 2u);
}

TEST_F(IpTable, TruncateFreesRoomForNewAddresses)
{
    g->track_ip_requests_limit = 2;
    Record("1.1.1.1", kNow - 1000);
    Record("2.2.2.2", kNow);
    Record("3.3.3.3", kNow);
    ASSERT_EQ(g->stats.dropped_ip_entries, 1u);
    // Truncation lowers total_ip_entries, so an address dropped earlier fits now without another
    // drop being counted.
    truncate_ip_hash_table(*g, kNow);
    Record("3.3.3.3", kNow);
    EXPECT_NE(get_ip_hash_node(*g, "3.3.3.3"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 2u);
    EXPECT_EQ(g->stats.dropped_ip_entries, 1u);
}

TEST_F(IpTable, TruncateAgesAcrossThe32BitSignBoundary)
{
    // Ages are taken on the 32-bit stored values: 0x80000010 − 0x7ffffff0 = 32 across the sign
    // change, and 700 seconds still counts as expired.
    const time_t now = time_t{0x80000010};
    Record("1.1.1.1", time_t{0x7ffffff0}); // 32 seconds old, stored positive
    Record("2.2.2.2", now - 700);          // stored positive, expired
    Record("3.3.3.3", now);                // stored negative, fresh
    truncate_ip_hash_table(*g, now);
    EXPECT_NE(get_ip_hash_node(*g, "1.1.1.1"), nullptr);
    EXPECT_EQ(get_ip_hash_node(*g, "2.2.2.2"), nullptr);
    EXPECT_NE(get_ip_hash_node(*g, "3.3.3.3"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 2u);
}

TEST_F(IpTable, TruncateWithLifetimeZeroKeepsOnlyThisSecond)
{
    // Lifetime 0 removes every entry that is one second old or more.
    g->track_ip_requests_lifetime_sec = 0;
    Record("1.1.1.1", kNow);
    Record("2.2.2.2", kNow - 1);
    truncate_ip_hash_table(*g, kNow);
    EXPECT_NE(get_ip_hash_node(*g, "1.1.1.1"), nullptr);
    EXPECT_EQ(get_ip_hash_node(*g, "2.2.2.2"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
}

// Printed string lengths must match cJSON byte for byte, or the budget lies.
TEST(IpJsonLength, MatchesCjsonForEveryByteAndMixedTexts)
{
    // The texts cover quotes, backslashes, control bytes, DEL, high bytes and each single byte
    // from 1 to 255. JsonStringLength must equal cJSON's printed length, including the two quotes.
    std::vector<std::string> texts = {"", "1.2.3.4", "\"\"\\", "a\x01" "b\x1f" "c\x7f" "d\x80\xff",
                                      "\b\f\n\r\t", std::string(300, '"')};
    for (int byte = 1; byte < 256; ++byte) {
        texts.emplace_back(1, static_cast<char>(byte));
    }
    for (const std::string &text : texts) {
        cJSON *item = cJSON_CreateString(text.c_str());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(JsonStringLength(text.c_str()), Print(item).size()) << "text of " << text.size() << " bytes";
        cJSON_Delete(item);
    }
    // A null text counts as the two quotes of an empty string.
    EXPECT_EQ(JsonStringLength(nullptr), 2u);
}

TEST_F(IpTable, DumpWithoutRoomForTheFramingListsNothingButCountsTheOmitted)
{
    Record("1.2.3.4");
    Record("::1");
    g->stats.dropped_ip_entries = 2;
    // Below the framing's own cost no entry can be listed, so only the counters are added and
    // every stored entry counts as omitted.
    for (std::size_t budget : {std::size_t{0}, std::size_t{1}, kIpDumpFramingBytes - 1}) {
        EXPECT_EQ(Dump(1000, budget), R"({"total_ip_entries":2,"dropped_ip_entries":2,"omitted_ip_entries":2})")
            << budget;
    }
    // Only the framing fits: still no (empty) array.
    EXPECT_EQ(Dump(1000, kIpDumpFramingBytes), R"({"total_ip_entries":2,"dropped_ip_entries":2,"omitted_ip_entries":2})");
}

TEST_F(IpTable, AnEntryKeepsTheFirstAddressOfAListAtABoundedLength)
{
    // text recorded, text the entry keeps
    const std::pair<std::string, std::string> cases[] = {
        {"203.0.113.7, 10.0.0.1, 10.0.0.2", "203.0.113.7"},
        {"  2001:db8::7 ,10.0.0.1", "2001:db8::7"},
        {"198.51.100.9", "198.51.100.9"},
        {std::string(100000, 'x') + ", 10.0.0.1", std::string(kMaxAddressText, 'x')},
    };
    for (const auto &[sent, kept] : cases) {
        Record(sent.c_str());
        const ip_hash_node *node = get_ip_hash_node(*g, sent.c_str());
        ASSERT_NE(node, nullptr) << sent.substr(0, 40);
        EXPECT_EQ(std::string(node->ip), kept);
    }
    // Lists that differ in their first address are entries of their own.
    Record("192.0.2.1, 10.0.0.1");
    Record("192.0.2.2, 10.0.0.1");
    EXPECT_EQ(std::string(get_ip_hash_node(*g, "192.0.2.1")->ip), "192.0.2.1");
    EXPECT_EQ(std::string(get_ip_hash_node(*g, "192.0.2.2")->ip), "192.0.2.2");
    // Four entries from the cases above plus the two lists make six.
    EXPECT_EQ(g->stats.total_ip_entries, 6u);
}

TEST_F(IpTable, OmittedCountCoversEveryBucket)
{
    Record("0.0.0.0");
    Record("5.0.0.0");
    Record("1.2.3.4"); // bucket 985, past a limit of 10
    // With budget 0 every stored entry is counted as omitted, whatever its bucket, including 985.
    EXPECT_EQ(Dump(10, 0), R"({"total_ip_entries":3,"omitted_ip_entries":3})");
}

// Fills the table with ordinary addresses, one hostile text (unparseable, so
// it owns bucket 0) and timestamps of every sign and width, then dumps it
// under every budget from 0 to beyond its full size. Each cut must be the
// longest prefix of the full listing that fits, never exceed the budget, and
// account for every entry.
TEST_F(IpTable, DumpNeverExceedsTheByteBudgetAndAccountsForEveryEntry)
{
    std::string hostile = "\"\\\x01\x02\x1f\n\r\t\b\f\x7f\xc3\xa9\"";
    for (int i = 0; i < 40; ++i) {
        hostile += "\"\x1b\\";
    }
    // Stored with time 0xffffffff, which reads back as -1. Its long escaped text makes this
    // bucket-0 entry the costliest one in the listing.
    Record(hostile.c_str(), time_t{0xffffffff});
    const time_t stamps[] = {kNow, 0, 5, time_t{0x80000000}, time_t{0x7fffffff}, 123456};
    for (int i = 0; i < 60; ++i) {
        // Sixty IPv4 addresses and six timestamps of different signs and digit counts give entries
        // of varied printed size.
        std::string ip = "10.0." + std::to_string(i / 7) + "." + std::to_string(i * 3 % 256);
        Record(ip.c_str(), stamps[i % 6]);
    }
    Record("2001:db8::1");
    Record("::1");

    const uint32_t stored = CountNodes();
    for (uint32_t limit : {1000u, 30u, 1u}) {
        SCOPED_TRACE(limit);
        // The full listing holds min(stored, limit) entries, and the rest make up the omitted
        // count.
        const uint32_t in_range = std::min(stored, limit);
        ASSERT_GT(in_range, 0u);

        // The full listing and the cost of each of its prefixes.
        cJSON *full = cJSON_CreateObject();
        ip_hash_dump_table_to_json(*g, full, limit, kNoBudgetLimit);
        const cJSON *full_array = cJSON_GetObjectItemCaseSensitive(full, "ip_hash_table");
        ASSERT_NE(full_array, nullptr);
        ASSERT_EQ(static_cast<uint32_t>(cJSON_GetArraySize(full_array)), in_range);
        EXPECT_EQ(NumberOf(cJSON_GetObjectItemCaseSensitive(full, "omitted_ip_entries")), stored - in_range);
        std::vector<std::string> entries;
        for (const cJSON *e = full_array->child; e != nullptr; e = e->next) {
            entries.push_back(Print(e));
        }
        // prefix[k] is the cost of listing the first k entries. It starts from the framing less
        // one, then adds each entry with the one separator or closing bracket after it. prefix[0]
        // is 0, since no member is added without an entry.
        std::vector<std::size_t> prefix = {0};
        std::size_t running = kIpDumpFramingBytes - 1;
        for (const std::string &e : entries) {
            running += e.size() + 1; // the entry and the comma or bracket after it
            prefix.push_back(running);
        }
        cJSON_Delete(full);

        // Budgets run three bytes past the full cost so that the uncut case is covered too.
        for (std::size_t budget = 0; budget <= prefix.back() + 3; ++budget) {
            cJSON *object = cJSON_CreateObject();
            ip_hash_dump_table_to_json(*g, object, limit, budget);

            std::size_t expected_listed = 0;
            // The expected count is the longest prefix whose cost fits the budget.
            while (expected_listed + 1 < prefix.size() && prefix[expected_listed + 1] <= budget) {
                ++expected_listed;
            }

            cJSON *array = cJSON_DetachItemFromObjectCaseSensitive(object, "ip_hash_table");
            std::size_t listed = 0;
            std::size_t cost = 0;
            if (array != nullptr) {
                listed = static_cast<std::size_t>(cJSON_GetArraySize(array));
                // The cost is what the member adds to a printed object: comma, quoted key and
                // colon, then the array.
                cost = sizeof(",\"ip_hash_table\":") - 1 + Print(array).size();
                std::size_t index = 0;
                for (const cJSON *e = array->child; e != nullptr; e = e->next, ++index) {
                    ASSERT_EQ(Print(e), entries[index]) << "budget " << budget;
                }
                cJSON_Delete(array);
            }
            const cJSON *omitted = cJSON_GetObjectItemCaseSensitive(object, "omitted_ip_entries");
            const std::size_t omitted_count = static_cast<std::size_t>(NumberOf(omitted));
            const cJSON *total = cJSON_GetObjectItemCaseSensitive(object, "total_ip_entries");
            const double total_count = NumberOf(total);
            cJSON_Delete(object);

            // Every cut must fit the budget and be the longest fitting prefix, in the full
            // listing's order. It must also account for every stored entry as listed or omitted
            // and leave the total unchanged.
            ASSERT_LE(cost, budget);
            ASSERT_EQ(listed, expected_listed) << "budget " << budget;
            ASSERT_EQ(cost, prefix[listed]) << "budget " << budget;
            ASSERT_EQ(listed + omitted_count, stored) << "budget " << budget;
            ASSERT_EQ(total_count, g->stats.total_ip_entries) << "budget " << budget;
        }
    }
}

TEST_F(IpTable, AReportSizedBudgetHoldsAFullTableOfLongTexts)
{
    // A full default table of the longest IPv6 texts cannot fit the report;
    // the cut must still hold within the budget and say how much it left out.
    const std::size_t budget = 20000;
    char ip[64];
    for (uint32_t i = 0; i < 1000; ++i) {
        // Each text is a full eight-group IPv6 form with a distinct last group, so all 1000 are
        // separate entries.
        snprintf(ip, sizeof ip, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:%x", i + 1);
        Record(ip, time_t{0xfffffff0});
    }
    ASSERT_EQ(g->stats.total_ip_entries, 1000u);
    cJSON *object = cJSON_CreateObject();
    ip_hash_dump_table_to_json(*g, object, 1000, budget);
    cJSON *array = cJSON_DetachItemFromObjectCaseSensitive(object, "ip_hash_table");
    ASSERT_NE(array, nullptr);
    const std::size_t listed = static_cast<std::size_t>(cJSON_GetArraySize(array));
    EXPECT_LE(sizeof(",\"ip_hash_table\":") - 1 + Print(array).size(), budget);
    cJSON_Delete(array);
    const cJSON *omitted = cJSON_GetObjectItemCaseSensitive(object, "omitted_ip_entries");
    ASSERT_NE(omitted, nullptr);
    EXPECT_EQ(listed + static_cast<std::size_t>(NumberOf(omitted)), 1000u);
    // At least one entry fits in 20000 bytes, so the cut lists a non-empty prefix rather than
    // falling back to counters alone.
    EXPECT_GT(listed, 0u);
    cJSON_Delete(object);
}

} // namespace
