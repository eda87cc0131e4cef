// What the check of who holds the agent's UDP port costs, beside what one
// datagram to the agent costs: the check runs once per process or thread
// (and once per retry of the stream), a datagram once per message. The
// check's cost grows with the host's UDP sockets, since the kernel's tables
// are read whole; it is timed with a few and with many sockets bound.
//
//     build/bench/udp_peer_cost [checks]
//
// Prints the mean time of each, in microseconds, and their ratio.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Call>
double MicrosPerCall(int calls, Call &&call)
{
    auto start = Clock::now();
    for (int i = 0; i < calls; i++) {
        call();
    }
    std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / calls;
}

int BoundUdpSocket(sockaddr_in *address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof *address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(address), &size) != 0) {
        std::perror("udp socket");
        std::exit(1);
    }
    return fd;
}

// One message as the module sends it on UDP: a socket of its own,
// connected, one send, closed.
void SendOneDatagram(const sockaddr_in &agent)
{
    static const char message[480] = {4};
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&agent), sizeof agent) == 0) {
        (void)send(fd, message, sizeof message, 0);
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int agent_fd = BoundUdpSocket(&agent);
    AgentUids allowed{};
    allowed.count = 1;
    allowed.uids[0] = getuid();
    if (CheckUdpPeer(agent, allowed, false).result != UdpPeerResult::kTrusted) {
        std::fprintf(stderr, "the check does not find this process's socket\n");
        return 1;
    }
    double datagram = MicrosPerCall(calls, [&] { SendOneDatagram(agent); });
    std::printf("UDP peer check (kernel tables read whole), against one datagram to the agent (%.1f us):\n",
                datagram);
    std::vector<int> others;
    for (int total : {0, 100, 1000}) {
        while (static_cast<int>(others.size()) < total) {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            others.push_back(BoundUdpSocket(&any));
        }
        int rounds = total >= 1000 ? calls / 10 : calls;
        double check = MicrosPerCall(rounds, [&] { (void)CheckUdpPeer(agent, allowed, false); });
        std::printf("  %5d other UDP sockets: %8.1f us per check, %6.1f datagrams' worth\n", total, check,
                    check / datagram);
    }
    for (int fd : others) {
        close(fd);
    }
    close(agent_fd);
    return 0;
}
