// The process environment, read without getenv(): for the one server API
// whose lookup is getenv() itself (plain CGI), where the lookup runs on
// every request.
#pragma once

#include <cstddef>

namespace environment_detail {

// The value of `entry` when it is `name` followed by "=" (its first byte
// already matched), otherwise null. Compares byte by byte, so never reads
// past the end of a shorter entry.
template <size_t N>
const char *ValueIfNamed(const char *entry, const char (&name)[N])
{
    for (size_t i = 1; i < N - 1; i++) {
        if (entry[i] != name[i]) {
            return nullptr;
        }
    }
    return entry[N - 1] == '=' ? entry + N : nullptr;
}

} // namespace environment_detail

// A variable's value in an environment block, found as getenv() finds it:
// the first entry that is the name followed by "=". `name` is a literal;
// the loop tests an entry's first byte alone, which rules out nearly every
// entry.
template <size_t N>
[[gnu::always_inline]] inline const char *EnvironmentValue(char *const *env, const char (&name)[N])
{
    static_assert(N > 1, "a variable has a name");
    if (!env) {
        return nullptr;
    }
    auto value_of = [&name](const char *entry) {
        return *entry == name[0] ? environment_detail::ValueIfNamed(entry, name) : nullptr;
    };
    // Two entries a round: one loop test for both.
    for (;; env += 2) {
        if (!env[0]) {
            return nullptr;
        }
        if (const char *value = value_of(env[0])) {
            return value;
        }
        if (!env[1]) {
            return nullptr;
        }
        if (const char *value = value_of(env[1])) {
            return value;
        }
    }
}

// The address of the environment array that getenv() reads, or null when
// it cannot be told for sure. A module loaded with RTLD_DEEPBIND that names
// `environ` gets the C library's own variable, which is left behind, empty,
// when the program keeps a copy of its own (a copy relocation): the
// program's scope names the one in use. Checked against getenv() before it
// is trusted.
char ***FindProcessEnvironment();

// Whether getenv() reads `env`: it returns the very text of the first named
// entry of `env`, not an equal one. The check FindProcessEnvironment()
// makes; an array without a named entry proves nothing and fails.
bool ReadsAsGetenv(char *const *env);
