// Prototype: hooking internal functions named at run time, for every call
// form, including the forms the compiler and OPcache specialise.
//
//   proto_hook(string $name): array   names a function (process-wide handler
//                                      replacement, per-thread activation)
//   proto_hits(?string $name): int|array   calls that reached the hook
//   proto_stats(): array               vetoes, stale loads, invalidations
//
// Mechanisms (see README.md beside this file):
//  - every named function: zend_internal_function.handler replaced once,
//    the replacement checks a per-thread "active" bit;
//  - PHP 8.4 frameless variants: the process-wide zend_flf_handlers[] slots
//    of the function are pointed at trampolines (proto.flf_route=0) or the
//    function is made "observed" so the VM's observer path builds a frame
//    and calls the handler (proto.flf_route=1, needs proto.observer=1);
//  - specially compiled / compile-time evaluated functions: a compile
//    policy (ZEND_COMPILE_NO_BUILTINS, ZEND_COMPILE_IGNORE_INTERNAL_FUNCTIONS)
//    for every later compile, ZEND_ACC_COMPILE_TIME_EVAL cleared, and
//    the scripts OPcache holds invalidated so they are compiled again;
//  - a hooked handler called while a script is compiled (SCCP evaluation)
//    never runs the hook: it throws, which makes SCCP drop the evaluation.
// Measurement modes (INI, system): proto.user_opcodes=1 registers user
// opcode handlers for the special opcodes at start-up; proto.always_no_builtins=1
// compiles everything without builtins and without frameless variants.

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
#include "zend_execute.h"
#include "zend_observer.h"
#if PHP_VERSION_ID >= 80400
#include "zend_frameless_function.h"
#endif
}

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

constexpr int kMaxHooks = 64;
constexpr int kMaxFlf = 256; // frameless slots handled (8.4 has ~70)

enum : uint32_t {
    kPolicyNoBuiltins = 1u << 0,
    kPolicySpread = 1u << 1,    // calls of some named functions rewritten to f(...[args])
};

struct Hook {
    char name[64];
    zif_handler orig;           // the function's own handler
    int flf_first;              // first zend_flf_handlers slot, -1 if none
    int flf_count;
};

Hook g_hooks[kMaxHooks];
std::atomic<int> g_nhooks{0};
std::mutex g_mutex;
int g_res = -1;                 // reserved[] slot: hook id + 1 in the function, policy tag in op arrays

#if PHP_VERSION_ID >= 80400
void *g_orig_flf[kMaxFlf];      // original frameless handlers by slot
int g_flf_hook[kMaxFlf];        // hook id by slot (-1)
#endif

zend_op_array *(*g_inner_orig)(zend_file_handle *, int) = nullptr;
zend_op_array *(*g_outer_orig)(zend_file_handle *, int) = nullptr;
std::once_flag g_outer_once;

} // namespace

ZEND_BEGIN_MODULE_GLOBALS(proto)
    zend_long hits[kMaxHooks];
    bool active[kMaxHooks];
    bool flf_active[kMaxFlf];
    zend_function *thread_fn[kMaxHooks];
    uint32_t policy;        // compile policy bits
    uint32_t generation;    // bumped when compiled code must be renewed
    int compiling;          // depth of the outer compile wrapper
    bool uop_any;           // any hook that the user opcode handlers map
    bool spread_ids[kMaxHooks]; // call sites rewritten to spread form
    zend_long compile_vetoes;
    zend_long stale_loads;
    zend_long invalidated;
    zend_long uop_hits;
    zend_long last_tag;     // tag of the op array the last compile returned
    HashTable *verified;    // paths checked under the current generation
    uint32_t verified_generation;
    zend_long file_cache_drops;
    // INI
    bool ini_user_opcodes;
    bool ini_always_no_builtins;
    bool ini_observer;
    zend_long ini_flf_route;
    zend_long ini_special_route;
ZEND_END_MODULE_GLOBALS(proto)

ZEND_DECLARE_MODULE_GLOBALS(proto)
#define PROTO_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(proto, v)

