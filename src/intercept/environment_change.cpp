#include "core/velkorprotect.h"
#include "intercept/environment_change.h"

#include "core/function_table.h"
#include "core/request_fields.h"

namespace {

ReplacedHandler putenv_handler;

// Plain CGI reads its request from the process environment, php-cgi over
// FastCGI falls back on it for a variable the request lacks, and a
// $_SERVER built later starts from it. The request's URI and client
// address are read before the script's first change can show in them.
ZEND_NAMED_FUNCTION(velkorprotect_putenv)
{
    KeepRequestFields(VG());
    putenv_handler.saved(execute_data, return_value);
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
