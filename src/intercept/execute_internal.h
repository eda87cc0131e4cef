// The common routine of every watched call: counting, thresholds,
// self-writes, command logs and deposit events, and the verdicts that can
// halt the script before the call happens.
#pragma once

#include <cstddef>
#include <sys/stat.h>

extern "C" {
#include "zend_API.h"
}

void velkorprotect_execute_internal(int id, zif_handler saved_handler, zend_execute_data *execute_data,
                                    zval *return_value);

// The real path of a plain file path, relative paths taken from the working
// directory, into buffer;
// null when it does not resolve.
char *ResolveZVPath(zval *path, char *buffer, std::size_t length);
