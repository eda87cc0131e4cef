#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "intercept/path_rules.h"
#include "report/value_limits.h"
#include "report/event_fit.h"
#include "report/json_helpers.h"

namespace {

constexpr std::size_t kLimit = 2000;
// The buffer holds 64 bytes more than kLimit, and Fit checks the printed length against kLimit
// itself, not against the buffer.
constexpr std::size_t kCapacity = kLimit + 64;

cJSON *EventWithStack(int frames, std::size_t frame_size, std::size_t agent_length)
{
    cJSON *event = cJSON_CreateObject();
    cJSON_AddStringToObject(event, "request_id", "0123");
    // Made as the module makes it: shortening must change a text kept in
    // the member's own block too.
    AddStringToObjectCS(event, "user_agent", std::string(agent_length, 'u').c_str());
    cJSON *stack = cJSON_AddArrayToObject(event, "backtrace");
    for (int i = 0; i < frames; i++) {
        cJSON *frame = cJSON_CreateObject();
        cJSON_AddNumberToObject(frame, "line", i);
        cJSON_AddStringToObject(frame, "args", std::string(frame_size, 'a').c_str());
        cJSON_AddItemToArray(stack, frame);
    }
    cJSON *files = cJSON_AddArrayToObject(event, "included_files");
    cJSON_AddItemToArray(files, cJSON_CreateString(std::string(300, 'f').c_str()));
    return event;
}

struct Printed {
    bool fits;
    int frames;
    bool has_files;
    std::size_t agent_length;
};

Printed Fit(cJSON *event)
{
    std::vector<char> out(kCapacity);
    // fits is the printer's verdict. The other fields stay zero unless it fit.
    Printed p{PrintEventWithin(event, out.data(), out.size(), kLimit), 0, false, 0};
    if (p.fits) {
        EXPECT_LE(std::strlen(out.data()), kLimit);
        cJSON *parsed = cJSON_Parse(out.data());
        EXPECT_NE(parsed, nullptr);
        p.frames = cJSON_GetArraySize(cJSON_GetObjectItem(parsed, "backtrace"));
        p.has_files = cJSON_HasObjectItem(parsed, "included_files");
        // user_agent's length shows whether, and how far, long strings were shortened.
        p.agent_length = std::strlen(cJSON_GetStringValue(cJSON_GetObjectItem(parsed, "user_agent")));
        cJSON_Delete(parsed);
    }
    cJSON_Delete(event);
    return p;
}

} // namespace

TEST(EventFit, ShrinksStackThenFilesThenTexts)
{
    struct {
        int frames;
        std::size_t frame_size, agent_length;
        Printed expected;
    } cases[] = {
        // Fits as it is.
        {3, 100, 100, {true, 3, true, 100}},
        // Outer frames go first, as many as needed.
        {5, 400, 100, {true, 3, true, 100}},
        // No frame fits: an empty stack, the included files kept.
        {2, 1900, 100, {true, 0, true, 100}},
        // The files go next.
        {2, 1900, 1800, {true, 0, false, 1800}},
        // Then long texts are shortened, with the count of what was cut.
        {2, 1900, 5000, {true, 0, false, kShrunkTextLength + std::strlen("...(3976 more)")}},
    };
    for (const auto &c : cases) {
        Printed p = Fit(EventWithStack(c.frames, c.frame_size, c.agent_length));
        EXPECT_EQ(p.fits, c.expected.fits) << c.frames << "x" << c.frame_size << " ua " << c.agent_length;
        EXPECT_EQ(p.frames, c.expected.frames) << c.frames << "x" << c.frame_size << " ua " << c.agent_length;
        EXPECT_EQ(p.has_files, c.expected.has_files) << c.frames << "x" << c.frame_size;
        EXPECT_EQ(p.agent_length, c.expected.agent_length) << c.frames << "x" << c.frame_size;
    }
}

TEST(EventFit, RawMembersAreNeverCut)
{
    cJSON *event = cJSON_CreateObject();
    // A raw member is printed as given and is never shortened. 3000 bytes of it cannot fit in
    // 2000, so the printer reports failure instead.
    cJSON_AddRawToObject(event, "rasp", ("\"" + std::string(3000, 'r') + "\"").c_str());
    std::vector<char> out(kCapacity);
    EXPECT_FALSE(PrintEventWithin(event, out.data(), out.size(), kLimit));
    cJSON_Delete(event);
}

TEST(PlainFilePath, WrappersAndNulBytes)
{
    struct {
        const char *path;
        std::size_t length;
        const char *expected;
    } cases[] = {
        {"/tmp/a", 6, "/tmp/a"},
        {"rel/a.txt", 9, "rel/a.txt"},
        {"file:///tmp/a", 13, "/tmp/a"},
        {"FILE:///tmp/a", 13, "/tmp/a"},
        {"file://localhost/tmp/a", 22, "/tmp/a"},
        {"file://tmp/a", 12, nullptr},
        {"php://memory", 12, nullptr},
        {"phar:///x.phar/a", 16, nullptr},
        {"compress.zlib:///tmp/a", 22, nullptr},
        {"data:text/plain,x", 17, nullptr},
        {"c://x", 5, "c://x"},
        {"a:b", 3, "a:b"},
        {"/tmp/a\0b", 8, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = PlainFilePath(c.path, c.length);
        if (c.expected) {
            EXPECT_STREQ(got, c.expected) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
    }
}

TEST(CopyPath, CutAsSnprintfWouldCutIt)
{
    for (std::size_t size : {1, 2, 5, 6, 7, 64}) {
        for (const char *text : {"", "/tmp/a", "/a/much/longer/path/than/the/buffer"}) {
            std::vector<char> expected(size, '#'), got(size, '#');
            // snprintf is the reference: at most size − 1 characters, then a NUL, for every size
            // from 1 upward.
            std::snprintf(expected.data(), size, "%s", text);
            EXPECT_TRUE(CopyPath(got.data(), size, text));
            EXPECT_STREQ(got.data(), expected.data()) << text << " in " << size;
        }
    }
    char untouched = '#';
    // A zero size cannot hold even the NUL, so CopyPath returns false and writes nothing.
    EXPECT_FALSE(CopyPath(&untouched, 0, "/tmp/a"));
    EXPECT_EQ(untouched, '#');
}
