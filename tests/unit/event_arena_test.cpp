/*
 * Checks EventArena, a bump allocator over a caller's byte area. ArenaOver moves the start up to a
 * 16-byte boundary. ArenaTake hands out 16-byte-aligned blocks in rising order and adds one to
 * spilled for each request that doesn't fit. ArenaHolds tells whether a pointer lies inside the
 * arena's range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "base/event_arena.h"

namespace {

bool Aligned(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
}

} // namespace

TEST(EventArena, BlocksAreAlignedApartAndInside)
{
    alignas(16) char area[1024 + 1];
    // An area that does not start aligned loses its first bytes.
    EventArena arena = ArenaOver(area + 1, 1024);
    ASSERT_NE(arena.base, nullptr);
    EXPECT_TRUE(Aligned(arena.base));
    EXPECT_GE(arena.base, area + 1);
    EXPECT_LE(arena.base + arena.size, area + 1 + 1024);

    char *last_end = arena.base;
    // A zero-byte request still gets an aligned block. last_end is moved one past it, so the next
    // block must not start at the same address.
    for (std::size_t size : {1, 15, 16, 17, 0, 64, 3}) {
        auto *block = static_cast<char *>(ArenaTake(arena, size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_TRUE(Aligned(block));
        EXPECT_GE(block, last_end) << "overlaps the block before";
        EXPECT_TRUE(ArenaHolds(arena, block));
        EXPECT_TRUE(ArenaHolds(arena, block + (size ? size - 1 : 0)));
        std::memset(block, 0x5a, size);
        last_end = block + (size ? size : 1);
    }
    EXPECT_EQ(arena.spilled, 0u);
}

TEST(EventArena, FullArenaSpillsAndCounts)
{
    alignas(16) char area[64];
    EventArena arena = ArenaOver(area, sizeof area);
    // 48 of 64 bytes used leaves 16. A 17-byte request therefore spills while a 16-byte one still
    // fits.
    EXPECT_NE(ArenaTake(arena, 48), nullptr);
    EXPECT_EQ(ArenaTake(arena, 17), nullptr);
    EXPECT_EQ(arena.spilled, 1u);
    // What still fits is still taken.
    void *last = ArenaTake(arena, 16);
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(ArenaTake(arena, 1), nullptr);
    // Sizes near SIZE_MAX are refused and counted like any other request that doesn't fit, making
    // four spills in all.
    EXPECT_EQ(ArenaTake(arena, SIZE_MAX), nullptr);
    EXPECT_EQ(ArenaTake(arena, SIZE_MAX - 3), nullptr);
    EXPECT_EQ(arena.spilled, 4u);
    EXPECT_EQ(arena.used, arena.size);
}

TEST(EventArena, HoldsOnlyItsOwnBlocks)
{
    alignas(16) char before[16];
    alignas(16) char area[256];
    alignas(16) char after[16];
    EventArena arena = ArenaOver(area, sizeof area);
    EXPECT_TRUE(ArenaHolds(arena, area));
    EXPECT_TRUE(ArenaHolds(arena, area + sizeof area - 1));
    EXPECT_FALSE(ArenaHolds(arena, area + sizeof area));
    // The address one byte before the area is formed as an integer, since it lies outside any
    // object.
    EXPECT_FALSE(ArenaHolds(arena, reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(area) - 1)));
    EXPECT_FALSE(ArenaHolds(arena, before));
    EXPECT_FALSE(ArenaHolds(arena, after));
    EXPECT_FALSE(ArenaHolds(arena, nullptr));
    EXPECT_FALSE(ArenaHolds(EventArena{}, area));
    // A null area yields an arena that hands out nothing and holds no pointer.
    EventArena none = ArenaOver(nullptr, 100);
    EXPECT_EQ(ArenaTake(none, 1), nullptr);
    EXPECT_FALSE(ArenaHolds(none, nullptr));
}
