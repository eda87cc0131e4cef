/*
 * Tests that find which sockets would receive a UDP datagram sent to the agent's address and port,
 * and whether their owners are allowed uids. Helpers format lines in the layout of the kernel's
 * UDP socket tables; Scan feeds such text to the incremental scanner in chunks of any size,
 * calling StartUdpTableScan, FeedUdpTable and FinishUdpTable in that order, and returns the
 * tallied owners. The UdpPeer tests write table files into a scratch folder and check each
 * CheckUdpPeer verdict and its description, and the last test reads the live tables for a socket
 * this process binds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "agent/udp_owner.h"
#include "agent/udp_peer.h"

namespace {

constexpr uint16_t kPort = 1721;

// inet_addr returns the address in network byte order, which is the word the table lines hold and
// the scanner compares.
uint32_t V4(const char *text)
{
    return inet_addr(text);
}

// An address word as the kernel prints it: the value it has in memory.
std::string Word(uint32_t word)
{
    // Eight hex digits plus the terminating NUL.
    char out[9];
    std::snprintf(out, sizeof out, "%08X", word);
    return out;
}

std::string Tail(const std::string &uid)
{
    // The uid is right-aligned in a five-wide field; a longer uid string just widens the line,
    // which the past-32-bit case relies on.
    char out[160];
    std::snprintf(out, sizeof out,
                  " 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5s        0 21614 2 0000000000000000 0",
                  uid.c_str());
    return out;
}

std::string V4Line(const char *address, uint16_t port, const std::string &uid)
{
    char head[64];
    // The port is printed in hex from its host value, unlike the address word.
    std::snprintf(head, sizeof head, "  130: %s:%04X", Word(V4(address)).c_str(), port);
    return head + Tail(uid) + "\n";
}

std::string V4Line(const char *address, uint16_t port, unsigned uid)
{
    return V4Line(address, port, std::to_string(uid));
}

std::string V6Line(const uint32_t (&words)[4], uint16_t port, unsigned uid)
{
    char head[80];
    std::snprintf(head, sizeof head, "   52: %s%s%s%s:%04X", Word(words[0]).c_str(), Word(words[1]).c_str(),
                  Word(words[2]).c_str(), Word(words[3]).c_str(), port);
    std::string tail = Tail(std::to_string(uid));
    // The remote address of a v6 line is as long as the local one.
    tail.replace(1, 8, "00000000000000000000000000000000");
    return head + tail + "\n";
}

const char kV4Heading[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                          "inode ref pointer drops            \n";

AgentUids Allowed(std::vector<uid_t> uids)
{
    AgentUids allowed{};
    for (uid_t uid : uids) {
        // count advances per entry, so the caller's list has to fit in uids.
        allowed.uids[allowed.count++] = uid;
    }
    return allowed;
}

UdpPortOwners Scan(const std::string &table, bool v6, const char *target, std::size_t piece = 0)
{
    // Static, so the allowed set of root and 998 is built once for every scan.
    static const AgentUids allowed = Allowed({0, 998});
    UdpTableScan scan;
    StartUdpTableScan(scan, {V4(target), kPort}, allowed, v6);
    // A piece of zero means one feed of the whole table: a step of size + 1 makes the loop run
    // once.
    piece = piece ? piece : table.size() + 1;
    for (std::size_t at = 0; at < table.size(); at += piece) {
        // The last piece is cut to what remains, so lines split at any byte still reach the
        // scanner whole in sequence.
        FeedUdpTable(scan, table.data() + at, std::min(piece, table.size() - at));
    }
    FinishUdpTable(scan);
    return scan.owners;
}

} // namespace

TEST(UdpOwner, SocketsThatTakeADatagramToTheAgentAndTheirOwners)
{
    const uint32_t any6[4] = {0, 0, 0, 0};
    // The mapped form ::ffff:a.b.c.d: htonl(0xffff) puts the marker in the third word in network
    // order, and the fourth word is the IPv4 address itself.
    const uint32_t mapped_agent[4] = {0, 0, htonl(0xffff), V4("127.0.0.1")};
    const uint32_t mapped_other[4] = {0, 0, htonl(0xffff), V4("127.0.0.2")};
    const uint32_t loopback6[4] = {0, 0, 0, htonl(1)};
    struct {
        const char *name;
        std::string table;
        bool v6;
        const char *target;
        // Expected tallies: bound counts the sockets that take the datagram, refused counts those
        // among them whose uid is not allowed, and refused_uid is the first such uid, as the
        // three-line case {3, 2, 1000} shows.
        UdpPortOwners owners;
    } cases[] = {
        {"the agent's address, root", V4Line("127.0.0.1", kPort, 0), false, "127.0.0.1", {1, 0, 0}},
        {"the agent's address, another allowed uid", V4Line("127.0.0.1", kPort, 998), false, "127.0.0.1", {1, 0, 0}},
        {"the agent's address, an impostor", V4Line("127.0.0.1", kPort, 65534), false, "127.0.0.1",
         {1, 1, 65534}},
        {"a wildcard binding", V4Line("0.0.0.0", kPort, 65534), false, "127.0.0.1", {1, 1, 65534}},
        {"another address", V4Line("127.0.0.2", kPort, 65534), false, "127.0.0.1", {0, 0, 0}},
        {"another port", V4Line("127.0.0.1", kPort + 1, 65534), false, "127.0.0.1", {0, 0, 0}},
        {"target 0.0.0.0 takes every address", V4Line("10.1.2.3", kPort, 65534), false, "0.0.0.0",
         {1, 1, 65534}},
        {"heading and blank lines", std::string(kV4Heading) + "\n\n" + V4Line("127.0.0.1", kPort, 0), false,
         "127.0.0.1", {1, 0, 0}},
        {"the first impostor is named", V4Line("127.0.0.1", kPort, 0) + V4Line("0.0.0.0", kPort, 1000) +
         V4Line("127.0.0.1", kPort, 1001), false, "127.0.0.1", {3, 2, 1000}},
        {"v6 wildcard (dual stack)", V6Line(any6, kPort, 65534), true, "127.0.0.1", {1, 1, 65534}},
        {"v6 mapped agent address", V6Line(mapped_agent, kPort, 0), true, "127.0.0.1", {1, 0, 0}},
        {"v6 mapped other address", V6Line(mapped_other, kPort, 65534), true, "127.0.0.1", {0, 0, 0}},
        {"v6 loopback takes no IPv4", V6Line(loopback6, kPort, 65534), true, "127.0.0.1", {0, 0, 0}},
        {"a v6 line read as v4 is malformed", V6Line(any6, kPort, 65534), false, "127.0.0.1", {0, 0, 0}},
        {"a uid past 32 bits is malformed", V4Line("127.0.0.1", kPort, "4294967296"), false,
         "127.0.0.1", {0, 0, 0}},
        {"a line cut before the uid", V4Line("127.0.0.1", kPort, 65534).substr(0, 60), false, "127.0.0.1",
         {0, 0, 0}},
        {"an overlong line is skipped whole", std::string(300, 'x') + V4Line("127.0.0.1", kPort, 65534).substr(1),
         false, "127.0.0.1", {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Whole, and in pieces that cut lines anywhere.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
            UdpPortOwners got = Scan(c.table, c.v6, c.target, piece);
            EXPECT_EQ(got.bound, c.owners.bound) << c.name << " piece " << piece;
            EXPECT_EQ(got.refused, c.owners.refused) << c.name << " piece " << piece;
            // The uid is compared only when a refusal is expected, since the cases give 0 there
            // otherwise.
            if (c.owners.refused) {
                EXPECT_EQ(got.refused_uid, c.owners.refused_uid) << c.name << " piece " << piece;
            }
        }
    }
}

TEST(UdpOwner, LoopbackAndAnyAreLocalWhateverTheInterfaces)
{
    for (const char *local : {"127.0.0.1", "127.1.2.3", "0.0.0.0"}) {
        EXPECT_TRUE(IsLoopbackOrAnyAddress(V4(local))) << local;
    }
    for (const char *other : {"10.0.0.1", "128.0.0.1", "192.0.2.1", "255.255.255.255"}) {
        EXPECT_FALSE(IsLoopbackOrAnyAddress(V4(other))) << other;
    }
}

namespace {

// A scratch folder for table files.
struct Tables {
    // mkdtemp rewrites the trailing XXXXXX in place, so dir has to be a writable array.
    char dir[64] = "/tmp/velkor-udp-tables-XXXXXX";
    std::string v4, v6;
    Tables()
    {
        EXPECT_NE(mkdtemp(dir), nullptr);
        v4 = std::string(dir) + "/udp";
        v6 = std::string(dir) + "/udp6";
    }
    ~Tables()
    {
        // Files never written or already removed make unlink fail, and the destructor ignores the
        // results.
        unlink(v4.c_str());
        unlink(v6.c_str());
        rmdir(dir);
    }
    void Write(const std::string &path, const std::string &text) const
    {
        FILE *f = std::fopen(path.c_str(), "w");
        // ASSERT_NE in a void helper returns from Write only; the test itself goes on.
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    UdpTables Paths() const
    {
        // The paths point into this object's strings, so the UdpTables is valid only while Tables
        // lives and v4 and v6 stay unchanged.
        return {v4.c_str(), v6.c_str()};
    }
};

sockaddr_in Agent(const char *address, uint16_t port)
{
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(port);
    agent.sin_addr.s_addr = V4(address);
    return agent;
}

std::string Described(const UdpPeerCheck &check)
{
    char text[256];
    DescribeUdpPeerCheck(check, text, sizeof text);
    return text;
}

} // namespace

TEST(UdpPeer, BothTablesDecideAndEveryFailureIsNamed)
{
    const AgentUids root = Allowed({0});
    const uint32_t any6[4] = {0, 0, 0, 0};
    Tables tables;
    const sockaddr_in agent = Agent("127.0.0.1", kPort);

    tables.Write(tables.v4, kV4Heading + V4Line("127.0.0.1", kPort, 0));
    // The v6 impostor sits on kPort + 1, so only the root socket in the v4 table takes the
    // datagram and the verdict is trusted.
    tables.Write(tables.v6, V6Line(any6, kPort + 1, 65534));
    EXPECT_EQ(CheckUdpPeer(agent, root, false, tables.Paths()).result, UdpPeerResult::kTrusted);

    // A dual-stack impostor beside the agent still gets datagrams.
    tables.Write(tables.v6, V6Line(any6, kPort, 65534));
    UdpPeerCheck check = CheckUdpPeer(agent, root, false, tables.Paths());
    EXPECT_EQ(check.result, UdpPeerResult::kRefused);
    EXPECT_EQ(Described(check), "UDP peer refused: uid 65534");

    // A kernel without IPv6 has no second table.
    unlink(tables.v6.c_str());
    // A missing v6 table is not an error; the v4 table alone decides.
    EXPECT_EQ(CheckUdpPeer(agent, root, false, tables.Paths()).result, UdpPeerResult::kTrusted);

    // With only the heading left, no socket holds the port, so the verdict is not found rather
    // than unreadable.
    tables.Write(tables.v4, kV4Heading);
    check = CheckUdpPeer(agent, root, false, tables.Paths());
    EXPECT_EQ(check.result, UdpPeerResult::kNotFound);
    EXPECT_EQ(Described(check), "UDP peer not found");

    // A missing v4 table, unlike a missing v6 one, makes the peer unverifiable.
    check = CheckUdpPeer(agent, root, false, {"/nonexistent/udp", tables.v6.c_str()});
    EXPECT_EQ(check.result, UdpPeerResult::kUnreadable);
    EXPECT_NE(Described(check).find("UDP peer not verifiable"), std::string::npos);
    // A folder where the table should be cannot be read either.
    EXPECT_EQ(CheckUdpPeer(agent, root, false, {tables.v4.c_str(), tables.dir}).result,
              UdpPeerResult::kUnreadable);
}

TEST(UdpPeer, AnAddressOfNoLocalInterfaceIsSentToOnlyWhenAllowed)
{
    const AgentUids root = Allowed({0});
    Tables tables;
    tables.Write(tables.v4, V4Line("0.0.0.0", kPort, 0));
    // TEST-NET-1: never an interface's address.
    const sockaddr_in remote = Agent("192.0.2.1", kPort);
    UdpPeerCheck check = CheckUdpPeer(remote, root, false, tables.Paths());
    EXPECT_EQ(check.result, UdpPeerResult::kNotLocal);
    // The description for kNotLocal names the setting that would allow sending anyway.
    EXPECT_NE(Described(check).find("velkorprotect.allow_unverified_remote_agent"), std::string::npos);
    // With the allowance on, the verdict becomes kRemoteUnverified, which UdpPeerSendable accepts.
    check = CheckUdpPeer(remote, root, true, tables.Paths());
    EXPECT_EQ(check.result, UdpPeerResult::kRemoteUnverified);
    EXPECT_TRUE(UdpPeerSendable(check));
}

TEST(UdpPeer, TheKernelsOwnTablesNameThisProcessAsTheOwner)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the kernel choose a free port, read back through getsockname, so a real socket
    // owned by this process sits in the table.
    sockaddr_in bound = Agent("127.0.0.1", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    socklen_t size = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size), 0);
    const uid_t me = getuid();
    EXPECT_EQ(CheckUdpPeer(bound, Allowed({me}), false).result, UdpPeerResult::kTrusted);
    // me + 1 is just a uid other than this process's, so the same socket is refused and its real
    // owner reported.
    UdpPeerCheck check = CheckUdpPeer(bound, Allowed({me + 1}), false);
    EXPECT_EQ(check.result, UdpPeerResult::kRefused);
    EXPECT_EQ(check.uid, me);
    close(fd);
    // Once closed, the socket leaves the table, and the same address and port are no longer found.
    EXPECT_EQ(CheckUdpPeer(bound, Allowed({me}), false).result, UdpPeerResult::kNotFound);
}
