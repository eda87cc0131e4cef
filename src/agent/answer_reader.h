// Assembles one answer from the stream transport. The bytes arrive in
// pieces of any size; the answer is complete when a piece ends with a BEL.
// The buffer starts at `first_capacity` bytes and doubles, never past
// `limit` bytes: an answer that fills the limit without ending is too
// large. Plain logic: the reading, waiting and time limits are the
// transport's (ReadAUDS), which hands every piece it receives to this.
#pragma once

#include <cstddef>

struct AnswerReader {
    char *buffer;          // malloc'd; null once taken or dropped
    std::size_t capacity;  // bytes allocated
    std::size_t length;    // bytes received
    std::size_t limit;     // largest capacity
};

enum class AnswerStep {
    kMore,      // no end yet: receive more into AnswerRoom
    kComplete,  // the last piece ended with a BEL: TakeAnswer
    kTooLarge,  // the limit is full without an end, or the buffer could not grow
};

// Allocates the first buffer. False (nothing held) when it cannot be had.
// A limit below first_capacity is taken as first_capacity.
bool StartAnswer(AnswerReader &reader, std::size_t first_capacity, std::size_t limit);

// Where the next piece goes, and how many bytes it may hold (at least one
// while the reader wants more).
char *AnswerRoom(AnswerReader &reader, std::size_t *room);

// Counts `got` bytes (1 .. room) just written into the room. A piece whose
// last byte is a BEL completes the answer, whatever came before it (a BEL
// inside a piece does not end the answer). A full buffer grows first when
// it can.
AnswerStep AcceptAnswerBytes(AnswerReader &reader, std::size_t got);

// After kComplete: the answer's text, its final BEL replaced by a NUL,
// released with free() by the caller; *length excludes the BEL. The reader
// holds nothing afterwards.
char *TakeAnswer(AnswerReader &reader, std::size_t *length);

// Releases what the reader holds: a failed or abandoned answer keeps
// nothing.
void DropAnswer(AnswerReader &reader);
