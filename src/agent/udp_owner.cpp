/*
 * Counts, from one kernel UDP socket table, the sockets on the target port that a datagram to the
 * target would reach, and those owned by a uid that is not allowed. StartUdpTableScan resets a
 * scan. FeedUdpTable then takes the table in pieces of any size and rebuilds each line in the
 * scan's buffer. FinishUdpTable takes a last line that has no newline. Each whole line goes
 * through TakeLine, which adds to scan.owners.
 */
#include "agent/udp_owner.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Fields of a table line, counted from 0: "sl", the local address and
// port, the remote address and port, the state, the queues, the timer,
// the retransmissions, then the owner's uid.
constexpr int kLocalField = 1;
// With the fields listed above, the uid sits at index 7 because the two queues count as one field
// and the timer as one.
constexpr int kUidField = 7;

struct Field {
    const char *text;
    std::size_t length;
};

// Finds field `index` of the space-separated line.
bool FieldAt(const char *line, std::size_t length, int index, Field *out)
{
    std::size_t i = 0;
    for (int n = 0;; n++) {
        while (i < length && line[i] == ' ') {
            i++;
        }
        std::size_t start = i;
        while (i < length && line[i] != ' ') {
            i++;
        }
        // An empty token means the line ended before field `index`, so a line that is too short
        // gives false.
        if (i == start) {
            return false;
        }
        if (n == index) {
            *out = {line + start, i - start};
            return true;
        }
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Exactly `digits` hexadecimal digits.
bool ParseHex(const char *text, std::size_t digits, uint32_t *out)
{
    // Callers pass 4 or 8 digits, so the value always fits in 32 bits; "1F90" gives 8080.
    uint32_t value = 0;
    for (std::size_t i = 0; i < digits; i++) {
        int d = HexDigit(text[i]);
        if (d < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(d);
    }
    *out = value;
    return true;
}

bool ParseUid(const Field &field, uid_t *out)
{
    if (field.length == 0 || field.length > 10) {
        return false;
    }
    // Ten digits at most keep the 64-bit sum from overflowing; a value past 32 bits, such as
    // 4294967296, is then refused.
    uint64_t value = 0;
    for (std::size_t i = 0; i < field.length; i++) {
        char c = field.text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xffffffffu) {
        return false;
    }
    *out = static_cast<uid_t>(value);
    return true;
}

// The table prints each 32-bit word of an address as the value it has in
// memory, so the words compare with in_addr and in6_addr words directly.
bool ReachesV4(const uint32_t *words, uint32_t target)
{
    return words[0] == 0 || target == 0 || words[0] == target;
}

bool ReachesV6(const uint32_t *words, uint32_t target)
{
    // Only the wildcard and IPv4-mapped addresses, whose first 64 bits are zero, can take an IPv4
    // datagram; ::1 matches neither case below.
    if (words[0] != 0 || words[1] != 0) {
        return false;
    }
    bool wildcard = words[2] == 0 && words[3] == 0;
    bool mapped = words[2] == htonl(0x0000ffff) && (target == 0 || words[3] == target);
    return wildcard || mapped;
}

void TakeLine(UdpTableScan &scan, const char *line, std::size_t length)
{
    uid_t uid = 0;
    if (!UdpEntryReachesTarget(line, length, scan.v6, scan.target, &uid)) {
        return;
    }
    scan.owners.bound++;
    if (!AgentUidAllowed(*scan.allowed, uid)) {
        // The post-increment keeps the uid of the first refused socket only.
        if (scan.owners.refused++ == 0) {
            scan.owners.refused_uid = uid;
        }
    }
}

} // namespace

bool UdpEntryReachesTarget(const char *line, std::size_t length, bool v6, const UdpTarget &target, uid_t *uid)
{
    Field local;
    Field owner;
    if (!FieldAt(line, length, kLocalField, &local) || !FieldAt(line, length, kUidField, &owner)) {
        return false;
    }
    const std::size_t address_digits = v6 ? 32 : 8;
    uint32_t words[4];
    uint32_t port = 0;
    // The local field must be exactly the address digits, a ':' and four port digits, 13
    // characters for IPv4 and 37 for IPv6. The port is compared before the address is parsed.
    if (local.length != address_digits + 5 || local.text[address_digits] != ':' ||
        !ParseHex(local.text + address_digits + 1, 4, &port) || port != target.port) {
        return false;
    }
    for (std::size_t w = 0; w < address_digits / 8; w++) {
        if (!ParseHex(local.text + w * 8, 8, &words[w])) {
            return false;
        }
    }
    bool reaches = v6 ? ReachesV6(words, target.address) : ReachesV4(words, target.address);
    return reaches && ParseUid(owner, uid);
}

void StartUdpTableScan(UdpTableScan &scan, const UdpTarget &target, const AgentUids &allowed, bool v6)
{
    scan.target = target;
    scan.allowed = &allowed;
    scan.v6 = v6;
    scan.overlong = false;
    scan.held = 0;
    scan.owners = UdpPortOwners{};
}

void FeedUdpTable(UdpTableScan &scan, const char *bytes, std::size_t length)
{
    while (length > 0) {
        const char *newline = static_cast<const char *>(std::memchr(bytes, '\n', length));
        std::size_t piece = newline ? static_cast<std::size_t>(newline - bytes) : length;
        // A line is kept only while it fits the 256-byte buffer. A longer one stays marked
        // overlong until its newline, and its bytes are dropped.
        if (!scan.overlong && piece <= sizeof scan.line - scan.held) {
            std::memcpy(scan.line + scan.held, bytes, piece);
            scan.held += piece;
        } else {
            scan.overlong = true;
        }
        if (!newline) {
            // With no newline yet, the held head waits for the next piece, so a line split across
            // two reads is joined.
            return;
        }
        if (!scan.overlong) {
            TakeLine(scan, scan.line, scan.held);
        }
        scan.held = 0;
        scan.overlong = false;
        bytes += piece + 1;
        length -= piece + 1;
    }
}

void FinishUdpTable(UdpTableScan &scan)
{
    if (!scan.overlong && scan.held > 0) {
        TakeLine(scan, scan.line, scan.held);
    }
    scan.held = 0;
    scan.overlong = false;
}

bool IsLoopbackOrAnyAddress(uint32_t address)
{
    uint32_t host = ntohl(address);
    return host == 0 || (host >> 24) == 127;
}
