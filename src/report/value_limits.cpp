/*
 * Applies the size rules of serialised values: which member names get a length limit, how a long
 * string is cut, and the byte estimate for an integer member. Small helpers also build numbered
 * key names, choose the request URL's scheme and copy paths within a bound.
 */
#include "report/value_limits.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/globals.h"

bool StringLimitFor(const VelkorGlobals &g, const char *name, uint32_t *limit)
{
    if (!name) {
        *limit = g.max_string_len_in_json;
        return true;
    }
    if (std::strcmp(name, "path") == 0 || std::strcmp(name, "file") == 0) {
        *limit = g.max_filepath_len_in_json;
        return true;
    }
    return false;
}

const char *ShortenString(const char *text, uint32_t limit, char *out)
{
    std::size_t length = std::strlen(text);
    if (length <= limit) {
        return text;
    }
    // E.g. a 10-byte text with limit 4 keeps four bytes and appends "...(6 more)"; counts above
    // INT_MAX are clamped for %.*s and %d.
    std::size_t cut = length - limit;
    std::snprintf(out, kShortenedBufferSize, "%.*s...(%d more)", limit > INT_MAX ? INT_MAX : static_cast<int>(limit), text,
                  cut > INT_MAX ? INT_MAX : static_cast<int>(cut));
    return out;
}

uint32_t IntegerCost(std::size_t name_length, long long value)
{
    // Negated in unsigned arithmetic so that the lowest long long has a magnitude too; e.g. -120
    // has three digits and costs name + 7.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    uint32_t digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        digits++;
    }
    return static_cast<uint32_t>(name_length) + digits + 4;
}

void NumberedKeyName(int count, char out[11])
{
    std::snprintf(out, 11, "no_%d_key", count);
}

const char *UrlScheme(const char *request_scheme, const char *server_port, const char *https)
{
    if (request_scheme) {
        return request_scheme;
    }
    // SERVER_PORT decides before HTTPS is looked at: any port other than 443 means http.
    if (server_port) {
        return std::strcmp(server_port, "443") == 0 ? "https" : "http";
    }
    if (https) {
        return std::strcmp(https, "on") == 0 ? "https" : "http";
    }
    return "http";
}

bool CopyPath(char *buffer, std::size_t size, const char *text)
{
    if (size == 0) {
        return false;
    }
    // At most size - 1 bytes of text are read, even from a longer source.
    std::size_t length = strnlen(text, size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}
