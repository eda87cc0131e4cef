#include "agent/udp_peer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include "agent/udp_owner.h"

namespace {

enum class TableRead { kRead, kMissing, kFailed };

// Scans one table in page-sized pieces, on the stack: a host with many UDP
// sockets has a long table, and nothing of it needs keeping.
TableRead ScanTable(const char *path, UdpTableScan &scan)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT is kept apart because a missing IPv6 table is allowed; any other open failure
        // counts as unreadable.
        return errno == ENOENT ? TableRead::kMissing : TableRead::kFailed;
    }
    char piece[4096];
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got > 0) {
            FeedUdpTable(scan, piece, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        close(fd);
        // The scan is finished on end of file and on a read error alike; after an error the caller
        // drops the counts.
        FinishUdpTable(scan);
        return got == 0 ? TableRead::kRead : TableRead::kFailed;
    }
}

// An address of one of this host's interfaces (in this network namespace).
bool OnALocalInterface(uint32_t address)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        // When the interfaces cannot be listed, the address counts as not local.
        return false;
    }
    bool found = false;
    for (const ifaddrs *i = all; i && !found; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address;
        }
    }
    freeifaddrs(all);
    return found;
}

void Add(UdpPortOwners &total, const UdpPortOwners &more)
{
    // The first refused uid is kept across tables, so the IPv4 table's uid wins over the IPv6 one.
    if (total.refused == 0 && more.refused > 0) {
        total.refused_uid = more.refused_uid;
    }
    total.bound += more.bound;
    total.refused += more.refused;
}

} // namespace

UdpPeerCheck CheckUdpPeer(const sockaddr_in &agent, const AgentUids &allowed, bool allow_remote,
                          const UdpTables &tables)
{
    const uint32_t address = agent.sin_addr.s_addr;
    if (!IsLoopbackOrAnyAddress(address) && !OnALocalInterface(address)) {
        return {allow_remote ? UdpPeerResult::kRemoteUnverified : UdpPeerResult::kNotLocal, 0};
    }
    const UdpTarget target = {address, ntohs(agent.sin_port)};
    UdpPortOwners owners{};
    UdpTableScan scan;
    StartUdpTableScan(scan, target, allowed, false);
    // The IPv4 table must exist, so kMissing is also unreadable here.
    if (ScanTable(tables.v4, scan) != TableRead::kRead) {
        return {UdpPeerResult::kUnreadable, 0};
    }
    Add(owners, scan.owners);
    // A kernel without IPv6 has no second table; one that has it must be
    // read, since a dual-stack socket there takes IPv4 datagrams too.
    StartUdpTableScan(scan, target, allowed, true);
    TableRead v6 = ScanTable(tables.v6, scan);
    if (v6 == TableRead::kFailed) {
        return {UdpPeerResult::kUnreadable, 0};
    }
    // When the IPv6 table is missing, the freshly started scan's counts are zero, so this adds
    // nothing.
    Add(owners, scan.owners);
    if (owners.refused > 0) {
        return {UdpPeerResult::kRefused, owners.refused_uid};
    }
    return {owners.bound > 0 ? UdpPeerResult::kTrusted : UdpPeerResult::kNotFound, 0};
}

void DescribeUdpPeerCheck(const UdpPeerCheck &check, char *out, std::size_t size)
{
    switch (check.result) {
    case UdpPeerResult::kRefused:
        std::snprintf(out, size, "UDP peer refused: uid %u", static_cast<unsigned>(check.uid));
        break;
    case UdpPeerResult::kNotFound:
        std::snprintf(out, size, "UDP peer not found");
        break;
    case UdpPeerResult::kUnreadable:
        std::snprintf(out, size, "UDP peer not verifiable: the kernel's UDP socket tables (/proc/net/udp) "
                                 "could not be read");
        break;
    case UdpPeerResult::kNotLocal:
        std::snprintf(out, size, "UDP peer not verifiable: the agent address is not local "
                                 "(velkorprotect.allow_unverified_remote_agent is off)");
        break;
    default:
        // kTrusted and kRemoteUnverified have no error text; a zero size writes nothing.
        if (size) {
            out[0] = '\0';
        }
        break;
    }
}
