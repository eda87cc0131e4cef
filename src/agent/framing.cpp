#include "agent/framing.h"

#include <array>
#include <cjson/cJSON.h>
#include <cstring>
#include <initializer_list>

void WriteMessageHeader(char *buffer, uint32_t kind)
{
    std::memset(buffer, 0, kHeaderSize);
    buffer[0] = static_cast<char>(kind & 0xff);
    buffer[1] = static_cast<char>((kind >> 8) & 0xff);
    buffer[2] = static_cast<char>((kind >> 16) & 0xff);
    buffer[3] = static_cast<char>((kind >> 24) & 0xff);
}

namespace {

// The bytes the check looks at; every other byte is only remembered as the
// previous one. Messages are scanned in full, so the common bytes stay cheap.
constexpr std::array<bool, 256> SpecialBytes()
{
    std::array<bool, 256> marks{};
    for (unsigned char c : {'"', '\\', '{', '}', '[', ']'}) {
        marks[c] = true;
    }
    marks[static_cast<unsigned char>(kBell)] = true;
    return marks;
}

constexpr std::array<bool, 256> kSpecial = SpecialBytes();

} // namespace

bool CountBalancedBrackets(const char *text)
{
    long braces = 0, brackets = 0;
    bool in_string = false;
    // Whether the byte at hand follows a backslash that escapes it. A
    // backslash that is itself escaped escapes nothing: "a\\" ends at its
    // quote, so a text ending in a backslash (a command, a path) keeps the
    // rest of the message in view.
    bool escaped = false;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (!kSpecial[static_cast<unsigned char>(c)]) {
            escaped = false;
            continue;
        }
        // A raw BEL, which only raw text inserted into a document can carry,
        // would end the message early on the stream.
        if (c == kBell) {
            return false;
        }
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (in_string) {
            continue;
        }
        switch (c) {
        case '{': braces++; break;
        case '}': braces--; break;
        case '[': brackets++; break;
        case ']': brackets--; break;
        default: break;
        }
        // A close before its open ("1},{") ends the document early, however
        // the counts come out at the end.
        if (braces < 0 || brackets < 0) {
            return false;
        }
    }
    return braces == 0 && brackets == 0;
}

bool IsOneJsonValue(const char *text, std::size_t length)
{
    if (std::memchr(text, '\0', length)) {
        return false;
    }
    // The terminating NUL is part of the buffer: the parser then refuses
    // anything but white space after the value.
    const char *end = nullptr;
    cJSON *value = cJSON_ParseWithLengthOpts(text, length + 1, &end, 1);
    cJSON_Delete(value);
    return value != nullptr;
}

bool KindWaitsForAnswer(uint32_t kind, bool wait)
{
    return kind == kKindModuleReport || ((kind == kKindSignal || kind == kKindDirect) && wait);
}
