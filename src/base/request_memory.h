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

// Around the building and sending of one event that waits for no answer:
// the cJSON allocations in between come from an arena on
// [area, area + length) as long as it has room (see base/event_arena.h),
// and releasing them does nothing. CloseEventArena is true when every one
// of them came from the arena: the document then needs no cJSON_Delete.
// Nothing built in between may outlive the event; a bailout in between
// must close the arena too (base/bailout.h).
void OpenEventArena(char *area, std::size_t length);
bool CloseEventArena();
} // namespace velkor
