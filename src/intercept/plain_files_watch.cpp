#include "base/velkorprotect.h"
#include "intercept/plain_files_watch.h"

#include <sys/stat.h>

extern "C" {
#include "main/php_streams.h"
#include "main/streams/php_stream_plain_wrapper.h"
}

#include "intercept/wide_rules.h"
#include "intercept/wide_writes.h"
#include "intercept/write_events.h"

namespace {

// PHP's own operations, and the module's copy of them with its own in
// front of six. The wrapper itself is writable for exactly this.
const php_stream_wrapper_ops *plain_ops;
php_stream_wrapper_ops watched_ops;
// The opener itself, one load away from a read that passes on.
decltype(php_stream_wrapper_ops::stream_opener) plain_open;

constexpr int kFopenId = 0;
constexpr int kRenameId = 4;
constexpr int kTouchId = 5;
constexpr int kUnlinkId = 13;

// The state of an existing file at `path`, resolved into `resolved`.
// False when it does not exist (or is a folder): the write creates it.
bool ExistingFile(const char *path, char *resolved, struct stat *st)
{
    return ResolvePlainPath(path, strlen(path), resolved, kPathSize) && IsFileOfInterest(resolved, st) == 0;
}

// A change of the file at `resolved`: when the file exists, the change is
// counted and checked first (the agent may block it: then `blocked` is
// the result and nothing runs), and no longer counted when it did not
// happen.
template <typename Result, typename Change>
Result CountedChange(const WideCaller &caller, bool existed, const char *resolved, bool deletion, Result blocked,
                     Change &&change)
{
    if (existed && WideChangeBlocked(caller, resolved, deletion)) {
        return blocked;
    }
    Result result = change();
    if (!result && existed) {
        VG().current_create_mutate_count--;
    }
    return result;
}

php_stream *OpenToWrite(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                        zend_string **opened_path, php_stream_context *context STREAMS_DC)
{
    WideCaller caller;
    if (!WideWriteIsWatched(caller, kFopenId)) {
        return plain_ops->stream_opener(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    }
    char resolved[kPathSize];
    struct stat before;
    bool existed = ExistingFile(path, resolved, &before);
    if (ModeAppends(mode) && !AppendIsReported(existed, existed ? resolved : path)) {
        return plain_ops->stream_opener(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    }
    php_stream *stream = CountedChange(caller, existed, resolved, false, static_cast<php_stream *>(nullptr), [&] {
        return plain_ops->stream_opener(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    });
    if (stream && (existed || ResolvePlainPath(path, strlen(path), resolved, sizeof resolved))) {
        ReportWideWrite(caller, "open", resolved, mode, existed ? &before : nullptr);
    }
    return stream;
}

// Reading is what the wrapper does most (every include goes through it):
// a read-only mode passes on after a look at the mode.
php_stream *WatchedOpen(php_stream_wrapper *wrapper, const char *path, const char *mode, int options,
                        zend_string **opened_path, php_stream_context *context STREAMS_DC)
{
    if (EXPECTED(!ModeWrites(mode))) {
        return plain_open(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
    }
    return OpenToWrite(wrapper, path, mode, options, opened_path, context STREAMS_REL_CC);
}

int WatchedRename(php_stream_wrapper *wrapper, const char *from, const char *to, int options,
                  php_stream_context *context)
{
    WideCaller caller;
    if (!WideWriteIsWatched(caller, kRenameId)) {
        return plain_ops->rename(wrapper, from, to, options, context);
    }
    char source[kPathSize];
    char resolved[kPathSize];
    struct stat before;
    bool has_source = ResolvePlainPath(from, strlen(from), source, sizeof source) != nullptr;
    bool existed = ExistingFile(to, resolved, &before);
    int renamed = CountedChange(caller, existed, resolved, false, 0,
                                [&] { return plain_ops->rename(wrapper, from, to, options, context); });
    if (renamed && (existed || ResolvePlainPath(to, strlen(to), resolved, sizeof resolved))) {
        ReportWideWrite(caller, "rename", resolved, nullptr, existed ? &before : nullptr,
                        has_source ? source : nullptr);
    }
    return renamed;
}

// A removal is counted as a change, and a removal of the running script is
// signalled when the agent asks for that, as for unlink().
template <typename Remove>
int CountedRemoval(const char *path, Remove &&remove)
{
    WideCaller caller;
    char resolved[kPathSize];
    if (!WideWriteIsWatched(caller, kUnlinkId) || !ResolvePlainPath(path, strlen(path), resolved, sizeof resolved)) {
        return remove();
    }
    return CountedChange(caller, true, resolved, true, 0, remove);
}

int WatchedUnlink(php_stream_wrapper *wrapper, const char *url, int options, php_stream_context *context)
{
    return CountedRemoval(url, [&] { return plain_ops->unlink(wrapper, url, options, context); });
}

int WatchedRmdir(php_stream_wrapper *wrapper, const char *url, int options, php_stream_context *context)
{
    return CountedRemoval(url, [&] { return plain_ops->stream_rmdir(wrapper, url, options, context); });
}

int WatchedMkdir(php_stream_wrapper *wrapper, const char *url, int mode, int options, php_stream_context *context)
{
    int made = plain_ops->stream_mkdir(wrapper, url, mode, options, context);
    WideCaller caller;
    char resolved[kPathSize];
    if (made && WideWriteIsWatched(caller, kFopenId) && ResolvePlainPath(url, strlen(url), resolved, sizeof resolved) &&
        FolderIsWatched(resolved, url)) {
        ReportWideWrite(caller, "mkdir", resolved, nullptr, nullptr, nullptr, true);
    }
    return made;
}

// A touch that makes a file (touch() of a file:// URL); a touch of an
// existing file only sets its times (the archive extractors restore them
// after each file they write), and the other changes of metadata (owner,
// group, permissions) pass on.
int WatchedMetadata(php_stream_wrapper *wrapper, const char *url, int option, void *value,
                    php_stream_context *context)
{
    WideCaller caller;
    char resolved[kPathSize];
    struct stat before;
    if (option != PHP_STREAM_META_TOUCH || !WideWriteIsWatched(caller, kTouchId) ||
        ExistingFile(url, resolved, &before)) {
        return plain_ops->stream_metadata(wrapper, url, option, value, context);
    }
    int touched = plain_ops->stream_metadata(wrapper, url, option, value, context);
    if (touched && ResolvePlainPath(url, strlen(url), resolved, sizeof resolved)) {
        ReportWideWrite(caller, "touch", resolved, nullptr, nullptr);
    }
    return touched;
}

} // namespace

void WatchPlainFiles()
{
    if (plain_ops) {
        return;
    }
    plain_ops = php_plain_files_wrapper.wops;
    plain_open = plain_ops->stream_opener;
    watched_ops = *plain_ops;
    watched_ops.stream_opener = WatchedOpen;
    watched_ops.rename = WatchedRename;
    watched_ops.unlink = WatchedUnlink;
    watched_ops.stream_rmdir = WatchedRmdir;
    watched_ops.stream_mkdir = WatchedMkdir;
    watched_ops.stream_metadata = WatchedMetadata;
    php_plain_files_wrapper.wops = &watched_ops;
}

void StopWatchingPlainFiles()
{
    if (plain_ops && php_plain_files_wrapper.wops == &watched_ops) {
        php_plain_files_wrapper.wops = plain_ops;
    }
    plain_ops = nullptr;
}