PHP_INI_BEGIN()
    STD_PHP_INI_BOOLEAN("proto.user_opcodes", "0", PHP_INI_SYSTEM, OnUpdateBool, ini_user_opcodes, zend_proto_globals, proto_globals)
    STD_PHP_INI_BOOLEAN("proto.always_no_builtins", "0", PHP_INI_SYSTEM, OnUpdateBool, ini_always_no_builtins, zend_proto_globals, proto_globals)
    STD_PHP_INI_BOOLEAN("proto.observer", "0", PHP_INI_SYSTEM, OnUpdateBool, ini_observer, zend_proto_globals, proto_globals)
    STD_PHP_INI_ENTRY("proto.flf_route", "0", PHP_INI_SYSTEM, OnUpdateLong, ini_flf_route, zend_proto_globals, proto_globals)
    STD_PHP_INI_ENTRY("proto.special_route", "0", PHP_INI_SYSTEM, OnUpdateLong, ini_special_route, zend_proto_globals, proto_globals)
PHP_INI_END()

namespace {

// ---------------------------------------------------------------- names

// zend_compile.c zend_try_compile_special_func (8.2; 8.4 adds sprintf).
const char *const kSpecialCompiled[] = {
    "strlen", "is_null", "is_bool", "is_long", "is_int", "is_integer", "is_float", "is_double",
    "is_string", "is_array", "is_object", "is_resource", "is_scalar", "boolval", "intval",
    "floatval", "doubleval", "strval", "defined", "chr", "ord", "call_user_func_array",
    "call_user_func", "in_array", "count", "sizeof", "get_class", "get_called_class", "gettype",
    "func_num_args", "func_get_args", "array_slice", "array_key_exists",
#if PHP_VERSION_ID >= 80400
    "sprintf",
#endif
};

// Folded by the optimizer without calling the handler (pass1.c, sccp.c via
// zend_optimizer_eval_special_func_call, block_pass.c), turned into another
// opcode (define -> DECLARE_CONST, in_array -> IN_ARRAY in dfa_pass.c), or
// evaluated by name (sccp.c can_ct_eval_func_call: dirname, str_repeat).
const char *const kOptimizerFolded[] = {
    "function_exists", "is_callable", "extension_loaded", "constant", "dirname", "ini_get",
    "define", "in_array",
};

bool InList(const char *const *list, size_t n, const char *name)
{
    for (size_t i = 0; i < n; i++) {
        if (strcmp(list[i], name) == 0) {
            return true;
        }
    }
    return false;
}

bool InCompileTimeEvaluation()
{
    // sccp.c ct_eval_func_call sets capture_warnings_during_sccp around the
    // handler call; the outer compile wrapper covers everything else that
    // happens while OPcache compiles and optimises.
    return EG(capture_warnings_during_sccp) != 0 || PROTO_G(compiling) > 0;
}

// ---------------------------------------------------------------- hook

void HookRuns(int id)
{
    PROTO_G(hits)[id]++;
}

ZEND_NAMED_FUNCTION(proto_handler)
{
    zend_function *fn = execute_data->func;
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(fn->internal_function.reserved[g_res])) - 1;
    if (EXPECTED(id >= 0) && PROTO_G(active)[id]) {
        if (UNEXPECTED(InCompileTimeEvaluation())) {
            // Never the hook while compiling: the exception makes SCCP
            // discard the evaluation, so the call stays in the code.
            PROTO_G(compile_vetoes)++;
            zend_throw_error(nullptr, "%s() is not evaluated at compile time", g_hooks[id].name);
            return;
        }
        HookRuns(id);
    }
    g_hooks[id].orig(execute_data, return_value);
}

// ---------------------------------------------------------------- frameless (8.4)

#if PHP_VERSION_ID >= 80400

// A hooked frameless call becomes an ordinary call: a frame like the one
// zend_frameless_observed_call() builds, then the function's handler.
void FramelessSlow(int slot, zval *result, uint32_t n, zval *a1, zval *a2, zval *a3)
{
    int id = g_flf_hook[slot];
    zend_function *fbc = PROTO_G(thread_fn)[id];
    zend_execute_data *caller = EG(current_execute_data);
    zend_execute_data *call = zend_vm_stack_push_call_frame_ex(zend_vm_calc_used_stack(n, fbc),
        ZEND_CALL_NESTED_FUNCTION, fbc, n, nullptr);
    call->prev_execute_data = caller;
    zval *args[3] = {a1, a2, a3};
    for (uint32_t i = 0; i < n; i++) {
        ZVAL_COPY(ZEND_CALL_ARG(call, i + 1), args[i]);
    }
    EG(current_execute_data) = call;
    fbc->internal_function.handler(call, result);
    EG(current_execute_data) = caller;
    zend_vm_stack_free_args(call);
    zend_vm_stack_free_call_frame(call);
}

