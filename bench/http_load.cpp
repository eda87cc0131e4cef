// A native HTTP load generator for timing a web server side by side with and
// without the module: a Python client would take more of the machine than
// the server it loads. Each of CLIENTS threads sends HTTP/1.0 GET requests
// one after another (a connection per request, as PHP's built-in server
// closes each), until REQUESTS have been answered in all.
//
//   http_load PORT PATH REQUESTS CLIENTS
//
// Prints one line of JSON: requests answered, failures, the whole time and
// the 50th and 99th percentile latencies, in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
    int port;
    std::string request;
    long total;
    std::atomic<long> next{0};
    std::atomic<long> failures{0};
};

// One request: true when the answer was a complete 200.
bool Fetch(const Load &load)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(load.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              send(fd, load.request.data(), load.request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(load.request.size());
    char buffer[4096];
    std::size_t received = 0;
    char head[16] = {};
    while (ok) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        if (received < sizeof head - 1) {
            std::size_t take = std::min(sizeof head - 1 - received, static_cast<std::size_t>(n));
            std::memcpy(head + received, buffer, take);
        }
        received += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok && std::strncmp(head + 8, " 200", 4) == 0;
}

void Client(Load &load, std::vector<double> &latencies)
{
    while (load.next.fetch_add(1) < load.total) {
        auto started = Clock::now();
        if (!Fetch(load)) {
            load.failures++;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: http_load PORT PATH REQUESTS CLIENTS\n");
        return 2;
    }
    Load load;
    load.port = std::atoi(argv[1]);
    load.request = std::string("GET ") + argv[2] + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    load.total = std::atol(argv[3]);
    int clients = std::max(1, std::atoi(argv[4]));
    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int i = 0; i < clients; i++) {
        threads.emplace_back(Client, std::ref(load), std::ref(latencies[i]));
    }
    for (auto &thread : threads) {
        thread.join();
    }
    double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto &some : latencies) {
        all.insert(all.end(), some.begin(), some.end());
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&all](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf("{\"answered\": %zu, \"failures\": %ld, \"elapsed_us\": %.0f, \"p50_us\": %.1f, \"p99_us\": %.1f}\n",
                all.size(), load.failures.load(), elapsed, percentile(0.5), percentile(0.99));
    return 0;
}
