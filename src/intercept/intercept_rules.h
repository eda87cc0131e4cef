// The plain rules of the watched functions: their table and the filters a
// call goes through before anything is reported.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kWatchedFunctionCount = 14;

struct FunctionInfo {
    const char *name;
    int32_t id;
    int32_t path_arg;
    int32_t source_arg;
    int32_t mode_arg;
};

// Row i is the function of id i, so that a call finds its row without a
// search.
extern const FunctionInfo aFunctions[kWatchedFunctionCount];

// The row of an id 0..13, or null. This and the rules below sit on every
// watched call, so they are inline.
inline const FunctionInfo *FunctionInfoOf(int id)
{
    return id >= 0 && id < kWatchedFunctionCount ? &aFunctions[id] : nullptr;
}

// Ids 7 to 12: the command runners.
inline bool IsCommandFunction(int id)
{
    return id >= 7 && id <= 12;
}

// When a per-request count reaches a multiple of the agent's setting, the
// call raises a signal. A setting of 0 or less switches the signal off.
inline bool ThresholdReached(int32_t count, int32_t every)
{
    return every > 0 && count != 0 && count % every == 0;
}

enum class ModeVerdict {
    kWrites,          // a writing mode: the call goes on to be reported
    kNotAWrite,       // read-only or append: not reported, not counted
    kUnusable,        // not a string, or empty: not reported, still counted
};

inline ModeVerdict ClassifyOpenMode(const char *mode, std::size_t length, bool is_string)
{
    if (!is_string || length == 0) {
        return ModeVerdict::kUnusable;
    }
    bool read_only = mode[0] == 'r' && (length == 1 || (length == 2 && (mode[1] == 'b' || mode[1] == 't')));
    return read_only || mode[0] == 'a' ? ModeVerdict::kNotAWrite : ModeVerdict::kWrites;
}
