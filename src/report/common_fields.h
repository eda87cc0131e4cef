// The fields every event carries: process, request, time, the intercepted
// function and, when asked for, the call stack.
#pragma once

#include <cstddef>

struct cJSON;

void DumpCommonFields(cJSON *event, const char *path, const char *function_name, bool with_backtrace);
void DumpIncludedFiles(cJSON *event);

// The file of the innermost stack frame that has one; false (buffer left
// alone) when no frame has a file.
bool GetExecutingFile(char *buffer, std::size_t length);
