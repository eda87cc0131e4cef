#include "base/velkorprotect.h"
#include "rasp/call_forms.h"

#include <algorithm>
#include <cstring>

#include "base/bailout.h"
#include "base/function_table.h"
#include "intercept/user_function_hook.h"
#include "rasp/function_gate.h"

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

// The function a call names, when the agent has hooked it on this thread
// and its calls may be compiled around its handler; null otherwise.
// The function a call names literally (`f(...)`, `\\f(...)`), as the
// function table holds it now; null for a dynamic call or an unknown name.
zend_function *FunctionNamed(zend_ast *name_ast)
{
    if (name_ast->kind != ZEND_AST_ZVAL || Z_TYPE_P(zend_ast_get_zval(name_ast)) != IS_STRING) {
        return nullptr;
    }
    zend_string *name = Z_STR_P(zend_ast_get_zval(name_ast));
    const char *text = ZSTR_VAL(name);
    std::size_t length = ZSTR_LEN(name);
    if (length && text[0] == '\\') {
        text++;
        length--;
    }
    return static_cast<zend_function *>(zend_hash_str_find_ptr_lc(CG(function_table), text, length));
}

zend_function *HookedSpecialFunction(zend_ast *name_ast)
{
    zend_function *function = FunctionNamed(name_ast);
    return IsHookedFromSettings(function) && CompiledAroundHandler(function) ? function : nullptr;
}

// Arguments that can be handed over unpacked: plain positional values, or
// none (get_class(), func_get_args() and the like are compiled around
// their handlers without arguments too; `f(...[])` is not).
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
    return true;
}

// Whether the function takes argument `position` by reference (or prefers
// to): then a variable passed there must reach it as the variable itself.
bool TakesByReference(const zend_function *function, uint32_t position)
{
    uint32_t count = function->common.num_args;
    if (position >= count) {
        if (!(function->common.fn_flags & ZEND_ACC_VARIADIC)) {
            return false;
        }
        position = count;
    }
    return ZEND_ARG_SEND_MODE(&function->common.arg_info[position]) != ZEND_SEND_BY_VAL;
}

// What can stand after "&" in an array: a variable, an element or a
// property of one.
bool IsReferenceable(const zend_ast *arg)
{
    return arg->kind == ZEND_AST_VAR || arg->kind == ZEND_AST_DIM || arg->kind == ZEND_AST_PROP ||
           arg->kind == ZEND_AST_STATIC_PROP;
}

// Whether every argument a function must take by reference is one that can
// be referenced. A call that passes it a value (`str_replace($a, $b, $c,
// strlen($d))`) is never compiled around the handler (no special or direct
// form takes references) and PHP refuses the value as it runs: it is left
// as it is, where unpacked the value would be turned into a reference.
bool ReferencesWhereTaken(zend_ast *call, const zend_function *function)
{
    zend_ast_list *list = zend_ast_get_list(call->child[1]);
    for (uint32_t i = 0; i < list->children; i++) {
        const zend_arg_info *info = i < function->common.num_args ? &function->common.arg_info[i] : nullptr;
        if (info && ZEND_ARG_SEND_MODE(info) == ZEND_SEND_BY_REF && !IsReferenceable(list->child[i])) {
            return false;
        }
    }
    return true;
}

// `f($a, $m)` becomes `f(...[$a, &$m])` where f takes its second argument
// by reference: the unpacked reference is the variable, so what f writes
// there (preg_match's matches, str_replace's count) reaches the script.
void UnpackArguments(zend_ast *call, const zend_function *function)
{
    zend_ast_list *list = zend_ast_get_list(call->child[1]);
    zend_ast *array = zend_ast_create_list_0(ZEND_AST_ARRAY);
    array->attr = ZEND_ARRAY_SYNTAX_SHORT;
    for (uint32_t i = 0; i < list->children; i++) {
        zend_ast *arg = list->child[i];
        zend_ast_attr by_reference = TakesByReference(function, i) && IsReferenceable(arg) ? 1 : 0;
        array = zend_ast_list_add(array, zend_ast_create_ex(ZEND_AST_ARRAY_ELEM, by_reference, arg, nullptr));
    }
    call->child[1] = zend_ast_create_list_1(ZEND_AST_ARG_LIST, zend_ast_create_1(ZEND_AST_UNPACK, array));
}

// Where a node's value goes. A call of a specially compiled function
// gives a temporary value, which PHP refuses at compile time where a value
// is written to ("Cannot use result of built-in function in write
// context"), and refuses at run time where a function takes it by
// reference; a call compiled as a plain call gives a variable, which PHP
// accepts there with a notice. So the rewrite keeps PHP's own errors:
enum Place : uint8_t {
    kRead,
    // Assigned to, incremented, unset, bound by reference (and the bases of
    // the dimensions and properties written so): PHP never compiles such a
    // script with the call in its special form, so the call is left as it
    // is and the script fails to compile as without the module.
    kWritten,
    // Passed where a known internal function takes a reference: the call in
    // its special form has no effect beyond its value, which PHP refuses
    // before the function runs, so it is left as it is too.
    kByReference,
};

