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

// Sorted by name; every id 0..13 occurs once.
extern const FunctionInfo aFunctions[kWatchedFunctionCount];

const FunctionInfo *FunctionInfoOf(int id);

// Ids 7 to 12: the command runners.
bool IsCommandFunction(int id);

// When a per-request count reaches a multiple of the agent's setting, the
// call raises a signal. A setting of 0 or less switches the signal off.
bool ThresholdReached(int32_t count, int32_t every);

enum class ModeVerdict {
    kWrites,          // a writing mode: the call goes on to be reported
    kNotAWrite,       // read-only or append: not reported, not counted
    kUnusable,        // not a string, or empty: not reported, still counted
};

ModeVerdict ClassifyOpenMode(const char *mode, std::size_t length, bool is_string);
