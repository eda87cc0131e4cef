/*
 * Holds the plain string rules of the wider watch: whether a path names a script or per-folder
 * configuration file, whether an environment variable changes what a child loads, how a word is
 * quoted for a shell-readable command, and how a session folder or path prefix is read. Two
 * private helpers carry most of it: InList scans null-terminated name lists without regard to
 * letter case, and Put appends bytes with truncation, so every builder keeps a terminated buffer.
 */
#include "intercept/wide_rules.h"

#include <cstring>
#include <strings.h>

namespace {

// The trailing nullptr ends InList's scan; matching ignores case, so "shell.PHP" counts.
const char *const kScriptExtensions[] = {
    "php", "php3", "php4", "php5", "php6", "php7", "php8", "phtml", "pht", "phar", "phps", "inc", nullptr,
};

const char *const kConfigurationNames[] = {".htaccess", ".user.ini", nullptr};

bool InList(const char *const *list, const char *text)
{
    for (; *list; list++) {
        if (strcasecmp(*list, text) == 0) {
            return true;
        }
    }
    return false;
}

// The '\0' test matters: strchr finds the terminator itself, so a NUL byte would otherwise count
// as safe.
bool IsShellSafe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("@%_+=:,./-", c));
}

// Appends bytes, keeping the terminator in place; cuts what does not fit.
std::size_t Put(char *out, std::size_t size, std::size_t used, const char *text, std::size_t length)
{
    // With no room for a byte plus terminator the length stays as it is: size 8, used 7 returns 7.
    if (used + 1 >= size) {
        return used;
    }
    std::size_t room = size - 1 - used;
    std::size_t n = length < room ? length : room;
    std::memcpy(out + used, text, n);
    out[used + n] = '\0';
    return used + n;
}

} // namespace

// Null-terminated; names are compared at exact length, so "ENV" never matches "ENVX".
const char *const kLoaderVariables[] = {
    "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH", "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4",
    nullptr,
};

bool IsScriptLikeFile(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (InList(kConfigurationNames, base)) {
        return true;
    }
    const char *dot = std::strrchr(base, '.');
    // A dot at the very start is not an extension, so a file named ".php" is not script-like.
    return dot && dot != base && InList(kScriptExtensions, dot + 1);
}

bool ChangesWhatProcessesLoad(const char *text, std::size_t length)
{
    const char *equals = static_cast<const char *>(std::memchr(text, '=', length));
    // The name ends at the first '=': "LD_PRELOAD=/x.so" gives 10; a bare "LD_" is too short to
    // count.
    std::size_t name_length = equals ? static_cast<std::size_t>(equals - text) : length;
    return (name_length > 3 && std::strncmp(text, "LD_", 3) == 0) || IsLoaderVariable(text, name_length);
}

bool IsLoaderVariable(const char *name, std::size_t length)
{
    for (const char *const *known = kLoaderVariables; *known; known++) {
        if (std::strlen(*known) == length && std::strncmp(*known, name, length) == 0) {
            return true;
        }
    }
    return false;
}

std::size_t AppendShellWord(char *out, std::size_t size, std::size_t used, const char *word, std::size_t length)
{
    if (size == 0) {
        return 0;
    }
    if (used > 0) {
        used = Put(out, size, used, " ", 1);
    }
    // An empty word is never plain, so it comes out as '' and still reads as one word.
    bool plain = length > 0;
    for (std::size_t i = 0; plain && i < length; i++) {
        plain = IsShellSafe(word[i]);
    }
    if (plain) {
        return Put(out, size, used, word, length);
    }
    used = Put(out, size, used, "'", 1);
    // A NUL byte would end the text early: it is left out (the functions
    // refuse such arguments anyway).
    for (std::size_t i = 0; i < length; i++) {
        if (word[i] == '\'') {
            // A quote closes the quoting, adds an escaped quote and reopens it: it's becomes
            // 'it'\''s'.
            used = Put(out, size, used, "'\\''", 4);
        } else if (word[i] != '\0') {
            used = Put(out, size, used, word + i, 1);
        }
    }
    return Put(out, size, used, "'", 1);
}

const char *SessionSaveFolder(const char *value)
{
    const char *semicolon = std::strrchr(value, ';');
    return semicolon ? semicolon + 1 : value;
}

bool IsInsideFolder(const char *path, const char *folder)
{
    std::size_t length = std::strlen(folder);
    if (length == 0 || std::strncmp(path, folder, length) != 0) {
        return false;
    }
    // The byte after the prefix must end the path or be a slash: "/tmp/ab" is not inside "/tmp/a";
    // folder "/" passes through its own trailing slash.
    return path[length] == '\0' || path[length] == '/' || folder[length - 1] == '/';
}
