#include "core/velkorprotect.h"
#include "rasp/call_forms.h"

#include <cstring>

#include "intercept/user_function_hook.h"
#include "rasp/slot_handlers.h"

extern "C" {
#include "zend_ast.h"
#include "zend_compile.h"
}

namespace {

// The functions the compiler specialises (zend_compile.c) or the optimiser
// evaluates or replaces when their arguments are known.
constexpr const char *kSpeciallyCompiled[] = {
    "strlen", "is_null", "is_bool", "is_long", "is_int", "is_integer", "is_float", "is_double", "is_string",
    "is_array", "is_object", "is_resource", "is_scalar", "boolval", "intval", "floatval", "doubleval", "strval",
    "defined", "chr", "ord", "call_user_func_array", "call_user_func", "in_array", "count", "sizeof",
    "get_class", "get_called_class", "gettype", "func_num_args", "func_get_args", "array_slice",
    "array_key_exists", "sprintf", "function_exists", "is_callable", "extension_loaded", "constant", "dirname",
    "ini_get", "define",
};

zend_ast_process_t ast_process_before_module = nullptr;
bool rewrite_installed = false;

bool IsSpeciallyCompiled(const char *name, std::size_t length)
{
    for (const char *special : kSpeciallyCompiled) {
        if (strlen(special) == length && zend_binary_strcasecmp(special, length, name, length) == 0) {
            return true;
        }
    }
    return false;
}

// Functions whose calls the compiler may not send through the function's
// handler: the specially compiled ones, and on PHP 8.4 those with
// "frameless" variants, which the engine calls directly, without a frame.
// Neither happens to a call whose arguments are unpacked.
bool CompiledAroundHandler(const zend_function *function)
{
    if (!function || function->type != ZEND_INTERNAL_FUNCTION || !function->common.function_name) {
        return false;
    }
    const zend_string *name = function->common.function_name;
    if (IsSpeciallyCompiled(ZSTR_VAL(name), ZSTR_LEN(name))) {
        return true;
    }
#if PHP_VERSION_ID >= 80400
    return function->internal_function.frameless_function_infos != nullptr;
#else
    return false;
#endif
}

// The function a call names, when the agent has hooked it on this thread.
bool NamesHookedSpecialFunction(zend_ast *name_ast)
{
    if (name_ast->kind != ZEND_AST_ZVAL || Z_TYPE_P(zend_ast_get_zval(name_ast)) != IS_STRING) {
        return false;
    }
    zend_string *name = Z_STR_P(zend_ast_get_zval(name_ast));
    const char *text = ZSTR_VAL(name);
    std::size_t length = ZSTR_LEN(name);
    if (length && text[0] == '\\') {
        text++;
        length--;
    }
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr_lc(CG(function_table), text, length));
    return IsHookedFromSettings(function) && CompiledAroundHandler(function);
}

// Arguments that can be handed over unpacked: plain positional values.
bool CanUnpack(zend_ast *args)
{
    if (args->kind != ZEND_AST_ARG_LIST) {
        return false;
    }
    zend_ast_list *list = zend_ast_get_list(args);
    for (uint32_t i = 0; i < list->children; i++) {
        zend_ast *arg = list->child[i];
        if (!arg || arg->kind == ZEND_AST_UNPACK || arg->kind == ZEND_AST_NAMED_ARG) {
            return false;
        }
    }
    return list->children > 0;
}

void UnpackArguments(zend_ast *call)
{
    zend_ast_list *list = zend_ast_get_list(call->child[1]);
    zend_ast *array = zend_ast_create_list_0(ZEND_AST_ARRAY);
    array->attr = ZEND_ARRAY_SYNTAX_SHORT;
    for (uint32_t i = 0; i < list->children; i++) {
        array = zend_ast_list_add(array, zend_ast_create_2(ZEND_AST_ARRAY_ELEM, list->child[i], nullptr));
    }
    call->child[1] = zend_ast_create_list_1(ZEND_AST_ARG_LIST, zend_ast_create_1(ZEND_AST_UNPACK, array));
}

