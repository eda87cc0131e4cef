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

inline constexpr std::size_t kArenaAlignment = 16;

// A block of `size` bytes, aligned as malloc's, or null when the arena is
// full (the arena then counts the spill). Inline: every member of an event
// is taken here.
inline void *ArenaTake(EventArena &arena, std::size_t size)
{
    // Zero bytes still get a block of their own, as from malloc.
    std::size_t rounded = size == 0 ? kArenaAlignment : (size + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
    if (!arena.base || rounded < size || rounded > arena.size - arena.used) {
        arena.spilled++;
        return nullptr;
    }
    void *block = arena.base + arena.used;
    arena.used += rounded;
    return block;
}

// Whether `ptr` is one of the arena's blocks (of any start, past ones
// included): those are never released one by one.
inline bool ArenaHolds(const EventArena &arena, const void *ptr)
{
    auto p = reinterpret_cast<std::uintptr_t>(ptr);
    auto base = reinterpret_cast<std::uintptr_t>(arena.base);
    return arena.base && p >= base && p - base < arena.size;
}
