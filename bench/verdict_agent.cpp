// A native agent for timing the round trip of a waited signal: the Python
// agents' own latency (thread wake-ups, interpreted parsing) would be most
// of what is measured otherwise. One thread, one poll loop, on the abstract
// stream socket the module connects to. Module reports (kind 4) get the
// settings given on the command line, signals (kind 8) the verdict
// {"action":0}; everything else is read and dropped.
//
//   verdict_agent SETTINGS_JSON
//
// Prints "ready" once listening; runs until killed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kSocketName[] = "/tmp/velkor-agent.socket";
constexpr std::size_t kHeaderSize = 24;
constexpr char kBel = '\x07';

struct Connection {
    int fd;
    std::string pending;
};

int Listen()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract name: a leading NUL, no file.
    std::memcpy(address.sun_path + 1, kSocketName, sizeof kSocketName - 1);
    socklen_t length = offsetof(sockaddr_un, sun_path) + 1 + sizeof kSocketName - 1;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 64) != 0) {
        std::perror("verdict_agent: listen");
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string &text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Answers every complete message in the buffer; false when the peer closed.
bool Serve(Connection &c, const std::string &settings_answer, const std::string &verdict_answer)
{
    char chunk[1 << 16];
    ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    c.pending.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
        if (c.pending.size() <= kHeaderSize) {
            return true;
        }
        std::size_t end = c.pending.find(kBel, kHeaderSize);
        if (end == std::string::npos) {
            return true;
        }
        uint32_t kind = static_cast<unsigned char>(c.pending[0]);
        if (kind == 4) {
            SendAll(c.fd, settings_answer);
        } else if (kind == 8) {
            SendAll(c.fd, verdict_answer);
        }
        c.pending.erase(0, end + 1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: verdict_agent SETTINGS_JSON\n");
        return 2;
    }
    const std::string settings_answer = std::string(argv[1]) + kBel;
    const std::string verdict_answer = std::string("{\"action\":0}") + kBel;
    int listener = Listen();
    if (listener < 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{listener, POLLIN, 0});
        for (const Connection &c : connections) {
            fds.push_back(pollfd{c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        for (std::size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents && !Serve(connections[i - 1], settings_answer, verdict_answer)) {
                close(connections[i - 1].fd);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                connections.push_back(Connection{fd, {}});
            }
        }
    }
}
