#include "core/velkorprotect.h"
#include "core/request_memory.h"

#include <cstdlib>
#include <cstring>

#include "core/event_arena.h"

namespace {

// Set while the thread parses an agent's answer: what the answer holds is
// then built with the C allocator, outside PHP's memory limit, so that no
// answer can end a script (or a process still starting) with a memory
// limit error. Everything built in that span is also released in it.
thread_local bool outside_request_memory = false;

// The arena one event is built in (core/event_arena.h), open from
// OpenEventArena to CloseEventArena. Its area stays known when it is
// closed: blocks of an event are never released one by one, whenever that
// is asked for.
thread_local bool event_arena_open = false;
thread_local EventArena event_arena;

} // namespace

namespace velkor {

void *RequestAlloc(std::size_t size)
{
    return outside_request_memory ? std::malloc(size ? size : 1) : emalloc(size);
}

void RequestFree(void *ptr)
{
    if (outside_request_memory) {
        std::free(ptr);
    } else {
        efree(ptr);
    }
}

char *RequestStrndup(const char *text, std::size_t length)
{
    return outside_request_memory ? strndup(text, length) : estrndup(text, length);
}

void LeaveRequestMemory()
{
    outside_request_memory = true;
}

void ReturnToRequestMemory()
{
    outside_request_memory = false;
}

void OpenEventArena(char *area, std::size_t length)
{
    event_arena = ArenaOver(area, length);
    event_arena_open = true;
}

bool CloseEventArena()
{
    event_arena_open = false;
    return event_arena.spilled == 0;
}

} // namespace velkor

// cJSON documents live in request memory, so none of them outlives its
// request, except an agent's answer while it is parsed (see above).
extern "C" void *velkor_emalloc(size_t size)
{
    if (event_arena_open && !outside_request_memory) {
        if (void *block = ArenaTake(event_arena, size)) {
            return block;
        }
    }
    return velkor::RequestAlloc(size);
}

extern "C" void velkor_efree(void *ptr)
{
    if (!ArenaHolds(event_arena, ptr)) {
        velkor::RequestFree(ptr);
    }
}
