// Writes made by any PHP function, beyond the watched ones: what the
// plain-files layer, link(), symlink(), tempnam() and the settings watch
// report, named for the PHP function that made them.
#pragma once

#include <cstddef>
#include <sys/stat.h>

// The PHP function making a write, as a user knows it ("SplFileObject::
// __construct", "error_log"), and the watched function whose effect it
// has, the event's "fi".
struct WideCaller {
    char name[160];
    int fi;
    const char *calling_file;
};

// Whether the wider watch has anything to say about a write made now: a
// request is open and not halted, PHP code is running (PHP's own writes,
// outside any function of a script, are not the script's), and no watched
// function that reports this write itself is running it. Fills `caller`.
bool WideWriteIsWatched(WideCaller &caller, int fi);

// The checks before a change of the existing file at `path` (the
// create/mutate count and self-writes). True when the agent blocked it:
// the write must not happen.
bool WideChangeBlocked(const WideCaller &caller, const char *path, bool deletion);

// Tells the agent of a write at `path` (resolved) that succeeded. `before`
// is the file's state before the write, null when it did not exist.
void ReportWideWrite(const WideCaller &caller, const char *operation, const char *path, const char *mode,
                     const struct stat *before, const char *source = nullptr, bool directory = false,
                     const char *setting = nullptr);

// A folder made at `path` (resolved; `given` as the script named it) is
// reported when it lies in the document root or in the running script's
// folder.
bool FolderIsWatched(const char *path, const char *given);

struct WideFunction;
struct _zend_execute_data;
struct _zval_struct;

// symlink() and link(): the link made, with its target as the source.
void RunLinkCall(const WideFunction &function, struct _zend_execute_data *execute_data,
                 struct _zval_struct *return_value);
// tempnam(): the file it made.
void RunTempnam(const WideFunction &function, struct _zend_execute_data *execute_data,
                struct _zval_struct *return_value);
