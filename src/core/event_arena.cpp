/*
 * Hands out 16-byte-aligned blocks from a caller's buffer, front to back. ArenaOver sets the
 * bounds once, and each ArenaTake moves the used count forward.
 */
#include "core/event_arena.h"

namespace {

constexpr std::size_t kAlignment = 16;

} // namespace

EventArena ArenaOver(char *area, std::size_t length)
{
    EventArena arena;
    auto start = reinterpret_cast<std::uintptr_t>(area);
    // This is the gap to the next 16-byte boundary. An area at address 1009 skips 15 bytes; an
    // aligned one skips 0.
    std::size_t skip = (kAlignment - start % kAlignment) % kAlignment;
    if (!area || length <= skip) {
        return arena;
    }
    arena.base = area + skip;
    arena.size = (length - skip) / kAlignment * kAlignment;
    return arena;
}

void *ArenaTake(EventArena &arena, std::size_t size)
{
    // Zero bytes still get a block of their own, as from malloc.
    std::size_t rounded = size == 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
    // The check rounded < size catches wraparound for huge sizes, and used never passes size, so
    // the subtraction cannot underflow.
    if (!arena.base || rounded < size || rounded > arena.size - arena.used) {
        arena.spilled++;
        return nullptr;
    }
    void *block = arena.base + arena.used;
    arena.used += rounded;
    return block;
}
