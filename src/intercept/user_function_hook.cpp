#include "base/velkorprotect.h"
#include "intercept/user_function_hook.h"

#include <algorithm>
#include <cjson/cJSON.h>
#include <iterator>

#include "agent/framing.h"
#include "agent/transport.h"
#include "base/protect_time.h"
#include "report/common_fields.h"

extern "C" {
#include "zend_ast.h"
#include "zend_compile.h"
}

namespace {

constexpr char kSampleFunction[] = "__vsad_sampled_call";

// As declared, letter case included: a method spelled Wp_Insert_User is
// somebody else's.
bool IsSampledName(const zend_string *name)
{
    return zend_string_equals_literal(name, "wp_create_user") || zend_string_equals_literal(name, "wp_insert_user");
}

// The event of one sampled call. The call stack leaves out the frame of
// __vsad_sampled_call(): it starts at the sampled function, with its
// arguments and the place it was called from.
void ReportUserFunctionCall(const char *function_name)
{
    char path[4096];
    if (!GetExecutingFile(path, sizeof path, 1)) {
        snprintf(path, sizeof path, "unknown");
    }
    cJSON *event = cJSON_CreateObject();
    if (!event) {
        return;
    }
    DumpCommonFields(event, path, function_name, true, 1);
    SendCommBuffer(kKindSignal, event, nullptr, false);
    cJSON_Delete(event);
}

// `\__vsad_sampled_call();` on the declaration's first line.
zend_ast *SampleCall(uint32_t line)
{
    zend_ast *name = zend_ast_create_zval_from_str(zend_string_init(kSampleFunction, sizeof kSampleFunction - 1, 0));
    name->attr = ZEND_NAME_FQ;
    Z_LINENO(reinterpret_cast<zend_ast_zval *>(name)->val) = line;
    zend_ast *call = zend_ast_create_2(ZEND_AST_CALL, name, zend_ast_create_list_0(ZEND_AST_ARG_LIST));
    call->lineno = line;
    return call;
}

void AddSamplingTo(zend_ast_decl *decl)
{
    // Abstract methods and interface methods have no body.
    if (!decl->child[2] || !decl->name || !IsSampledName(decl->name)) {
        return;
    }
    zend_ast *body = zend_ast_create_list_1(ZEND_AST_STMT_LIST, SampleCall(decl->start_lineno));
    decl->child[2] = zend_ast_list_add(body, decl->child[2]);
}

// Declarations sit in statement lists, the branches of if and declare
// blocks, namespaces, class bodies and, rarely, other functions; only
// those are walked, never expressions, so the walk costs a compilation
// next to nothing. Children are sorted out before any call: most
// statements are neither.
bool MayHoldDeclarations(const zend_ast *ast)
{
    if (!ast) {
        return false;
    }
    switch (ast->kind) {
    case ZEND_AST_STMT_LIST:
    case ZEND_AST_IF:
    case ZEND_AST_IF_ELEM:
    case ZEND_AST_NAMESPACE:
    case ZEND_AST_DECLARE:
    case ZEND_AST_CLASS:
    case ZEND_AST_FUNC_DECL:
    case ZEND_AST_METHOD:
        return true;
    default:
        return false;
    }
}

void WalkDeclarations(zend_ast *ast);

inline void Descend(zend_ast *ast)
{
    if (MayHoldDeclarations(ast)) {
        WalkDeclarations(ast);
    }
}

void WalkDeclarations(zend_ast *ast)
{
    switch (ast->kind) {
    case ZEND_AST_STMT_LIST:
    case ZEND_AST_IF: {
        zend_ast_list *list = zend_ast_get_list(ast);
        for (uint32_t i = 0; i < list->children; i++) {
            Descend(list->child[i]);
        }
        return;
    }
    case ZEND_AST_IF_ELEM:
    case ZEND_AST_NAMESPACE:
    case ZEND_AST_DECLARE:
        Descend(ast->child[1]);
        return;
    case ZEND_AST_CLASS:
        Descend(reinterpret_cast<zend_ast_decl *>(ast)->child[2]);
        return;
    case ZEND_AST_FUNC_DECL:
    case ZEND_AST_METHOD: {
        auto *decl = reinterpret_cast<zend_ast_decl *>(ast);
        Descend(decl->child[2]);
        AddSamplingTo(decl);
        return;
    }
    default:
        return;
    }
}

} // namespace

bool short_requests_recompile_scripts = false;

void LearnCompilationLifetime()
{
    const char *name = sapi_module.name ? sapi_module.name : "";
    static constexpr const char *kWebServerApis[] = {"cgi-fcgi", "fpm-fcgi", "cli-server", "apache2handler",
                                                     "litespeed"};
    short_requests_recompile_scripts = std::any_of(std::begin(kWebServerApis), std::end(kWebServerApis),
                                                   [name](const char *web) { return strcmp(name, web) == 0; });
}

void AddSamplingToDeclarations(zend_ast *ast)
{
    Descend(ast);
}

// __vsad_sampled_call(): the first statement of every sampled function.
// The window is per thread and may open or close between requests, so it
// is looked at on every call; the clock is read only for a reported call.
PHP_FUNCTION(__vsad_sampled_call)
{
    ZEND_PARSE_PARAMETERS_NONE();
    if (VG().user_function_sample_timeout == 0) {
        return;
    }
    const zend_execute_data *caller = EX(prev_execute_data);
    if (!caller || !caller->func || caller->func->type != ZEND_USER_FUNCTION ||
        !caller->func->common.function_name || !IsSampledName(caller->func->common.function_name)) {
        return;
    }
    timeval started;
    gettimeofday(&started, nullptr);
    ReportUserFunctionCall(ZSTR_VAL(caller->func->common.function_name));
    AddProtectTime(started);
}

