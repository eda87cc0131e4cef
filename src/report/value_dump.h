// Bounded serialisation of PHP values and of the call stack into JSON.
#pragma once

#include <cstdint>

extern "C" {
#include "zend_types.h"
}

struct cJSON;

uint32_t DumpStringWithMaxLength(cJSON *container, const char *name, const char *text);
uint32_t DumpPhpNode(cJSON *container, const char *name, zval *value, int depth);
bool DumpPhpBackTraceObject(cJSON *backtrace, zval *frame, int depth, uint32_t *total);
// The call stack from the innermost frame, leaving out `skip` frames of
// the module's own.
void DumpPhpBackTrace(cJSON *event, int depth, int skip = 0);
