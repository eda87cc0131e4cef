// The plain rules of the wider watch: which opens write, which appends
// matter, which environment variables change what a child process loads,
// and how a command given as an argument vector reads.
#pragma once

#include <cstddef>

// A stream mode that can change the file: anything but a read-only "r"
// ("r", "rb", "rt", "re" ...; "r+" writes).
inline bool ModeWrites(const char *mode)
{
    if (mode[0] != 'r') {
        return mode[0] != '\0';
    }
    // "r", "rb" and "rt" first: every include and most reads pass here.
    if (mode[1] == '\0' || (mode[1] != '+' && mode[2] == '\0')) {
        return false;
    }
    for (const char *c = mode + 1; *c; c++) {
        if (*c == '+') {
            return true;
        }
    }
    return false;
}

inline bool ModeAppends(const char *mode)
{
    return mode[0] == 'a';
}

// A file whose contents decide what PHP runs: a script by the extensions a
// web server or PHP-FPM usually hands to PHP (.php, .php3 to .php8, .phtml,
// .pht, .phar, .phps, .inc), or a per-folder configuration that can make
// PHP run another file (.htaccess, .user.ini). Letters in any case.
bool IsScriptLikeFile(const char *path);

// An appending open is reported when it creates the file or appends to a
// script-like file; appends to an existing log or data file are ordinary.
inline bool AppendIsReported(bool file_existed, const char *path)
{
    return !file_existed || IsScriptLikeFile(path);
}

// A putenv() text "NAME=value" or "NAME" whose variable changes what a
// child process (or a library PHP loads) loads or runs before its own
// code: LD_*, GCONV_PATH, BASH_ENV, ENV, SHELLOPTS, BASHOPTS, PS4.
bool ChangesWhatProcessesLoad(const char *text, std::size_t length);

// The fixed part of that list, for looking the variables up in the
// environment, null-terminated; and whether a name is on it.
extern const char *const kLoaderVariables[];
bool IsLoaderVariable(const char *name, std::size_t length);

// Appends `word` to `out` (of `size` bytes, holding `used` bytes) as a POSIX
// shell would need it written to read it back as one word: as it is when
// it holds only characters no shell treats specially, in single quotes
// otherwise (a quote inside as '\''). A space goes before every word but
// the first. Returns the new length; text that does not fit is cut and the
// result stays terminated.
std::size_t AppendShellWord(char *out, std::size_t size, std::size_t used, const char *word, std::size_t length);

// The folder a session.save_path value names: the text after its last ';'
// ("N;/path" and "N;MODE;/path" name /path).
const char *SessionSaveFolder(const char *value);

// path lies inside folder (or is folder itself); both absolute, without a
// trailing slash on folder except for "/".
bool IsInsideFolder(const char *path, const char *folder);
