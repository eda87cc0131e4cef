#include "report/secret_names.h"

#include <cctype>
#include <cstring>

namespace {

constexpr const char *kSecretParts[] = {
    "pass", "pwd", "secret", "token", "api_key", "apikey", "private_key", "cookie", "session",
};

// Case-insensitive search of a lower-case part; returns the position
// after the first match at or after `from`, or 0.
std::size_t FindFrom(const char *name, std::size_t length, const char *part, std::size_t from)
{
    std::size_t n = std::strlen(part);
    for (std::size_t i = from; i + n <= length; i++) {
        std::size_t k = 0;
        while (k < n && std::tolower(static_cast<unsigned char>(name[i + k])) == part[k]) {
            k++;
        }
        if (k == n) {
            return i + n;
        }
    }
    return 0;
}

bool FollowedBy(const char *name, std::size_t length, std::size_t at, const char *word)
{
    std::size_t n = std::strlen(word);
    return at + n <= length && FindFrom(name + at, n, word, 0) == n;
}

} // namespace

bool IsSecretName(const char *name, std::size_t length)
{
    if (!name) {
        return false;
    }
    for (const char *part : kSecretParts) {
        if (FindFrom(name, length, part, 0)) {
            return true;
        }
    }
    // "auth" anywhere, but not as the start of "author" (post_author);
    // "authoriz..." (authorization) is a secret again.
    for (std::size_t from = 0; (from = FindFrom(name, length, "auth", from)) != 0;) {
        if (!FollowedBy(name, length, from, "or") || FollowedBy(name, length, from, "oriz")) {
            return true;
        }
    }
    return false;
}