template <int S> void Flf0(zval *r)
{
    if (UNEXPECTED(PROTO_G(flf_active)[S])) {
        FramelessSlow(S, r, 0, nullptr, nullptr, nullptr);
    } else {
        reinterpret_cast<zend_frameless_function_0>(g_orig_flf[S])(r);
    }
}
template <int S> void Flf1(zval *r, zval *a)
{
    if (UNEXPECTED(PROTO_G(flf_active)[S])) {
        FramelessSlow(S, r, 1, a, nullptr, nullptr);
    } else {
        reinterpret_cast<zend_frameless_function_1>(g_orig_flf[S])(r, a);
    }
}
template <int S> void Flf2(zval *r, zval *a, zval *b)
{
    if (UNEXPECTED(PROTO_G(flf_active)[S])) {
        FramelessSlow(S, r, 2, a, b, nullptr);
    } else {
        reinterpret_cast<zend_frameless_function_2>(g_orig_flf[S])(r, a, b);
    }
}
template <int S> void Flf3(zval *r, zval *a, zval *b, zval *c)
{
    if (UNEXPECTED(PROTO_G(flf_active)[S])) {
        FramelessSlow(S, r, 3, a, b, c);
    } else {
        reinterpret_cast<zend_frameless_function_3>(g_orig_flf[S])(r, a, b, c);
    }
}

template <size_t... I> constexpr auto MakeTable(std::index_sequence<I...>)
{
    struct T {
        void *f[4][sizeof...(I)];
    } t{{{reinterpret_cast<void *>(&Flf0<I>)...}, {reinterpret_cast<void *>(&Flf1<I>)...},
         {reinterpret_cast<void *>(&Flf2<I>)...}, {reinterpret_cast<void *>(&Flf3<I>)...}}};
    return t;
}
const auto kTrampolines = MakeTable(std::make_index_sequence<kMaxFlf>{});

void ObserverNoop(zend_execute_data *) {}

zend_observer_fcall_handlers ObserverInit(zend_execute_data *execute_data)
{
    zend_function *fn = execute_data->func;
    if (fn && fn->type == ZEND_INTERNAL_FUNCTION && fn->internal_function.handler == proto_handler &&
        PROTO_G(ini_flf_route) == 1) {
        int id = static_cast<int>(reinterpret_cast<uintptr_t>(fn->internal_function.reserved[g_res])) - 1;
        if (id >= 0 && PROTO_G(active)[id] && g_hooks[id].flf_first >= 0) {
            return {ObserverNoop, nullptr};
        }
    }
    return {nullptr, nullptr};
}

// Routes the frameless slots of hook id; returns the number of slots.
int RouteFrameless(int id, zend_function *fn)
{
    const zend_frameless_function_info *info = fn->internal_function.frameless_function_infos;
    if (!info) {
        return 0;
    }
    Hook &h = g_hooks[id];
    if (h.flf_first < 0) {
        // The slots were appended in registration order: find the first.
        // zend_flf_count is not exported: the slots in use are as many as
        // the frameless variants of all registered functions.
        size_t count = 0;
        void *p;
        ZEND_HASH_FOREACH_PTR(CG(function_table), p) {
            zend_function *f = static_cast<zend_function *>(p);
            if (f->type == ZEND_INTERNAL_FUNCTION && f->internal_function.frameless_function_infos) {
                for (const zend_frameless_function_info *i = f->internal_function.frameless_function_infos; i->handler; i++) {
                    count++;
                }
            }
        } ZEND_HASH_FOREACH_END();
        for (size_t s = 0; s < count; s++) {
            if (zend_flf_handlers[s] == info->handler) {
                h.flf_first = static_cast<int>(s);
                break;
            }
        }
        int n = 0;
        while (info[n].handler) {
            n++;
        }
        h.flf_count = n;
        if (h.flf_first < 0 || h.flf_first + n > kMaxFlf) {
            h.flf_first = -1;
            return 0;
        }
        // The compiler finds a variant's slot by looking for its handler
        // in zend_flf_handlers: the function's variant list must name the
        // trampolines too, or code compiled later finds no slot.
        auto *copy = static_cast<zend_frameless_function_info *>(pemalloc(sizeof *info * (n + 1), 1));
        memcpy(copy, info, sizeof *info * (n + 1));
        for (int k = 0; k < n; k++) {
            int s = h.flf_first + k;
            g_flf_hook[s] = id;
            g_orig_flf[s] = zend_flf_handlers[s];
            if (PROTO_G(ini_flf_route) == 0) {
                copy[k].handler = kTrampolines.f[info[k].num_args][s];
                zend_flf_handlers[s] = copy[k].handler;
            }
        }
        if (PROTO_G(ini_flf_route) == 0) {
            fn->internal_function.frameless_function_infos = copy;
        } else {
            pefree(copy, 1);
        }
    }
    if (PROTO_G(ini_flf_route) == 0) {
        for (int k = 0; k < h.flf_count; k++) {
            PROTO_G(flf_active)[h.flf_first + k] = true;
        }
    } else if (ZEND_OBSERVER_ENABLED) {
        // Observed functions take zend_frameless_observed_call(), which
        // builds a frame and calls the handler. The observer data of an
        // internal function is per request: set now when it already exists,
        // otherwise ObserverInit answers on the function's first call.
        zend_function *master = zend_flf_functions[h.flf_first];
        if (ZEND_MAP_PTR(master->common.run_time_cache) && ZEND_MAP_PTR_GET(master->common.run_time_cache)) {
            zend_observer_fcall_begin_handler *data = ZEND_OBSERVER_DATA(master);
            if (*data) {
                zend_observer_add_begin_handler(master, ObserverNoop);
            }
        }
    }
    return h.flf_count;
}
#endif

