// The per-thread table of recent client addresses: a fixed-size chained hash
// table in persistent memory (malloc/free) that remembers when each address
// was last seen, and its part of the module report. Plain logic: every
// function takes the thread's globals record, and the current time where it
// matters, so it runs and is tested without PHP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/globals.h"

struct cJSON;

struct ip_hash_node {
    uint64_t key_low;   // address bytes 0-7, byte 0 least significant
    uint64_t key_high;  // address bytes 8-15
    char *ip;           // the text as first recorded, persistent copy
    int32_t timestamp;  // Unix time of the last sighting, truncated to 32 bits
    uint32_t action;    // always 0; reported as "action"
    ip_hash_node *next; // next node of the same bucket, or null
};

// A 128-bit address key.
struct IpKey {
    uint64_t low;
    uint64_t high;
};

// The key of an address text: text containing ':' is read as IPv6, any other
// as IPv4; the address bytes form a little-endian number. Text that does not
// parse (and a null text) gives key 0.
IpKey get_ip_hash_index(const char *ip);

// The bucket of a key: the full 128-bit key modulo `buckets`. A count of 0
// has no bucket; 0 is returned, and callers must not index with it.
uint32_t BucketOf(IpKey key, uint32_t buckets);

// Allocates `track_ip_requests_hash_limit` empty buckets, records that count
// in `ip_hash_buckets` and sets `total_ip_entries` to 0. A table still held
// is released first. With a count of 0 no array is allocated.
void initialize_ip_hash_table(VelkorGlobals &g);

// Releases every node, its text and the bucket array; the table becomes null
// with 0 buckets and `total_ip_entries` 0. `dropped_ip_entries` is kept.
void free_ip_hash_table(VelkorGlobals &g);

// The only way to change the bucket count of a live table: when `buckets`
// differs from the current setting (or from the count the array was made
// with), the table is freed, the setting stored and an empty table made.
// All entries are then lost; `dropped_ip_entries` is kept.
void ResizeIpHashTable(VelkorGlobals &g, uint32_t buckets);

// The longest address text an entry keeps: an IPv6 address with an IPv4
// tail ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") is 45 bytes.
inline constexpr std::size_t kMaxAddressText = 45;

// Records one sighting of `ip` at `now`: a known address gets its timestamp
// refreshed (its stored text is kept), a new one is added at the head of its
// bucket unless the table already holds `track_ip_requests_limit` entries,
// in which case it is counted in `dropped_ip_entries`. Only the first
// address of a list ("client, proxy") counts, trimmed, and at most
// kMaxAddressText bytes of it are kept; lookups read `ip` the same way.
void insert_or_update_ip_hash_table(VelkorGlobals &g, const char *ip, time_t now);

// The node whose key equals that of `ip`, or null.
ip_hash_node *get_ip_hash_node(VelkorGlobals &g, const char *ip);

// Removes the entries older than `track_ip_requests_lifetime_sec` at `now`
// and stores the number of remaining entries in `total_ip_entries`.
void truncate_ip_hash_table(VelkorGlobals &g, time_t now);

// Bytes the "ip_hash_table" member costs around its entries in the printed
// report: `,"ip_hash_table":[` and `]`.
inline constexpr std::size_t kIpDumpFramingBytes = 19;

// Adds the table to `object` (the report's "stats" object): at most `limit`
// entries as the array "ip_hash_table" (buckets in order, newest first
// within a bucket), then the non-zero counters "total_ip_entries",
// "dropped_ip_entries" and "omitted_ip_entries". The array, printed
// unformatted with its leading comma, never takes more than `byte_budget`
// bytes; every entry not listed (past the limit, or not fitting) is counted
// in "omitted_ip_entries", so the listed and the omitted make the whole
// table. A `limit` of 0 adds nothing at all.
void ip_hash_dump_table_to_json(VelkorGlobals &g, cJSON *object, uint32_t limit,
                                std::size_t byte_budget);

// The length of `text` as cJSON's unformatted printer writes it, both quotes
// included. A null text prints as "".
std::size_t JsonStringLength(const char *text);
