#include "agent/sigpipe.h"

#include <csignal>
#include <cstring>

namespace {

// Process-wide: the disposition is process-wide too, and the handler may
// run on a thread the interpreter never set up.
struct sigaction saved_sigpipe_action;
bool installed;

} // namespace

extern "C" void velkor_sigpipe_handler(int signal, siginfo_t *info, void *context)
{
    if (saved_sigpipe_action.sa_flags & SA_SIGINFO) {
        if (saved_sigpipe_action.sa_sigaction) {
            saved_sigpipe_action.sa_sigaction(signal, info, context);
        }
        return;
    }
    if (saved_sigpipe_action.sa_handler != SIG_DFL && saved_sigpipe_action.sa_handler != SIG_IGN) {
        saved_sigpipe_action.sa_handler(signal);
    }
}

void velkor_setup_sigpipe_handler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO lets a previous three-argument handler get its arguments.
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = velkor_sigpipe_handler;
    installed = sigaction(SIGPIPE, &action, &saved_sigpipe_action) == 0;
}

void velkor_restore_sigpipe_handler()
{
    if (!installed) {
        return;
    }
    // Leave a handler that someone installed after ours in place.
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == velkor_sigpipe_handler) {
        sigaction(SIGPIPE, &saved_sigpipe_action, nullptr);
    }
    installed = false;
}
