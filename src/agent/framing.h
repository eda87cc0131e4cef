// The wire frame of a message to the agent: a 24-byte header (kind as a
// little-endian 32-bit number, 20 reserved zero bytes), the unformatted JSON
// text, and on the stream transport a BEL as end-of-message mark.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kMaxMessageText = 30690;
inline constexpr char kBell = 0x07;

enum MessageKind : uint32_t {
    kKindActivation = 2,
    kKindDeposit = 3,
    kKindModuleReport = 4,
    kKindCommandLog = 7,
    kKindSignal = 8,
    kKindRaspActivation = 9,
    kKindDirect = 10,
};

void WriteMessageHeader(char *buffer, uint32_t kind);

// Structural check of a printed message: braces and square brackets outside
// strings must balance, and none may close before it opens; a backslash
// escapes the one character after it, so a string ending in an escaped
// backslash ends at its quote. A text holding a raw BEL fails.
bool CountBalancedBrackets(const char *text);

// Whether `length` bytes of NUL-terminated text are one JSON value, with
// white space around it at most: what a script may put into its message
// to the agent as raw JSON, where anything else could end the message's
// own object early or add members of the script's choosing beside the
// module's.
bool IsOneJsonValue(const char *text, std::size_t length);

// Whether a message of this kind waits for the agent's answer.
bool KindWaitsForAnswer(uint32_t kind, bool wait);
