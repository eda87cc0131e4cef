/*
 * Runs one RASP evaluation of the agent's code and reads its verdict back. A caller goes through
 * EnterEvaluation, PublishCall, EvalRaspCode or EvalRaspCodeTimed, GetRaspEvalResult, then
 * LeaveEvaluation. The thread's eval_depth tells an inner evaluation that another is running, and
 * OuterEvaluation keeps what the inner one must put back.
 */
#include "base/velkorprotect.h"
#include "rasp/rasp_eval.h"

#include <cjson/cJSON.h>
#include <cstring>

#include "agent/agent_code.h"
#include "base/bailout.h"
#include "rasp/published_vars.h"
#include "base/timeval_math.h"
#include "report/value_dump.h"

namespace {

constexpr int kRaspDetailDepth = 20;

} // namespace

void EnterEvaluation(OuterEvaluation &outer)
{
    auto &g = VG();
    outer.nested = g.eval_depth > 0;
    g.eval_depth++;
    if (outer.nested) {
        // Only a nested evaluation has a running token to keep; publishing writes a fresh one into
        // g.rasp_token, and LeaveEvaluation copies this one back.
        std::memcpy(outer.rasp_token, g.rasp_token, sizeof outer.rasp_token);
    }
}

void PublishCall(OuterEvaluation &outer, const char *function_name, zval *args)
{
    PublishEvaluation(outer.aside, function_name, args);
}

void LeaveEvaluation(OuterEvaluation &outer)
{
    auto &g = VG();
    WithdrawEvaluation(outer.aside);
    // Keeps the depth from wrapping below zero when leaving finds no depth counted.
    if (g.eval_depth > 0) {
        g.eval_depth--;
    }
    if (outer.nested) {
        std::memcpy(g.rasp_token, outer.rasp_token, sizeof g.rasp_token);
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
    // Cleared on the ordinary return as well as by the bailout routine, so no token outlives the
    // run.
    g.rasp_token[0] = '\0';
    return ran;
}

bool EvalRaspCodeTimed(const char *code, timeval &total, const timeval &started)
{
    bool ran = EvalRaspCode(code);
    timeval ended;
    gettimeofday(&ended, nullptr);
    TimevalAdd(total, TimevalSub(ended, started));
    return ran;
}

RaspEvalOutcome GetRaspEvalResult(cJSON **rasp_out)
{
    *rasp_out = nullptr;
    zval *action = PublishedValue(kPublishedAction);
    // An unset action, or one of another type such as an array, is no verdict.
    if (!action || Z_TYPE_P(action) != IS_STRING) {
        return kRaspNone;
    }
    RaspEvalOutcome outcome = kRaspNone;
    if (zend_string_equals_literal(Z_STR_P(action), "block")) {
        outcome = kRaspBlock;
    } else if (zend_string_equals_literal(Z_STR_P(action), "report") ||
               zend_string_equals_literal(Z_STR_P(action), "log")) {
        outcome = kRaspReport;
    }
    // The detail is read only for a verdict that sends it.
    if (outcome != kRaspNone) {
        if (zval *rasp = PublishedValue(kPublishedRasp)) {
            // When the object cannot be made, *rasp_out stays null and the verdict is still
            // returned.
            if (cJSON *detail = cJSON_CreateObject()) {
                DumpPhpNode(detail, "rasp", rasp, kRaspDetailDepth);
                *rasp_out = detail;
            }
        }
    }
    return outcome;
}
