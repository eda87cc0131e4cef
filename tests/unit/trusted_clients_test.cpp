/*
 * Tests for parsing the trusted-clients setting and matching a client address against it. Each
 * case parses a setting with TrustedClientsFromIniValue and asks IsTrustedClient about one client
 * string, covering loopback in its IPv4, IPv6 and mapped forms, listed addresses, CIDR networks of
 * every prefix edge, and the forms that turn the pages off. The second test shows that a refused
 * setting keeps the earlier parse and pins the network limit.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "requests/trusted_clients.h"

namespace {

bool Parse(const char *value, TrustedClients *out)
{
    // A null value is passed on with length zero instead of being measured, so the parser's own
    // handling of a null pointer is what gets tested.
    return TrustedClientsFromIniValue(value, value ? std::strlen(value) : 0, out);
}

} // namespace

TEST(TrustedClients, WhoSeesThePagesUnderEachSetting)
{
    struct Case {
        const char *setting;
        const char *client;
        bool trusted;
    } cases[] = {
        // The default: this host only, in every form a server writes it.
        {"loopback", "127.0.0.1", true},
        {"loopback", "127.8.9.10", true},
        {"loopback", "::1", true},
        {"loopback", "::ffff:127.0.0.1", true},
        {"loopback", "128.0.0.1", false},
        {"loopback", "203.0.113.7", false},
        {"loopback", "::2", false},
        {"loopback", "fe80::1%eth0", false},
        {"loopback", "localhost", false},
        {"loopback", "127.0.0.1, 10.0.0.1", false},
        {"loopback", "", false},
        {"loopback", nullptr, false},
        // Listed addresses and networks, beside loopback or instead of it.
        {"loopback, 192.0.2.10", "192.0.2.10", true},
        {"loopback, 192.0.2.10", "192.0.2.11", false},
        {"192.0.2.10", "127.0.0.1", false},
        {"10.1.0.0/16 2001:db8::/32", "10.1.255.3", true},
        {"10.1.0.0/16 2001:db8::/32", "10.2.0.1", false},
        {"10.1.0.0/16 2001:db8::/32", "2001:db8:ffff::1", true},
        {"10.1.0.0/16 2001:db8::/32", "2001:db9::1", false},
        {"10.1.0.0/16 2001:db8::/32", "::ffff:10.1.0.1", true},
        {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"0.0.0.0/0", "198.51.100.1", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "::1", true},
        // The pages off.
        {"off", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {" \t", "::1", false},
    };
    for (const Case &c : cases) {
        TrustedClients clients{};
        // Every setting in this table must parse; an untrusted client shows up only as a false
        // answer from IsTrustedClient.
        ASSERT_TRUE(Parse(c.setting, &clients)) << c.setting;
        EXPECT_EQ(IsTrustedClient(clients, c.client), c.trusted)
            << "setting \"" << c.setting << "\", client " << (c.client ? c.client : "(none)");
    }
}

TEST(TrustedClients, MalformedSettingsAreRefusedAndChangeNothing)
{
    const char *refused[] = {
        "localhost", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/0008", "/8", "1.2.3",
        "1.2.3.4.5", "loopback;10.0.0.1", "off loopback", "fe80::1%eth0", "::ffff:10.0.0.0/104", nullptr,
        // 17 networks: one more than the list holds.
        "1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 1.0.0.9 1.0.0.10 1.0.0.11 1.0.0.12 "
        "1.0.0.13 1.0.0.14 1.0.0.15 loopback",
    };
    for (const char *setting : refused) {
        TrustedClients clients{};
        // Parsing "loopback" first gives a known state; a count of 2 after each refusal shows that
        // loopback takes two entries and that the refused setting altered nothing.
        ASSERT_TRUE(Parse("loopback", &clients));
        EXPECT_FALSE(Parse(setting, &clients)) << (setting ? setting : "(no value)");
        EXPECT_TRUE(IsTrustedClient(clients, "127.0.0.1")) << (setting ? setting : "(no value)");
        EXPECT_EQ(clients.count, 2) << (setting ? setting : "(no value)");
    }
    TrustedClients clients{};
    // The explicit length of 18 runs past the embedded NUL, so the parser has to refuse the NUL
    // rather than stop at it as strlen would.
    EXPECT_FALSE(TrustedClientsFromIniValue("loopback\0 10.0.0.1", 18, &clients));
    // Fourteen addresses plus loopback's two entries fill the list exactly to kMaxClientNetworks;
    // the refused case above has one address more.
    EXPECT_TRUE(Parse("1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 1.0.0.9 1.0.0.10 "
                      "1.0.0.11 1.0.0.12 1.0.0.13 1.0.0.14 loopback",
                      &clients));
    EXPECT_EQ(clients.count, kMaxClientNetworks);
}