// ---------------------------------------------------------------- compile policy

uint32_t PolicyOptions()
{
    uint32_t o = 0;
    if (PROTO_G(policy) & kPolicyNoBuiltins) {
        o |= ZEND_COMPILE_NO_BUILTINS;
    }
    return o;
}

uintptr_t CurrentTag()
{
    return (static_cast<uintptr_t>(PROTO_G(generation)) << 8) | PROTO_G(policy) | 0x80;
}

// Innermost: only reached when something is really compiled (OPcache calls
// it on a miss). The tag travels with the op array into shared memory.
zend_op_array *CompileInner(zend_file_handle *file_handle, int type)
{
    zend_op_array *op_array = g_inner_orig(file_handle, type);
    if (op_array) {
        op_array->reserved[g_res] = reinterpret_cast<void *>(CurrentTag());
    }
    return op_array;
}

// Outermost (installed over OPcache): the options hold for OPcache's own
// compile and its optimiser, which runs with the options found on entry.
bool CallPhp(const char *name, zval *ret, uint32_t argc, zval *argv);

// A script that is not in shared memory may still come from OPcache's file
// cache, compiled before the policy changed: the first time this process
// includes a path under a new generation, such a copy is dropped first.
void DropStaleFileCacheCopy(zend_file_handle *file_handle)
{
    if (!file_handle->filename || !zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_is_script_cached"))) {
        return;
    }
    if (!PROTO_G(verified) || PROTO_G(verified_generation) != PROTO_G(generation)) {
        if (!PROTO_G(verified)) {
            PROTO_G(verified) = static_cast<HashTable *>(pemalloc(sizeof(HashTable), 1));
            zend_hash_init(PROTO_G(verified), 64, nullptr, nullptr, 1);
        }
        zend_hash_clean(PROTO_G(verified));
        PROTO_G(verified_generation) = PROTO_G(generation);
    }
    zend_string *path = file_handle->filename;
    if (zend_hash_exists(PROTO_G(verified), path)) {
        return;
    }
    zval one;
    ZVAL_TRUE(&one);
    zend_hash_add_new(PROTO_G(verified), zend_string_init(ZSTR_VAL(path), ZSTR_LEN(path), 1), &one);
    zval arg, r;
    ZVAL_STR_COPY(&arg, path);
    if (CallPhp("opcache_is_script_cached", &r, 1, &arg) && Z_TYPE(r) == IS_FALSE) {
        zval args[2], r2;
        ZVAL_STR_COPY(&args[0], path);
        ZVAL_TRUE(&args[1]);
        if (CallPhp("opcache_invalidate", &r2, 2, args) && Z_TYPE(r2) == IS_TRUE) {
            PROTO_G(file_cache_drops)++;
        }
        zval_ptr_dtor(&args[0]);
        zval_ptr_dtor(&r2);
    }
    zval_ptr_dtor(&arg);
    zval_ptr_dtor(&r);
}

