/*
 * Fills a report event with the fields every event shares, reading the engine's state for them.
 * DumpCommonFields reads the clock and working directory once and then adds, in this order: the
 * included files (when the setting asks), user agent and referrer, process and timing fields,
 * request counters that are not zero, the path, an optional backtrace, the URL and the client IP.
 * A field whose source is missing is left out rather than added empty, except cwd.
 * GetExecutingFile walks a fetched backtrace for the innermost frame that has a file.
 */
#include "base/velkorprotect.h"
#include "report/common_fields.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include "base/process_id.h"
#include "requests/request_fields.h"
#include "base/timeval_math.h"
#include "report/json_helpers.h"
#include "requests/php_symbol.h"
#include "report/value_dump.h"
#include "report/value_limits.h"

extern "C" {
#include "zend_builtin_functions.h"
}

namespace {

constexpr int kBacktraceDepth = 10;
// A longer URL is cut by snprintf to 2047 bytes plus the NUL.
constexpr std::size_t kUrlBufferSize = 2048;

void AddServerString(cJSON *event, const char *literal_key, const char *variable)
{
    // When the lookup yields null, the key is left out of the event entirely.
    if (const char *value = GetPhpSymbol(variable)) {
        AddStringToObjectCS(event, literal_key, value);
    }
}

void AddProcessAndTime(cJSON *event, VelkorGlobals &g, const timeval &now, const char *cwd,
                       const char *function_name)
{
    AddStringToObjectCS(event, "request_id", RequestId(g));
    // A long_running_secs of zero or less turns the check off. Otherwise the flag is set once the
    // clock passes the request's deadline.
    if (g.long_running_secs > 0 && now.tv_sec > g.long_running_deadline) {
        AddTrueToObjectCS(event, "is_excess_runtime");
    }
    AddStringToObjectCS(event, "divovuz", VELKOR_VERSION);
    AddIntegerToObjectCS(event, "pid", CurrentPid());
    AddIntegerToObjectCS(event, "tid", CurrentTid());
    AddStringToObjectCS(event, "php", VELKOR_PHP_TARGET);
    AddStringToObjectCS(event, "sapi", sapi_module.name ? sapi_module.name : "");
    if (function_name) {
        AddStringToObjectCS(event, "intercepted_function", function_name);
    }
    AddStringToObjectCS(event, "cwd", cwd);
    AddIntegerToObjectCS(event, "time", now.tv_sec);
    // Both values are in milliseconds: a start of 1000 and a now of 3500 give a runtime_sec of
    // 2500.
    int64_t start_ms = timeval_to_milliseconds(&g.stats.request_start);
    AddIntegerToObjectCS(event, "request_start_time", start_ms);
    AddIntegerToObjectCS(event, "runtime_sec", timeval_to_milliseconds(&now) - start_ms);
}

void AddRequestCounts(cJSON *event, const VelkorGlobals &g)
{
    // Zero counters are left out, as elsewhere in the reports.
    if (g.current_create_mutate_count > 0) {
        AddIntegerToObjectCS(event, "current_create_mutate_count", g.current_create_mutate_count);
    }
    if (g.current_high_risk_count > 0) {
        AddIntegerToObjectCS(event, "current_high_risk_count", g.current_high_risk_count);
    }
}

void AddUrl(cJSON *event, VelkorGlobals &g)
{
    // There is no URL unless both the request URI and the Host header are known. The scheme comes
    // from the scheme, port and HTTPS variables.
    const char *uri = RequestUri(g);
    if (!uri) {
        return;
    }
    const char *host = GetPhpSymbol("HTTP_HOST");
    if (!host) {
        return;
    }
    const char *scheme = UrlScheme(GetPhpSymbol("REQUEST_SCHEME"), GetPhpSymbol("SERVER_PORT"), GetPhpSymbol("HTTPS"));
    char url[kUrlBufferSize];
    snprintf(url, sizeof url, "%s://%s%s", scheme, host, uri);
    AddStringToObjectCS(event, "url", url);
}

} // namespace

