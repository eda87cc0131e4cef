/*
 * Compares the module's PrintJson with cJSON_PrintUnformatted, whose text is the expected result
 * for every document built here. OurText prints into a 64 KiB buffer, turns any result but
 * kPrinted into "(failed)", and checks that the reported length matches the terminated text.
 * CjsonText uses the same marker when cJSON fails, so failures compare as equal. Documents come
 * from escape-heavy texts, one member of each kind, seeded random trees and items cJSON cannot
 * print. The last two tests check the capacity and limit arguments byte for byte and hand a number
 * to PrintEventWithin.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "report/event_fit.h"
#include "report/json_helpers.h"
#include "report/json_print.h"

namespace {

std::string CjsonText(const cJSON *document)
{
    char *text = cJSON_PrintUnformatted(document);
    std::string printed = text ? text : "(failed)";
    cJSON_free(text);
    return printed;
}

std::string OurText(const cJSON *document)
{
    std::vector<char> out(1 << 16);
    // The length starts at an odd value so the check below fails if PrintJson never sets it.
    std::size_t length = 12345;
    JsonPrint printed = PrintJson(document, out.data(), out.size(), out.size() - 1, &length);
    if (printed != JsonPrint::kPrinted) {
        return "(failed)";
    }
    // The length must reach the terminator with no NUL inside, which holds because no text here
    // contains byte 0.
    EXPECT_EQ(length, std::strlen(out.data()));
    return std::string(out.data(), length);
}

// Strings with every byte that needs an escape, at every place within and
// around the blocks the scan looks at.
std::vector<std::string> AwkwardTexts()
{
    std::vector<std::string> texts = {"", "a", "\"", "\\", "a\\", "\x7f", "\x80\xff", "caf\xc3\xa9", "\x1f", " "};
    // Fillers next to the escaped bytes in value, and high bytes, which a
    // scan of several bytes at once must not mistake for them.
    for (char filler : {'x', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'}) {
        // Each byte that may need an escape (the 31 control bytes, quote, backslash and slash) is
        // placed at each of positions 0 to 40 in a 41-byte run of filler. The run is also cut just
        // after that byte, so the byte sits both mid-text and last. With 9 fillers and 34 bytes
        // that gives 9 × 34 × 41 × 2 = 25092 texts.
        for (int c = 1; c < 128; c++) {
            if (c < 32 || c == '"' || c == '\\' || c == '/') {
                for (std::size_t at = 0; at <= 40; at++) {
                    std::string text(41, filler);
                    text[at] = static_cast<char>(c);
                    texts.push_back(text);
                    texts.push_back(text.substr(0, at + 1));
                }
            }
        }
    }
    std::string every;
    // Bytes 1 to 255 go in order, and 0 is left out because the texts are passed as C strings.
    for (int c = 1; c < 256; c++) {
        every += static_cast<char>(c);
    }
    texts.push_back(every);
    return texts;
}

cJSON *RandomValue(std::mt19937 &random, int depth);

std::string RandomText(std::mt19937 &random)
{
    // Lengths run from 0 to 48 bytes. byte starts at 1 so no text holds a NUL that would cut it
    // short as a C string.
    std::uniform_int_distribution<int> length(0, 48), byte(1, 255), plain(0, 3);
    std::string text;
    for (int i = length(random); i > 0; i--) {
        // Mostly printable bytes, as in real events, with escapes between.
        text += static_cast<char>(plain(random) ? 'a' + byte(random) % 26 : byte(random));
    }
    return text;
}

cJSON *RandomValue(std::mt19937 &random, int depth)
{
    // At depth 0 only kinds 0 to 4, the scalars, can be drawn, which ends the recursion. Starting
    // at depth 4, a tree is at most five levels deep.
    std::uniform_int_distribution<int> kind(0, depth > 0 ? 7 : 4), members(0, 5);
    switch (kind(random)) {
    case 0: return cJSON_CreateNull();
    case 1: return cJSON_CreateBool(random() & 1);
    // mt19937 yields 0 to 2^32-1, so subtracting 2^31 spreads integers over -2^31 to 2^31-1,
    // negatives included.
    case 2: return CreateInteger(static_cast<long long>(random()) - (1LL << 31));
    // Kinds 3 and 4 put the same kind of random text in the module's string and in cJSON's, so
    // both are compared.
    case 3: return CreateText(RandomText(random).c_str());
    case 4: return cJSON_CreateString(RandomText(random).c_str());
    // Kinds 5 and 6 both make objects, so objects are drawn twice as often as arrays. Keys are
    // random texts and may repeat.
    case 5:
    case 6: {
        cJSON *object = cJSON_CreateObject();
        for (int i = members(random); i > 0; i--) {
            cJSON_AddItemToObject(object, RandomText(random).c_str(), RandomValue(random, depth - 1));
        }
        return object;
    }
    default: {
        cJSON *array = cJSON_CreateArray();
        for (int i = members(random); i > 0; i--) {
            cJSON_AddItemToArray(array, RandomValue(random, depth - 1));
        }
        return array;
    }
    }
}

} // namespace

TEST(JsonPrint, AwkwardStringsAndKeysAsCjsonPrintsThem)
{
    for (const std::string &text : AwkwardTexts()) {
        cJSON *document = cJSON_CreateObject();
        // Each text is tried as a key, as an array element and through the module's
        // AddStringToObjectCS.
        cJSON_AddStringToObject(document, text.c_str(), text.c_str());
        cJSON *list = cJSON_AddArrayToObject(document, "list");
        cJSON_AddItemToArray(list, cJSON_CreateString(text.c_str()));
        AddStringToObjectCS(document, "path", text.c_str());
        EXPECT_EQ(OurText(document), CjsonText(document)) << text;
        cJSON_Delete(document);
    }
}

TEST(JsonPrint, EveryKindOfMemberAsCjsonPrintsIt)
{
    cJSON *document = cJSON_CreateObject();
    cJSON_AddNullToObject(document, "none");
    cJSON_AddTrueToObject(document, "yes");
    cJSON_AddFalseToObject(document, "no");
    AddIntegerToObjectCS(document, "pid", -42);
    cJSON_AddRawToObject(document, "rasp", "{\"a\":[1,2]}");
    cJSON_AddRawToObject(document, "empty_raw", "");
    cJSON_AddItemToObject(document, "object", cJSON_CreateObject());
    cJSON_AddItemToObject(document, "array", cJSON_CreateArray());
    cJSON *nested = cJSON_AddArrayToObject(document, "nested");
    cJSON_AddItemToArray(nested, cJSON_CreateArray());
    cJSON_AddItemToArray(nested, cJSON_CreateObject());
    cJSON_AddItemToArray(nested, cJSON_CreateString(""));
    // A string member whose text is missing prints as "", a key too.
    cJSON *no_text = cJSON_CreateString("x");
    // The string is freed with cJSON_free before its pointer is cleared, so the item holds no text
    // and the block is not leaked.
    cJSON_free(no_text->valuestring);
    no_text->valuestring = nullptr;
    cJSON_AddItemToObject(document, "no_text", no_text);
    cJSON *no_key = cJSON_CreateTrue();
    cJSON_AddItemToObject(document, "k", no_key);
    // The key is cleared only after adding the item, since adding it sets the key.
    cJSON_free(no_key->string);
    no_key->string = nullptr;
    EXPECT_EQ(OurText(document), CjsonText(document));

    cJSON *array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, cJSON_CreateString("only"));
    EXPECT_EQ(OurText(array), CjsonText(array));
    cJSON_Delete(array);
    // A bare string at top level, whose newline must be escaped.
    cJSON *scalar = cJSON_CreateString("top\n");
    EXPECT_EQ(OurText(scalar), CjsonText(scalar));
    cJSON_Delete(scalar);
    cJSON_Delete(document);
}

TEST(JsonPrint, RandomDocumentsAsCjsonPrintsThem)
{
    // A fixed seed makes every run draw the same 3000 documents, so a failing round number can be
    // reproduced.
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; round++) {
        cJSON *document = RandomValue(random, 4);
        ASSERT_EQ(OurText(document), CjsonText(document)) << "round " << round;
        cJSON_Delete(document);
    }
}

TEST(JsonPrint, WhatCjsonCannotPrintFails)
{
    cJSON *document = cJSON_CreateObject();
    cJSON *raw = cJSON_AddRawToObject(document, "rasp", "{}");
    // A raw item with no text makes cJSON's print fail, and PrintJson must fail too rather than
    // print something. An item of type cJSON_Invalid must fail the same way.
    cJSON_free(raw->valuestring);
    raw->valuestring = nullptr;
    EXPECT_EQ(CjsonText(document), "(failed)");
    EXPECT_EQ(OurText(document), "(failed)");
    raw->type = cJSON_Invalid;
    EXPECT_EQ(CjsonText(document), "(failed)");
    EXPECT_EQ(OurText(document), "(failed)");
    cJSON_Delete(document);
}

TEST(JsonPrint, TextUpToTheLimitAndTheCapacity)
{
    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        cJSON *document = RandomValue(random, 3);
        std::string expected = CjsonText(document);
        std::size_t n = expected.size();
        // Two bytes past the n-byte text are filled with '#', so a terminator at n and an
        // untouched byte at n + 1 show where writing stopped.
        std::vector<char> out(n + 2, '#');
        std::size_t length = 0;
        // Capacity n + 1 with limit n is the least that fits: the text plus its terminator.
        ASSERT_EQ(PrintJson(document, out.data(), n + 1, n, &length), JsonPrint::kPrinted);
        EXPECT_EQ(std::string(out.data(), length), expected);
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(out[n + 1], '#') << "wrote past its capacity";
        // A limit one byte short, or a capacity with no room for the terminator, must fail, and a
        // failure reports a length of 0.
        EXPECT_EQ(PrintJson(document, out.data(), n + 1, n - 1, &length), JsonPrint::kFailed);
        EXPECT_EQ(PrintJson(document, out.data(), n, n, &length), JsonPrint::kFailed);
        EXPECT_EQ(length, 0u);
        cJSON_Delete(document);
    }
}

TEST(JsonPrint, NumbersAreLeftToCjson)
{
    cJSON *document = cJSON_CreateObject();
    AddStringToObjectCS(document, "path", "/tmp/a");
    cJSON *frames = cJSON_AddArrayToObject(document, "backtrace");
    cJSON *frame = cJSON_CreateObject();
    cJSON_AddItemToArray(frames, frame);
    cJSON_AddNumberToObject(frame, "line", 0.1);
    std::vector<char> out(4096);
    std::size_t length = 0;
    // A cJSON number anywhere, here inside a backtrace frame, makes PrintJson return kHasNumber
    // even though the buffer has room.
    EXPECT_EQ(PrintJson(document, out.data(), out.size(), out.size() - 1, &length), JsonPrint::kHasNumber);
    // The event printer then prints it with cJSON, the same text as before.
    ASSERT_TRUE(PrintEventWithin(document, out.data(), out.size(), out.size() - 64, &length));
    EXPECT_EQ(std::string(out.data(), length), CjsonText(document));
    cJSON_Delete(document);
}