zend_op_array *CompileOuter(zend_file_handle *file_handle, int type)
{
    if (PROTO_G(generation) != 0) {
        DropStaleFileCacheCopy(file_handle);
    }
    uint32_t saved = CG(compiler_options);
    CG(compiler_options) |= PolicyOptions();
    PROTO_G(compiling)++;
    zend_op_array *op_array = g_outer_orig(file_handle, type);
    PROTO_G(compiling)--;
    CG(compiler_options) = saved;
    if (op_array) {
        PROTO_G(last_tag) = static_cast<zend_long>(reinterpret_cast<uintptr_t>(op_array->reserved[g_res]));
    }
    if (op_array && PROTO_G(generation) != 0 &&
        reinterpret_cast<uintptr_t>(op_array->reserved[g_res]) != CurrentTag()) {
        PROTO_G(stale_loads)++;
    }
    return op_array;
}

zend_op_array *(*g_string_orig)(zend_string *, const char *, zend_compile_position) = nullptr;
zend_op_array *CompileString(zend_string *source, const char *filename, zend_compile_position position)
{
    uint32_t saved = CG(compiler_options);
    CG(compiler_options) |= PolicyOptions();
    PROTO_G(compiling)++;
    zend_op_array *op_array = g_string_orig(source, filename, position);
    PROTO_G(compiling)--;
    CG(compiler_options) = saved;
    return op_array;
}

void (*g_prev_ast_process)(zend_ast *) = nullptr;

int SpreadId(zend_ast *name_ast)
{
    if (name_ast->kind != ZEND_AST_ZVAL || Z_TYPE_P(zend_ast_get_zval(name_ast)) != IS_STRING) {
        return -1;
    }
    zend_string *name = Z_STR_P(zend_ast_get_zval(name_ast));
    const char *p = ZSTR_VAL(name);
    size_t len = ZSTR_LEN(name);
    if (len && p[0] == '\\') {
        p++;
        len--;
    } else if (name_ast->attr == ZEND_NAME_FQ) {
        // already fully qualified
    }
    for (int i = 0; i < g_nhooks.load(); i++) {
        if (PROTO_G(spread_ids)[i] && PROTO_G(active)[i] && strlen(g_hooks[i].name) == len &&
            strncasecmp(g_hooks[i].name, p, len) == 0) {
            return i;
        }
    }
    return -1;
}

// f(a, b) -> f(...[a, b]) for the named functions: INIT_FCALL, SEND_UNPACK,
// DO_ICALL, which neither the compiler (zend_args_contain_unpack_or_named)
// nor the optimiser (pass1 wants SEND_VAL, SCCP and the DFA in_array
// conversion skip unpacking calls) specialises. By-reference parameters
// are left alone.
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
    if (ast->kind == ZEND_AST_ZVAL || ast->kind == ZEND_AST_CONSTANT || ast->kind == ZEND_AST_ZNODE) {
        return;
    }
    if (ast->kind >= (1 << ZEND_AST_SPECIAL_SHIFT) && ast->kind < (1 << ZEND_AST_IS_LIST_SHIFT)) {
        // declarations: walk their children (params, body, ...)
        zend_ast_decl *decl = reinterpret_cast<zend_ast_decl *>(ast);
        for (int i = 0; i < 5; i++) {
            RewriteCalls(decl->child[i]);
        }
        return;
    }
    uint32_t n = zend_ast_get_num_children(ast);
    for (uint32_t i = 0; i < n; i++) {
        RewriteCalls(ast->child[i]);
    }
    if (ast->kind != ZEND_AST_CALL || ast->child[1]->kind != ZEND_AST_ARG_LIST) {
        return;
    }
    int id = SpreadId(ast->child[0]);
    if (id < 0) {
        return;
    }
    zend_ast_list *args = zend_ast_get_list(ast->child[1]);
    zend_function *fn = PROTO_G(thread_fn)[id];
    for (uint32_t i = 0; i < args->children; i++) {
        zend_ast *arg = args->child[i];
        if (arg->kind == ZEND_AST_UNPACK || arg->kind == ZEND_AST_NAMED_ARG ||
            ARG_SHOULD_BE_SENT_BY_REF(fn, i + 1)) {
            return;
        }
    }
    zend_ast *array = zend_ast_create_list(0, ZEND_AST_ARRAY);
    array->attr = ZEND_ARRAY_SYNTAX_SHORT;
    for (uint32_t i = 0; i < args->children; i++) {
        array = zend_ast_list_add(array, zend_ast_create(ZEND_AST_ARRAY_ELEM, args->child[i], nullptr));
    }
    ast->child[1] = zend_ast_create_list(1, ZEND_AST_ARG_LIST, zend_ast_create(ZEND_AST_UNPACK, array));
}

