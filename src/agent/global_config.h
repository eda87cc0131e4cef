// The process-wide agent address record, filled once at module start-up and
// read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/un.h>

#include "agent/agent_peer.h"

inline constexpr char kAudsName[] = "/tmp/velkor-agent.socket";
// Family plus the abstract name's leading NUL and its 24 characters.
inline constexpr unsigned kAudsAddressLength = sizeof(sa_family_t) + 1 + sizeof(kAudsName) - 1;
// The default of velkorprotect.agent_socket: "@" marks an abstract name.
inline constexpr char kDefaultAgentSocket[] = "@/tmp/velkor-agent.socket";

struct AgentConfig {
    char agent_ip[64];
    int32_t agent_port;
    // The address of the transport chosen at start-up.
    sockaddr_un agent_address;
    // The UDP address from the INI entries, kept apart so that a fall-back
    // to UDP after a lost stream connection always reaches the agent's IPv4
    // address, never the Unix one.
    sockaddr_in agent_udp_address;
    // The uids the process listening on the stream socket, or bound to
    // the UDP port, must run as (velkorprotect.agent_uid).
    AgentUids agent_uids;
    // Where the stream socket is (velkorprotect.agent_socket).
    sockaddr_un agent_socket;
    socklen_t agent_socket_length;
    // An agent address that is not this host's is sent to unverified
    // (velkorprotect.allow_unverified_remote_agent).
    bool allow_unverified_remote_agent;
};

extern AgentConfig GlobalConfig;

sockaddr_un AudsAddress();
sockaddr_in UdpAddress(const char *ip, int32_t port);

// Reads velkorprotect.agent_socket: "@name" names an abstract socket,
// "/path" a socket file; at most 107 bytes after the "@", 107 in a path.
// Anything else (a relative path, an empty name, a NUL inside) is false
// and leaves the outputs alone.
bool AgentSocketFromIniValue(const char *value, std::size_t length, sockaddr_un *out, socklen_t *out_length);

// Fills the address record for the transport chosen in comm_method.
void FillAgentAddress(AgentConfig &config, uint32_t comm_method);

// Copies at most size - 1 bytes and always terminates.
char *strmaxcpy(char *dst, const char *src, std::size_t size);
