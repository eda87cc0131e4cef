// Printing an event into one message. Events are built without knowing how
// much room the call stack and the request's own texts (user agent,
// referrer, URL) will take; an event that comes out too long is shrunk
// rather than dropped, since a dropped signal is a verdict never asked for.
#pragma once

#include <cstddef>

struct cJSON;

// Longest text member of an event once it has to be shrunk.
inline constexpr std::size_t kShrunkTextLength = 1024;

// Prints `event` unformatted into out (capacity bytes, as cJSON needs some
// room beyond the text) so that the text is at most `limit` bytes. When it
// does not fit, the event is shrunk step by step until it does: call stack
// frames from the outermost in, then the included files, then every text
// member longer than kShrunkTextLength is shortened. False when even that
// does not fit (a script's own message, an agent's context). The text's
// length goes to *length when given, and to *outside_raw whether the text
// may hold raw text from outside the module (see PrintJson).
bool PrintEventWithin(cJSON *event, char *out, std::size_t capacity, std::size_t limit,
                      std::size_t *length = nullptr, bool *outside_raw = nullptr);
