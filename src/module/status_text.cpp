/*
 * Formats text for the status page: an uptime split into days, hours, minutes and seconds, and a
 * copy of text with HTML's special characters replaced by entities.
 */
#include "module/status_page.h"

#include <cstdio>
#include <cstring>

void FormatUptime(uint32_t u, char *out, std::size_t size)
{
    // 90061 gives d=1, h=1, m=1, s=1 and prints "1d 1h 1m 1s"; 3600 prints "1h 0m 0s", since lower
    // units show even when zero.
    uint32_t d = u / 86400, h = u % 86400 / 3600, m = u % 3600 / 60, s = u % 60;
    if (u < 60) {
        std::snprintf(out, size, "%us", s);
    } else if (u < 3600) {
        std::snprintf(out, size, "%um %us", m, s);
    } else if (u < 86400) {
        std::snprintf(out, size, "%uh %um %us", h, m, s);
    } else {
        std::snprintf(out, size, "%ud %uh %um %us", d, h, m, s);
    }
}

void HtmlEscape(const char *text, char *out, std::size_t size)
{
    if (size == 0) {
        return;
    }
    std::size_t n = 0;
    for (const char *p = text; p && *p; p++) {
        const char *entity = nullptr;
        switch (*p) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: break;
        }
        std::size_t need = entity ? std::strlen(entity) : 1;
        // An entity that does not fit whole ends the copy there, always keeping one byte for the
        // terminator.
        if (n + need >= size) {
            break;
        }
        if (entity) {
            std::memcpy(out + n, entity, need);
        } else {
            out[n] = *p;
        }
        n += need;
    }
    out[n] = '\0';
}
