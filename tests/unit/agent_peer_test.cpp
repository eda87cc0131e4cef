/*
 * Checks parsing of an INI value that lists uids into an AgentUids record, the membership check on
 * that record, and formatting it back to text. Every parse starts from a record filled with 0xab
 * bytes. This shows that both outcomes leave a fully defined record: the listed uids on success,
 * and root alone on failure, never a partial list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_peer.h"

namespace {

// Reads count entries from uids, so it relies on the parser setting count on every path, success
// or failure.
std::vector<uid_t> Uids(const AgentUids &uids)
{
    return std::vector<uid_t>(uids.uids, uids.uids + uids.count);
}

} // namespace

TEST(AgentUids, ListsOfUidsAndMalformedTextThatLeavesRootAlone)
{
    const std::vector<uid_t> root = {0};
    // Well-formed means decimal uids separated by commas, with spaces or tabs allowed around each,
    // and at most 16 of them. 4294967294 passes but 4294967295 is refused. A sign, a hex prefix, a
    // name, an empty item, a trailing newline or a 17th uid each make the whole value fail.
    struct {
        const char *value;
        bool well_formed;
        std::vector<uid_t> uids;
    } cases[] = {
        {"0", true, {0}},
        {"65534", true, {65534}},
        {"0,33", true, {0, 33}},
        {" 0 , 33 ,\t1000 ", true, {0, 33, 1000}},
        {"007", true, {7}},
        {"33,33", true, {33, 33}},
        {"4294967294", true, {4294967294u}},
        {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // Malformed: root alone, whatever part of the text looked right.
        {"", false, root},
        {" ", false, root},
        {",", false, root},
        {"33,", false, root},
        {",33", false, root},
        {"33,,34", false, root},
        {"33 34", false, root},
        {"33;34", false, root},
        {"+33", false, root},
        {"-1", false, root},
        {"33x", false, root},
        {"www-data", false, root},
        {"0x21", false, root},
        {"4294967295", false, root},
        {"99999999999999999999999", false, root},
        {"33\n", false, root},
        {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", false, root},
    };
    for (const auto &c : cases) {
        AgentUids uids;
        // The poison fill makes any field the parser leaves unwritten show up as a wrong count or
        // a wrong uid.
        std::memset(&uids, 0xab, sizeof uids);
        EXPECT_EQ(AgentUidsFromIniValue(c.value, std::strlen(c.value), &uids), c.well_formed) << '"' << c.value << '"';
        EXPECT_EQ(Uids(uids), c.uids) << '"' << c.value << '"';
    }
}

TEST(AgentUids, TheLengthGivenIsTheText)
{
    // Only the given length is read: the value is not treated as a NUL-terminated string.
    AgentUids uids;
    // A NUL inside the value is not a terminator here.
    EXPECT_FALSE(AgentUidsFromIniValue("33\0" "34", 5, &uids));
    EXPECT_EQ(Uids(uids), std::vector<uid_t>{0});
    // A length of 2 leaves the text "33", so the ",34" after it is never seen.
    EXPECT_TRUE(AgentUidsFromIniValue("33,34", 2, &uids));
    EXPECT_EQ(Uids(uids), std::vector<uid_t>{33});
    // A null pointer with length zero fails like the empty text and still leaves root alone.
    EXPECT_FALSE(AgentUidsFromIniValue(nullptr, 0, &uids));
    EXPECT_EQ(Uids(uids), std::vector<uid_t>{0});
}

TEST(AgentUids, OnlyListedUidsAreAllowed)
{
    AgentUids uids;
    ASSERT_TRUE(AgentUidsFromIniValue("0,65534", 7, &uids));
    EXPECT_TRUE(AgentUidAllowed(uids, 0));
    EXPECT_TRUE(AgentUidAllowed(uids, 65534));
    EXPECT_FALSE(AgentUidAllowed(uids, 1000));
    EXPECT_FALSE(AgentUidAllowed(uids, 65535));

    // Value-initialised, so count is zero and no uid matches, not even root.
    AgentUids none{};
    EXPECT_FALSE(AgentUidAllowed(none, 0)) << "an empty record allows nobody";
}

TEST(AgentUids, FormattedForTheModuleInformation)
{
    AgentUids uids;
    char text[64];
    ASSERT_TRUE(AgentUidsFromIniValue(" 0, 33 ,65534", 13, &uids));
    FormatAgentUids(uids, text, sizeof text);
    EXPECT_STREQ(text, "0,33,65534");
    // With six bytes only five characters fit. Appending ",65534" would not fit, so the output
    // stops at "0,33", with no trailing comma and no partial digits.
    FormatAgentUids(uids, text, 6);
    EXPECT_EQ(std::string(text), "0,33") << "whole uids only";
}
