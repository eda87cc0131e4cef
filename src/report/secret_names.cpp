#include "report/secret_names.h"

namespace {

// Letter case folded for ASCII only: a locale's rules (a Turkish dotless
// i) must not hide "API_KEY".
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether the lower-case `part` stands at `at`, whatever the name's case.
template <std::size_t N>
bool At(const char *name, std::size_t length, std::size_t at, const char (&part)[N])
{
    if (at + (N - 1) > length) {
        return false;
    }
    for (std::size_t k = 0; k < N - 1; k++) {
        if (Lower(name[at + k]) != part[k]) {
            return false;
        }
    }
    return true;
}

// "auth" anywhere, but not as the start of "author" (post_author);
// "authoriz..." (authorization) is a secret again.
bool SecretAuthAt(const char *name, std::size_t length, std::size_t at)
{
    if (!At(name, length, at, "auth")) {
        return false;
    }
    return !At(name, length, at + 4, "or") || At(name, length, at + 4, "oriz");
}

// One pass over the name: every position is looked at only for the parts
// that start with its letter. Events show many argument names, and most
// hold none of these letters' parts.
bool SecretPartAt(const char *name, std::size_t length, std::size_t at)
{
    switch (Lower(name[at])) {
    case 'p':
        return At(name, length, at, "pass") || At(name, length, at, "pwd") || At(name, length, at, "private_key");
    case 's':
        return At(name, length, at, "secret") || At(name, length, at, "session");
    case 't':
        return At(name, length, at, "token");
    case 'a':
        return At(name, length, at, "api_key") || At(name, length, at, "apikey") || SecretAuthAt(name, length, at);
    case 'c':
        return At(name, length, at, "cookie");
    default:
        return false;
    }
}

} // namespace

bool IsSecretName(const char *name, std::size_t length)
{
    if (!name) {
        return false;
    }
    for (std::size_t at = 0; at < length; at++) {
        if (SecretPartAt(name, length, at)) {
            return true;
        }
    }
    return false;
}