void DumpCommonFields(cJSON *event, const char *path, const char *function_name, bool with_backtrace,
                      int skip_frames)
{
    auto &g = VG();
    timeval now;
    gettimeofday(&now, nullptr);
    char cwd[4096];
    // When getcwd fails, cwd is still sent, as an empty string.
    if (!getcwd(cwd, sizeof cwd)) {
        cwd[0] = '\0';
    }
    if (g.send_included_files_auds) {
        DumpIncludedFiles(event);
    }
    // User agent and referrer are read only when the server variables could be made available.
    if (EnsureServerVariables()) {
        AddServerString(event, "user_agent", "HTTP_USER_AGENT");
        AddServerString(event, "referrer", "HTTP_REFERER");
    }
    AddProcessAndTime(event, g, now, cwd, function_name);
    AddRequestCounts(event, g);
    if (path) {
        AddStringToObjectCS(event, "path", path);
    }
    if (with_backtrace) {
        // skip_frames drops the module's own innermost frames, so the stack starts at the script's
        // call.
        DumpPhpBackTrace(event, kBacktraceDepth, skip_frames);
    }
    AddUrl(event, g);
    if (const char *ip = RequestClientIp(g)) {
        AddStringToObjectCS(event, "ip", ip);
    }
}

// Read from the engine's own table, as get_included_files() reads it: the
// module never calls a PHP function for its events, since the agent may
// have hooked that function, and its hook would build an event again.
void DumpIncludedFiles(cJSON *event)
{
    // The limit applies to the names' combined size across all included files, not to each name.
    uint32_t limit = VG().max_included_file_str_len;
    cJSON *names = nullptr;
    std::size_t total = 0;
    zend_string *name;
    ZEND_HASH_FOREACH_STR_KEY(&EG(included_files), name) {
        // Entries without a string key are passed over.
        if (!name) {
            continue;
        }
        // Each name counts its length plus three. With a limit of 20 and two 10-byte names, the
        // first brings the total to 13 and is kept; the second brings it to 26 and ends the loop.
        total += ZSTR_LEN(name) + 3;
        if (total > limit) {
            break;
        }
        // The array is made lazily, so an event with no names that fit gets no "included_files"
        // key. If creation fails, nothing is added.
        if (!names && !(names = cJSON_CreateArray())) {
            return;
        }
        cJSON_AddItemToArray(names, CreateText(ZSTR_VAL(name)));
    } ZEND_HASH_FOREACH_END();
    if (names) {
        cJSON_AddItemToObject(event, "included_files", names);
    }
}

bool GetExecutingFile(char *buffer, std::size_t length, int skip_frames)
{
    zval stack;
    // The fetch skips skip_frames frames, includes objects, and a limit of 0 puts no cap on depth.
    zend_fetch_debug_backtrace(&stack, skip_frames, DEBUG_BACKTRACE_PROVIDE_OBJECT, 0);
    bool found = false;
    if (Z_TYPE(stack) == IS_ARRAY) {
        zval *frame;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL(stack), frame) {
            if (Z_TYPE_P(frame) != IS_ARRAY) {
                continue;
            }
            zval *file = zend_hash_find(Z_ARRVAL_P(frame), ZSTR_KNOWN(ZEND_STR_FILE));
            // Frames with no file (internal calls), an empty file, or a path CopyPath refuses are
            // passed over for the next frame.
            if (file && Z_TYPE_P(file) == IS_STRING && Z_STRLEN_P(file) > 0 && CopyPath(buffer, length, Z_STRVAL_P(file))) {
                found = true;
                break;
            }
        } ZEND_HASH_FOREACH_END();
    }
    // The fetched array is released on every path, found or not.
    zval_ptr_dtor(&stack);
    return found;
}
