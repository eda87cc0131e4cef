/*
 * Turns the agent-uid setting into a fixed list of up to 16 uids, tests a peer's uid against that
 * list, and writes the list back as text. Parsing works on a local copy, so *out receives either
 * the whole valid list or root alone; it never gets a list cut short.
 */
#include "agent/agent_peer.h"

#include <cstdio>

namespace {

// (uid_t)-1 means "no uid" to the kernel's set*id calls: no process runs
// as it.
constexpr uint64_t kLargestUid = 4294967294u;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void RootOnly(AgentUids *out)
{
    out->count = 1;
    out->uids[0] = 0;
}

} // namespace

bool AgentUidsFromIniValue(const char *value, std::size_t length, AgentUids *out)
{
    // Filled apart from *out, which is written only once the whole text has passed; "0, 33" gives
    // count 2 holding 0 and 33.
    AgentUids parsed{};
    if (!value) {
        RootOnly(out);
        return false;
    }
    std::size_t i = 0;
    for (;;) {
        while (i < length && IsBlank(value[i])) {
            i++;
        }
        uint64_t uid = 0;
        std::size_t digits = 0;
        while (i < length && value[i] >= '0' && value[i] <= '9') {
            uid = uid * 10 + static_cast<uint64_t>(value[i] - '0');
            // Checked at each digit, the value stays at most 42949672949, so the uint64_t never
            // overflows.
            if (uid > kLargestUid) {
                RootOnly(out);
                return false;
            }
            digits++;
            i++;
        }
        while (i < length && IsBlank(value[i])) {
            i++;
        }
        // Zero digits means an empty text, an empty element ("1,,2") or a trailing comma.
        if (digits == 0 || parsed.count == kMaxAgentUids) {
            RootOnly(out);
            return false;
        }
        parsed.uids[parsed.count++] = static_cast<uid_t>(uid);
        if (i == length) {
            break;
        }
        if (value[i] != ',') {
            RootOnly(out);
            return false;
        }
        i++;
    }
    *out = parsed;
    return true;
}

bool AgentUidAllowed(const AgentUids &allowed, uid_t uid)
{
    // The second bound keeps a count above the array's size from reading past it.
    for (uint32_t i = 0; i < allowed.count && i < kMaxAgentUids; i++) {
        if (allowed.uids[i] == uid) {
            return true;
        }
    }
    return false;
}

void FormatAgentUids(const AgentUids &allowed, char *out, std::size_t size)
{
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    std::size_t used = 0;
    for (uint32_t i = 0; i < allowed.count && i < kMaxAgentUids; i++) {
        int n = std::snprintf(out + used, size - used, "%s%u", i ? "," : "", static_cast<unsigned>(allowed.uids[i]));
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            // Whole uids only: a cut number would name another uid.
            out[used] = '\0';
            return;
        }
        used += static_cast<std::size_t>(n);
    }
}
