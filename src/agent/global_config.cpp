/*
 * Builds the socket addresses used to reach the agent and holds the process-wide record of them.
 * AgentSocketFromIniValue parses a configured stream socket. FillAgentAddress then picks that
 * socket, the built-in abstract address or the UDP address, depending on the transport.
 */
#include "agent/global_config.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>

#include "base/globals.h"

AgentConfig GlobalConfig;

sockaddr_un AudsAddress()
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file on disk.
    std::memcpy(address.sun_path + 1, kAudsName, sizeof(kAudsName) - 1);
    return address;
}

sockaddr_in UdpAddress(const char *ip, int32_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // Only the low 16 bits of the port are kept, so 70000 becomes 4464.
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

bool AgentSocketFromIniValue(const char *value, std::size_t length, sockaddr_un *out, socklen_t *out_length)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    constexpr std::size_t kRoom = sizeof address.sun_path - 1;
    // Both forms need at least one character after the first. The abstract name must fit after the
    // leading NUL, and no NUL may appear inside the value.
    if (!value || length < 2 || length - 1 > kRoom || std::memchr(value, '\0', length)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    socklen_t used = 0;
    if (value[0] == '@') {
        // Abstract: a leading NUL, then the name without a terminator.
        std::memcpy(address.sun_path + 1, value + 1, length - 1);
        // The length counts the family, the leading NUL and the length - 1 name bytes, with no
        // terminator: "@ab" gives offsetof plus 3.
        used = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    } else if (value[0] == '/' && length <= kRoom) {
        std::memcpy(address.sun_path, value, length);
        // A path's terminating NUL, left by the memset, must also fit, hence length <= 107 and the
        // extra byte in the address length.
        used = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    } else {
        return false;
    }
    *out = address;
    *out_length = used;
    return true;
}

void FillAgentAddress(AgentConfig &config, uint32_t comm_method)
{
    // The record is zeroed first, so a comm_method other than the two handled leaves agent_address
    // empty; agent_udp_address is filled in every case.
    std::memset(&config.agent_address, 0, sizeof config.agent_address);
    config.agent_udp_address = UdpAddress(config.agent_ip, config.agent_port);
    if (comm_method == kCommAuds) {
        // A non-zero agent_socket_length selects the configured socket; zero falls back to the
        // built-in abstract address.
        config.agent_address = config.agent_socket_length ? config.agent_socket : AudsAddress();
    } else if (comm_method == kCommUdp) {
        std::memcpy(&config.agent_address, &config.agent_udp_address, sizeof config.agent_udp_address);
    }
}

char *strmaxcpy(char *dst, const char *src, std::size_t size)
{
    if (size == 0) {
        return dst;
    }
    // A null src yields an empty string; otherwise copying stops at src's NUL or after size - 1
    // bytes, whichever comes first.
    std::size_t n = 0;
    if (src) {
        while (n < size - 1 && src[n]) {
            dst[n] = src[n];
            n++;
        }
    }
    dst[n] = '\0';
    dst[size - 1] = '\0';
    return dst;
}
