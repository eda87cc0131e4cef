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
    DowngradeToWarning(exception, name);
    OBJ_RELEASE(exception);
    // A user error handler may turn the warning into an exception of its
    // own; that one is dropped too.
    if (EG(exception) && !zend_is_unwind_exit(EG(exception)) && !zend_is_graceful_exit(EG(exception))) {
        zend_clear_exception();
    }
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

// Runs compiled top-level code the way eval() runs it, in the caller's
// scope; its static variables are dropped after each run, as a fresh
// compilation would have none.
void ExecuteCompiled(zend_op_array *op_array)
{
    op_array->scope = zend_get_executed_scope();
    zval result;
    ZVAL_UNDEF(&result);
    EG(no_extensions) = 1;
    zend_execute(op_array, &result);
    EG(no_extensions) = 0;
    zval_ptr_dtor(&result);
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

bool RunAgentCode(AgentCodeCache &cache, const char *code, uint32_t generation, const char *name)
{
    zend_execute_data *hidden = HideFramesWithoutUserCode();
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
        ExecuteCompiled(cache.op_array);
    }
    PutBackFrames(hidden);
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
}
