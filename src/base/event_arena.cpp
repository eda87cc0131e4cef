/*
 * Places an arena on the first kArenaAlignment boundary inside the area, sized down to whole
 * alignment units; a null or too-short area gives the default-constructed arena.
 */
#include "base/event_arena.h"

EventArena ArenaOver(char *area, std::size_t length)
{
    EventArena arena;
    auto start = reinterpret_cast<std::uintptr_t>(area);
    std::size_t skip = (kArenaAlignment - start % kArenaAlignment) % kArenaAlignment;
    if (!area || length <= skip) {
        return arena;
    }
    arena.base = area + skip;
    arena.size = (length - skip) / kArenaAlignment * kArenaAlignment;
    return arena;
}

