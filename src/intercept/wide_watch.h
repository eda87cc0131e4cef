// The wider watch: writes and process starts made by any PHP function,
// beyond the watched ones. On unless velkorprotect.wide_watch is 0.
#pragma once

// velkorprotect.wide_watch, read once at start-up.
extern bool wide_watch;

// At start-up: the plain-files layer at once; the replaced functions and
// settings once every extension has started (FFI, imap, mbstring and
// session may load after the module).
void StartWideWatch();
// At shutdown: PHP's own operations, handlers and setting checks back.
void StopWideWatch();
