/*
 * Checks IsSecretName, which decides whether the first given number of bytes of a member name
 * suggest secret contents. The tables fix which names match, that case folding is limited to ASCII
 * letters, and that bytes past the length are never considered.
 */
#include "report/secret_names.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

bool Secret(const char *name)
{
    // Uses the full length of the name.
    return IsSecretName(name, std::strlen(name));
}

TEST(SecretNames, NamesThatHoldSecrets)
{
    for (const char *name : {"pass", "password", "PASSWORD", "user_pass", "pwd", "passwd", "db_password",
                             "secret", "client_secret", "token", "csrf_token", "api_key", "apiKey", "private_key",
                             "auth", "AUTH_KEY", "authorization", "oauth_nonce", "cookie", "session",
                             "session_id", "PHPSESSID_session"}) {
        EXPECT_TRUE(Secret(name)) << name;
    }
}

TEST(SecretNames, OrdinaryNames)
{
    for (const char *name : {"", "user_login", "user_email", "post_author", "author", "Authors", "display_name",
                             "path", "command", "file", "role"}) {
        EXPECT_FALSE(Secret(name)) << name;
    }
}

TEST(SecretNames, LengthIsHonoured)
{
    // With 3 bytes only "pas" is examined; with 4, "pass" matches.
    EXPECT_FALSE(IsSecretName("passwd", 3));
    EXPECT_TRUE(IsSecretName("passwd", 4));
    EXPECT_FALSE(IsSecretName(nullptr, 0));
    EXPECT_TRUE(Secret("x_authorization"));
    // "author" alone is not secret ("Authors" fails), but the "auth" inside "author_auth" matches.
    // Six bytes of "authoriz" give "author", which fails; four give "auth", which matches.
    EXPECT_TRUE(Secret("author_auth"));
    EXPECT_TRUE(Secret("AuthOriz"));
    EXPECT_FALSE(IsSecretName("authoriz", 6));
    EXPECT_TRUE(IsSecretName("authoriz", 4));
}

TEST(SecretNames, LetterCaseIsFoldedForAsciiOnly)
{
    // Whatever the process's locale: bytes outside ASCII never fold into
    // letters of the parts.
    EXPECT_TRUE(Secret("API_KEY"));
    EXPECT_TRUE(Secret("Session"));
    // A byte outside ASCII in place of a letter does not match.
    EXPECT_FALSE(Secret("p\xc1ss"));
    EXPECT_FALSE(Secret("\xd0" "ass"));
}

} // namespace
