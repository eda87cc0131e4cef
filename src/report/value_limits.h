// The size rules of serialised values: which strings are shortened, how, and
// what each value is estimated to cost against the byte budget.
#pragma once

#include <cstddef>
#include <cstdint>

struct VelkorGlobals;

// Room for a shortened string, its marker and the terminator.
inline constexpr std::size_t kShortenedBufferSize = 4160;

// The length limit of a string by its member name: "path" and "file" use
// the file path limit, other names none (returns false), nameless array
// elements the string limit.
bool StringLimitFor(const VelkorGlobals &g, const char *name, uint32_t *limit);

// Writes "%.*s...(%d more)" for a text longer than limit into out (of
// kShortenedBufferSize bytes) and returns out; returns text when it fits.
const char *ShortenString(const char *text, uint32_t limit, char *out);

// Cost of an integer member: name length + decimal digits (no sign) + 4.
uint32_t IntegerCost(std::size_t name_length, long long value);

// "no_%d_key" for the count-th element of an array written as an object.
void NumberedKeyName(int count, char out[11]);

// The scheme of the request URL from the server variables that tell it.
const char *UrlScheme(const char *request_scheme, const char *server_port, const char *https);

// Copies `text` into `buffer` of `size` bytes, cut to size - 1 bytes and
// always terminated, as snprintf("%s") would, without the formatting
// machinery (PHP's own snprintf, a few hundred instructions a call). False
// when nothing fits (a zero size).
bool CopyPath(char *buffer, std::size_t size, const char *text);
