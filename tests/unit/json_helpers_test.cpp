/*
 * Checks how the module's JSON printer flags raw text that did not come from the module itself,
 * and how the module's own string and integer items behave next to plain cJSON ones. OutsideRaw
 * runs PrintJson into a large buffer only to read its outside-raw flag, while Printed gives
 * cJSON's own unformatted text for bracket and bell checks. Each test builds a document mixing the
 * module's helpers with cJSON's, flags or prints it, and then deletes the whole tree.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <climits>
#include <string>
#include <vector>

#include "agent/framing.h"
#include "report/json_helpers.h"
#include "report/json_print.h"

namespace {

// Texts that stress the printer's escaping: quotes, backslashes (a trailing
// one too), brackets, control bytes with a BEL among them, and bytes past
// ASCII.
std::vector<std::string> AwkwardTexts()
{
    // The trailing backslash checks that an escape cannot swallow the closing quote, and the texts
    // holding a BEL let the printed output be searched for a raw bell.
    std::vector<std::string> texts = {"",       "plain",   "\"",        "\\",          "a\\",
                                      "\\\"}",  "{[(",     "}]",        "\"{\"",       "tab\there",
                                      "\x07",   "bell\x07}", "\x01\x1f", "caf\xc3\xa9", "\xff\xfe{"};
    std::string all_controls;
    // Bytes 1 to 31 go in one text. Byte 0 is left out because it would end the C string the
    // helpers are given.
    for (int c = 1; c < 32; c++) {
        all_controls += static_cast<char>(c);
    }
    texts.push_back(all_controls);
    return texts;
}

std::string Printed(cJSON *document)
{
    char *text = cJSON_PrintUnformatted(document);
    // A failed print gives a null pointer, and it becomes an empty string, so callers see the
    // failure as empty text.
    std::string printed = text ? text : "";
    cJSON_free(text);
    return printed;
}

// Whether the module's printer found raw text from outside in `document`.
bool OutsideRaw(const cJSON *document)
{
    // A 1 MiB buffer, with the limit one byte under capacity to leave room for the terminator,
    // keeps the print from being cut short for lack of room.
    std::vector<char> out(1 << 20);
    std::size_t length = 0;
    bool outside_raw = false;
    PrintJson(document, out.data(), out.size(), out.size() - 1, &length, &outside_raw);
    return outside_raw;
}

} // namespace

TEST(OutsideRawText, PrinterKeepsEveryOtherDocumentBalancedAndFreeOfBells)
{
    cJSON *event = cJSON_CreateObject();
    cJSON *stack = cJSON_CreateArray();
    for (const std::string &text : AwkwardTexts()) {
        // The module's helpers and cJSON's are mixed in one object, and the key "path" is repeated
        // once per text. cJSON keeps duplicate keys, so every copy is printed.
        AddStringToObjectCS(event, "path", text.c_str());
        cJSON_AddStringToObject(event, text.c_str(), text.c_str());
        cJSON *frame = cJSON_CreateObject();
        cJSON_AddStringToObject(frame, text.c_str(), text.c_str());
        cJSON_AddItemToArray(stack, frame);
        cJSON_AddItemToArray(stack, cJSON_CreateString(text.c_str()));
    }
    cJSON_AddItemToObject(event, "backtrace", stack);
    // The two extremes of long long have the longest decimal texts, and LLONG_MIN adds a minus
    // sign. The key "time" repeats like "path".
    for (long long value : {0LL, 7LL, -1LL, LLONG_MIN, LLONG_MAX}) {
        AddIntegerToObjectCS(event, "time", value);
    }
    cJSON_AddBoolToObject(event, "new", true);
    cJSON_AddNullToObject(event, "none");
    cJSON_AddItemToObject(event, "empty", cJSON_CreateObject());
    cJSON_AddItemToObject(event, "list", cJSON_CreateArray());
    // Strings, the module's integers, booleans, null and empty containers are all the module's own
    // kinds, so nothing is flagged.
    EXPECT_FALSE(OutsideRaw(event));

    // A document with a number is left to cJSON: unknown, so counted.
    cJSON_AddNumberToObject(event, "ratio", 0.5);
    cJSON_AddNumberToObject(event, "huge", 1e300);
    EXPECT_TRUE(OutsideRaw(event));
    std::string printed = Printed(event);
    ASSERT_FALSE(printed.empty());
    EXPECT_TRUE(CountBalancedBrackets(printed.c_str())) << printed;
    EXPECT_EQ(printed.find(kBell), std::string::npos);
    cJSON_Delete(event);
}

TEST(OutsideRawText, OnlyTheModulesIntegersAreItsOwnRawText)
{
    for (long long value : {0LL, -1LL, 123LL, LLONG_MIN, LLONG_MAX}) {
        cJSON *event = cJSON_CreateObject();
        cJSON_AddItemToObject(event, "n", CreateInteger(value));
        EXPECT_FALSE(OutsideRaw(event)) << value;
        // CreateInteger's raw text prints exactly as std::to_string writes the value, e.g.
        // {"n":-1} for -1.
        EXPECT_EQ(Printed(event), "{\"n\":" + std::to_string(value) + "}");
        // A copy is cJSON's own raw text, whatever it holds.
        cJSON *copy = cJSON_Duplicate(event, true);
        EXPECT_TRUE(OutsideRaw(copy)) << value;
        cJSON_Delete(copy);
        cJSON_Delete(event);
    }
    // Raw text from anywhere else, digits included: a script's message can
    // be any text at all.
    for (const char *raw : {"0", "-9223372036854775808", "", "-", "1a", "1.5", " 1", "{}", "{", "\"}\"", "\x07",
                            "[1]"}) {
        cJSON *event = cJSON_CreateObject();
        // Even "0" and the text of LLONG_MIN, which match what CreateInteger writes, are flagged,
        // so the flag follows where an item came from, not what its text says.
        cJSON_AddRawToObject(event, "rasp", raw);
        EXPECT_TRUE(OutsideRaw(event)) << raw;
        cJSON_Delete(event);
    }
}

TEST(OwnText, TextsInTheMembersBlockAsCjsonKeepsThem)
{
    cJSON *event = cJSON_CreateObject();
    for (const char *text : {"", "a", "caf\xc3\xa9", "quote \" and \\"}) {
        cJSON *item = CreateText(text);
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(cJSON_GetStringValue(item), text);
        // Each text becomes the key of its own one-element array, so the texts appear both as keys
        // and as values. The array under "a" is the item SetText is refused on below.
        cJSON_AddItemToArray(cJSON_AddArrayToObject(event, text), item);
    }
    // A deep cJSON copy holds the texts in cJSON's own strings, so equal prints show that
    // CreateText items print just as cJSON strings do.
    cJSON *plain = cJSON_Duplicate(event, true);
    EXPECT_EQ(Printed(event), Printed(plain));
    cJSON_Delete(plain);

    // Changed to a longer and to a shorter text; the sanitizers see that
    // every block is released exactly once.
    cJSON *own = AddStringToObjectCS(event, "ua", "short");
    // Growing the text from 5 to 300 bytes must make room for it rather than write past the old
    // block.
    ASSERT_TRUE(SetText(own, std::string(300, 'u').c_str()));
    EXPECT_EQ(std::string(cJSON_GetStringValue(own)), std::string(300, 'u'));
    ASSERT_TRUE(SetText(own, "s"));
    EXPECT_STREQ(cJSON_GetStringValue(own), "s");
    // SetText also accepts a string that cJSON allocated itself.
    cJSON *theirs = cJSON_AddStringToObject(event, "ref", "cJSON's");
    ASSERT_TRUE(SetText(theirs, "changed"));
    EXPECT_STREQ(cJSON_GetStringValue(theirs), "changed");
    // The item under "a" is an array, not a string, so SetText refuses it. A null text is refused
    // too, and CreateText(nullptr) gives no item.
    EXPECT_FALSE(SetText(cJSON_GetObjectItem(event, "a"), "not a string"));
    EXPECT_FALSE(SetText(own, nullptr));
    EXPECT_EQ(CreateText(nullptr), nullptr);
    cJSON_Delete(event);
}

TEST(OutsideRawText, FoundAtAnyDepthAndPlace)
{
    cJSON *event = cJSON_CreateObject();
    AddIntegerToObjectCS(event, "pid", 12);
    cJSON *stack = cJSON_AddArrayToObject(event, "backtrace");
    cJSON *frame = cJSON_CreateObject();
    cJSON_AddItemToArray(stack, frame);
    cJSON *args = cJSON_AddArrayToObject(frame, "args");
    cJSON_AddItemToArray(args, CreateInteger(3));
    AddStringToObjectCS(event, "ip", "127.0.0.1");
    EXPECT_FALSE(OutsideRaw(event));

    // One raw "{" deep inside backtrace, frame and args is enough to flag the whole document, and
    // it leaves cJSON's print with an unclosed bracket.
    cJSON_AddItemToArray(args, cJSON_CreateRaw("{"));
    EXPECT_TRUE(OutsideRaw(event));
    EXPECT_FALSE(CountBalancedBrackets(Printed(event).c_str()));
    cJSON_Delete(event);

    // First, last and only member.
    cJSON *first = cJSON_CreateObject();
    // Raw text as the first member is still reported after one of the module's integers follows
    // it.
    cJSON_AddRawToObject(first, "rasp", "{}");
    AddIntegerToObjectCS(first, "pid", 1);
    EXPECT_TRUE(OutsideRaw(first));
    cJSON_Delete(first);
    // A raw item printed alone, with no object around it, is flagged as well.
    cJSON *raw = cJSON_CreateRaw("}");
    EXPECT_TRUE(OutsideRaw(raw));
    cJSON_Delete(raw);
}
