// Who would receive a datagram sent to the agent's UDP address: a reading
// of the kernel's socket tables (/proc/net/udp and /proc/net/udp6), which
// give the owner's uid of every bound UDP socket. UDP itself proves nothing
// about its peer, so this is how the module tells the agent from another
// local user who bound the port while the agent was down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "agent/agent_peer.h"

// The agent's address as the tables print it: the IPv4 address as the
// 32-bit value it has in memory (in_addr::s_addr), the port in host order.
struct UdpTarget {
    uint32_t address;
    uint16_t port;
};

// What the tables say about the sockets on the target's port that a
// datagram to the target can reach: bound to its address, to a wildcard
// (0.0.0.0, or :: on a dual-stack socket), or to its IPv4-mapped IPv6 form.
// A target of 0.0.0.0 (which the kernel delivers locally) takes every
// IPv4-reachable socket on the port.
struct UdpPortOwners {
    uint32_t bound;
    // Sockets among them whose owner is not an allowed uid, and the first
    // such owner.
    uint32_t refused;
    uid_t refused_uid;
};

// Splits a table into lines as it arrives in pieces of any size. A line
// longer than the kernel ever writes is skipped whole.
struct UdpTableScan {
    UdpTarget target;
    const AgentUids *allowed;
    bool v6;
    bool overlong;
    std::size_t held;
    char line[256];
    UdpPortOwners owners;
};

void StartUdpTableScan(UdpTableScan &scan, const UdpTarget &target, const AgentUids &allowed, bool v6);
void FeedUdpTable(UdpTableScan &scan, const char *bytes, std::size_t length);
// Takes a last line that has no newline.
void FinishUdpTable(UdpTableScan &scan);

// Reads one line of a table: true when it is a socket entry on the
// target's port that a datagram to the target reaches; then *uid is its
// owner. The heading line and malformed lines give false.
bool UdpEntryReachesTarget(const char *line, std::size_t length, bool v6, const UdpTarget &target, uid_t *uid);

// Whether the kernel delivers a datagram to this address (as s_addr) on
// this host whatever the interfaces: the loopback network and 0.0.0.0.
bool IsLoopbackOrAnyAddress(uint32_t address);
