#include "core/velkorprotect.h"
#include "core/request_fields.h"
#include "rasp/rasp_eval.h"

#include <cjson/cJSON.h>
#include <cstring>

#include "agent/agent_code.h"
#include "core/bailout.h"
#include "core/request_classify.h"
#include "core/timeval_math.h"
#include "report/value_dump.h"

namespace {

constexpr int kRaspDetailDepth = 20;

void SetGlobalString(const char *name, const char *value)
{
    zval text;
    ZVAL_STRING(&text, value ? value : "");
    zend_hash_str_update_ind(&EG(symbol_table), name, strlen(name), &text);
}

constexpr const char *kPublished[kPublishedVariables] = {
    "__vsad_settings", "__vsad_request_id", "__vsad_rasp_token", "__vsad_intercepted_fn_name",
    "__vsad_action", "__vsad_rasp", "__vsad_intercepted_fn_args",
};

void ForgetVSADVariables()
{
    for (const char *name : kPublished) {
        zend_hash_str_del_ind(&EG(symbol_table), name, strlen(name));
    }
}

} // namespace

void EnterEvaluation(OuterEvaluation &outer)
{
    auto &g = VG();
    outer.nested = g.eval_depth > 0;
    g.eval_depth++;
    if (!outer.nested) {
        return;
    }
    std::memcpy(outer.rasp_token, g.rasp_token, sizeof outer.rasp_token);
    for (int i = 0; i < kPublishedVariables; i++) {
        zval *value = zend_hash_str_find_ind(&EG(symbol_table), kPublished[i], strlen(kPublished[i]));
        if (value) {
            ZVAL_COPY(&outer.published[i], value);
        } else {
            ZVAL_UNDEF(&outer.published[i]);
        }
    }
}

void LeaveEvaluation(OuterEvaluation &outer)
{
    auto &g = VG();
    ForgetVSADVariables();
    if (g.eval_depth > 0) {
        g.eval_depth--;
    }
    if (!outer.nested) {
        return;
    }
    std::memcpy(g.rasp_token, outer.rasp_token, sizeof g.rasp_token);
    for (int i = 0; i < kPublishedVariables; i++) {
        if (!Z_ISUNDEF(outer.published[i])) {
            zend_hash_str_update_ind(&EG(symbol_table), kPublished[i], strlen(kPublished[i]), &outer.published[i]);
        }
    }
}

void PopulateVSADSettings(const char *function_name, zval *args)
{
    auto &g = VG();
    GenerateUUID(g.rasp_token);
    // No settings text (it could not be printed) is published as empty.
    SetGlobalString("__vsad_settings", g.settings);
    SetGlobalString("__vsad_request_id", RequestId(g));
    SetGlobalString("__vsad_rasp_token", g.rasp_token);
    SetGlobalString("__vsad_intercepted_fn_name", function_name);
    SetGlobalString("__vsad_action", "none");
    SetGlobalString("__vsad_rasp", "{}");
    constexpr char kArgs[] = "__vsad_intercepted_fn_args";
    zend_hash_str_del_ind(&EG(symbol_table), kArgs, sizeof kArgs - 1);
    if (args) {
        zend_hash_str_update_ind(&EG(symbol_table), kArgs, sizeof kArgs - 1, args);
    }
}

bool EvalRaspCode(const char *code)
{
    auto &g = VG();
    bool ran = false;
    WithFlagSet(g.in_eval, [&] {
        OnBailout([&] { ran = RunAgentCode(g.rasp_code_cache, code, g.rasp_eval_generation, kRaspCodeName); },
                  [&g] { g.rasp_token[0] = '\0'; });
    });
    g.rasp_token[0] = '\0';
    return ran;
}

bool EvalRaspCodeTimed(const char *code, timeval &total)
{
    timeval started;
    gettimeofday(&started, nullptr);
    bool ran = EvalRaspCode(code);
    timeval ended;
    gettimeofday(&ended, nullptr);
    TimevalAdd(total, TimevalSub(ended, started));
    return ran;
}

zval *GetZvalFromSymbolTable(const char *name)
{
    zval *value = zend_hash_str_find_ind(&EG(symbol_table), name, strlen(name));
    if (value) {
        ZVAL_DEREF(value);
    }
    return value;
}

RaspEvalOutcome GetRaspEvalResult(cJSON **rasp_out)
{
    zval *action = GetZvalFromSymbolTable("__vsad_action");
    if (!action || Z_TYPE_P(action) != IS_STRING || Z_STRLEN_P(action) == 0) {
        return kRaspNone;
    }
    *rasp_out = nullptr;
    if (zval *rasp = GetZvalFromSymbolTable("__vsad_rasp")) {
        if (cJSON *detail = cJSON_CreateObject()) {
            DumpPhpNode(detail, "rasp", rasp, kRaspDetailDepth);
            *rasp_out = detail;
        }
    }
    if (zend_string_equals_literal(Z_STR_P(action), "block")) {
        return kRaspBlock;
    }
    if (zend_string_equals_literal(Z_STR_P(action), "report") || zend_string_equals_literal(Z_STR_P(action), "log")) {
        return kRaspReport;
    }
    return kRaspNone;
}
