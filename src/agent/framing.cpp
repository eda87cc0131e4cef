#include "agent/framing.h"

#include <cstring>

void WriteMessageHeader(char *buffer, uint32_t kind)
{
    std::memset(buffer, 0, kHeaderSize);
    buffer[0] = static_cast<char>(kind & 0xff);
    buffer[1] = static_cast<char>((kind >> 8) & 0xff);
    buffer[2] = static_cast<char>((kind >> 16) & 0xff);
    buffer[3] = static_cast<char>((kind >> 24) & 0xff);
}

bool CountBalancedBrackets(const char *text)
{
    long braces = 0, brackets = 0;
    bool in_string = false;
    char previous = 0;
    for (const char *p = text; *p; previous = *p++) {
        char c = *p;
        // A raw BEL, which only raw text inserted into a document can carry,
        // would end the message early on the stream.
        if (c == kBell) {
            return false;
        }
        bool escaped = previous == '\\';
        if (c == '"' && !escaped) {
            in_string = !in_string;
            continue;
        }
        if (in_string || escaped) {
            continue;
        }
        switch (c) {
        case '{': braces++; break;
        case '}': braces--; break;
        case '[': brackets++; break;
        case ']': brackets--; break;
        default: break;
        }
    }
    return braces == 0 && brackets == 0;
}

bool KindWaitsForAnswer(uint32_t kind, bool wait)
{
    return kind == kKindModuleReport || ((kind == kKindSignal || kind == kKindDirect) && wait);
}
