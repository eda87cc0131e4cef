/*
 * Defines the watched-function table, with the row for each id placed at that index.
 */
#include "intercept/intercept_rules.h"

#include <cstring>

// Argument positions count from 0, and -1 marks an argument the function lacks, for which
// Argument() gives null.
const FunctionInfo aFunctions[kWatchedFunctionCount] = {
    {"fopen", 0, 0, -1, 1},
    {"file_put_contents", 1, 0, -1, -1},
    {"copy", 2, 1, 0, -1},
    {"move_uploaded_file", 3, 1, -1, -1},
    {"rename", 4, 1, 0, -1},
    {"touch", 5, 0, -1, -1},
    {"mail", 6, 0, 0, 0},
    {"system", 7, 0, 0, 0},
    {"exec", 8, 0, 0, 0},
    {"shell_exec", 9, 0, 0, 0},
    {"passthru", 10, 0, 0, 0},
    {"popen", 11, 0, 0, 0},
    {"proc_open", 12, 0, 0, 0},
    {"unlink", 13, 0, -1, -1},
};

