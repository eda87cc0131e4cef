#include "intercept/path_rules.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// The length of a wrapper scheme at the start of path ("php" of
// "php://x"), 0 when there is none. Schemes are told the way PHP's stream
// layer tells them: two or more of [A-Za-z0-9+.-] before "://", or "data:".
std::size_t SchemeLength(const char *path)
{
    std::size_t n = 0;
    while (std::isalnum(static_cast<unsigned char>(path[n])) || path[n] == '+' || path[n] == '-' || path[n] == '.') {
        n++;
    }
    if (path[n] != ':' || n < 2) {
        return 0;
    }
    bool slashes = path[n + 1] == '/' && path[n + 2] == '/';
    return slashes || (n == 4 && strncasecmp(path, "data", 4) == 0) ? n : 0;
}

} // namespace

const char *PlainFilePath(const char *path, std::size_t length)
{
    if (!path || std::strlen(path) != length) {
        return nullptr;
    }
    std::size_t scheme = SchemeLength(path);
    if (scheme == 0) {
        return path;
    }
    if (scheme != 4 || strncasecmp(path, "file", 4) != 0 || path[5] != '/') {
        return nullptr;
    }
    // "file://" itself, then a local path or "localhost" and one.
    const char *rest = path + 7;
    if (strncasecmp(rest, "localhost/", 10) == 0) {
        rest += 9;
    }
    return rest[0] == '/' ? rest : nullptr;
}
