// The check that a datagram to the agent's UDP address reaches the agent:
// run before the first datagram of a process or thread, and again whenever
// the transport is chosen anew, never per message.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

#include "agent/agent_peer.h"

enum class UdpPeerResult {
    // Every socket that would take the datagram runs as an allowed uid.
    kTrusted,
    // The address is not this host's and an unverified remote agent is
    // allowed: sent on trust.
    kRemoteUnverified,
    // A socket on the port runs as a uid that is not allowed.
    kRefused,
    // Nothing is bound there: no agent, and a datagram would only invite
    // whoever binds the port next.
    kNotFound,
    // The kernel's tables could not be read (no /proc in a chroot).
    kUnreadable,
    // The address is not this host's, so its owner cannot be known.
    kNotLocal,
};

struct UdpPeerCheck {
    UdpPeerResult result;
    // The refused owner (kRefused).
    uid_t uid;
};

inline bool UdpPeerSendable(const UdpPeerCheck &check)
{
    return check.result == UdpPeerResult::kTrusted || check.result == UdpPeerResult::kRemoteUnverified;
}

// Where the kernel's UDP tables are read from; tests point elsewhere.
struct UdpTables {
    const char *v4;
    const char *v6;
};
inline constexpr UdpTables kKernelUdpTables = {"/proc/net/udp", "/proc/net/udp6"};

UdpPeerCheck CheckUdpPeer(const sockaddr_in &agent, const AgentUids &allowed, bool allow_remote,
                          const UdpTables &tables = kKernelUdpTables);

// The last_error text of a check that did not allow sending.
void DescribeUdpPeerCheck(const UdpPeerCheck &check, char *out, std::size_t size);