void AstProcess(zend_ast *ast)
{
    if (PROTO_G(policy) & kPolicySpread) {
        RewriteCalls(ast);
    }
    if (g_prev_ast_process) {
        g_prev_ast_process(ast);
    }
}

bool CallPhp(const char *name, zval *ret, uint32_t argc, zval *argv)
{
    zval fname;
    ZVAL_STRING(&fname, name);
    bool ok = call_user_function(CG(function_table), nullptr, &fname, ret, argc, argv) == SUCCESS;
    zval_ptr_dtor(&fname);
    return ok;
}

bool JitOn()
{
    if (!zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_get_status"))) {
        return false;
    }
    zval status, arg;
    ZVAL_FALSE(&arg);
    bool on = false;
    if (CallPhp("opcache_get_status", &status, 1, &arg) && Z_TYPE(status) == IS_ARRAY) {
        zval *jit = zend_hash_str_find(Z_ARRVAL(status), ZEND_STRL("jit"));
        if (jit && Z_TYPE_P(jit) == IS_ARRAY) {
            zval *v = zend_hash_str_find(Z_ARRVAL_P(jit), ZEND_STRL("on"));
            on = v && Z_TYPE_P(v) == IS_TRUE;
        }
    }
    zval_ptr_dtor(&status);
    return on;
}

// Every script OPcache holds is marked stale (and its file cache copy
// removed), so the next include compiles it under the new policy. Unlike
// opcache_reset() this also holds for the rest of a request that already
// uses the cache.
zend_long InvalidateCachedScripts()
{
    if (!zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_get_status"))) {
        return 0;
    }
    zend_long n = 0;
    zval status, arg;
    ZVAL_TRUE(&arg);
    if (CallPhp("opcache_get_status", &status, 1, &arg) && Z_TYPE(status) == IS_ARRAY) {
        zval *scripts = zend_hash_str_find(Z_ARRVAL(status), ZEND_STRL("scripts"));
        if (scripts && Z_TYPE_P(scripts) == IS_ARRAY) {
            zend_string *path;
            ZEND_HASH_FOREACH_STR_KEY(Z_ARRVAL_P(scripts), path) {
                if (!path) {
                    continue;
                }
                zval args[2], r;
                ZVAL_STR_COPY(&args[0], path);
                ZVAL_TRUE(&args[1]);
                if (CallPhp("opcache_invalidate", &r, 2, args) && Z_TYPE(r) == IS_TRUE) {
                    n++;
                }
                zval_ptr_dtor(&args[0]);
                zval_ptr_dtor(&r);
            } ZEND_HASH_FOREACH_END();
        }
    }
    zval_ptr_dtor(&status);
    return n;
}

// ---------------------------------------------------------------- user opcodes (measurement)

int g_uop_strlen = -1;

int UserOpcode(zend_execute_data *execute_data)
{
    if (UNEXPECTED(PROTO_G(uop_any))) {
        const zend_op *opline = EX(opline);
        if (opline->opcode == ZEND_STRLEN && g_uop_strlen >= 0 && PROTO_G(active)[g_uop_strlen]) {
            PROTO_G(uop_hits)++;
        }
    }
    return ZEND_USER_OPCODE_DISPATCH;
}

const uint8_t kUserOpcodes[] = {
    ZEND_STRLEN, ZEND_COUNT, ZEND_IN_ARRAY, ZEND_TYPE_CHECK, ZEND_DEFINED, ZEND_FUNC_NUM_ARGS,
    ZEND_FUNC_GET_ARGS, ZEND_GET_CLASS, ZEND_GET_CALLED_CLASS, ZEND_GET_TYPE, ZEND_ARRAY_KEY_EXISTS,
#if PHP_VERSION_ID >= 80400
    ZEND_FRAMELESS_ICALL_0, ZEND_FRAMELESS_ICALL_1, ZEND_FRAMELESS_ICALL_2, ZEND_FRAMELESS_ICALL_3,
#endif
};

} // namespace

// ---------------------------------------------------------------- PHP functions

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_proto_hook, 0, 1, IS_ARRAY, 0)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_proto_hits, 0, 0, 0)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 1)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_proto_stats, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

