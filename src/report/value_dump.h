// Bounded serialisation of PHP values and of the call stack into JSON.
#pragma once

#include <cstdint>

extern "C" {
#include "zend_types.h"
}

struct cJSON;

uint32_t DumpStringWithMaxLength(cJSON *container, const char *name, const char *text);
// `hide_secrets`: members whose keys look like secrets are sent as the
// marker (call stacks); the agent's own detail is sent as its code made it.
uint32_t DumpPhpNode(cJSON *container, const char *name, zval *value, int depth, bool hide_secrets = false);
bool DumpPhpBackTraceObject(cJSON *backtrace, zval *frame, int depth, uint32_t *total);
// The call stack from the innermost frame, leaving out `skip` frames of
// the module's own.
void DumpPhpBackTrace(cJSON *event, int depth, int skip = 0);
