/*
 * Checks the agent message framing helpers. CountBalancedBrackets tracks brace and bracket nesting
 * outside JSON strings. IsOneJsonValue accepts a length-bounded text only when it is a single
 * complete JSON value. WriteMessageHeader lays out a message kind. KindWaitsForAnswer decides
 * which kinds wait for the agent's reply. The JSON checks are what stop a script-supplied value
 * from closing the event's object early or adding members beside it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/framing.h"

struct BracketCase {
    const char *text;
    bool balanced;
};

class BracketCheck : public ::testing::TestWithParam<BracketCase> {};

TEST_P(BracketCheck, JudgesStructureOutsideStrings)
{
    EXPECT_EQ(CountBalancedBrackets(GetParam().text), GetParam().balanced) << GetParam().text;
}

// Brackets inside strings don't count, and a backslash escapes only the next character. A closing
// bracket before its opener, as in "}{", is unbalanced even though the counts match. A raw BEL
// byte inside a string also makes the text fail.
INSTANTIATE_TEST_SUITE_P(Texts, BracketCheck,
                         ::testing::Values(BracketCase{"", true}, BracketCase{"{}", true},
                                           BracketCase{"{\"a\":[1,{\"b\":[]}]}", true},
                                           BracketCase{"{\"p\":\"a}\"}", true},
                                           BracketCase{"{\"p\":\"[[[\"}", true},
                                           BracketCase{"{\"p\":\"say \\\"}\\\" ok\"}", true},
                                           // An escaped backslash escapes nothing: the quote
                                           // after it ends the string.
                                           BracketCase{"{\"p\":\"a\\\\\"}", true},
                                           BracketCase{"{\"p\":\"a\\\\\\\\\"}", true},
                                           BracketCase{"{\"p\":\"a\\\\\",\"q\":{\"r\":1}}", true},
                                           BracketCase{"{\"p\":\"a\\\\\\\"}\"}", true},
                                           BracketCase{"{\"p\":\"a\\\\\",\"q\":{}", false},
                                           BracketCase{"{", false}, BracketCase{"}", false},
                                           BracketCase{"[}", false}, BracketCase{"}{", false},
                                           BracketCase{"1},{\"x\":1", false},
                                           BracketCase{"1]],[[1", false},
                                           BracketCase{"{\"rasp\":{}", false},
                                           BracketCase{"{\"rasp\":\"a\abc\"}", false}));

struct JsonValueCase {
    std::string text;
    bool one_value;
};

class ScriptMessageValue : public ::testing::TestWithParam<JsonValueCase> {};

TEST_P(ScriptMessageValue, OnlyOneWholeJsonValue)
{
    const std::string &text = GetParam().text;
    // The length is passed explicitly, so bytes after an embedded NUL still count and make the
    // text more than one value.
    EXPECT_EQ(IsOneJsonValue(text.c_str(), text.size()), GetParam().one_value) << text;
}

// Nesting 5000 arrays deep is refused even though the text is one well-formed value.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScriptMessageValue,
    ::testing::Values(JsonValueCase{"{\"a\":1}", true}, JsonValueCase{" [1, {\"b\": [null]}] ", true},
                      JsonValueCase{"1", true}, JsonValueCase{"\"text\"", true}, JsonValueCase{"true", true},
                      JsonValueCase{"{\"p\":\"a}\\\"\"}", true},
                      // Ends the event's own object early, or adds members beside it.
                      JsonValueCase{"1},{\"x\":1", false}, JsonValueCase{"1]],[[1", false},
                      JsonValueCase{"1,\"pid\":1,\"request_id\":\"forged\"", false},
                      JsonValueCase{"{\"a\":1},\"b\":2", false}, JsonValueCase{"{", false},
                      JsonValueCase{"not json", false}, JsonValueCase{"", false}, JsonValueCase{"  ", false},
                      JsonValueCase{std::string("{}\0,\"x\":1", 9), false},
                      JsonValueCase{std::string(5000, '[') + std::string(5000, ']'), false}));

TEST(MessageHeader, KindLittleEndianThenTwentyZeroBytes)
{
    // The header is poisoned with 0x55 first, so each zero after the kind proves it was written.
    // 0x0a0b0c0d is laid out low byte first: 0d, 0c, 0b, 0a.
    char buffer[kHeaderSize];
    std::memset(buffer, 0x55, sizeof buffer);
    WriteMessageHeader(buffer, 0x0a0b0c0d);
    EXPECT_EQ(buffer[0], 0x0d);
    EXPECT_EQ(buffer[1], 0x0c);
    EXPECT_EQ(buffer[2], 0x0b);
    EXPECT_EQ(buffer[3], 0x0a);
    for (std::size_t i = 4; i < kHeaderSize; i++) {
        EXPECT_EQ(buffer[i], 0) << i;
    }
}

TEST(MessageKinds, WhichKindsWait)
{
    // Module reports wait whatever the flag. Signal and direct messages wait only when the flag is
    // set. The four remaining kinds never wait.
    EXPECT_TRUE(KindWaitsForAnswer(kKindModuleReport, false));
    EXPECT_TRUE(KindWaitsForAnswer(kKindSignal, true));
    EXPECT_FALSE(KindWaitsForAnswer(kKindSignal, false));
    EXPECT_TRUE(KindWaitsForAnswer(kKindDirect, true));
    EXPECT_FALSE(KindWaitsForAnswer(kKindDirect, false));
    for (uint32_t kind : {kKindActivation, kKindDeposit, kKindCommandLog, kKindRaspActivation}) {
        EXPECT_FALSE(KindWaitsForAnswer(kind, true)) << kind;
    }
}
