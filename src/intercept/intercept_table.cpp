#include "core/velkorprotect.h"
#include "intercept/intercept_table.h"

#include "core/function_table.h"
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
        velkorprotect_execute_internal(id, aIntercepts[id].saved_handler, execute_data, return_value);           \
    }
VELKOR_WATCHED_FUNCTIONS(VELKOR_DEFINE_HANDLER)
#undef VELKOR_DEFINE_HANDLER

InterceptEntry aIntercepts[] = {
    {"fopen", nullptr, velkorprotect_fopen},
    {"file_put_contents", nullptr, velkorprotect_file_put_contents},
    {"copy", nullptr, velkorprotect_copy},
    {"move_uploaded_file", nullptr, velkorprotect_move_uploaded_file},
    {"rename", nullptr, velkorprotect_rename},
    {"touch", nullptr, velkorprotect_touch},
    {"mail", nullptr, nullptr},
    {"system", nullptr, velkorprotect_system},
    {"exec", nullptr, velkorprotect_exec},
    {"shell_exec", nullptr, velkorprotect_shell_exec},
    {"passthru", nullptr, velkorprotect_passthru},
    {"popen", nullptr, velkorprotect_popen},
    {"proc_open", nullptr, velkorprotect_proc_open},
    {"unlink", nullptr, velkorprotect_unlink},
    {nullptr, nullptr, nullptr},
};

namespace {

#if PHP_VERSION_ID >= 80400
// The compiler may turn a call of a function with frameless variants into
// a direct call of the variant, which never reaches the handler. Watched
// functions lose their variants while the module is loaded.
const zend_frameless_function_info *saved_frameless[sizeof aIntercepts / sizeof aIntercepts[0]];
#endif

} // namespace

void InstallIntercepts()
{
    for (int id = 0; aIntercepts[id].name; id++) {
        InterceptEntry &entry = aIntercepts[id];
        zend_internal_function *function = entry.handler ? FindInternalFunction(entry.name) : nullptr;
        if (!function || function->handler == entry.handler) {
            continue;
        }
        entry.saved_handler = function->handler;
        function->handler = entry.handler;
#if PHP_VERSION_ID >= 80400
        saved_frameless[id] = function->frameless_function_infos;
        function->frameless_function_infos = nullptr;
#endif
    }
}

void RestoreIntercepts()
{
    for (int id = 0; aIntercepts[id].name; id++) {
        InterceptEntry &entry = aIntercepts[id];
        if (!entry.saved_handler) {
            continue;
        }
        if (zend_internal_function *function = FindInternalFunction(entry.name)) {
            function->handler = entry.saved_handler;
#if PHP_VERSION_ID >= 80400
            function->frameless_function_infos = saved_frameless[id];
#endif
        }
        entry.saved_handler = nullptr;
    }
}
