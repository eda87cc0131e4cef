// Runs the PHP code of a verdict inside the script and takes the verdict
// from the script's global $velkor_action.
#include "core/velkorprotect.h"
#include "agent/response.h"
#include "agent/agent_code.h"
#include "core/bailout.h"

#include <cstring>

namespace {

// Shortest code worth evaluating; "<?php ?>" leaves a single blank.
constexpr std::size_t kMinimumCodeLength = 7;

bool ReadVelkorAction(int32_t *action)
{
    zval *value = zend_hash_str_find_ind(&EG(symbol_table), "velkor_action", sizeof("velkor_action") - 1);
    if (!value) {
        return false;
    }
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_LONG || Z_LVAL_P(value) < 0 || Z_LVAL_P(value) > 2) {
        return false;
    }
    *action = static_cast<int32_t>(Z_LVAL_P(value));
    return true;
}

} // namespace

bool GetResponseFromPhp(AgentResponse *record)
{
    auto &g = VG();
    if (g.in_eval || !record->php_code || std::strlen(record->php_code) < kMinimumCodeLength) {
        record->action = kVerdictNone;
        return false;
    }
    bool ran = false;
    // Module reports are held back while agent code runs; a fatal error in
    // the code must not leave them held back for the rest of the process.
    WithFlagSet(g.in_eval, [&] { ran = EvalAgentCode(record->php_code, "VelkorDivovuz"); });
    if (!ran) {
        record->action = kVerdictNone;
        return false;
    }
    if (!ReadVelkorAction(&record->action)) {
        g.stats.invalid_return_value_agent_supplied_function++;
        record->action = kVerdictNone;
        return false;
    }
    return true;
}
