#include "iptrack/ip_table.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "report/json_helpers.h"

namespace {

// The address bytes as one little-endian number: byte 0 is the least
// significant, bytes 0-7 fill the low half and bytes 8-15 the high half.
IpKey KeyFromBytes(const unsigned char *bytes, std::size_t count)
{
    IpKey key{0, 0};
    for (std::size_t i = 0; i < count && i < 16; ++i) {
        uint64_t byte = bytes[i];
        if (i < 8) {
            key.low |= byte << (8 * i);
        } else {
            key.high |= byte << (8 * (i - 8));
        }
    }
    return key;
}

// The part of a client address text the table keeps: the first address of
// an X-Forwarded-For list ("client, proxy1, proxy2"), white space trimmed,
// at most kMaxAddressText bytes. An entry's size is then bounded whatever
// a client sends, and lists that differ in their first address are
// different entries.
const char *FirstAddress(const char *text, char (&out)[kMaxAddressText + 1])
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    std::size_t length = std::strcspn(text, ",");
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) {
        --length;
    }
    if (length > kMaxAddressText) {
        length = kMaxAddressText;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

bool SameKey(IpKey key, const ip_hash_node *node)
{
    return node->key_low == key.low && node->key_high == key.high;
}

void ReleaseNode(ip_hash_node *node)
{
    free(node->ip);
    free(node);
}

// A table without buckets (N = 0 from the settings, or an array that could
// not be allocated) is never indexed: recording is skipped, lookups find
// nothing and the dump carries only the counters.
bool HasBuckets(const VelkorGlobals &g)
{
    return g.ip_hash_table != nullptr && g.ip_hash_buckets != 0;
}

// Characters a number takes in cJSON's output. Whole numbers that fit an
// int print with "%d", larger whole numbers with "%1.15g", which for any
// 32-bit value writes the same digits.
std::size_t NumberLength(long long value)
{
    return static_cast<std::size_t>(snprintf(nullptr, 0, "%lld", value));
}

// The printed length of one entry: {"ip":...,"timestamp":...,"action":...}.
std::size_t EntryLength(const ip_hash_node *node)
{
    constexpr std::size_t kFixed = sizeof("{\"ip\":") - 1 + sizeof(",\"timestamp\":") - 1 +
                                   sizeof(",\"action\":") - 1 + sizeof("}") - 1;
    return kFixed + JsonStringLength(node->ip) + NumberLength(node->timestamp) +
           NumberLength(node->action);
}

cJSON *EntryToJson(const ip_hash_node *node)
{
    cJSON *entry = cJSON_CreateObject();
    if (entry == nullptr) {
        return nullptr;
    }
    if (cJSON_AddStringToObject(entry, "ip", node->ip) == nullptr ||
        AddIntegerToObject(entry, "timestamp", node->timestamp) == nullptr ||
        AddIntegerToObject(entry, "action", node->action) == nullptr) {
        cJSON_Delete(entry);
        return nullptr;
    }
    return entry;
}

} // namespace

IpKey get_ip_hash_index(const char *ip)
{
    if (ip == nullptr) {
        return IpKey{0, 0};
    }
    if (strchr(ip, ':') != nullptr) {
        in6_addr address;
        if (inet_pton(AF_INET6, ip, &address) != 1) {
            return IpKey{0, 0};
        }
        return KeyFromBytes(address.s6_addr, sizeof(address.s6_addr));
    }
    unsigned char address[sizeof(in_addr)];
    if (inet_pton(AF_INET, ip, address) != 1) {
        return IpKey{0, 0};
    }
    return KeyFromBytes(address, sizeof(address));
}

uint32_t BucketOf(IpKey key, uint32_t buckets)
{
    if (buckets == 0) {
        return 0;
    }
    unsigned __int128 value = (static_cast<unsigned __int128>(key.high) << 64) | key.low;
    return static_cast<uint32_t>(value % buckets);
}

void initialize_ip_hash_table(VelkorGlobals &g)
{
    if (g.ip_hash_table != nullptr) {
        free_ip_hash_table(g);
    }
    g.ip_hash_table = nullptr;
    g.ip_hash_buckets = 0;
    g.stats.total_ip_entries = 0;
    uint32_t buckets = g.track_ip_requests_hash_limit;
    if (buckets == 0) {
        return;
    }
    // An agent can ask for any count; if the array cannot be had the table
    // simply stays without buckets rather than taking the process down.
    auto **table = static_cast<ip_hash_node **>(calloc(buckets, sizeof(ip_hash_node *)));
    if (table == nullptr) {
        return;
    }
    g.ip_hash_table = table;
    g.ip_hash_buckets = buckets;
}

void free_ip_hash_table(VelkorGlobals &g)
{
    if (g.ip_hash_table != nullptr) {
        for (uint32_t i = 0; i < g.ip_hash_buckets; ++i) {
            ip_hash_node *node = g.ip_hash_table[i];
            while (node != nullptr) {
                ip_hash_node *next = node->next;
                ReleaseNode(node);
                node = next;
            }
        }
        free(g.ip_hash_table);
    }
    g.ip_hash_table = nullptr;
    g.ip_hash_buckets = 0;
    g.stats.total_ip_entries = 0;
}

void ResizeIpHashTable(VelkorGlobals &g, uint32_t buckets)
{
    if (buckets == g.track_ip_requests_hash_limit && buckets == g.ip_hash_buckets) {
        return;
    }
    // Indexing must always use the count the array was made with, so the
    // count never changes under a live table.
    free_ip_hash_table(g);
    g.track_ip_requests_hash_limit = buckets;
    initialize_ip_hash_table(g);
}

