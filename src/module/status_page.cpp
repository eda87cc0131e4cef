/*
 * Writes the operator's status page as HTML through php_printf: a fixed frame, then one table row
 * per item read from the module globals, then an OK or NOT OK verdict on the report schedule. A
 * diagnostic action answer prints only the translated script path, or nothing.
 */
#include "base/velkorprotect.h"
#include "module/status_page.h"
#include "rasp/builtin_hooks.h"

#include <ctime>
#include <unistd.h>

namespace {

// Any value other than the two named ones shows as UDP.
const char *CommMethodName(uint32_t comm_method)
{
    switch (comm_method) {
    case kCommAuds:
        return "AUDS";
    case kCommSilent:
        return "none (no trusted agent)";
    default:
        return "UDP";
    }
}

void WriteStatusRows(const VelkorGlobals &g, time_t now)
{
    char uptime[64];
    FormatUptime(static_cast<uint32_t>(now - g.uptime_base), uptime, sizeof uptime);
    // The process id modulo 100, so a process 12345 shows 45.
    php_printf("<tr><td class=\"key\">Rotation</td><td>%d</td></tr>\n", static_cast<int>(getpid() % 100));
    php_printf("<tr><td class=\"key\">Uptime</td><td>%s</td></tr>\n", uptime);
    php_printf("<tr><td class=\"key\">Requests</td><td>GET(%u), POST(%u)</td></tr>\n", g.stats.total_requests[0],
               g.stats.total_requests[1]);
    php_printf("<tr><td class=\"key\">Rinit enabled</td><td>%s</td></tr>\n", g.rinit_enabled ? "true" : "false");
    php_printf("<tr><td class=\"key\">Rasp code length</td><td>%d</td></tr>\n",
               g.rasp_eval ? static_cast<int>(strlen(g.rasp_eval)) : 0);
    php_printf("<tr><td class=\"key\">Comm method</td><td>%s</td></tr>\n", CommMethodName(g.comm_method));
    char next[64];
    // ctime_r needs at most 26 bytes with its trailing newline, so 64 suffice; if it fails, the
    // cell stays empty.
    time_t next_stats = g.next_stats_time;
    if (!ctime_r(&next_stats, next)) {
        next[0] = '\0';
    }
    php_printf("<tr><td class=\"key\">Next stats</td><td>%s</td></tr>\n", next);
    php_printf("<tr><td class=\"key\">Built-in function hooked up</td><td>");
    WriteHookedBuiltinNames();
    php_printf("</td></tr>\n");
    // The error text can carry what the agent sent: never raw into HTML.
    char last_error[sizeof g.last_error * 6];
    // Six bytes per source byte fit the longest entity, "&quot;", for every character, so escaping
    // never cuts the error text.
    HtmlEscape(g.last_error[0] ? g.last_error : "none", last_error, sizeof last_error);
    php_printf("<tr><td class=\"key\">Last error</td><td>%s</td></tr>\n", last_error);
}

} // namespace

void WriteStatusPage()
{
    const auto &g = VG();
    time_t now = time(nullptr);
    php_printf("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n");
    php_printf("<html><head>\n");
    php_printf("<title>Velkor Divovuz</title>\n");
    php_printf("<style>hr{color:#cde}td{padding:4px}.key{padding-right:20px;text-align:right;color:#cde}</style>\n");
    php_printf("</head><body style=\"padding:20px\">\n");
    php_printf("<table style=\"background:rgba(0,0,0,0) linear-gradient(120deg,rgb(0,151,220) 50%%,rgb(0,112,194)70%%) "
               "repeat scroll 0%% 0%%;font-family:'Gotham HTF','Inter', sans-serif;font-weight:500;font-size:16px;"
               "color:#fff;padding:20px;\">\n");
    php_printf("<tr><td style=\"text-align:center; font-size:24px;\" colspan=2>Status</td></tr>\n");
    php_printf("<tr><td colspan=2><hr></td></tr>\n");
    WriteStatusRows(g, now);
    php_printf("<tr><td colspan=2><hr></td></tr>\n");
    php_printf("<tr><td colspan=2 style=\"text-align:center; font-size:24px;");
    // OK only while the next report time is still ahead; a thread whose report is overdue shows
    // NOT OK.
    php_printf(now < g.next_stats_time ? " color:#0f0\">OK" : " color:#f00\">NOT OK");
    php_printf("</td></tr>\n");
    php_printf("</table>\n");
    php_printf("</body></html>\n");
}

void WriteActionResponse(const char *path_translated)
{
    // A null or empty path prints nothing.
    if (path_translated && *path_translated) {
        php_printf("%s", path_translated);
    }
}
