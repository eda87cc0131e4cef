/*
 * Drives AnswerReader the way a socket loop would. StartAnswer sizes the first buffer and
 * AnswerRoom hands out the free space. AcceptAnswerBytes then says whether the answer is complete,
 * needs more bytes, or would pass the limit. TakeAnswer or DropAnswer releases the buffer. The
 * tests check three rules: a BEL ends the answer only as the last byte received so far; the buffer
 * doubles from its first size but stops at the limit; and no byte past the limit is ever accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/answer_reader.h"

namespace {

struct Outcome {
    AnswerStep step;
    std::string text;  // the answer, when complete
    // Total bytes handed to AcceptAnswerBytes. It shows how far the reader let data in before it
    // stopped.
    std::size_t received;
};

// Delivers `pieces` as a socket would: a piece larger than the room comes
// in several receives. Stops at the first step that is not kMore.
Outcome Feed(const std::vector<std::string> &pieces, std::size_t first, std::size_t limit)
{
    AnswerReader reader;
    EXPECT_TRUE(StartAnswer(reader, first, limit));
    Outcome out{AnswerStep::kMore, "", 0};
    for (const std::string &piece : pieces) {
        std::size_t at = 0;
        while (at < piece.size()) {
            std::size_t room = 0;
            // Room is asked for afresh on every round, so any larger buffer the reader has moved
            // to is picked up before the next copy.
            char *into = AnswerRoom(reader, &room);
            EXPECT_GT(room, 0u);
            // A piece larger than the room is split, so one piece can span several receives and
            // several steps.
            std::size_t got = std::min(room, piece.size() - at);
            std::memcpy(into, piece.data() + at, got);
            at += got;
            out.received += got;
            out.step = AcceptAnswerBytes(reader, got);
            if (out.step == AnswerStep::kComplete) {
                std::size_t length = 0;
                char *text = TakeAnswer(reader, &length);
                // The taken text is NUL-terminated and becomes the caller's to free. The reader's
                // buffer pointer is cleared, so a later DropAnswer cannot release it twice.
                EXPECT_EQ(text[length], '\0');
                out.text.assign(text, length);
                std::free(text);
                EXPECT_EQ(reader.buffer, nullptr);
                return out;
            }
            if (out.step == AnswerStep::kTooLarge) {
                DropAnswer(reader);
                return out;
            }
        }
    }
    // The bytes ran out with no BEL at the end, so the step stays kMore and the partial buffer is
    // released here.
    DropAnswer(reader);
    return out;
}

} // namespace

TEST(AnswerReader, OnePieceEndingWithBel)
{
    Outcome o = Feed({"{\"config_id\":5}\a"}, 1024, 16 * 1024);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text, "{\"config_id\":5}");
}

TEST(AnswerReader, LoneBelIsAnEmptyAnswer)
{
    Outcome o = Feed({"\a"}, 8, 64);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text, "");
}

TEST(AnswerReader, PiecesAreJoined)
{
    Outcome o = Feed({"{\"con", "fig_id\"", ":5}", "\a"}, 1024, 16 * 1024);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text, "{\"config_id\":5}");
}

TEST(AnswerReader, BelInsideAPieceDoesNotEndTheAnswer)
{
    Outcome o = Feed({"one\atwo"}, 64, 256);
    EXPECT_EQ(o.step, AnswerStep::kMore) << "the piece does not end with a BEL";
    o = Feed({"one\atwo", "\a"}, 64, 256);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text, std::string("one\atwo"));
}

TEST(AnswerReader, NoBelIsNoAnswer)
{
    Outcome o = Feed({"{\"config_id\":5}"}, 1024, 16 * 1024);
    EXPECT_EQ(o.step, AnswerStep::kMore);
}

TEST(AnswerReader, BufferDoublesUpToTheLimit)
{
    // 4, 8, 16: an answer of 15 bytes and its BEL fills the last buffer.
    Outcome o = Feed({std::string(15, 'x') + "\a"}, 4, 16);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text, std::string(15, 'x'));
    // Sixteen bytes plus the BEL need 17, one more than the 16-byte limit. The reader therefore
    // reports kTooLarge after exactly 16 bytes received.
    o = Feed({std::string(16, 'x') + "\a"}, 4, 16);
    EXPECT_EQ(o.step, AnswerStep::kTooLarge);
    EXPECT_EQ(o.received, 16u) << "nothing is received past the limit";
}

TEST(AnswerReader, LimitThatIsNoPowerOfTwoMultipleIsReachedExactly)
{
    // Doubling from 4 gives 8 and then 16. The next buffer is capped at 20 rather than growing to
    // 32, so exactly 20 bytes are received before kTooLarge.
    Outcome o = Feed({std::string(100, 'x')}, 4, 20);
    EXPECT_EQ(o.step, AnswerStep::kTooLarge);
    EXPECT_EQ(o.received, 20u);
    o = Feed({std::string(19, 'x') + "\a"}, 4, 20);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text.size(), 19u);
}

TEST(AnswerReader, StreamSizesGiveSixteenMegabytesLessOne)
{
    // The transport's sizes: 1,024,000 bytes doubling to 16,384,000.
    const std::size_t chunk = 1024000, limit = 16 * chunk;
    // The answer plus its BEL fill the 16,384,000-byte limit exactly, so the longest answer is one
    // byte shorter.
    Outcome o = Feed({std::string(limit - 1, 'a') + "\a"}, chunk, limit);
    EXPECT_EQ(o.step, AnswerStep::kComplete);
    EXPECT_EQ(o.text.size(), limit - 1);
    o = Feed({std::string(limit + 5, 'a')}, chunk, limit);
    EXPECT_EQ(o.step, AnswerStep::kTooLarge);
    EXPECT_EQ(o.received, limit);
}

TEST(AnswerReader, NoFirstBufferHoldsNothing)
{
    AnswerReader reader;
    // A first size of zero is refused and allocates nothing, and DropAnswer on that reader is
    // still called as cleanup.
    EXPECT_FALSE(StartAnswer(reader, 0, 16));
    EXPECT_EQ(reader.buffer, nullptr);
    DropAnswer(reader);
}
