// Request-lifetime allocation. Inside PHP these are the engine's request
// allocator; the unit tests link a stand-in built on malloc.
#pragma once

#include <cstddef>

namespace velkor {
void *RequestAlloc(std::size_t size);
void RequestFree(void *ptr);
char *RequestStrndup(const char *text, std::size_t length);
} // namespace velkor
