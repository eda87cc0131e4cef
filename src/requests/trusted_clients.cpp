/*
 * Parses the velkorprotect.diagnostic_clients INI text into at most kMaxClientNetworks networks
 * and tests a client address text against them. TrustedClientsFromIniValue splits the text at
 * commas and white space and turns each entry into one network, or two for "loopback". One bad
 * entry, an overflow, an embedded NUL, or "off" beside networks refuses the whole text.
 * IsTrustedClient parses the client address the same way, with IPv4-mapped IPv6 folded into IPv4,
 * and compares leading bits with each network in turn.
 */
#include "requests/trusted_clients.h"

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace {

// An address text as a network of its full length. An IPv4-mapped IPv6
// address is its IPv4 address: a dual-stack server hands IPv4 clients
// over in that form.
bool ParseAddress(const char *text, ClientNetwork &out)
{
    // Zeroing first leaves ipv6 at 0 and the unused address bytes at zero, so an IPv4 result
    // always has bytes 4-15 clear.
    out = ClientNetwork{};
    if (inet_pton(AF_INET, text, out.address) == 1) {
        out.prefix = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text, out.address) != 1) {
        return false;
    }
    static constexpr uint8_t kMappedIpv4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.address, kMappedIpv4, sizeof kMappedIpv4) == 0) {
        std::memmove(out.address, out.address + 12, 4);
        std::memset(out.address + 4, 0, 12);
        out.prefix = 32;
        return true;
    }
    out.ipv6 = 1;
    out.prefix = 128;
    return true;
}

bool ParsePrefix(std::string_view digits, uint8_t limit, uint8_t &prefix)
{
    // Three digits are enough for 128, and they keep `value` far from overflow; "033" passes as
    // 33.
    if (digits.empty() || digits.size() > 3) {
        return false;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit) {
        return false;
    }
    prefix = static_cast<uint8_t>(value);
    return true;
}

// "ADDRESS" or "ADDRESS/PREFIX".
bool ParseNetwork(std::string_view entry, ClientNetwork &out)
{
    // inet_pton needs a terminated text, so the address part is copied out; one too long for the
    // buffer cannot be an address.
    char text[INET6_ADDRSTRLEN + 4];
    std::string_view address = entry.substr(0, entry.find('/'));
    if (address.size() >= sizeof text) {
        return false;
    }
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    if (!ParseAddress(text, out)) {
        return false;
    }
    if (address.size() == entry.size()) {
        return true;
    }
    return ParsePrefix(entry.substr(address.size() + 1), out.ipv6 ? 128 : 32, out.prefix);
}

bool Add(TrustedClients &clients, const ClientNetwork &network)
{
    if (clients.count == kMaxClientNetworks) {
        return false;
    }
    clients.networks[clients.count++] = network;
    return true;
}

bool AddEntry(TrustedClients &clients, std::string_view entry)
{
    if (entry == "loopback") {
        // Loopback takes two slots: with 15 already used, the second Add fails and the whole text
        // is refused.
        ClientNetwork ipv4{0, 8, {127}};
        ClientNetwork ipv6{1, 128, {}};
        ipv6.address[15] = 1;
        return Add(clients, ipv4) && Add(clients, ipv6);
    }
    ClientNetwork network;
    return ParseNetwork(entry, network) && Add(clients, network);
}

bool IsSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool InNetwork(const ClientNetwork &network, const ClientNetwork &client)
{
    if (network.ipv6 != client.ipv6) {
        return false;
    }
    // Prefix 20 gives whole 2 and bits 4, so mask 0xf0 compares the high half of byte 2. Prefix
    // 128 gives bits 0 and returns before reading address[16].
    unsigned whole = network.prefix / 8, bits = network.prefix % 8;
    if (std::memcmp(network.address, client.address, whole) != 0) {
        return false;
    }
    if (bits == 0) {
        return true;
    }
    auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (network.address[whole] & mask) == (client.address[whole] & mask);
}

} // namespace

bool TrustedClientsFromIniValue(const char *value, std::size_t length, TrustedClients *out)
{
    if (!value) {
        return false;
    }
    std::string_view text(value, length);
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    // Built locally so that `out` is left alone on failure; empty text or only "off" yields a
    // count of 0.
    TrustedClients clients{};
    bool off = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (IsSeparator(text[at])) {
            at++;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !IsSeparator(text[end])) {
            end++;
        }
        std::string_view entry = text.substr(at, end - at);
        if (entry == "off") {
            off = true;
        } else if (!AddEntry(clients, entry)) {
            return false;
        }
        at = end;
    }
    // "off" beside networks says two things at once.
    if (off && clients.count != 0) {
        return false;
    }
    *out = clients;
    return true;
}

bool IsTrustedClient(const TrustedClients &clients, const char *address)
{
    ClientNetwork client;
    if (!address || !ParseAddress(address, client)) {
        return false;
    }
    for (int i = 0; i < clients.count; i++) {
        if (InNetwork(clients.networks[i], client)) {
            return true;
        }
    }
    return false;
}