void RewriteCalls(zend_ast *ast)
{
    if (!ast) {
        return;
    }
    if (zend_ast_is_list(ast)) {
        zend_ast_list *list = zend_ast_get_list(ast);
        for (uint32_t i = 0; i < list->children; i++) {
            RewriteCalls(list->child[i]);
        }
        return;
    }
    switch (ast->kind) {
    case ZEND_AST_ZVAL:
    case ZEND_AST_CONSTANT:
    case ZEND_AST_ZNODE:
        return;
    case ZEND_AST_FUNC_DECL:
    case ZEND_AST_CLOSURE:
    case ZEND_AST_METHOD:
    case ZEND_AST_CLASS:
    case ZEND_AST_ARROW_FUNC:
#if PHP_VERSION_ID >= 80400
    case ZEND_AST_PROPERTY_HOOK:
#endif
    {
        auto *decl = reinterpret_cast<zend_ast_decl *>(ast);
        for (zend_ast *child : decl->child) {
            RewriteCalls(child);
        }
        return;
    }
    default:
        break;
    }
    uint32_t children = zend_ast_get_num_children(ast);
    for (uint32_t i = 0; i < children; i++) {
        RewriteCalls(ast->child[i]);
    }
    if (ast->kind == ZEND_AST_CALL && NamesHookedSpecialFunction(ast->child[0]) && CanUnpack(ast->child[1])) {
        UnpackArguments(ast);
    }
}

bool HookedAroundHandler(const char *name)
{
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return CompiledAroundHandler(function);
}

bool AnySpecialFunctionHooked(const VelkorGlobals &g)
{
    for (int k = 0; k < kHookSlotCount; k++) {
        if ((g.builtin_hooks[k].name && HookedAroundHandler(g.builtin_hooks[k].name)) ||
            (g.watch_list[k].name && HookedAroundHandler(g.watch_list[k].name))) {
            return true;
        }
    }
    return false;
}

bool MayHookSpecialFunctions(const VelkorGlobals &g)
{
    return g.builtin_hooks[0].name || g.watch_list[0].name;
}

[[gnu::noinline]] void RewriteScript(zend_ast *ast, const VelkorGlobals &g, bool sample)
{
    if (sample) {
        AddSamplingToDeclarations(ast);
    }
    if (MayHookSpecialFunctions(g) && AnySpecialFunctionHooked(g)) {
        RewriteCalls(ast);
    }
}

// Every compiled script passes here: what decides whether there is anything
// to do stays apart from the walks, so that the common case of nothing to
// do saves and restores no registers.
void velkorprotect_ast_process(zend_ast *ast)
{
    if (UNEXPECTED(ast_process_before_module)) {
        ast_process_before_module(ast);
    }
    const auto &g = VG();
    bool sample = CompiledCodeMaySample(g, CG(compiler_options));
    // Nothing to look for unless one of these functions is hooked: the
    // walk costs a script's compilation nothing then.
    if (sample || MayHookSpecialFunctions(g)) {
        RewriteScript(ast, g, sample);
    }
}

// Scripts OPcache keeps were compiled before the function was hooked.
void ForgetCompiledScripts()
{
    if (!EG(current_execute_data) && !PG(modules_activated)) {
        return;
    }
    zval name;
    zval result;
    ZVAL_STRINGL(&name, "opcache_reset", sizeof "opcache_reset" - 1);
    ZVAL_UNDEF(&result);
    if (zend_hash_str_exists(CG(function_table), "opcache_reset", sizeof "opcache_reset" - 1)) {
        // Quietly: a restricted OPcache API warns, and the warning would end
        // up in the page of the request that happened to get the settings.
        int reporting = EG(error_reporting);
        EG(error_reporting) = 0;
        call_user_function(nullptr, nullptr, &name, &result, 0, nullptr);
        EG(error_reporting) = reporting;
    }
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&name);
}

} // namespace

void InstallCallFormRewrite()
{
    if (rewrite_installed) {
        return;
    }
    ast_process_before_module = zend_ast_process;
    zend_ast_process = velkorprotect_ast_process;
    rewrite_installed = true;
}

void RemoveCallFormRewrite()
{
    if (rewrite_installed && zend_ast_process == velkorprotect_ast_process) {
        zend_ast_process = ast_process_before_module;
        rewrite_installed = false;
    }
}

void AfterFunctionHooked(zend_internal_function *function)
{
    // Never evaluated by the optimiser again in this process, even once
    // unhooked: the cost is a constant left unfolded.
    function->fn_flags &= ~static_cast<uint32_t>(ZEND_ACC_COMPILE_TIME_EVAL);
    if (CompiledAroundHandler(reinterpret_cast<zend_function *>(function))) {
        ForgetCompiledScripts();
    }
}
