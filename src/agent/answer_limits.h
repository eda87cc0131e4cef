// Bounds on what of an agent's answer is parsed. Settings documents and
// verdicts are small; an answer far beyond what they need (a flood of
// numbers, a huge string) is refused before it is parsed, so that no answer
// can take a PHP process's memory or time.
#pragma once

#include <cstddef>

struct AnswerLimits {
    std::size_t max_bytes;
    // JSON values (objects, arrays, members, elements), counted from the
    // text's structure before anything is built.
    std::size_t max_values;
};

// A settings document: its RASP code is the largest part.
inline constexpr AnswerLimits kSettingsAnswerLimits = {4 * 1024 * 1024, 100000};
// A verdict: an action, a context for the activation notice, PHP code.
inline constexpr AnswerLimits kVerdictAnswerLimits = {1024 * 1024, 10000};

// Null when the answer (length bytes) is within the limits; otherwise the
// reason, written into reason (of reason_size bytes) and returned.
const char *RefuseAnswer(const char *text, std::size_t length, const AnswerLimits &limits, char *reason,
                         std::size_t reason_size);
