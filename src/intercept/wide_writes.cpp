/*
 * Lets the wider watch name and report writes made by any PHP function. WideWriteIsWatched decides
 * whether a write made now should be reported and fills a WideCaller from the innermost named
 * frame. WideChangeBlocked runs the change checks, and ReportWideWrite turns the caller and write
 * into a deposit for SendDeposit. RunLinkCall and RunTempnam wrap PHP's own handlers: each runs
 * the handler first and reports only a successful result, so callers must fill `caller` through
 * WideWriteIsWatched before reporting.
 */
#include "base/velkorprotect.h"
#include "intercept/wide_writes.h"

#include <cstring>

#include "intercept/call_arguments.h"
#include "intercept/intercept_rules.h"
#include "intercept/signal.h"
#include "intercept/wide_function.h"
#include "intercept/wide_rules.h"
#include "intercept/write_events.h"
#include "requests/php_symbol.h"

namespace {

// Fallback event ids: tempnam() takes kFopenId, link() and symlink() take kCopyId, unless
// WatchedIdOf finds the running function's own name in aFunctions.
constexpr int kFopenId = 0;
constexpr int kCopyId = 2;

// The innermost frame that runs a function, and the name a user knows it
// by: "Class::method" or "function".
bool NameRunningFunction(WideCaller &caller)
{
    // Walks outward from the innermost frame and skips frames with no function or no name. Names
    // longer than the 160-byte buffer are cut by snprintf. False when no named frame is on the
    // stack.
    for (zend_execute_data *frame = EG(current_execute_data); frame; frame = frame->prev_execute_data) {
        zend_function *function = frame->func;
        if (!function || !function->common.function_name) {
            continue;
        }
        const char *name = ZSTR_VAL(function->common.function_name);
        if (function->common.scope) {
            snprintf(caller.name, sizeof caller.name, "%s::%s", ZSTR_VAL(function->common.scope->name), name);
        } else {
            snprintf(caller.name, sizeof caller.name, "%s", name);
        }
        return true;
    }
    return false;
}

// A watched function reached by another way (a php:// filter, an
// append) keeps its own id.
int WatchedIdOf(const char *name, int fallback)
{
    // The name compared is the composed one, so a method matches only as "Class::method"; the
    // first matching row wins.
    for (const FunctionInfo &info : aFunctions) {
        if (std::strcmp(info.name, name) == 0) {
            return info.id;
        }
    }
    return fallback;
}

// The folder of `file` (resolved) into buffer.
bool FolderOf(const char *file, char *buffer, std::size_t size)
{
    char resolved[MAXPATHLEN];
    // tsrm_realpath takes relative paths from the virtual working directory; a file that no longer
    // resolves has no folder.
    if (!file || !*file || !tsrm_realpath(file, resolved)) {
        return false;
    }
    char *slash = std::strrchr(resolved, '/');
    if (!slash) {
        return false;
    }
    *(slash == resolved ? slash + 1 : slash) = '\0';
    snprintf(buffer, size, "%s", resolved);
    return true;
}

} // namespace

bool WideWriteIsWatched(WideCaller &caller, int fi)
{
    auto &g = VG();
    zend_execute_data *frame = EG(current_execute_data);
    // The naming walk runs last, so `caller` is filled only when every cheaper check has passed.
    if (!g.request_open || g.halted || !frame || frame == g.reporting_call || !NameRunningFunction(caller)) {
        return false;
    }
    caller.fi = WatchedIdOf(caller.name, fi);
    caller.calling_file = zend_get_executed_filename();
    return true;
}

bool WideChangeBlocked(const WideCaller &caller, const char *path, bool deletion)
{
    // Short-circuits: when the count check blocks, the self-write check is not run.
    return CountChange(caller.calling_file, caller.name) ||
           CheckSelfWrite(path, caller.calling_file, caller.name, deletion);
}

void ReportWideWrite(const WideCaller &caller, const char *operation, const char *path, const char *mode,
                     const struct stat *before, const char *source, bool directory, const char *setting)
{
    DepositFacts facts;
    facts.path = path;
    facts.function_name = caller.name;
    facts.fi = caller.fi;
    facts.operation = operation;
    facts.setting = setting;
    facts.directory = directory;
    facts.mode = mode;
    // A null `before` marks the file as new and reports size 0.
    facts.is_new = before == nullptr;
    facts.size = before ? before->st_size : 0;
    facts.source = source;
    SendDeposit(facts);
}

bool FolderIsWatched(const char *path, const char *given)
{
    // The site's folders may be reached through a link (Debian's WordPress
    // keeps wp-content outside its document root): the folder as the
    // script named it counts as well as its real path.
    char folder[MAXPATHLEN];
    const char *root = GetPhpSymbol("DOCUMENT_ROOT");
    // The given path is compared with the root as configured, and the resolved path with the
    // root's real path.
    if (root && *root &&
        (IsInsideFolder(given, root) || (tsrm_realpath(root, folder) && IsInsideFolder(path, folder)))) {
        return true;
    }
    const char *script = SG(request_info).path_translated;
    if (!script || !*script) {
        return false;
    }
    char named[MAXPATHLEN];
    snprintf(named, sizeof named, "%s", script);
    // The `slash != named` test keeps "/x.php" from giving an empty folder; that case is left to
    // FolderOf.
    if (char *slash = std::strrchr(named, '/'); slash && slash != named) {
        *slash = '\0';
        if (IsInsideFolder(given, named)) {
            return true;
        }
    }
    return FolderOf(script, folder, sizeof folder) && IsInsideFolder(path, folder);
}

void RunLinkCall(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    // Both arguments are coerced before the handler runs, so it sees the same strings that are
    // reported; if either coercion fails, nothing runs.
    if (VG().halted || !CoerceStringArgument(execute_data, 0) || !CoerceStringArgument(execute_data, 1)) {
        return;
    }
    RunOwnHandler(function, execute_data, return_value);
    zval *target = Argument(execute_data, 0);
    zval *link = Argument(execute_data, 1);
    WideCaller caller;
    if (Z_TYPE_P(return_value) != IS_TRUE || !target || Z_TYPE_P(target) != IS_STRING || !link ||
        Z_TYPE_P(link) != IS_STRING || !WideWriteIsWatched(caller, kCopyId)) {
        return;
    }
    // The link itself, not what it points to.
    char path[kPathSize];
    char source[kPathSize];
    // Only the link's folder is resolved, so the path reported is the link, not its target.
    if (!ResolveNewPath(Z_STRVAL_P(link), Z_STRLEN_P(link), path, sizeof path)) {
        return;
    }
    // The target text as given stands in when it does not resolve or names another wrapper.
    const char *shown = ResolvePlainPath(Z_STRVAL_P(target), Z_STRLEN_P(target), source, sizeof source);
    ReportWideWrite(caller, function.display, path, nullptr, nullptr, shown ? shown : Z_STRVAL_P(target));
}

void RunTempnam(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    if (VG().halted) {
        return;
    }
    RunOwnHandler(function, execute_data, return_value);
    WideCaller caller;
    char path[kPathSize];
    if (Z_TYPE_P(return_value) == IS_STRING && WideWriteIsWatched(caller, kFopenId) &&
        ResolvePlainPath(Z_STRVAL_P(return_value), Z_STRLEN_P(return_value), path, sizeof path)) {
        ReportWideWrite(caller, "tempnam", path, nullptr, nullptr);
    }
}
