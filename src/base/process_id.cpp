#include "base/process_id.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<pid_t> cached_pid{0};
std::atomic<bool> watching{false};
std::atomic<uint32_t> fork_generation{1};
thread_local pid_t cached_tid = 0;

void ForgetPidInChild()
{
    cached_pid.store(0, std::memory_order_relaxed);
    // The child's only thread is the copy of the one that forked.
    cached_tid = 0;
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

pid_t CurrentPid()
{
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    // Without the fork handler (or before it is set) every read asks.
    if (pid == 0 || !watching.load(std::memory_order_relaxed)) {
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t CurrentTid()
{
    if (cached_tid == 0 || !watching.load(std::memory_order_relaxed)) {
        cached_tid = gettid();
    }
    return cached_tid;
}

uint32_t ForkGeneration()
{
    if (watching.load(std::memory_order_relaxed)) {
        return fork_generation.load(std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(getpid());
}

void WatchForks()
{
    if (!watching.load() && pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0) {
        watching.store(true);
    }
}