PHP_FUNCTION(proto_hook)
{
    zend_string *name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();

    zend_string *lc = zend_string_tolower(name);
    zend_function *fn = static_cast<zend_function *>(zend_hash_find_ptr(CG(function_table), lc));
    if (!fn || fn->type != ZEND_INTERNAL_FUNCTION || ZSTR_LEN(lc) >= sizeof(g_hooks[0].name)) {
        zend_string_release(lc);
        zend_value_error("no internal function %s", ZSTR_VAL(name));
        RETURN_THROWS();
    }

    int id;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        id = static_cast<int>(reinterpret_cast<uintptr_t>(fn->internal_function.reserved[g_res])) - 1;
        if (id < 0) {
            id = -1;
            for (int i = 0; i < g_nhooks.load(); i++) {
                if (strcmp(g_hooks[i].name, ZSTR_VAL(lc)) == 0) {
                    id = i;
                }
            }
            if (id < 0) {
                if (g_nhooks.load() == kMaxHooks) {
                    zend_string_release(lc);
                    zend_value_error("too many hooks");
                    RETURN_THROWS();
                }
                id = g_nhooks.load();
                Hook &h = g_hooks[id];
                memcpy(h.name, ZSTR_VAL(lc), ZSTR_LEN(lc) + 1);
                h.orig = fn->internal_function.handler;
                h.flf_first = -1;
                h.flf_count = 0;
                g_nhooks.store(id + 1);
            }
            // This thread's copy of the function (the only one without threads).
            fn->internal_function.reserved[g_res] = reinterpret_cast<void *>(static_cast<uintptr_t>(id + 1));
            fn->internal_function.handler = proto_handler;
        }
    }
    PROTO_G(thread_fn)[id] = fn;
    bool newly = !PROTO_G(active)[id];
    PROTO_G(active)[id] = true;

    array_init(return_value);
    add_assoc_long(return_value, "id", id);

    const char *n = ZSTR_VAL(lc);
    bool special = InList(kSpecialCompiled, sizeof kSpecialCompiled / sizeof *kSpecialCompiled, n);
    bool folded = InList(kOptimizerFolded, sizeof kOptimizerFolded / sizeof *kOptimizerFolded, n);
    bool ct_eval = (fn->common.fn_flags & ZEND_ACC_COMPILE_TIME_EVAL) != 0;
    add_assoc_bool(return_value, "special", special);
    add_assoc_bool(return_value, "optimizer_folded", folded);
    add_assoc_bool(return_value, "compile_time_eval", ct_eval);

#if PHP_VERSION_ID >= 80400
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        add_assoc_long(return_value, "frameless_slots", RouteFrameless(id, fn));
    }
    if (!strcmp(n, "strlen")) {
        g_uop_strlen = id;
    }
#else
    if (!strcmp(n, "strlen")) {
        g_uop_strlen = id;
    }
#endif
    PROTO_G(uop_any) = g_uop_strlen >= 0;

    uint32_t policy = PROTO_G(policy);
    // Functions the optimiser folds without their handler (and, with
    // proto.special_route=1, the specially compiled ones): their call
    // sites are rewritten to spread form, which no compile-time path
    // specialises. ZEND_COMPILE_IGNORE_INTERNAL_FUNCTIONS would do it for
    // every function, but with the optimiser it produces DO_UCALL for
    // internal functions on Linux (a crash, 8.2 and 8.4 alike).
    bool spread = folded || (special && PROTO_G(ini_special_route) == 1) || !strcmp(n, "str_repeat");
    if (spread) {
        PROTO_G(spread_ids)[id] = true;
        policy |= kPolicySpread;
    } else if (special) {
        policy |= kPolicyNoBuiltins;
    }
    if (ct_eval) {
        fn->common.fn_flags &= ~ZEND_ACC_COMPILE_TIME_EVAL;
    }
    // JIT-compiled code calls the handler (and a frameless variant) whose
    // address it saw when it was compiled: with the JIT on, every new name
    // renews the compiled code.
    bool jit = newly && JitOn();
    add_assoc_bool(return_value, "jit", jit);
    if (policy != PROTO_G(policy) || ct_eval || jit) {
        PROTO_G(policy) = policy;
        PROTO_G(generation)++;
        zend_long inv = InvalidateCachedScripts();
        PROTO_G(invalidated) += inv;
        add_assoc_long(return_value, "invalidated", inv);
    }
    add_assoc_long(return_value, "policy", PROTO_G(policy));
    zend_string_release(lc);
}

