#include "intercept/intercept_rules.h"

#include <cstring>

const FunctionInfo aFunctions[kWatchedFunctionCount] = {
    {"copy", 2, 1, 0, -1},
    {"exec", 8, 0, 0, 0},
    {"file_put_contents", 1, 0, -1, -1},
    {"fopen", 0, 0, -1, 1},
    {"mail", 6, 0, 0, 0},
    {"move_uploaded_file", 3, 1, -1, -1},
    {"passthru", 10, 0, 0, 0},
    {"popen", 11, 0, 0, 0},
    {"proc_open", 12, 0, 0, 0},
    {"rename", 4, 1, 0, -1},
    {"shell_exec", 9, 0, 0, 0},
    {"system", 7, 0, 0, 0},
    {"touch", 5, 0, -1, -1},
    {"unlink", 13, 0, -1, -1},
};

const FunctionInfo *FunctionInfoOf(int id)
{
    for (const FunctionInfo &info : aFunctions) {
        if (info.id == id) {
            return &info;
        }
    }
    return nullptr;
}

bool IsCommandFunction(int id)
{
    return id >= 7 && id <= 12;
}

bool ThresholdReached(int32_t count, int32_t every)
{
    return every > 0 && count != 0 && count % every == 0;
}

ModeVerdict ClassifyOpenMode(const char *mode, std::size_t length, bool is_string)
{
    if (!is_string || length == 0) {
        return ModeVerdict::kUnusable;
    }
    if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "rt") == 0 ||
        mode[0] == 'a') {
        return ModeVerdict::kNotAWrite;
    }
    return ModeVerdict::kWrites;
}
