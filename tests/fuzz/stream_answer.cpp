// The assembling of an answer on the stream (AnswerReader, which ReadAUDS
// feeds): the agent's bytes arrive in pieces whose sizes the fuzzer picks.
// A receive takes at most the room the reader offers, so a piece larger
// than the room arrives in several receives, as from a socket.
//
// Input: byte 0 sets the first buffer size (1-64 bytes), byte 1 the limit
// (1-40 times that), then pieces, each a length byte (0 stands for 256)
// and that many bytes.
//
// Every step is compared with a model: the answer is complete exactly when
// a receive ends with a BEL, and is then everything received before that
// BEL; nothing is ever received past the limit; an answer that reaches the
// limit without ending is too large. What the reader holds is released on
// every path.
#include <cstring>
#include <string>

#include "agent/answer_reader.h"
#include "agent/framing.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::InputReader input(data, size);
    const std::size_t first = 1 + input.Byte() % 64;
    const std::size_t limit = first * (1 + input.Byte() % 40);

    AnswerReader reader;
    FUZZ_CHECK(StartAnswer(reader, first, limit));
    std::string received;
    AnswerStep step = AnswerStep::kMore;
    while (step == AnswerStep::kMore && !input.empty()) {
        std::size_t piece_length = input.Byte();
        std::string piece = input.Bytes(piece_length ? piece_length : 256);
        std::size_t at = 0;
        while (step == AnswerStep::kMore && at < piece.size()) {
            std::size_t room = 0;
            char *into = AnswerRoom(reader, &room);
            FUZZ_CHECK(room > 0);
            FUZZ_CHECK(received.size() + room <= limit);
            std::size_t got = room < piece.size() - at ? room : piece.size() - at;
            std::memcpy(into, piece.data() + at, got);
            received.append(piece, at, got);
            at += got;
            step = AcceptAnswerBytes(reader, got);
            bool ends = received.back() == kBell;
            FUZZ_CHECK((step == AnswerStep::kComplete) == ends);
            if (step == AnswerStep::kTooLarge) {
                FUZZ_CHECK(received.size() == limit);
            }
            if (step == AnswerStep::kMore) {
                FUZZ_CHECK(received.size() < limit);
            }
        }
    }
    if (step == AnswerStep::kComplete) {
        std::size_t length = 12345;
        char *text = TakeAnswer(reader, &length);
        FUZZ_CHECK(reader.buffer == nullptr);
        FUZZ_CHECK(length + 1 == received.size());
        FUZZ_CHECK(std::memcmp(text, received.data(), length) == 0);
        FUZZ_CHECK(text[length] == '\0');
        std::free(text);
    }
    // A half or too large answer keeps nothing; after a complete one the
    // reader holds nothing left to drop.
    DropAnswer(reader);
    FUZZ_CHECK(reader.buffer == nullptr);
    return 0;
}
