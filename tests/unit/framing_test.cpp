#include <gtest/gtest.h>

#include <cstring>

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
                                           BracketCase{"[}", false}, BracketCase{"}{", true},
                                           BracketCase{"{\"rasp\":{}", false},
                                           BracketCase{"{\"rasp\":\"a\abc\"}", false}));

TEST(MessageHeader, KindLittleEndianThenTwentyZeroBytes)
{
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
    EXPECT_TRUE(KindWaitsForAnswer(kKindModuleReport, false));
    EXPECT_TRUE(KindWaitsForAnswer(kKindSignal, true));
    EXPECT_FALSE(KindWaitsForAnswer(kKindSignal, false));
    EXPECT_TRUE(KindWaitsForAnswer(kKindDirect, true));
    EXPECT_FALSE(KindWaitsForAnswer(kKindDirect, false));
    for (uint32_t kind : {kKindActivation, kKindDeposit, kKindCommandLog, kKindRaspActivation}) {
        EXPECT_FALSE(KindWaitsForAnswer(kind, true)) << kind;
    }
}
