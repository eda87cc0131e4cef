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

namespace {

// Rows by id, so that a call finds its row without a search.
struct RowsById {
    const FunctionInfo *rows[kWatchedFunctionCount];
    RowsById()
    {
        for (const FunctionInfo &info : aFunctions) {
            rows[info.id] = &info;
        }
    }
};

const RowsById rows_by_id;

} // namespace

const FunctionInfo *FunctionInfoOf(int id)
{
    return id >= 0 && id < kWatchedFunctionCount ? rows_by_id.rows[id] : nullptr;
}