// A node still to look at, by the place in its parent that holds it, so
// that it can be replaced there.
struct PendingNode {
    zend_ast **at;
    Place place;
};

// The nodes still to look at. A script's tree may be as deep as PHP's
// parser allows (a chain of 200,000 concatenations nests as deep), so it is
// walked with a stack of its own in request memory, never by recursion.
struct PendingNodes {
    PendingNode *nodes;
    uint32_t count;
    uint32_t capacity;
};

void Push(PendingNodes &pending, zend_ast **at, Place place = kRead)
{
    if (!*at) {
        return;
    }
    if (pending.count == pending.capacity) {
        pending.capacity = pending.capacity ? pending.capacity * 2 : 64;
        pending.nodes = static_cast<PendingNode *>(
            safe_erealloc(pending.nodes, pending.capacity, sizeof(PendingNode), 0));
    }
    pending.nodes[pending.count++] = {at, place};
}

// The place of child `i` of a node at `place`.
Place ChildPlace(const zend_ast *ast, uint32_t i, Place place)
{
    switch (ast->kind) {
    case ZEND_AST_ASSIGN:
    case ZEND_AST_ASSIGN_OP:
    case ZEND_AST_ASSIGN_COALESCE:
    case ZEND_AST_PRE_INC:
    case ZEND_AST_PRE_DEC:
    case ZEND_AST_POST_INC:
    case ZEND_AST_POST_DEC:
    case ZEND_AST_UNSET:
    case ZEND_AST_REF:
        return i == 0 ? kWritten : kRead;
    case ZEND_AST_ASSIGN_REF:
        return kWritten;
    case ZEND_AST_FOREACH:
        // The value and key are targets; the subject too when the value is
        // taken by reference.
        if (i == 1 || i == 2) {
            return kWritten;
        }
        return i == 0 && ast->child[1] && ast->child[1]->kind == ZEND_AST_REF ? kWritten : kRead;
    case ZEND_AST_ARRAY_ELEM:
        return i == 0 && (ast->attr || place == kWritten) ? kWritten : kRead;
    case ZEND_AST_DIM:
    case ZEND_AST_PROP:
    case ZEND_AST_NULLSAFE_PROP:
        return i == 0 && place != kRead ? kWritten : kRead;
    default:
        return kRead;
    }
}

// A known internal function's arguments at by-reference positions.
void PushArguments(PendingNodes &pending, zend_ast *call)
{
    zend_ast_list *list = zend_ast_get_list(call->child[1]);
    const zend_function *function = FunctionNamed(call->child[0]);
    bool known = function && function->type == ZEND_INTERNAL_FUNCTION;
    for (uint32_t i = 0; i < list->children; i++) {
        zend_ast *arg = list->child[i];
        if (arg && (arg->kind == ZEND_AST_UNPACK || arg->kind == ZEND_AST_NAMED_ARG)) {
            known = false;
        }
        Push(pending, &list->child[i], known && TakesByReference(function, i) ? kByReference : kRead);
    }
}

void PushChildren(PendingNodes &pending, zend_ast *ast, Place place)
{
    if (zend_ast_is_list(ast)) {
        zend_ast_list *list = zend_ast_get_list(ast);
        // A list assigned to (`[$a, $b] = ...`) writes its elements.
        Place inner = ast->kind == ZEND_AST_ARRAY && place == kWritten ? kWritten : kRead;
        for (uint32_t i = 0; i < list->children; i++) {
            Push(pending, &list->child[i], inner);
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
        for (zend_ast *&child : decl->child) {
            Push(pending, &child);
        }
        return;
    }
    case ZEND_AST_CALL:
        Push(pending, &ast->child[0]);
        if (ast->child[1] && ast->child[1]->kind == ZEND_AST_ARG_LIST) {
            PushArguments(pending, ast);
        } else {
            Push(pending, &ast->child[1]);
        }
        return;
    default:
        break;
    }
    uint32_t children = zend_ast_get_num_children(ast);
    for (uint32_t i = 0; i < children; i++) {
        Push(pending, &ast->child[i], ChildPlace(ast, i, place));
    }
}

// call_user_func() and call_user_func_array() are compiled into calls of
// the function they name, whose value is a variable as a plain call's is.
bool GivesTemporaryValue(const zend_function *function)
{
    const zend_string *name = function->common.function_name;
    return !zend_string_equals_literal(name, "call_user_func") &&
           !zend_string_equals_literal(name, "call_user_func_array");
}

// Whether a hooked function's call is rewritten where it stands.
bool RewrittenAt(const zend_function *function, Place place)
{
    return place == kRead || !GivesTemporaryValue(function);
}

