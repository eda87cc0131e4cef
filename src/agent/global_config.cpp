#include "agent/global_config.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/globals.h"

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
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

void FillAgentAddress(AgentConfig &config, uint32_t comm_method)
{
    std::memset(&config.agent_address, 0, sizeof config.agent_address);
    config.agent_udp_address = UdpAddress(config.agent_ip, config.agent_port);
    if (comm_method == kCommAuds) {
        config.agent_address = AudsAddress();
    } else if (comm_method == kCommUdp) {
        std::memcpy(&config.agent_address, &config.agent_udp_address, sizeof config.agent_udp_address);
    }
}

char *strmaxcpy(char *dst, const char *src, std::size_t size)
{
    if (size == 0) {
        return dst;
    }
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
