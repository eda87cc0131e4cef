// The client address table: a sequence of operations decoded from the
// input, run against the table and against a plain model of it, compared
// after every step that changes the table (after a recording, the bucket
// of the address; after anything else, the whole table).
//
// Operations (one byte, then its arguments):
//   0  record an IPv4 address (4 bytes)        5  expire entries at the clock
//   1  record an IPv6 address (16 bytes)       6  change the bucket count (2 bytes)
//   2  record any text (length byte, bytes)    7  set the entry limit (1 byte) and
//   3  record a text of the tests (1 byte)        the lifetime (2 bytes)
//   4  move the clock (4 bytes, signed)        8  dump into a report (limit 2 bytes,
//   9  thread end and start: free, initialize     room 2 bytes)
//
// What must hold: the table holds exactly the model's entries, in the
// model's order (buckets in order, newest first within a bucket), each in
// the bucket of its key and with the key of its text; the entry count is
// the number of nodes and an address is never added past the entry limit;
// an address read from its bytes has the key of those bytes; an entry
// keeps the first address of a list, trimmed and cut at its bound; a dump
// never takes more than its room or its limit, lists the longest prefix of
// the table's entries that fits them and counts every other entry as
// omitted; nothing leaks once the table is freed.
#include <algorithm>
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "iptrack/ip_table.h"
#include "support/fuzz_support.h"

namespace {

constexpr time_t kStart = 1700000000;
constexpr std::size_t kMaxOperations = 512;
constexpr uint32_t kMaxBuckets = 2048;

// Texts from the tests: addresses that share a bucket, that do not parse,
// that are written in more than one way, that need escaping when printed.
const char *const kTexts[] = {
    "1.2.3.4", "127.0.0.1", "::1", "2001:db8::1", "not an address", "also not one", "", "::ffff:1.2.3.4",
    "0.0.0.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1.2.3.4, 5.6.7.8", "232.3.0.0", "208.7.0.0",
    "\"\\\x01\n\x7f", "0:0::1", "2001:DB8:0::1",
};

struct Entry {
    IpKey key;
    std::string text;
    int32_t stamp;
    uint64_t order;  // of recording: later is newer
};

struct Model {
    std::vector<Entry> entries;
    uint64_t next_order = 0;
    uint32_t dropped = 0;
};

bool Same(IpKey a, IpKey b)
{
    return a.low == b.low && a.high == b.high;
}

int32_t StampOf(time_t now)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now));
}

bool HasBuckets(const VelkorGlobals &g)
{
    return g.ip_hash_table != nullptr && g.ip_hash_buckets != 0;
}

// The model's entries in the order the table keeps them.
std::vector<const Entry *> Listing(const Model &model, uint32_t buckets)
{
    std::vector<std::pair<uint32_t, const Entry *>> keyed;
    for (const Entry &e : model.entries) {
        keyed.emplace_back(BucketOf(e.key, buckets), &e);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second->order > b.second->order;
    });
    std::vector<const Entry *> list;
    for (const auto &k : keyed) {
        list.push_back(k.second);
    }
    return list;
}

// What the table keeps of a recorded text: the part before the first comma,
// without the spaces and tabs around it, at most kMaxAddressText bytes.
std::string Kept(const char *text)
{
    std::string s(text);
    s = s.substr(0, s.find(','));
    std::size_t first = s.find_first_not_of(" \t");
    s = first == std::string::npos ? std::string() : s.substr(first);
    s = s.substr(0, s.find_last_not_of(" \t") + 1);
    return s.substr(0, kMaxAddressText);
}

void Record(VelkorGlobals &g, Model &model, const char *raw, time_t now)
{
    const std::string kept = Kept(raw);
    const char *text = kept.c_str();
    uint32_t before = g.stats.total_ip_entries;
    insert_or_update_ip_hash_table(g, raw, now);
    uint32_t after = g.stats.total_ip_entries;
    if (after > before) {
        FUZZ_CHECK(after == before + 1);
        FUZZ_CHECK(after <= g.track_ip_requests_limit);
    }
    if (!HasBuckets(g)) {
        return;
    }
    IpKey key = get_ip_hash_index(text);
    for (Entry &e : model.entries) {
        if (Same(e.key, key)) {
            e.stamp = StampOf(now);
            return;
        }
    }
    if (model.entries.size() >= g.track_ip_requests_limit) {
        model.dropped++;
        return;
    }
    model.entries.push_back(Entry{key, text, StampOf(now), model.next_order++});
}


void Expire(VelkorGlobals &g, Model &model, time_t now)
{
    truncate_ip_hash_table(g, now);
    std::vector<Entry> kept;
    for (const Entry &e : model.entries) {
        uint32_t age = static_cast<uint32_t>(now) - static_cast<uint32_t>(e.stamp);
        if (age <= g.track_ip_requests_lifetime_sec) {
            kept.push_back(e);
        }
    }
    model.entries.swap(kept);
}

