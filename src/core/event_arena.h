// Room for one event's cJSON members, taken in order from one stretch of
// memory. An event is built from a hundred or so small blocks that the
// engine's allocator spreads over as many size classes (and pages), each
// allocated and released one by one; from here they are a few pages side
// by side, and the event is dropped at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct EventArena {
    char *base = nullptr;   // 16-byte aligned
    std::size_t size = 0;
    std::size_t used = 0;
    // Allocations it had no room for, made elsewhere since it was started.
    uint32_t spilled = 0;
};

// The arena on [area, area + length), its start aligned for any member.
EventArena ArenaOver(char *area, std::size_t length);

// A block of `size` bytes, aligned as malloc's, or null when the arena is
// full (the arena then counts the spill).
void *ArenaTake(EventArena &arena, std::size_t size);

// Whether `ptr` is one of the arena's blocks (of any start, past ones
// included): those are never released one by one.
inline bool ArenaHolds(const EventArena &arena, const void *ptr)
{
    auto p = reinterpret_cast<std::uintptr_t>(ptr);
    auto base = reinterpret_cast<std::uintptr_t>(arena.base);
    return arena.base && p >= base && p - base < arena.size;
}
