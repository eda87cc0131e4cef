// Which clients the diagnostic pages answer (velkorprotect.diagnostic_clients).
// The pages tell what the agent hooks and where scripts lie on disk: by
// default only a client on this host sees them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ClientNetwork {
    uint8_t ipv6;        // 0: the first 4 bytes of `address` are IPv4
    uint8_t prefix;      // leading bits that must match
    uint8_t address[16];
};

inline constexpr int kMaxClientNetworks = 16;
inline constexpr char kDefaultDiagnosticClients[] = "loopback";

// No network at all: the pages answer no one.
struct TrustedClients {
    uint8_t count;
    ClientNetwork networks[kMaxClientNetworks];
};

// Reads the INI text: "off" (or nothing) for no client; otherwise
// entries separated by commas or white space, each "loopback"
// (127.0.0.0/8 and ::1), an IPv4 or IPv6 address, or either with a
// "/prefix". False, leaving `out` alone, for anything else or more than
// kMaxClientNetworks networks.
bool TrustedClientsFromIniValue(const char *value, std::size_t length, TrustedClients *out);

// True when the client address text (as a server hands it over:
// "203.0.113.7", "::1", "::ffff:127.0.0.1") lies in one of the networks.
// A text that is not an address (none at all, a host name, an IPv6 zone)
// is not trusted.
bool IsTrustedClient(const TrustedClients &clients, const char *address);
