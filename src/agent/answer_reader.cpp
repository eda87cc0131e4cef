/*
 * Collects one BEL-terminated answer in a malloc'd buffer that grows as needed. StartAnswer
 * allocates the buffer. The caller then fills AnswerRoom and passes each byte count to
 * AcceptAnswerBytes until it returns kComplete or kTooLarge. After that, TakeAnswer hands the
 * buffer to the caller or DropAnswer frees it, and both reset the reader to empty.
 */
#include "agent/answer_reader.h"

#include <cstdlib>

#include "agent/framing.h"

bool StartAnswer(AnswerReader &reader, std::size_t first_capacity, std::size_t limit)
{
    reader = AnswerReader{};
    if (first_capacity == 0) {
        return false;
    }
    reader.buffer = static_cast<char *>(std::malloc(first_capacity));
    if (!reader.buffer) {
        return false;
    }
    reader.capacity = first_capacity;
    // Raising a small limit to first_capacity keeps capacity <= limit, which the growth step in
    // AcceptAnswerBytes depends on.
    reader.limit = limit < first_capacity ? first_capacity : limit;
    return true;
}

char *AnswerRoom(AnswerReader &reader, std::size_t *room)
{
    *room = reader.capacity - reader.length;
    return reader.buffer + reader.length;
}

AnswerStep AcceptAnswerBytes(AnswerReader &reader, std::size_t got)
{
    reader.length += got;
    if (reader.buffer[reader.length - 1] == kBell) {
        return AnswerStep::kComplete;
    }
    if (reader.length < reader.capacity) {
        return AnswerStep::kMore;
    }
    if (reader.capacity >= reader.limit) {
        return AnswerStep::kTooLarge;
    }
    // Doubling stops at the limit: capacity 4096 with limit 10000 grows to 8192, then to 10000
    // instead of 16384. Because the half test guarantees capacity * 2 <= limit, the multiplication
    // cannot overflow.
    std::size_t larger = reader.capacity <= reader.limit / 2 ? reader.capacity * 2 : reader.limit;
    auto *grown = static_cast<char *>(std::realloc(reader.buffer, larger));
    if (!grown) {
        return AnswerStep::kTooLarge;
    }
    reader.buffer = grown;
    reader.capacity = larger;
    return AnswerStep::kMore;
}

char *TakeAnswer(AnswerReader &reader, std::size_t *length)
{
    char *text = reader.buffer;
    text[reader.length - 1] = '\0';
    *length = reader.length - 1;
    reader = AnswerReader{};
    return text;
}

void DropAnswer(AnswerReader &reader)
{
    std::free(reader.buffer);
    reader = AnswerReader{};
}
