// Deposit events and command logs: what the watched functions and the
// wider watch tell the agent of a write or a process start, without
// waiting for an answer.
#pragma once

#include <cstddef>

extern "C" {
#include "zend_types.h"
}

struct cJSON;

// What a deposit says of one write. The watched functions' own events
// carry no operation; the wider watch names its operation ("open",
// "rename", "touch", "mkdir", "symlink", "link", "tempnam", "setting",
// "log") and, for a setting change, the setting.
struct DepositFacts {
    const char *path = nullptr;
    const char *function_name = nullptr;
    int fi = 0;
    const char *operation = nullptr;
    const char *setting = nullptr;
    bool directory = false;
    const char *mode = nullptr;
    zend_off_t size = 0;
    bool is_new = false;
    const char *source = nullptr;
};

void SendDeposit(const DepositFacts &facts);

// A command log (sent when command logging is on): the function, the
// command as it will run where it is known (null otherwise), and the
// variables of the environment that change what a child process loads when
// a putenv() of this request set one.
void SendCommandLog(const char *calling_file, const char *function_name, const char *command);

// The real path of a plain file path (what follows "file://", or the path
// itself; relative paths from the working directory) into buffer; null
// when it names another wrapper or does not resolve.
char *ResolvePlainPath(const char *path, std::size_t path_length, char *buffer, std::size_t length);

// Where a file that may not exist yet would be: the real path of its
// folder and its own name. Null when the folder does not resolve.
char *ResolveNewPath(const char *path, std::size_t path_length, char *buffer, std::size_t length);

// Fills st; -1 when the path cannot be stat()ed (counted) or its mode
// carries the directory bit, 0 otherwise.
int IsFileOfInterest(const char *path, struct stat *st);

inline constexpr std::size_t kPathSize = 4096;
