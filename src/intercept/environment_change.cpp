#include "base/velkorprotect.h"
#include "intercept/environment_change.h"

#include "base/function_table.h"
#include "requests/request_fields.h"
#include "intercept/call_arguments.h"
#include "intercept/process_starts.h"
#include "intercept/wide_watch.h"

namespace {

ReplacedHandler putenv_handler;

// Plain CGI reads its request from the process environment, php-cgi over
// FastCGI falls back on it for a variable the request lacks, and a
// $_SERVER built later starts from it. The request's URI and client
// address are read before the script's first change can show in them.
// A variable that changes what a child process loads makes every later
// process start of the request a command.
ZEND_NAMED_FUNCTION(velkorprotect_putenv)
{
    KeepRequestFields(VG());
    putenv_handler.saved(execute_data, return_value);
    zval *setting = Argument(execute_data, 0);
    if (wide_watch && Z_TYPE_P(return_value) == IS_TRUE && setting && Z_TYPE_P(setting) == IS_STRING) {
        NoteEnvironmentChange(Z_STRVAL_P(setting), Z_STRLEN_P(setting));
    }
}

} // namespace

void WatchEnvironmentChanges()
{
    ReplaceHandler("putenv", velkorprotect_putenv, putenv_handler);
}

void StopWatchingEnvironmentChanges()
{
    PutHandlerBack("putenv", putenv_handler);
}
