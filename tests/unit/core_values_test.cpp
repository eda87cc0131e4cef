/*
 * Checks small parsers for module settings and the setup of the agent's address. Command logging
 * is enabled only by the text "1". A block status is 0 or a three-digit HTTP status. strmaxcpy
 * copies with truncation. FillAgentAddress and AgentSocketFromIniValue build the unix or UDP
 * socket address used to reach the agent. Each parser takes an explicit length and signals a
 * missing or refused value with -1 or false rather than falling back to a default.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/global_config.h"
#include "module/ini.h"

TEST(IniValue, OnlyTheTextOneEnablesCommandLogging)
{
    struct {
        const char *value;
        int expected;
    } cases[] = {{"1", 1}, {"0", 0}, {"2", 0}, {"11", 0}, {"on", 0}, {"true", 0}, {"", 0}, {nullptr, -1}};
    for (const auto &c : cases) {
        // Only the exact text "1" gives 1. Every other text, including "11", "on" and the empty
        // text, gives 0. Only a null value gives -1.
        EXPECT_EQ(LogAllCommandsFromIniValue(c.value, c.value ? std::strlen(c.value) : 0), c.expected)
            << (c.value ? c.value : "(no value)");
    }
}

TEST(BlockStatus, ZeroOrAnHttpStatusInDigitsOnly)
{
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {"403", 403}, {"0", 0}, {"503", 503}, {"100", 100}, {"599", 599}, {"000", 0},
        {"99", -1}, {"600", -1}, {"4030", -1}, {"", -1}, {"-1", -1}, {" 403", -1}, {"40x", -1}, {nullptr, -1},
    };
    for (const Case &c : cases) {
        // Accepted values are 0 or three digits from 100 to 599; "000" reads as 0. Two or four
        // digits, signs, spaces and letters give -1.
        EXPECT_EQ(BlockStatusFromIniValue(c.value, c.value ? std::strlen(c.value) : 0), c.expected)
            << (c.value ? c.value : "(no value)");
    }
}

TEST(Strmaxcpy, AlwaysTerminatesAndCutsAtSizeMinusOne)
{
    char dst[8];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_STREQ(strmaxcpy(dst, "abc", sizeof dst), "abc");
    // With 8 bytes, seven characters and the NUL fit, so "abcdefghijk" is cut to "abcdefg".
    EXPECT_STREQ(strmaxcpy(dst, "abcdefghijk", sizeof dst), "abcdefg");
    EXPECT_STREQ(strmaxcpy(dst, "", sizeof dst), "");
}

TEST(AgentAddress, AbstractSocketNameAndUdpFallback)
{
    AgentConfig config{};
    strmaxcpy(config.agent_ip, "127.0.0.2", sizeof config.agent_ip);
    config.agent_port = 1721;
    // Transport 2 builds an abstract unix address: sun_path starts with a NUL and the 24-byte name
    // follows. The length is therefore 2 for the family, plus 1 for the NUL, plus 24, which is 27.
    FillAgentAddress(config, 2);
    EXPECT_EQ(config.agent_address.sun_family, AF_UNIX);
    EXPECT_EQ(config.agent_address.sun_path[0], '\0');
    EXPECT_EQ(std::string(config.agent_address.sun_path + 1, 24), "/tmp/velkor-agent.socket");
    EXPECT_EQ(kAudsAddressLength, 27u);
    // The UDP address is kept whatever the transport, for the fall-back.
    EXPECT_EQ(config.agent_udp_address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(config.agent_udp_address.sin_port), 1721);
    EXPECT_EQ(ntohl(config.agent_udp_address.sin_addr.s_addr), 0x7f000002u);

    // Transport 1 writes an IPv4 address into the same storage, read back here through a
    // sockaddr_in cast.
    FillAgentAddress(config, 1);
    auto *in = reinterpret_cast<sockaddr_in *>(&config.agent_address);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 1721);

    // Transport 0 leaves family 0 in the address.
    FillAgentAddress(config, 0);
    EXPECT_EQ(config.agent_address.sun_family, 0);
}

TEST(AgentAddress, SocketNameFromTheIniEntry)
{
    const std::string longest_path = "/" + std::string(106, 'p');
    const std::string longest_name = "@" + std::string(107, 'n');
    struct {
        std::string value;
        bool accepted;
        bool abstract;
        socklen_t length;
    } cases[] = {
        // The default is the abstract name at its fixed length.
        {kDefaultAgentSocket, true, true, kAudsAddressLength},
        {"/run/velkor/agent.sock", true, false, 2 + 22 + 1},
        {"@x", true, true, 2 + 1 + 1},
        {longest_path, true, false, 2 + 107 + 1},
        {longest_name, true, true, 2 + 1 + 107},
        {longest_path + "p", false, false, 0},
        {longest_name + "n", false, false, 0},
        {"relative/agent.sock", false, false, 0},
        {"", false, false, 0},
        {"@", false, false, 0},
        {"/", false, false, 0},
        {std::string("/run/a\0b", 8), false, false, 0},
    };
    // On success, the length counts the 2-byte family plus either the path and its NUL, or the
    // leading NUL and the name after '@'. "/run/velkor/agent.sock" gives 2 + 22 + 1. The longest
    // cases fill sun_path exactly, and one more byte is refused. Relative paths, a bare "@" or
    // "/", and embedded NULs are refused.
    for (const auto &c : cases) {
        sockaddr_un address;
        std::memset(&address, 0xab, sizeof address);
        socklen_t length = 12345;
        EXPECT_EQ(AgentSocketFromIniValue(c.value.data(), c.value.size(), &address, &length), c.accepted) << c.value;
        if (!c.accepted) {
            // A refused value leaves the caller's length untouched, so the 12345 sentinel is still
            // there.
            EXPECT_EQ(length, 12345u) << c.value;
            continue;
        }
        EXPECT_EQ(length, c.length) << c.value;
        EXPECT_EQ(address.sun_family, AF_UNIX);
        if (c.abstract) {
            EXPECT_EQ(address.sun_path[0], '\0');
            EXPECT_EQ(std::string(address.sun_path + 1, c.value.size() - 1), c.value.substr(1));
        } else {
            EXPECT_STREQ(address.sun_path, c.value.c_str());
        }
    }
    // Null arguments yield false.
    EXPECT_EQ(AgentSocketFromIniValue(nullptr, 0, nullptr, nullptr), false);
}
