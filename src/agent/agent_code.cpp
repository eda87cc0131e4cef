#include "base/velkorprotect.h"
#include "agent/agent_code.h"

extern "C" {
#include "zend_exceptions.h"
#include "zend_observer.h"
}

namespace {

// Writes an exception left by agent code to PHP's error log, never to the
// page: the agent's mistakes must not change what a site shows, nor reach
// the script's own error handler (which would learn of the agent's code).
// The callers count the failure; the exception is dropped after this.
void LogAgentCodeError(zend_object *exception, const char *name)
{
    if (!PG(log_errors)) {
        return;
    }
    zval rv;
    zval *message = zend_read_property_ex(zend_get_exception_base(exception), exception,
                                          ZSTR_KNOWN(ZEND_STR_MESSAGE), 1, &rv);
    zend_string *text = zval_get_string(message);
    char line[1024];
    snprintf(line, sizeof line, "PHP Warning:  velkorprotect: %s in %s: %s", ZSTR_VAL(exception->ce->name), name,
             ZSTR_VAL(text));
    php_log_err(line);
    zend_string_release(text);
}

} // namespace

bool CalledByAgentCode(const zend_execute_data *call)
{
    if (!VG().in_eval) {
        return false;
    }
    for (const zend_execute_data *frame = call ? call->prev_execute_data : nullptr; frame;
         frame = frame->prev_execute_data) {
        if (!frame->func || !ZEND_USER_CODE(frame->func->type)) {
            continue;
        }
        const zend_string *file = frame->func->op_array.filename;
        return file && (zend_string_equals_cstr(file, kRaspCodeName, sizeof kRaspCodeName - 1) ||
                        zend_string_equals_cstr(file, kVerdictCodeName, sizeof kVerdictCodeName - 1));
    }
    return false;
}

zend_array *AgentCodeScope()
{
    zend_array *table = zend_rebuild_symbol_table();
    return table ? table : &EG(symbol_table);
}

namespace {

// With frames running but none of them user code, the engine would give the
// code no variable table at all, and its first variable would crash the
// process. Without those frames in sight it runs in the global table; they
// are put back once it returns (a bailout clears them anyway).
zend_execute_data *HideFramesWithoutUserCode()
{
    zend_execute_data *frames = EG(current_execute_data);
    if (frames && !zend_rebuild_symbol_table()) {
        EG(current_execute_data) = nullptr;
        return frames;
    }
    return nullptr;
}

void PutBackFrames(zend_execute_data *hidden)
{
    if (hidden) {
        EG(current_execute_data) = hidden;
    }
}

// Whatever the code left pending: true when it ran to its end.
bool FinishAgentCode(bool completed, const char *name)
{
    zend_object *exception = EG(exception);
    if (!exception) {
        return completed;
    }
    // exit() unwinds through an internal exception that must reach the
    // engine untouched.
    if (zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception)) {
        return false;
    }
    GC_ADDREF(exception);
    zend_clear_exception();
    LogAgentCodeError(exception, name);
    OBJ_RELEASE(exception);
    return false;
}

zend_op_array *CompileAgentCode(const char *code, const char *name)
{
    zend_string *source = zend_string_init(code, strlen(code), 0);
    uint32_t options = CG(compiler_options);
    CG(compiler_options) = ZEND_COMPILE_DEFAULT_FOR_EVAL;
    zend_op_array *op_array = zend_compile_string(source, name, ZEND_COMPILE_POSITION_AFTER_OPEN_TAG);
    CG(compiler_options) = options;
    zend_string_release(source);
    return op_array;
}

// Runs compiled top-level code as eval() would, but with a variable table
// of its own, emptied after the run: the code never overwrites the calling
// function's locals nor sees them, and the script never finds the code's
// variables (the code reaches the globals through $GLOBALS). Its static variables are dropped after each run, as a fresh
// compilation would have none.
void ExecuteCompiled(AgentCodeCache &cache)
{
    if (EG(exception)) {
        return;
    }
    zend_op_array *op_array = cache.op_array;
    op_array->scope = zend_get_executed_scope();
    const bool kept = !cache.variables_in_use;
    if (kept && !cache.variables) {
        cache.variables = zend_new_array(16);
    }
    zend_array *variables = kept ? cache.variables : zend_new_array(8);
    cache.variables_in_use = kept;
    zend_execute_data *frame = zend_vm_stack_push_call_frame(ZEND_CALL_TOP_CODE | ZEND_CALL_HAS_SYMBOL_TABLE,
                                                             reinterpret_cast<zend_function *>(op_array), 0,
                                                             zend_get_called_scope(EG(current_execute_data)));
    frame->symbol_table = variables;
    frame->prev_execute_data = EG(current_execute_data);
    zval result;
    ZVAL_UNDEF(&result);
    zend_init_code_execute_data(frame, op_array, &result);
    EG(no_extensions) = 1;
    // As zend_execute() does: observers see the run begin, and its end from
    // the code's return.
    ZEND_OBSERVER_FCALL_BEGIN(frame);
    zend_execute_ex(frame);
    EG(no_extensions) = 0;
    zend_vm_stack_free_call_frame(frame);
    zval_ptr_dtor(&result);
    if (kept) {
        // Emptied before it is free again: a destructor this runs may start
        // an evaluation, which then takes a table of its own.
        zend_hash_clean(variables);
        cache.variables_in_use = 0;
    } else {
        zend_array_destroy(variables);
    }
    zend_destroy_static_vars(op_array);
}

} // namespace

bool EvalAgentCode(const char *code, const char *name)
{
    zend_execute_data *hidden = HideFramesWithoutUserCode();
    zend_result result = zend_eval_string(code, nullptr, name);
    PutBackFrames(hidden);
    return FinishAgentCode(result == SUCCESS, name);
}

// The code runs in a frame of its own with its own variable table, so
// the caller's frames need no table of theirs (building one for a calling
// function would cost every evaluation, and change how the function runs).
bool RunAgentCode(AgentCodeCache &cache, const char *code, uint32_t generation, const char *name)
{
    if (cache.op_array && cache.generation != generation) {
        ReleaseAgentCode(cache);
    }
    if (!cache.op_array) {
        cache.op_array = CompileAgentCode(code, name);
        cache.generation = generation;
    }
    if (cache.op_array) {
        // The run-time cache keeps what lookups found for one calling
        // class (property visibility among them); another caller starts
        // afresh.
        zend_class_entry *scope = zend_get_executed_scope();
        if (scope != cache.scope) {
            if (void *run_time_cache = ZEND_MAP_PTR_GET(cache.op_array->run_time_cache)) {
                memset(run_time_cache, 0, cache.op_array->cache_size);
            }
            cache.scope = scope;
        }
        ExecuteCompiled(cache);
    }
    return FinishAgentCode(cache.op_array != nullptr, name);
}

void ReleaseAgentCode(AgentCodeCache &cache)
{
    if (cache.op_array) {
        destroy_op_array(cache.op_array);
        efree_size(cache.op_array, sizeof(zend_op_array));
        cache.op_array = nullptr;
    }
    cache.scope = nullptr;
    // A run still using the table (one that an evaluation inside it made
    // the code change under) leaves it to the end of the request.
    if (cache.variables && !cache.variables_in_use) {
        zend_array_destroy(cache.variables);
        cache.variables = nullptr;
    }
}
