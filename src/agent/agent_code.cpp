#include "core/velkorprotect.h"
#include "agent/agent_code.h"

extern "C" {
#include "zend_exceptions.h"
}

namespace {

// Turns an exception left by agent code into a warning and drops it, so
// nothing stays pending in the script's context.
void DowngradeToWarning(zend_object *exception, const char *name)
{
    zval rv;
    zval *message = zend_read_property_ex(zend_get_exception_base(exception), exception,
                                          ZSTR_KNOWN(ZEND_STR_MESSAGE), 1, &rv);
    zend_string *text = zval_get_string(message);
    php_error_docref(nullptr, E_WARNING, "%s in %s: %s", ZSTR_VAL(exception->ce->name), name, ZSTR_VAL(text));
    zend_string_release(text);
}

} // namespace

zend_array *AgentCodeScope()
{
    zend_array *table = zend_rebuild_symbol_table();
    return table ? table : &EG(symbol_table);
}

bool EvalAgentCode(const char *code, const char *name)
{
    // With frames running but none of them user code, the engine would
    // give the code no variable table at all, and its first variable would
    // crash the process. Without those frames in sight it runs in the
    // global table; they are put back once it returns (a bailout clears
    // them anyway).
    zend_execute_data *frames = EG(current_execute_data);
    bool hide_frames = frames && !zend_rebuild_symbol_table();
    if (hide_frames) {
        EG(current_execute_data) = nullptr;
    }
    zend_result result = zend_eval_string(code, nullptr, name);
    if (hide_frames) {
        EG(current_execute_data) = frames;
    }
    zend_object *exception = EG(exception);
    if (!exception) {
        return result == SUCCESS;
    }
    // exit() unwinds through an internal exception that must reach the
    // engine untouched.
    if (zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception)) {
        return false;
    }
    GC_ADDREF(exception);
    zend_clear_exception();
    DowngradeToWarning(exception, name);
    OBJ_RELEASE(exception);
    // A user error handler may turn the warning into an exception of its
    // own; that one is dropped too.
    if (EG(exception) && !zend_is_unwind_exit(EG(exception)) && !zend_is_graceful_exit(EG(exception))) {
        zend_clear_exception();
    }
    return false;
}
