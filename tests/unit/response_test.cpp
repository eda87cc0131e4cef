/*
 * Checks GetResponseFromJson, which parses an agent's JSON answer into an AgentResponse holding an
 * action, an optional cJSON context and optional PHP code taken from base64. B64 encodes test
 * inputs so the code cases can be written as plain text. Parse runs the parser, prints the
 * context, copies out the code and then releases the record, so each case compares plain values.
 * One parameterised suite covers the action and context rules; the other covers how the code must
 * be framed.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <string>

#include "agent/response.h"

namespace {

// Standard base64 with '=' padding: each 3 bytes become 4 characters. A trailing single byte gives
// two characters and "==", two bytes give three and "="; for example "ab" becomes "YWI=".
std::string B64(const std::string &text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (text.size() - i == 1) {
        unsigned v = (unsigned char)text[i] << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (text.size() - i == 2) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

struct Parsed {
    bool ok;
    AgentResponse record;
    std::string context;
    std::string code;
    bool has_code;
};

Parsed Parse(const std::string &text)
{
    // Zero-initialising the result means the record's pointers start null and the action starts at
    // 0 before parsing.
    Parsed p{};
    p.ok = GetResponseFromJson(text.c_str(), &p.record);
    if (p.record.context) {
        char *printed = cJSON_PrintUnformatted(p.record.context);
        p.context = printed;
        cJSON_free(printed);
    }
    p.has_code = p.record.php_code != nullptr;
    if (p.has_code) {
        p.code = p.record.php_code;
        std::free(p.record.php_code);
    }
    FreeAgentResponse(&p.record);
    return p;
}

} // namespace

struct VerdictCase {
    std::string answer;
    bool ok;
    int32_t action;
    std::string context;
};

class VerdictParse : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictParse, ParsesActionAndContext)
{
    const VerdictCase &c = GetParam();
    Parsed p = Parse(c.answer);
    EXPECT_EQ(p.ok, c.ok) << c.answer;
    EXPECT_EQ(p.record.action, c.action) << c.answer;
    EXPECT_EQ(p.context, c.context) << c.answer;
}

// Actions outside 0 to 2, strings and 1e10 become 0, while 2.9 truncates to 2. Context is kept
// only with a non-zero action and may be an array. Trailing text is accepted. A missing lower-case
// "action" key, a top-level array, a bare number or unparsable text fails.
INSTANTIATE_TEST_SUITE_P(
    Answers, VerdictParse,
    ::testing::Values(VerdictCase{R"({"action": 2, "context": {"id": 7}})", true, 2, R"({"id":7})"},
                      VerdictCase{R"({"action": 1, "context": [1, "a"]})", true, 1, R"([1,"a"])"},
                      VerdictCase{R"({"action": 0, "context": {"id": 7}})", true, 0, ""},
                      VerdictCase{R"({"action": 2})", true, 2, ""}, VerdictCase{R"({"action": 3})", true, 0, ""},
                      VerdictCase{R"({"action": -1})", true, 0, ""}, VerdictCase{R"({"action": "2"})", true, 0, ""},
                      VerdictCase{R"({"action": 2.9})", true, 2, ""}, VerdictCase{R"({"action": 1e10})", true, 0, ""},
                      VerdictCase{R"({"action": 2} trailing text)", true, 2, ""},
                      VerdictCase{R"({"Action": 2})", false, 0, ""}, VerdictCase{R"({"context": {}})", false, 0, ""},
                      VerdictCase{R"([{"action": 2}])", false, 0, ""}, VerdictCase{"2", false, 0, ""},
                      VerdictCase{"not json", false, 0, ""}, VerdictCase{"", false, 0, ""}));

TEST(VerdictRecord, MissingRecordIsRefused)
{
    // A null record pointer is refused, even for a valid answer.
    EXPECT_FALSE(GetResponseFromJson(R"({"action":2})", nullptr));
}

struct CodeCase {
    std::string member;   // the "response_php" JSON value
    bool has_code;
    std::string code;
};

class ResponsePhp : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResponsePhp, KeepsOnlyWellFramedCode)
{
    const CodeCase &c = GetParam();
    Parsed p = Parse(R"({"action": 2, "response_php": )" + c.member + "}");
    EXPECT_TRUE(p.ok);
    // The code never changes the parsed action; the record keeps 2.
    EXPECT_EQ(p.record.action, 2) << "the JSON verdict stands until the code runs";
    EXPECT_EQ(p.has_code, c.has_code) << c.member;
    EXPECT_EQ(p.code, c.code) << c.member;
}

INSTANTIATE_TEST_SUITE_P(
    Members, ResponsePhp,
    ::testing::Values(CodeCase{"\"" + B64("<?php $GLOBALS['velkor_action'] = 2; ?>") + "\"", true,
                               " $GLOBALS['velkor_action'] = 2; "},
                      CodeCase{"\"" + B64("<?php ?>") + "\"", true, " "},
                      CodeCase{"\"" + B64("<?php a(); ?>1234567") + "\"", true, " a(); "},
                      CodeCase{"\"" + B64("<?php a(); ?>12345678") + "\"", false, ""},
                      CodeCase{"\"" + B64("echo 1; ?>") + "\"", false, ""},
                      CodeCase{"\"" + B64("<?php echo 1;") + "\"", false, ""}, CodeCase{"\"not base64!\"", false, ""},
                      CodeCase{"\"QUJDR\"", false, ""}, CodeCase{"42", false, ""}, CodeCase{"null", false, ""}));
