// Request-lifetime allocation. Inside PHP these are the engine's request
// allocator; the unit tests link a stand-in built on malloc.
#pragma once

#include <cstddef>

namespace velkor {
void *RequestAlloc(std::size_t size);
void RequestFree(void *ptr);
char *RequestStrndup(const char *text, std::size_t length);

// Around the parsing of an agent's answer (see request_memory.cpp): the
// allocations above then come from the C allocator. No PHP code may run in
// between, and what is allocated in between is released in between.
void LeaveRequestMemory();
void ReturnToRequestMemory();
} // namespace velkor
