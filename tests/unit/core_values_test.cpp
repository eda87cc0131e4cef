#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/global_config.h"
#include "core/ini.h"

TEST(IniValue, OnlyTheTextOneEnablesCommandLogging)
{
    struct {
        const char *value;
        int expected;
    } cases[] = {{"1", 1}, {"0", 0}, {"2", 0}, {"11", 0}, {"on", 0}, {"true", 0}, {"", 0}, {nullptr, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(LogAllCommandsFromIniValue(c.value, c.value ? std::strlen(c.value) : 0), c.expected)
            << (c.value ? c.value : "(no value)");
    }
}

TEST(Strmaxcpy, AlwaysTerminatesAndCutsAtSizeMinusOne)
{
    char dst[8];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_STREQ(strmaxcpy(dst, "abc", sizeof dst), "abc");
    EXPECT_STREQ(strmaxcpy(dst, "abcdefghijk", sizeof dst), "abcdefg");
    EXPECT_STREQ(strmaxcpy(dst, "", sizeof dst), "");
}

TEST(AgentAddress, AbstractSocketNameAndUdpFallback)
{
    AgentConfig config{};
    strmaxcpy(config.agent_ip, "127.0.0.2", sizeof config.agent_ip);
    config.agent_port = 1721;
    FillAgentAddress(config, 2);
    EXPECT_EQ(config.agent_address.sun_family, AF_UNIX);
    EXPECT_EQ(config.agent_address.sun_path[0], '\0');
    EXPECT_EQ(std::string(config.agent_address.sun_path + 1, 24), "/tmp/velkor-agent.socket");
    EXPECT_EQ(kAudsAddressLength, 27u);
    // The UDP address is kept whatever the transport, for the fall-back.
    EXPECT_EQ(config.agent_udp_address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(config.agent_udp_address.sin_port), 1721);
    EXPECT_EQ(ntohl(config.agent_udp_address.sin_addr.s_addr), 0x7f000002u);

    FillAgentAddress(config, 1);
    auto *in = reinterpret_cast<sockaddr_in *>(&config.agent_address);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 1721);

    FillAgentAddress(config, 0);
    EXPECT_EQ(config.agent_address.sun_family, 0);
}
