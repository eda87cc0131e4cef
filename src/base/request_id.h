// Request ids: 36-character lower-case hexadecimal texts grouped 8-4-4-4-12.
// Every request needs one, so they come from a keyed generator per thread
// instead of a system call each: the key is drawn from the kernel's random
// source once per thread and again in every forked child (a child must not
// repeat its parent's ids), and each id is a keyed hash of a counter, so one
// id tells nothing about the next.
#pragma once

#include <cstdint>

struct RequestIdSource {
    uint64_t key[2];
    uint64_t counter;
    // The fork generation the key was drawn in (see ForkGeneration); 0 means
    // no key yet, so a zero-filled record draws one at its first use.
    uint32_t keyed_in;
};

// Draws a fresh key: the kernel's random bytes, or, when it gives none, a
// mix of the clock, the process and the thread.
void RekeyRequestIds(RequestIdSource &source, uint32_t fork_generation);

// The next id of this source; draws a key first when it has none or was
// keyed before the latest fork (fork_generation counts from 1).
void NextRequestId(RequestIdSource &source, uint32_t fork_generation, char out[37]);
