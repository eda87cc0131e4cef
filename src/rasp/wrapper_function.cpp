#include "base/velkorprotect.h"

#include <cstring>

#include "agent/agent_code.h"

// __vsad_builtin_function_wrapper(rasp_token, function_name, function_args):
// lets RASP code call a function by name while its evaluation runs (the
// token is the one published for that evaluation), so that scripts cannot
// use it at any other time; and only from the agent's code itself, so that
// a script's code that runs during an evaluation (a __toString() the code
// set off) cannot use the token it read. A hooked function called through
// it runs without a second evaluation.
PHP_FUNCTION(__vsad_builtin_function_wrapper)
{
    auto &g = VG();
    if (!g.rasp_token[0] || !CalledByAgentCode(execute_data)) {
        g.stats.bad_token_in_function_call++;
        RETURN_FALSE;
    }
    zend_string *rasp_token;
    zend_string *function_name;
    HashTable *function_args;
    ZEND_PARSE_PARAMETERS_START(3, 3)
        Z_PARAM_STR(rasp_token)
        Z_PARAM_STR(function_name)
        Z_PARAM_ARRAY_HT(function_args)
    ZEND_PARSE_PARAMETERS_END();
    if (strcmp(ZSTR_VAL(rasp_token), g.rasp_token) != 0) {
        g.stats.bad_token_in_function_call++;
        RETURN_FALSE;
    }
    // Arguments are taken by the keys 0..n-1; an array with any other key
    // is refused rather than called with arguments out of place.
    uint32_t count = zend_hash_num_elements(function_args);
    zval *params = count ? static_cast<zval *>(safe_emalloc(count, sizeof(zval), 0)) : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        zval *arg = zend_hash_index_find(function_args, i);
        if (!arg) {
            for (uint32_t j = 0; j < i; j++) {
                zval_ptr_dtor(&params[j]);
            }
            efree(params);
            g.stats.user_function_call_failures++;
            RETURN_NULL();
        }
        // A reference stays one: a by-reference parameter writes through.
        ZVAL_COPY(&params[i], arg);
    }
    zval name;
    zval result;
    ZVAL_STR_COPY(&name, function_name);
    ZVAL_UNDEF(&result);
    if (call_user_function(nullptr, nullptr, &name, &result, count, params) == SUCCESS) {
        if (Z_TYPE(result) != IS_UNDEF) {
            ZVAL_COPY_DEREF(return_value, &result);
        }
    } else {
        g.stats.user_function_call_failures++;
        RETVAL_NULL();
    }
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&name);
    for (uint32_t i = 0; i < count; i++) {
        zval_ptr_dtor(&params[i]);
    }
    if (params) {
        efree(params);
    }
}
