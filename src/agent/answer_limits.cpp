#include "agent/answer_limits.h"

#include <cstdio>

namespace {

// Every value but the first is announced by one of these outside strings:
// an opening bracket or brace, or a comma. Stops counting past `limit`.
std::size_t CountValues(const char *text, std::size_t length, std::size_t limit)
{
    std::size_t values = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < length && values <= limit; i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{' || c == ',') {
            values++;
        }
    }
    return values;
}

} // namespace

const char *RefuseAnswer(const char *text, std::size_t length, const AnswerLimits &limits, char *reason,
                         std::size_t reason_size)
{
    if (length > limits.max_bytes) {
        std::snprintf(reason, reason_size, "Agent answer refused: %zu bytes, more than %zu", length, limits.max_bytes);
        return reason;
    }
    if (CountValues(text, length, limits.max_values) > limits.max_values) {
        std::snprintf(reason, reason_size, "Agent answer refused: more than %zu JSON values", limits.max_values);
        return reason;
    }
    return nullptr;
}