// After a recording only the address's bucket can have changed: its chain
// is compared with the model's entries of that bucket.
void CheckBucket(const VelkorGlobals &g, const Model &model, const char *text)
{
    FUZZ_CHECK(g.stats.total_ip_entries == model.entries.size());
    FUZZ_CHECK(g.stats.dropped_ip_entries == model.dropped);
    if (!HasBuckets(g)) {
        return;
    }
    uint32_t bucket = BucketOf(get_ip_hash_index(text), g.ip_hash_buckets);
    std::vector<const Entry *> expected;
    for (const Entry *e : Listing(model, g.ip_hash_buckets)) {
        if (BucketOf(e->key, g.ip_hash_buckets) == bucket) {
            expected.push_back(e);
        }
    }
    std::size_t index = 0;
    for (const ip_hash_node *node = g.ip_hash_table[bucket]; node; node = node->next) {
        FUZZ_CHECK(Same(get_ip_hash_index(node->ip), IpKey{node->key_low, node->key_high}));
        FUZZ_CHECK(index < expected.size());
        const Entry &e = *expected[index++];
        FUZZ_CHECK(Same(e.key, IpKey{node->key_low, node->key_high}));
        FUZZ_CHECK(e.text == node->ip);
        FUZZ_CHECK(e.stamp == node->timestamp);
    }
    FUZZ_CHECK(index == expected.size());
}

void RecordAndCheck(VelkorGlobals &g, Model &model, const char *text, time_t now)
{
    Record(g, model, text, now);
    CheckBucket(g, model, Kept(text).c_str());
}

// The whole table against the model.
void CheckTable(const VelkorGlobals &g, const Model &model)
{
    FUZZ_CHECK(g.stats.total_ip_entries == model.entries.size());
    FUZZ_CHECK(g.stats.dropped_ip_entries == model.dropped);
    if (!HasBuckets(g)) {
        FUZZ_CHECK(model.entries.empty());
        return;
    }
    std::vector<const Entry *> expected = Listing(model, g.ip_hash_buckets);
    std::size_t index = 0;
    for (uint32_t i = 0; i < g.ip_hash_buckets; ++i) {
        for (const ip_hash_node *node = g.ip_hash_table[i]; node; node = node->next) {
            IpKey key{node->key_low, node->key_high};
            FUZZ_CHECK(BucketOf(key, g.ip_hash_buckets) == i);
            FUZZ_CHECK(node->action == 0);
            FUZZ_CHECK(index < expected.size());
            const Entry &e = *expected[index++];
            FUZZ_CHECK(Same(e.key, key));
            FUZZ_CHECK(e.text == node->ip);
            FUZZ_CHECK(e.stamp == node->timestamp);
        }
    }
    FUZZ_CHECK(index == expected.size());
}

long long NumberOf(const cJSON *item)
{
    if (!item) {
        return 0;
    }
    return cJSON_IsRaw(item) ? std::strtoll(item->valuestring, nullptr, 10)
                             : static_cast<long long>(item->valuedouble);
}

std::size_t PrintedLength(const cJSON *item)
{
    char *printed = cJSON_PrintUnformatted(item);
    FUZZ_CHECK(printed != nullptr);
    std::size_t length = std::strlen(printed);
    cJSON_free(printed);
    return length;
}

// An entry's printed length, {"ip":...,"timestamp":...,"action":0}, counted
// here byte by byte as cJSON escapes a string; the whole printed array is
// compared with the sum, so this count is checked against cJSON as well.
std::size_t EntryLength(const Entry &e)
{
    std::size_t length = sizeof("{\"ip\":,\"timestamp\":,\"action\":0}") - 1 + 2;
    for (unsigned char c : e.text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            length += 2;
        } else {
            length += c < 0x20 ? 6 : 1;
        }
    }
    char digits[16];
    return length + static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%d", e.stamp));
}

