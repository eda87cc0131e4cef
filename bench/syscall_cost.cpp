// What the system calls of a deposit event cost on this machine by
// themselves, with no PHP and no module: stat() of a file, getcwd(), and
// the send() of a message of a deposit's size on a Unix stream socket, once
// to a reader blocked in read() (each send wakes it, as it wakes an idle
// agent) and once to a reader that is busy (nothing to wake); then getcwd()
// and the send() right after the process slept, as a command log's are.
//
//     build/bench/syscall_cost [calls]
//
// Prints the mean time per call of each, in microseconds.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A deposit event of a one-frame call stack is about this long.
constexpr std::size_t kMessageSize = 480;

template <typename Call>
double MicrosPerCall(int calls, Call &&call)
{
    auto start = Clock::now();
    for (int i = 0; i < calls; i++) {
        call();
    }
    std::chrono::duration<double, std::micro> took = Clock::now() - start;
    return took.count() / calls;
}

void Drain(int fd, std::size_t bytes)
{
    static char sink[1 << 16];
    while (bytes > 0) {
        ssize_t got = read(fd, sink, bytes < sizeof sink ? bytes : sizeof sink);
        if (got <= 0) {
            std::perror("read");
            std::exit(1);
        }
        bytes -= static_cast<std::size_t>(got);
    }
}

// A connected pair of Unix stream sockets: the module's end and the agent's.
struct SocketPair {
    int ends[2];

    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
    }
    ~SocketPair()
    {
        close(ends[0]);
        close(ends[1]);
    }
    int Module() const { return ends[0]; }
    int Agent() const { return ends[1]; }
};

void SendOne(int fd, const char *message)
{
    if (send(fd, message, kMessageSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessageSize)) {
        std::perror("send");
        std::exit(1);
    }
}

// Each send wakes the reader, which then waits in read() again.
double SendToWaitingReader(int calls, const char *message)
{
    SocketPair pair;
    std::thread reader([fd = pair.Agent(), calls] { Drain(fd, kMessageSize * static_cast<std::size_t>(calls)); });
    // Paced so that the reader is back in read() before the next send.
    double micros = 0;
    for (int i = 0; i < calls; i++) {
        micros += MicrosPerCall(1, [&] { SendOne(pair.Module(), message); });
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    reader.join();
    return micros / calls;
}

// The same calls as the first work after the process slept (200 µs), as a
// command log is: PHP's exec() waits for the previous command first.
struct AfterSleep {
    double getcwd_us;
    double send_us;
};

AfterSleep AfterASleep(int calls, const char *message)
{
    SocketPair pair;
    std::thread reader([fd = pair.Agent(), calls] { Drain(fd, kMessageSize * static_cast<std::size_t>(calls)); });
    char cwd[4096];
    AfterSleep took{0, 0};
    for (int i = 0; i < calls; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        took.getcwd_us += MicrosPerCall(1, [&] { (void)!getcwd(cwd, sizeof cwd); });
        took.send_us += MicrosPerCall(1, [&] { SendOne(pair.Module(), message); });
    }
    reader.join();
    took.getcwd_us /= calls;
    took.send_us /= calls;
    return took;
}

// Nobody waits on the other end: batches small enough for the socket's
// buffer, drained between batches outside the timing.
double SendToBusyReader(int calls, const char *message)
{
    SocketPair pair;
    constexpr int kBatch = 64;
    double micros = 0;
    int sent = 0;
    while (sent < calls) {
        int batch = calls - sent < kBatch ? calls - sent : kBatch;
        micros += MicrosPerCall(batch, [&] { SendOne(pair.Module(), message); }) * batch;
        Drain(pair.Agent(), kMessageSize * static_cast<std::size_t>(batch));
        sent += batch;
    }
    return micros / calls;
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [calls]\n", argv[0]);
        return 2;
    }
    char path[] = "/tmp/syscall-cost-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    close(fd);
    struct stat st;
    char cwd[4096];
    char message[kMessageSize];
    std::memset(message, 'x', sizeof message);

    double stat_us = MicrosPerCall(calls, [&] { stat(path, &st); });
    double getcwd_us = MicrosPerCall(calls, [&] { (void)!getcwd(cwd, sizeof cwd); });
    double waking_us = SendToWaitingReader(calls / 4 > 0 ? calls / 4 : 1, message);
    double busy_us = SendToBusyReader(calls, message);
    AfterSleep cold = AfterASleep(calls / 4 > 0 ? calls / 4 : 1, message);
    unlink(path);

    std::printf("system calls of a deposit, by themselves (mean of %d):\n", calls);
    std::printf("  %-44s %6.2f us\n", "stat()", stat_us);
    std::printf("  %-44s %6.2f us\n", "getcwd()", getcwd_us);
    std::printf("  %-44s %6.2f us\n", "send() of 480 bytes, waking the reader", waking_us);
    std::printf("  %-44s %6.2f us\n", "send() of 480 bytes, reader busy", busy_us);
    std::printf("  %-44s %6.2f to %.2f us\n", "together", stat_us + getcwd_us + busy_us,
                stat_us + getcwd_us + waking_us);
    std::printf("those of a command log, right after a 200 us sleep:\n");
    std::printf("  %-44s %6.2f us\n", "getcwd()", cold.getcwd_us);
    std::printf("  %-44s %6.2f us\n", "send() of 480 bytes, waking the reader", cold.send_us);
    return 0;
}
