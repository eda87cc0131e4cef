// Names whose values never leave the process: arguments and array members
// that look like they hold passwords, keys, tokens or session data are
// shown in events as a fixed marker, member kept, value dropped.
#pragma once

#include <cstddef>

inline constexpr char kSecretMarker[] = "(secret)";

// True for a name (an argument's or an array key) that looks like a
// secret, whatever its letter case: it contains "pass" (password, passwd,
// user_pass, passphrase), "pwd", "secret", "token", "api_key", "apikey",
// "private_key", "cookie", "session" or "auth" (auth_key, authorization),
// except "auth" at the start of "author" (post_author).
bool IsSecretName(const char *name, std::size_t length);