void CheckDump(VelkorGlobals &g, const Model &model, uint32_t limit, std::size_t room)
{
    cJSON *object = cJSON_CreateObject();
    ip_hash_dump_table_to_json(g, object, limit, room);
    if (limit == 0) {
        FUZZ_CHECK(object->child == nullptr);
        cJSON_Delete(object);
        return;
    }
    std::vector<const Entry *> in_range;
    if (HasBuckets(g)) {
        in_range = Listing(model, g.ip_hash_buckets);
    }
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(object, "ip_hash_table");
    std::size_t listed = 0;
    // `,"ip_hash_table":[` and `]`, then the entries and their commas.
    std::size_t cost = kIpDumpFramingBytes;
    if (array) {
        FUZZ_CHECK(cJSON_IsArray(array));
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, array)
        {
            FUZZ_CHECK(listed < in_range.size());
            const Entry &e = *in_range[listed];
            FUZZ_CHECK(e.text == cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "ip")));
            FUZZ_CHECK(NumberOf(cJSON_GetObjectItemCaseSensitive(item, "timestamp")) == e.stamp);
            FUZZ_CHECK(NumberOf(cJSON_GetObjectItemCaseSensitive(item, "action")) == 0);
            cost += EntryLength(e) + (listed ? 1 : 0);
            listed++;
        }
        FUZZ_CHECK(listed > 0);
        FUZZ_CHECK(sizeof(",\"ip_hash_table\":") - 1 + PrintedLength(array) == cost);
        FUZZ_CHECK(cost <= room);
    }
    // The first entry left out would not have fitted, or was past the limit.
    FUZZ_CHECK(listed <= limit);
    if (listed < in_range.size() && listed < limit && room >= kIpDumpFramingBytes) {
        FUZZ_CHECK(cost + EntryLength(*in_range[listed]) + (listed ? 1 : 0) > room);
    }
    const cJSON *omitted = cJSON_GetObjectItemCaseSensitive(object, "omitted_ip_entries");
    FUZZ_CHECK(!omitted || NumberOf(omitted) > 0);
    FUZZ_CHECK(listed + static_cast<std::size_t>(NumberOf(omitted)) == in_range.size());
    const cJSON *total = cJSON_GetObjectItemCaseSensitive(object, "total_ip_entries");
    FUZZ_CHECK((total != nullptr) == !model.entries.empty());
    FUZZ_CHECK(static_cast<std::size_t>(NumberOf(total)) == model.entries.size());
    const cJSON *dropped = cJSON_GetObjectItemCaseSensitive(object, "dropped_ip_entries");
    FUZZ_CHECK((dropped != nullptr) == (model.dropped != 0));
    FUZZ_CHECK(NumberOf(dropped) == model.dropped);
    cJSON_Delete(object);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::InputReader input(data, size);
    auto *g = static_cast<VelkorGlobals *>(std::calloc(1, sizeof(VelkorGlobals)));
    // As a settings document without address members leaves it.
    g->track_ip_requests_hash_limit = 1000;
    g->track_ip_requests_limit = 1000;
    g->track_ip_requests_lifetime_sec = 600;
    initialize_ip_hash_table(*g);
    Model model;
    time_t now = kStart;

    for (std::size_t step = 0; step < kMaxOperations && !input.empty(); ++step) {
        switch (input.Byte() % 10) {
        case 0: {
            unsigned char bytes[4];
            for (unsigned char &b : bytes) {
                b = input.Byte();
            }
            char text[INET_ADDRSTRLEN];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
            IpKey key = get_ip_hash_index(text);
            FUZZ_CHECK(key.high == 0);
            FUZZ_CHECK(key.low == (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint64_t{bytes[3]} << 24));
            RecordAndCheck(*g, model, text, now);
            break;
        }
        case 1: {
            unsigned char bytes[16];
            for (unsigned char &b : bytes) {
                b = input.Byte();
            }
            char text[INET6_ADDRSTRLEN];
            FUZZ_CHECK(inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr);
            IpKey key = get_ip_hash_index(text);
            uint64_t low = 0, high = 0;
            for (int i = 7; i >= 0; --i) {
                low = low << 8 | bytes[i];
                high = high << 8 | bytes[8 + i];
            }
            FUZZ_CHECK(key.low == low && key.high == high);
            RecordAndCheck(*g, model, text, now);
            break;
        }
        case 2: {
            std::string text = input.Bytes(input.Byte() % 65);
            RecordAndCheck(*g, model, text.c_str(), now);
            break;
        }
        case 3:
            RecordAndCheck(*g, model, kTexts[input.Byte() % (sizeof kTexts / sizeof kTexts[0])], now);
            break;
        case 4:
            now += static_cast<int32_t>(input.U32());
            break;
        case 5:
            Expire(*g, model, now);
            CheckTable(*g, model);
            break;
        case 6: {
            uint32_t buckets = input.U16() % (kMaxBuckets + 1);
            bool same = buckets == g->track_ip_requests_hash_limit && buckets == g->ip_hash_buckets;
            ResizeIpHashTable(*g, buckets);
            FUZZ_CHECK(g->track_ip_requests_hash_limit == buckets);
            FUZZ_CHECK(g->ip_hash_buckets == buckets);
            if (!same) {
                model.entries.clear();
            }
            CheckTable(*g, model);
            break;
        }
        case 7:
            g->track_ip_requests_limit = input.Byte();
            g->track_ip_requests_lifetime_sec = input.U16();
            break;
        case 8: {
            uint32_t limit = input.U16();
            std::size_t room = input.U16();
            CheckDump(*g, model, limit == 0xffff ? UINT32_MAX : limit, room);
            CheckTable(*g, model);
            break;
        }
        default:
            free_ip_hash_table(*g);
            FUZZ_CHECK(g->ip_hash_table == nullptr && g->stats.total_ip_entries == 0);
            initialize_ip_hash_table(*g);
            model.entries.clear();
            CheckTable(*g, model);
            break;
        }
    }
    CheckTable(*g, model);
    free_ip_hash_table(*g);
    FUZZ_CHECK(g->ip_hash_table == nullptr && g->ip_hash_buckets == 0);
    std::free(g);
    return 0;
}