// `f(...[$x]) ?? null`: the same value, as a temporary one like the
// special form's, so that PHP's checks at run time (a dimension of it
// passed where a function declared later takes a reference) see what they
// see without the module.
zend_ast *AsTemporary(zend_ast *call)
{
    zval null;
    ZVAL_NULL(&null);
    return zend_ast_create(ZEND_AST_COALESCE, call, zend_ast_create_zval(&null));
}

// A call is rewritten before its arguments are looked at: they stay the
// same nodes, now inside the unpacked array, and are visited there.
void RewriteCalls(zend_ast **root)
{
    PendingNodes pending = {nullptr, 0, 0};
    Push(pending, root);
    while (pending.count > 0) {
        PendingNode node = pending.nodes[--pending.count];
        zend_ast *ast = *node.at;
        if (ast->kind == ZEND_AST_CALL && CanUnpack(ast->child[1])) {
            const zend_function *function = HookedSpecialFunction(ast->child[0]);
            if (function && RewrittenAt(function, node.place) && ReferencesWhereTaken(ast, function)) {
                UnpackArguments(ast, function);
                if (GivesTemporaryValue(function)) {
                    *node.at = AsTemporary(ast);
                }
            }
        }
        PushChildren(pending, ast, node.place);
    }
    if (pending.nodes) {
        efree(pending.nodes);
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
        const WatchItem &watched = g.watch_list.slots[k];
        if ((g.builtin_hooks[k].name && HookedAroundHandler(g.builtin_hooks[k].name)) ||
            (watched.bound && watched.name && HookedAroundHandler(watched.name))) {
            return true;
        }
    }
    return false;
}

// The built-ins fill their slots from the first; the watch list's item k
// takes slot k or none, so its own count of bound slots tells.
bool MayHookSpecialFunctions(const VelkorGlobals &g)
{
    return g.builtin_hooks[0].name || g.watch_list.bound;
}

[[gnu::noinline]] void RewriteScript(zend_ast *ast, const VelkorGlobals &g, bool sample)
{
    if (sample) {
        AddSamplingToDeclarations(ast);
    }
    if (MayHookSpecialFunctions(g) && AnySpecialFunctionHooked(g)) {
        RewriteCalls(&ast);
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
        auto &g = VG();
        int reporting = EG(error_reporting);
        uint8_t in_eval = g.in_eval;
        EG(error_reporting) = 0;
        g.in_eval = 1;
        OnBailout([&] { call_user_function(nullptr, nullptr, &name, &result, 0, nullptr); },
                  [&] {
                      EG(error_reporting) = reporting;
                      g.in_eval = in_eval;
                  });
        EG(error_reporting) = reporting;
        g.in_eval = in_eval;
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

void AfterFunctionHooked(const char *name)
{
    zend_internal_function *function = FindInternalFunction(name);
    if (!function) {
        return;
    }
    // Never evaluated by the optimiser again in this process, even once
    // unhooked: the cost is a constant left unfolded.
    function->fn_flags &= ~static_cast<uint32_t>(ZEND_ACC_COMPILE_TIME_EVAL);
}

namespace {

// The records of the specially compiled functions hooked now.
uint32_t HookedSpecialFunctions(const VelkorGlobals &g, uint32_t *ids)
{
    uint32_t count = 0;
    for (int k = 0; k < kHookSlotCount; k++) {
        const HookSlot &hook = g.builtin_hooks[k];
        if (hook.name && hook.gate && HookedAroundHandler(hook.name)) {
            ids[count++] = hook.gate->id;
        }
        const WatchItem &watched = g.watch_list.slots[k];
        if (watched.bound && watched.name && watched.gate && HookedAroundHandler(watched.name)) {
            ids[count++] = watched.gate->id;
        }
    }
    return count;
}

bool Holds(const uint32_t *ids, uint32_t count, uint32_t id)
{
    return std::find(ids, ids + count, id) != ids + count;
}

} // namespace

void ForgetStaleCompiledScripts(VelkorGlobals &g)
{
    // Scripts compiled since settings were last applied have the calls of
    // the functions hooked then rewritten; a function hooked since has its
    // calls compiled around its handler in them. Settings that hook the
    // same functions again (as every report's answer may) leave them be.
    uint32_t now[kRewrittenMax];
    uint32_t count = HookedSpecialFunctions(g, now);
    for (uint32_t i = 0; i < count; i++) {
        if (!Holds(g.rewritten_for, g.rewritten_count, now[i])) {
            g.compiled_scripts_stale = 1;
        }
    }
    std::copy(now, now + count, g.rewritten_for);
    g.rewritten_count = count;
    if (g.compiled_scripts_stale) {
        g.compiled_scripts_stale = 0;
        ForgetCompiledScripts();
    }
}
