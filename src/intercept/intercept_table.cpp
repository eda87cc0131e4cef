/*
 * Generates a replacement handler for each watched internal function, and installs or removes
 * those handlers by function name. Each generated handler passes its fixed id and the handler it
 * displaced to velkorprotect_execute_internal, which does the counting and checks. aIntercepts is
 * indexed by that same id, so a handler finds its saved original in its own row without a search.
 * The mail row keeps the ids in line but has no handler, so mail() is never replaced here.
 * InstallIntercepts fills each row's saved handler, and RestoreIntercepts hands them back at
 * shutdown.
 */
#include "base/velkorprotect.h"
#include "intercept/intercept_table.h"

#include "intercept/execute_internal.h"

// The watched functions by id. "mail" (id 6) is listed but never replaced.
#define VELKOR_WATCHED_FUNCTIONS(X)                                                                              \
    X(fopen, 0)                                                                                                  \
    X(file_put_contents, 1)                                                                                      \
    X(copy, 2)                                                                                                   \
    X(move_uploaded_file, 3)                                                                                     \
    X(rename, 4)                                                                                                 \
    X(touch, 5)                                                                                                  \
    X(system, 7)                                                                                                 \
    X(exec, 8)                                                                                                   \
    X(shell_exec, 9)                                                                                             \
    X(passthru, 10)                                                                                              \
    X(popen, 11)                                                                                                 \
    X(proc_open, 12)                                                                                             \
    X(unlink, 13)

// One replacement handler per watched function: each hands the call to the
// common routine with its id and the handler it replaced.
#define VELKOR_DEFINE_HANDLER(name, id)                                                                          \
    static ZEND_NAMED_FUNCTION(velkorprotect_##name)                                                             \
    {                                                                                                            \
        velkorprotect_execute_internal(id, aIntercepts[id].replaced.saved, execute_data, return_value);           \
    }
// Expands to thirteen static handlers. Id 6 is not in the list, so no velkorprotect_mail exists,
// which is why the mail row's handler is null.
VELKOR_WATCHED_FUNCTIONS(VELKOR_DEFINE_HANDLER)
#undef VELKOR_DEFINE_HANDLER

InterceptEntry aIntercepts[] = {
    {"fopen", {}, velkorprotect_fopen},
    {"file_put_contents", {}, velkorprotect_file_put_contents},
    {"copy", {}, velkorprotect_copy},
    {"move_uploaded_file", {}, velkorprotect_move_uploaded_file},
    {"rename", {}, velkorprotect_rename},
    {"touch", {}, velkorprotect_touch},
    {"mail", {}, nullptr},
    {"system", {}, velkorprotect_system},
    {"exec", {}, velkorprotect_exec},
    {"shell_exec", {}, velkorprotect_shell_exec},
    {"passthru", {}, velkorprotect_passthru},
    {"popen", {}, velkorprotect_popen},
    {"proc_open", {}, velkorprotect_proc_open},
    {"unlink", {}, velkorprotect_unlink},
    {nullptr, {}, nullptr},
};

void InstallIntercepts()
{
    // Walks rows up to the null-name sentinel, so the loop index is the same id that the handlers
    // use to read their row.
    for (int id = 0; aIntercepts[id].name; id++) {
        InterceptEntry &entry = aIntercepts[id];
        // Skips the mail row, leaving that function with its own handler.
        if (entry.handler) {
            // Keeps the displaced handler in entry.replaced, which the generated handler for this
            // id calls through.
            ReplaceHandler(entry.name, entry.handler, entry.replaced);
        }
    }
}

void RestoreIntercepts()
{
    for (int id = 0; aIntercepts[id].name; id++) {
        PutHandlerBack(aIntercepts[id].name, aIntercepts[id].replaced);
    }
}
