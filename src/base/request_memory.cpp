#include "base/velkorprotect.h"
#include "base/request_memory.h"

#include <cstdlib>
#include <cstring>

#include "base/event_arena.h"

namespace {

// What the allocators below look at on every call, in one thread-local
// record: a module's thread-local storage is found through a call, once per
// record rather than once per variable.
struct ThreadMemory {
    // Set while the thread parses an agent's answer: what the answer holds
    // is then built with the C allocator, outside PHP's memory limit, so
    // that no answer can end a script (or a process still starting) with a
    // memory limit error. Everything built in that span is also released
    // in it. A depth, not a flag: a span may hold another (settings applied
    // while an answer is read), and the inner one must not end the outer.
    uint32_t outside_request_memory = 0;
    // The arena one event is built in (base/event_arena.h), open from
    // OpenEventArena to CloseEventArena. Its area stays known when it is
    // closed: blocks of an event are never released one by one, whenever
    // that is asked for.
    bool event_arena_open = false;
    EventArena event_arena;
};

constinit thread_local ThreadMemory memory;

} // namespace

namespace velkor {

void *RequestAlloc(std::size_t size)
{
    return memory.outside_request_memory ? std::malloc(size ? size : 1) : emalloc(size);
}

void RequestFree(void *ptr)
{
    if (memory.outside_request_memory) {
        std::free(ptr);
    } else {
        efree(ptr);
    }
}

char *RequestStrndup(const char *text, std::size_t length)
{
    return memory.outside_request_memory ? strndup(text, length) : estrndup(text, length);
}

void LeaveRequestMemory()
{
    memory.outside_request_memory++;
}

void ReturnToRequestMemory()
{
    if (memory.outside_request_memory > 0) {
        memory.outside_request_memory--;
    }
}

void OpenEventArena(char *area, std::size_t length)
{
    memory.event_arena = ArenaOver(area, length);
    memory.event_arena_open = true;
}

bool CloseEventArena()
{
    memory.event_arena_open = false;
    return memory.event_arena.spilled == 0;
}

} // namespace velkor

// cJSON documents live in request memory, so none of them outlives its
// request, except an agent's answer while it is parsed (see above).
extern "C" void *velkor_emalloc(size_t size)
{
    // The record's address is found once: the compiler would otherwise
    // look it up again (a call) for each use.
    ThreadMemory *record = &memory;
    asm("" : "+r"(record));
    ThreadMemory &m = *record;
    if (m.event_arena_open && !m.outside_request_memory) {
        if (void *block = ArenaTake(m.event_arena, size)) {
            return block;
        }
    }
    return velkor::RequestAlloc(size);
}

extern "C" void velkor_efree(void *ptr)
{
    if (!ArenaHolds(memory.event_arena, ptr)) {
        velkor::RequestFree(ptr);
    }
}
