// The fields every event carries: process, request, time, the intercepted
// function and, when asked for, the call stack.
#pragma once

#include <cstddef>

struct cJSON;

// `skip_frames`: innermost frames of the module's own to leave out of the
// call stack.
void DumpCommonFields(cJSON *event, const char *path, const char *function_name, bool with_backtrace,
                      int skip_frames = 0);
void DumpIncludedFiles(cJSON *event);

// The file of the innermost stack frame that has one, below `skip_frames`
// frames of the module's own; false (buffer left alone) when no frame has a
// file.
bool GetExecutingFile(char *buffer, std::size_t length, int skip_frames = 0);