PHP_FUNCTION(proto_hits)
{
    zend_string *name = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 1)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(name)
    ZEND_PARSE_PARAMETERS_END();
    if (name) {
        for (int i = 0; i < g_nhooks.load(); i++) {
            if (strcasecmp(g_hooks[i].name, ZSTR_VAL(name)) == 0) {
                RETURN_LONG(PROTO_G(hits)[i]);
            }
        }
        RETURN_LONG(0);
    }
    array_init(return_value);
    for (int i = 0; i < g_nhooks.load(); i++) {
        if (PROTO_G(active)[i]) {
            add_assoc_long(return_value, g_hooks[i].name, PROTO_G(hits)[i]);
        }
    }
}

PHP_FUNCTION(proto_stats)
{
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    add_assoc_long(return_value, "compile_vetoes", PROTO_G(compile_vetoes));
    add_assoc_long(return_value, "stale_loads", PROTO_G(stale_loads));
    add_assoc_long(return_value, "invalidated", PROTO_G(invalidated));
    add_assoc_long(return_value, "uop_hits", PROTO_G(uop_hits));
    add_assoc_long(return_value, "policy", PROTO_G(policy));
    add_assoc_long(return_value, "generation", PROTO_G(generation));
    add_assoc_long(return_value, "last_tag", PROTO_G(last_tag));
    add_assoc_long(return_value, "file_cache_drops", PROTO_G(file_cache_drops));
    add_assoc_long(return_value, "current_tag", static_cast<zend_long>(CurrentTag()));
    add_assoc_bool(return_value, "outer_wrapper", zend_compile_file == CompileOuter);
    add_assoc_bool(return_value, "observer_enabled", ZEND_OBSERVER_ENABLED);
}

static const zend_function_entry proto_functions[] = {
    PHP_FE(proto_hook, arginfo_proto_hook)
    PHP_FE(proto_hits, arginfo_proto_hits)
    PHP_FE(proto_stats, arginfo_proto_stats)
    PHP_FE_END
};

static PHP_GINIT_FUNCTION(proto)
{
#if defined(COMPILE_DL_PROTO) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    memset(proto_globals, 0, sizeof *proto_globals);
}

static PHP_MINIT_FUNCTION(proto)
{
    REGISTER_INI_ENTRIES();
    g_res = zend_get_resource_handle("proto");
#if PHP_VERSION_ID >= 80400
    for (int s = 0; s < kMaxFlf; s++) {
        g_flf_hook[s] = -1;
    }
#endif
    g_inner_orig = zend_compile_file;
    zend_compile_file = CompileInner;
    g_prev_ast_process = zend_ast_process;
    zend_ast_process = AstProcess;
    g_string_orig = zend_compile_string;
    zend_compile_string = CompileString;
    if (PROTO_G(ini_observer)) {
#if PHP_VERSION_ID >= 80400
        zend_observer_fcall_register(ObserverInit);
#endif
    }
    if (PROTO_G(ini_user_opcodes)) {
        for (uint8_t op : kUserOpcodes) {
            zend_set_user_opcode_handler(op, UserOpcode);
        }
    }
    if (PROTO_G(ini_always_no_builtins)) {
        PROTO_G(policy) = kPolicyNoBuiltins;
#if PHP_VERSION_ID >= 80400
        void *p;
        ZEND_HASH_FOREACH_PTR(CG(function_table), p) {
            zend_function *f = static_cast<zend_function *>(p);
            if (f->type == ZEND_INTERNAL_FUNCTION) {
                f->internal_function.frameless_function_infos = nullptr;
            }
        } ZEND_HASH_FOREACH_END();
#endif
    }
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(proto)
{
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(proto)
{
#if defined(COMPILE_DL_PROTO) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    // OPcache wraps zend_compile_file after the modules started: the outer
    // wrapper goes over it once, at the first request.
    std::call_once(g_outer_once, [] {
        g_outer_orig = zend_compile_file;
        zend_compile_file = CompileOuter;
    });
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(proto)
{
    php_info_print_table_start();
    php_info_print_table_row(2, "proto", "enabled");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry proto_module_entry = {
    STANDARD_MODULE_HEADER,
    "proto",
    proto_functions,
    PHP_MINIT(proto),
    PHP_MSHUTDOWN(proto),
    PHP_RINIT(proto),
    nullptr,
    PHP_MINFO(proto),
    "0.1",
    PHP_MODULE_GLOBALS(proto),
    PHP_GINIT(proto),
    nullptr,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

extern "C" {
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_DLEXPORT zend_module_entry *get_module()
{
    return &proto_module_entry;
}
}
