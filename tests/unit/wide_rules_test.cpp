/*
 * Tests the pure rules behind file, environment and process checks: which fopen-style modes write
 * or append, which appends to a path are reported, which NAME=VALUE texts change what processes
 * load, how argument words are joined as a shell would show them, and how session save paths and
 * folder containment are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "intercept/wide_rules.h"

TEST(WideRules, WhichModesWrite)
{
    // Any "r" mode without "+" reads only, whatever b, t or e follow it.
    for (const char *mode : {"r", "rb", "rt", "re", "rbe"}) {
        EXPECT_FALSE(ModeWrites(mode)) << mode;
    }
    // A "+" anywhere, or a w, a, x, c or n mode, writes; the empty mode does not.
    for (const char *mode : {"r+", "rb+", "r+b", "w", "wb", "w+", "a", "ab", "a+", "x", "xb", "c", "c+", "n"}) {
        EXPECT_TRUE(ModeWrites(mode)) << mode;
    }
    EXPECT_FALSE(ModeWrites(""));
    EXPECT_TRUE(ModeAppends("a+"));
    EXPECT_FALSE(ModeAppends("w"));
}

// Appending to an existing plain file goes unreported, but creating it does; existing files count
// when the last extension is a script one, matched without regard to case, or the base name is
// .htaccess or .user.ini.
TEST(WideRules, AppendsThatAreReported)
{
    struct Case {
        const char *path;
        bool existed;
        bool reported;
    } cases[] = {
        {"/var/log/app.log", true, false},
        {"/var/log/app.log", false, true},
        {"/srv/www/index.php", true, true},
        {"/srv/www/INDEX.PHP", true, true},
        {"/srv/www/shell.phtml", true, true},
        {"/srv/www/lib.inc", true, true},
        {"/srv/www/app.phar", true, true},
        {"/srv/www/old.php5", true, true},
        {"/srv/www/.htaccess", true, true},
        {"/srv/www/.user.ini", true, true},
        {"/srv/www/notes.php.txt", true, false},
        {"/srv/www/.php", true, false},
        {"/srv/www/php", true, false},
        {"/srv/www.php/data", true, false},
        {"relative.php", true, true},
    };
    // A bare ".php" or "php" base name, a ".php" only in a folder name or before another
    // extension, is not reported; a relative name is judged by the same rules.
    for (const Case &c : cases) {
        EXPECT_EQ(AppendIsReported(c.existed, c.path), c.reported) << c.path << " existed " << c.existed;
    }
}

// The LD_ names match with or without a value, but the bare prefix, a leading extra letter, or
// ENVIRONMENT for ENV do not.
TEST(WideRules, VariablesThatChangeWhatProcessesLoad)
{
    struct Case {
        const char *text;
        bool loader;
    } cases[] = {
        {"LD_PRELOAD=/tmp/x.so", true}, {"LD_LIBRARY_PATH=/tmp", true}, {"LD_AUDIT=/tmp/a.so", true},
        {"LD_BIND_NOW=1", true},         {"GCONV_PATH=/tmp", true},      {"BASH_ENV=/tmp/rc", true},
        {"ENV=/tmp/rc", true},           {"SHELLOPTS=xtrace", true},     {"PS4=$(id)", true},
        {"LD_PRELOAD", true},            {"LD_", false},                 {"PATH=/tmp", false},
        {"ENVIRONMENT=prod", false},     {"HOME=/tmp", false},           {"XLD_PRELOAD=1", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChangesWhatProcessesLoad(c.text, std::strlen(c.text)), c.loader) << c.text;
    }
}

namespace {

// The buffer starts as size 'X' bytes so any missing terminator shows; each call returns the new
// used length, which must equal the string's length.
std::string Join(std::initializer_list<std::string> words, std::size_t size = 256)
{
    std::string out(size, 'X');
    std::size_t used = 0;
    for (const std::string &word : words) {
        used = AppendShellWord(out.data(), out.size(), used, word.data(), word.size());
    }
    EXPECT_EQ(std::strlen(out.c_str()), used);
    return out.c_str();
}

} // namespace

TEST(WideRules, ArgumentVectorsReadAsAShellWouldShowThem)
{
    // Plain words go unquoted; words holding spaces, ";", "$" or backticks are single-quoted.
    EXPECT_EQ(Join({"/bin/ls", "-la", "/tmp"}), "/bin/ls -la /tmp");
    EXPECT_EQ(Join({"sh", "-c", "id; uname -a"}), "sh -c 'id; uname -a'");
    // A quote inside a word closes the quoting, adds an escaped quote and reopens it.
    EXPECT_EQ(Join({"echo", "it's"}), "echo 'it'\\''s'");
    EXPECT_EQ(Join({"printf", ""}), "printf ''");
    EXPECT_EQ(Join({"a", "$HOME", "`id`"}), "a '$HOME' '`id`'");
    // The embedded NUL is dropped, leaving 'ab'.
    EXPECT_EQ(Join({std::string("a\0b", 3)}), "'ab'");
    // Cut to the buffer, always terminated.
    EXPECT_EQ(Join({"abcdef", "ghij"}, 8), "abcdef ");
    // With 7 bytes the quoted word is cut after "'d", left unclosed.
    EXPECT_EQ(Join({"abc", "d e"}, 7), "abc 'd");
    // A null buffer of size 0 writes nothing and reports 0 used.
    EXPECT_EQ(AppendShellWord(nullptr, 0, 0, "a", 1), 0u);
}

TEST(WideRules, SessionFoldersAndFolderMembership)
{
    // The folder is the text after the last ";", whether one or two fields precede it.
    EXPECT_STREQ(SessionSaveFolder("/var/lib/php/sessions"), "/var/lib/php/sessions");
    EXPECT_STREQ(SessionSaveFolder("2;/srv/sess"), "/srv/sess");
    EXPECT_STREQ(SessionSaveFolder("2;0600;/srv/sess"), "/srv/sess");
    // A path is inside a folder when it equals it or continues with a "/" after it; "/" holds
    // every path and the empty folder none.
    EXPECT_TRUE(IsInsideFolder("/srv/www/a/b", "/srv/www"));
    EXPECT_TRUE(IsInsideFolder("/srv/www", "/srv/www"));
    EXPECT_TRUE(IsInsideFolder("/srv/www", "/"));
    EXPECT_FALSE(IsInsideFolder("/srv/wwwx", "/srv/www"));
    EXPECT_FALSE(IsInsideFolder("/srv", "/srv/www"));
    EXPECT_FALSE(IsInsideFolder("/srv/www", ""));
}