void insert_or_update_ip_hash_table(VelkorGlobals &g, const char *ip, time_t now)
{
    // N = 0: nothing is stored and nothing counted as dropped, since no
    // address was refused for lack of room.
    if (!HasBuckets(g)) {
        return;
    }
    // A missing address is recorded like an empty one: it does not parse.
    char first[kMaxAddressText + 1];
    ip = FirstAddress(ip != nullptr ? ip : "", first);
    int32_t stamp = static_cast<int32_t>(static_cast<uint32_t>(now));
    IpKey key = get_ip_hash_index(ip);
    ip_hash_node **head = &g.ip_hash_table[BucketOf(key, g.ip_hash_buckets)];
    for (ip_hash_node *node = *head; node != nullptr; node = node->next) {
        if (SameKey(key, node)) {
            node->timestamp = stamp;
            return;
        }
    }
    if (g.stats.total_ip_entries >= g.track_ip_requests_limit) {
        ++g.stats.dropped_ip_entries;
        return;
    }
    auto *node = static_cast<ip_hash_node *>(malloc(sizeof(ip_hash_node)));
    char *text = strdup(ip);
    if (node == nullptr || text == nullptr) {
        free(node);
        free(text);
        return;
    }
    node->key_low = key.low;
    node->key_high = key.high;
    node->ip = text;
    node->timestamp = stamp;
    node->action = 0;
    node->next = *head;
    *head = node;
    ++g.stats.total_ip_entries;
}

ip_hash_node *get_ip_hash_node(VelkorGlobals &g, const char *ip)
{
    if (!HasBuckets(g)) {
        return nullptr;
    }
    char first[kMaxAddressText + 1];
    IpKey key = get_ip_hash_index(FirstAddress(ip != nullptr ? ip : "", first));
    for (ip_hash_node *node = g.ip_hash_table[BucketOf(key, g.ip_hash_buckets)]; node != nullptr;
         node = node->next) {
        if (SameKey(key, node)) {
            return node;
        }
    }
    return nullptr;
}

void truncate_ip_hash_table(VelkorGlobals &g, time_t now)
{
    if (!HasBuckets(g)) {
        g.stats.total_ip_entries = 0;
        return;
    }
    uint32_t current = static_cast<uint32_t>(now);
    uint32_t remaining = 0;
    for (uint32_t i = 0; i < g.ip_hash_buckets; ++i) {
        ip_hash_node **link = &g.ip_hash_table[i];
        while (*link != nullptr) {
            ip_hash_node *node = *link;
            // Unsigned 32-bit age, so a clock past 2038 still ages entries.
            uint32_t age = current - static_cast<uint32_t>(node->timestamp);
            if (age > g.track_ip_requests_lifetime_sec) {
                *link = node->next;
                ReleaseNode(node);
            } else {
                ++remaining;
                link = &node->next;
            }
        }
    }
    // The count that remains, not the count examined: recording compares it
    // with the entry limit, and removed entries must free their room.
    g.stats.total_ip_entries = remaining;
}

void ip_hash_dump_table_to_json(VelkorGlobals &g, cJSON *object, uint32_t limit,
                                std::size_t byte_budget)
{
    if (limit == 0) {
        return;
    }
    // The report must fit the print area whatever the table holds, so the
    // array is cut at `byte_budget` bytes of printed text, and at `limit`
    // entries. Listing stops at the first entry that does not fit (no
    // hunting for smaller ones later), keeping the listed part in the usual
    // order; every entry after it is counted as omitted.
    uint32_t range = HasBuckets(g) ? g.ip_hash_buckets : 0;
    bool room = byte_budget >= kIpDumpFramingBytes;
    std::size_t used = kIpDumpFramingBytes;
    uint32_t listed = 0;
    uint32_t omitted = 0;
    cJSON *array = nullptr;
    for (uint32_t i = 0; i < range; ++i) {
        for (const ip_hash_node *node = g.ip_hash_table[i]; node != nullptr; node = node->next) {
            if (room && listed == limit) {
                room = false;
            }
            if (room) {
                std::size_t cost = EntryLength(node) + (listed != 0 ? 1 : 0);
                if (cost <= byte_budget - used) {
                    if (array == nullptr) {
                        array = cJSON_CreateArray();
                    }
                    cJSON *entry = array != nullptr ? EntryToJson(node) : nullptr;
                    if (entry != nullptr) {
                        cJSON_AddItemToArray(array, entry);
                        used += cost;
                        ++listed;
                        continue;
                    }
                }
                room = false;
            }
            ++omitted;
        }
    }
    if (array != nullptr) {
        if (listed != 0) {
            cJSON_AddItemToObject(object, "ip_hash_table", array);
        } else {
            cJSON_Delete(array);
        }
    }
    cJSON_AddNumberNonZeroToObject(object, "total_ip_entries", g.stats.total_ip_entries);
    cJSON_AddNumberNonZeroToObject(object, "dropped_ip_entries", g.stats.dropped_ip_entries);
    cJSON_AddNumberNonZeroToObject(object, "omitted_ip_entries", omitted);
}

std::size_t JsonStringLength(const char *text)
{
    std::size_t length = 2;
    if (text == nullptr) {
        return length;
    }
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        switch (*p) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            length += 2;
            break;
        default:
            length += *p < 0x20 ? 6 : 1;
            break;
        }
    }
    return length;
}
