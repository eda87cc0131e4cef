/*
 * Swaps the handlers of the wider watch's functions for this module's own. One X-macro list drives
 * three expansions: the rows of aWideFunctions, one static handler per index that passes its row
 * to the row's runner, and aWideHandlers in the same order. InstallWideFunctions pairs each row
 * with its handler by position and records what was replaced in the row; RestoreWideFunctions puts
 * that back. Both loops stop at the row whose name is null.
 */
#include "base/velkorprotect.h"
#include "intercept/wide_table.h"

#include "intercept/process_starts.h"
#include "intercept/wide_writes.h"

// Each index must equal the row's position: handler N reads aWideFunctions[N], and aWideHandlers
// is paired with the table by position.
#define VELKOR_WIDE_FUNCTIONS(X)                                                                                 \
    X(0, nullptr, "pcntl_exec", "pcntl_exec", RunPcntlExec)                                                      \
    X(1, nullptr, "mail", "mail", RunMail)                                                                       \
    X(2, nullptr, "mb_send_mail", "mb_send_mail", RunMail)                                                       \
    X(3, nullptr, "error_log", "error_log", RunErrorLog)                                                         \
    X(4, nullptr, "imap_open", "imap_open", RunProcessCall)                                                      \
    X(5, nullptr, "imap_mail", "imap_mail", RunProcessCall)                                                      \
    X(6, "ffi", "cdef", "FFI::cdef", RunProcessCall)                                                             \
    X(7, "ffi", "load", "FFI::load", RunProcessCall)                                                             \
    X(8, nullptr, "symlink", "symlink", RunLinkCall)                                                             \
    X(9, nullptr, "link", "link", RunLinkCall)                                                                   \
    X(10, nullptr, "tempnam", "tempnam", RunTempnam)

// The index is fixed in each generated handler, which is how one shared runner learns which
// function it is serving.
#define VELKOR_DEFINE_WIDE_HANDLER(index, class_name, name, display, runner)                                     \
    static ZEND_NAMED_FUNCTION(velkorprotect_wide_##index)                                                       \
    {                                                                                                            \
        aWideFunctions[index].run(aWideFunctions[index], execute_data, return_value);                           \
    }
#define VELKOR_WIDE_ROW(index, class_name, name, display, runner) {class_name, name, display, runner, {}},
#define VELKOR_WIDE_HANDLER_ROW(index, class_name, name, display, runner) velkorprotect_wide_##index,

// The closing all-null row ends the install and restore loops; aWideHandlers has no such row.
WideFunction aWideFunctions[] = {VELKOR_WIDE_FUNCTIONS(VELKOR_WIDE_ROW){nullptr, nullptr, nullptr, nullptr, {}}};

VELKOR_WIDE_FUNCTIONS(VELKOR_DEFINE_WIDE_HANDLER)

namespace {

const zif_handler aWideHandlers[] = {VELKOR_WIDE_FUNCTIONS(VELKOR_WIDE_HANDLER_ROW)};

zend_internal_function *Lookup(const WideFunction &function)
{
    // A class name means a method look-up: FFI::cdef is found as class "ffi", method "cdef".
    return function.class_name ? FindInternalMethod(function.class_name, function.name)
                               : FindInternalFunction(function.name);
}

} // namespace

void InstallWideFunctions()
{
    for (int i = 0; aWideFunctions[i].name; i++) {
        // The row's replaced record is passed along, so RunOwnHandler and the restore later reach
        // the handler that was there before.
        ReplaceHandlerOf(Lookup(aWideFunctions[i]), aWideHandlers[i], aWideFunctions[i].replaced);
    }
}

// The tables still hold the function records of an extension that ended
// before the module (they go with the tables, after every module), so the
// look-up finds what it replaced either way.
void RestoreWideFunctions()
{
    for (int i = 0; aWideFunctions[i].name; i++) {
        WideFunction &function = aWideFunctions[i];
        // Only rows whose handler was saved are looked up again; the others pass null.
        PutHandlerBackOf(function.replaced.saved ? Lookup(function) : nullptr, function.replaced);
    }
}
